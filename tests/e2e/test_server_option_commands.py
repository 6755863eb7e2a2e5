"""The server option commands with the sandbox's recording init scripts: the SPF files, the
Courier files and their restart, the size limit, the white list, the help texts, the refusals
that change nothing, and a reload or postconf that fails. Real SMTP clients seeing each policy
are in test_server_policy.py."""
import subprocess
from pathlib import Path

import pytest

from conftest import in_namespace
from mail_model import ok

MAIN_CF = Path("/etc/postfix/main.cf")
SPF = Path("/etc/vop-spf")
COURIER = Path("/etc/courier-imap")
COURIER_FILES = ["imapd", "imapd-ssl", "pop3d", "pop3d-ssl"]
INIT_POSTFIX = Path("/etc/init.d/postfix")
NOT_SUPPORTED = (b"Fatal error: zavik::NotSupportedError(short account-format is not supported "
                 b"for Postfix isn't supported)")


@pytest.fixture
def host(fresh_host, initd_calls):
    for name in COURIER_FILES:
        (COURIER / name).write_text('# Courier\nSHORTNAMES=1\nPOPAUTH="1"\nMAXDAEMONS=40\n')
    return initd_calls


def postconf(name):
    done = subprocess.run(["postconf", "-h", name], capture_output=True, text=True, check=True)
    return done.stdout.strip()


def courier_values():
    return {name: (COURIER / name).read_text() for name in COURIER_FILES}


@pytest.mark.parametrize("command, usage", [
    ("--set-max-letter-size", "--set-max-letter-size --size=<size_in_bytes>"),
    ("--update-spf", "--update-spf [--spf-behavior=spf_behavior] [--spf-rules=spf_rules] "
                     "[--spf-guess=spf_guess] [--spf-exp=<spf_exp>]"),
    ("--set-accounts-format", '--set-accounts-format --account-format="compound"'),
    ("--add-badmailfrom", "--add-badmailfrom --domain-name=<domain>"),
    ("--remove-badmailfrom", "--remove-badmailfrom --domain-name=<domain>"),
    ("--set-maps-protection", "--set-maps-protection [--maps-zones=<zone1,zone2,...,zoneN>]"),
    ("--set-mail-params", "--set-mail-params [--relayclient] [--smtpauth] [--popauth] "
                          "[--poplock-time=<time_in_seconds>] [--shortnames]"),
    ("--add-whitelist", "--add-whitelist --ip-address=<ip_address> --netmask=<netmask>"),
    ("--remove-whitelist", "--remove-whitelist --ip-address=<ip_address> --netmask=<netmask>"),
])
def test_help_shows_the_usage_line(fresh_host, mailvane, command, usage):
    done = ok(mailvane(command, "--help"))
    assert done.stdout.decode().splitlines()[1] == "Usage: " + usage


def test_spf_options_set_clear_or_leave_each_file(host, mailvane):
    for name, value in [("spfbehavior", "1"), ("spfrules", "old rules"), ("spfguess", "g"),
                        ("spfexp", "old exp")]:
        (SPF / name).write_text(value)
    ok(mailvane("--update-spf", "--spf-behavior=3", "--spf-rules=-", "--spf-exp=see %{d}"))
    assert {p.name: p.read_text() for p in SPF.iterdir()} == {
        "spfbehavior": "3", "spfrules": "", "spfguess": "g", "spfexp": "see %{d}"}

    # A file that cannot be written fails the command and keeps the files written before it.
    (SPF / "spfguess").unlink()
    (SPF / "spfguess").mkdir()
    done = mailvane("--update-spf", "--spf-behavior=2", "--spf-guess=x")
    assert done.returncode == 1
    assert (SPF / "spfbehavior").read_text() == "2"


def test_accounts_format_compound_turns_short_names_off_and_restarts_courier(host, mailvane):
    ok(mailvane("--set-accounts-format", "--account-format=compound"))
    for text in courier_values().values():
        assert text == '# Courier\nPOPAUTH="1"\nMAXDAEMONS=40\n'
    assert host() == ["courier-imap restart"]


@pytest.mark.parametrize("args", [
    ["--set-accounts-format", "--account-format=both"],
    ["--set-mail-params", "--smtpauth", "--shortnames"],
])
def test_short_names_are_refused_with_nothing_changed(host, mailvane, args):
    before = (MAIN_CF.read_bytes(), courier_values())
    done = mailvane(*args)
    assert done.returncode == 1
    assert NOT_SUPPORTED in done.stderr
    assert (MAIN_CF.read_bytes(), courier_values()) == before
    assert host() == []


def test_mail_params_write_courier_and_postfix_and_reload(host, mailvane):
    ok(mailvane("--set-mail-params", "--smtpauth", "--popauth", "--poplock-time=300"))
    assert postconf("smtpd_sasl_auth_enable") == "yes"
    assert postconf("mynetworks") == "127.0.0.1/32, hash:/var/spool/postfix/zavik/poplock"
    imapd = (COURIER / "imapd").read_text()
    assert "POPLOCK_TIME=300\n" in imapd and "SHORTNAMES" not in imapd
    assert host() == ["courier-imap restart", "postfix reload"]

    # No switches: closed relaying without authentication, POP3-before-SMTP gone; the lock
    # time stays when it is not given.
    ok(mailvane("--set-mail-params"))
    assert postconf("smtpd_sasl_auth_enable") == "no"
    assert postconf("smtpd_recipient_restrictions") == (
        "permit_mynetworks, check_client_access pcre:/var/spool/postfix/zavik/no_relay.re, "
        "reject_unauth_destination")
    assert postconf("mynetworks") == "127.0.0.1/32"
    imapd = (COURIER / "imapd").read_text()
    assert "POPAUTH" not in imapd and "POPLOCK_TIME=300\n" in imapd


def test_letter_size_zero_takes_the_mailbox_limit(host, mailvane):
    ok(mailvane("--set-max-letter-size", "--size=1048576"))
    assert ok(mailvane("--get-max-letter-size")).stdout == b"1048576\n"
    ok(mailvane("--set-max-letter-size", "--size=0"))
    assert postconf("message_size_limit") == postconf("mailbox_size_limit")
    assert host() == ["postfix reload", "postfix reload"]


def test_a_whitelisted_network_is_one_element_until_removed(host, mailvane):
    for _ in range(2):
        ok(mailvane("--add-whitelist", "--ip-address=192.168.0.0", "--netmask=24"))
    assert postconf("mynetworks") == "127.0.0.1/32, 192.168.0.0/24"
    ok(mailvane("--remove-whitelist", "--ip-address=192.168.0.0", "--netmask=24"))
    assert postconf("mynetworks") == "127.0.0.1/32"
    assert host() == ["postfix reload"] * 3


def test_a_failed_reload_fails_the_command_and_a_rerun_converges(host, mailvane):
    working = INIT_POSTFIX.read_bytes()
    INIT_POSTFIX.write_text("#!/bin/sh\necho 'postfix: fatal: reload failed' >&2\nexit 1\n")
    done = mailvane("--add-whitelist", "--ip-address=10.1.0.0", "--netmask=16")
    assert done.returncode == 1
    assert b"unable to reload Postfix: /etc/init.d/postfix reload exited with status 1" in \
        done.stderr
    # What was written stays; running the command again finishes it.
    assert postconf("mynetworks") == "127.0.0.1/32, 10.1.0.0/16"
    INIT_POSTFIX.write_bytes(working)
    ok(mailvane("--add-whitelist", "--ip-address=10.1.0.0", "--netmask=16"))
    assert postconf("mynetworks") == "127.0.0.1/32, 10.1.0.0/16"
    assert host() == ["postfix reload"]


def test_a_failing_postconf_fails_the_command_without_a_reload(host, tmp_path):
    # postconf that reads as usual and fails every write, for this run only.
    real = tmp_path / "postconf.real"
    wrapper = tmp_path / "postconf"
    subprocess.run(["cp", "/usr/sbin/postconf", str(real)], check=True)
    wrapper.write_text(f'#!/bin/sh\nfor a; do [ "$a" = -e ] && '
                       f'{{ echo "postconf: fatal: cannot write main.cf" >&2; exit 1; }}; done\n'
                       f'exec {real} "$@"\n')
    wrapper.chmod(0o755)
    before = MAIN_CF.read_bytes()
    done = in_namespace(["--set-max-letter-size", "--size=2048"],
                        f"mount --bind {wrapper} /usr/sbin/postconf")
    assert done.returncode == 1
    assert b"postconf: fatal: cannot write main.cf" in done.stderr
    assert MAIN_CF.read_bytes() == before
    assert host() == []
