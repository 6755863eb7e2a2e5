"""The service commands with the sandbox's recording init scripts: which listeners master.cf
gets (read back by Postfix's own postconf -M and postfix check), which script actions run, the
status lines, the panel's submission policy, and master.cf files that cannot be read or written.
Real daemons and real clients are in test_service_listeners.py."""
import os
import subprocess
import threading
from pathlib import Path

import pytest

from mail_model import ok

MASTER_CF = Path("/etc/postfix/master.cf")
DISABLED = Path("/var/spool/postfix/zavik/master.cf.disabled")
SMTPS = ("smtps inet n - - - - smtpd -o smtpd_proxy_filter=127.0.0.1:10025 "
         "-o smtpd_tls_wrappermode=yes")
SUBMISSION = ("submission inet n - - - - smtpd -o smtpd_enforce_tls=yes "
              "-o smtpd_tls_security_level=encrypt -o smtpd_sasl_auth_enable=yes "
              "-o smtpd_client_restrictions=permit_sasl_authenticated,reject "
              "-o smtpd_sender_restrictions= -o smtpd_proxy_filter=127.0.0.1:10025")
COMPONENTS = ["mta", "smtp", "smtps", "submission", "pop3", "imap", "pop3s", "imaps", "all"]


@pytest.fixture
def host(fresh_host, panel):
    return panel


def services():
    """The services Postfix reads from master.cf, as `postconf -M` lists them."""
    done = subprocess.run(["postconf", "-M"], capture_output=True, check=True)
    return {tuple(line.split()[:2]): " ".join(line.split()) for line in
            done.stdout.decode().splitlines()}


def postfix_check():
    done = subprocess.run(["postfix", "check"], capture_output=True)
    assert done.returncode == 0 and done.stderr == b"", done.stderr


def submission_policy(panel, allowed):
    panel.execute("DELETE FROM misc WHERE param = 'message_submission';")
    panel.insert("misc", param="message_submission", val="true" if allowed else "false")


def test_listeners_are_switched_without_losing_a_byte_of_master_cf(host, mailvane, initd_calls):
    stock = MASTER_CF.read_bytes()
    before = services()
    submission_policy(host, True)

    ok(mailvane("--start-service", "--mail-component=smtps", "--mail-component=submission"))
    after = services()
    assert after.pop(("smtps", "inet")) == SMTPS
    assert after.pop(("submission", "inet")) == SUBMISSION
    assert after == before
    postfix_check()
    # Postfix is not running here: nothing to start for these components, nothing to reload.
    assert initd_calls() == []

    ok(mailvane("--stop-service", "--mail-component=smtps"))
    assert ("smtps", "inet") not in services()
    assert SMTPS in DISABLED.read_text()
    ok(mailvane("-b"))
    ok(mailvane("-o"))
    assert set(services()) == set(before) - {("smtp", "inet")}
    # Everything back on and off again: what master.cf held before is there byte for byte,
    # the entries moved to its end.
    ok(mailvane("-a"))
    ok(mailvane("-p"))
    ok(mailvane("--stop-service", "--mail-component=smtps"))
    ok(mailvane("-b"))
    text = MASTER_CF.read_bytes()
    stock_smtp = [line for line in stock.split(b"\n") if line.startswith(b"smtp ")]
    assert all(line in text for line in stock_smtp)
    assert set(services()) == set(before)
    postfix_check()


@pytest.mark.parametrize("allowed, enabled_after_stop", [(True, True), (False, False)])
def test_the_panels_submission_policy_is_honoured(host, mailvane, allowed, enabled_after_stop):
    submission_policy(host, True)
    ok(mailvane("--start-service", "--mail-component=submission"))
    assert ("submission", "inet") in services()
    submission_policy(host, allowed)
    ok(mailvane("--stop-service", "--mail-component=submission"))
    assert (("submission", "inet") in services()) == enabled_after_stop
    # A start request does not switch it on against the policy.
    ok(mailvane("--start-service", "--mail-component=submission"))
    assert (("submission", "inet") in services()) == allowed


def test_the_script_actions_and_status_lines(host, mailvane, initd_calls):
    ok(mailvane("--start-service", "--mail-component=imap"))
    ok(mailvane("--stop-service", "--mail-component=pop3"))
    ok(mailvane("--restart-service", "--mail-component=imaps"))
    ok(mailvane("--reload-service", "--mail-component=pop3s", "--mail-component=mta"))
    ok(mailvane("-i"))
    ok(mailvane("-t"))
    ok(mailvane("-z"))
    assert initd_calls() == ["courier-imap start", "courier-imap stop", "courier-imap restart",
                             "postfix reload", "courier-imap reload", "courier-imap start",
                             "courier-imap stop", "courier-imap restart"]
    done = ok(mailvane("--status-service"))
    assert done.stdout == (b"mta is stopped\npop3 is running\npop3s is running\n"
                           b"imap is running\nimaps is running\n")
    done = ok(mailvane("--status-service", "--mail-component=mta", "--mail-component=imap"))
    assert done.stdout == b"mta is stopped\nimap is running\n"
    assert ok(mailvane("-s")).stdout == b"is stopped\n"
    assert ok(mailvane("-e")).stdout == b"is running\n"
    # Stopping a stopped Postfix runs no script.
    before = initd_calls()
    ok(mailvane("-m"))
    assert initd_calls() == before


def test_a_running_postfix_is_reloaded_when_master_cf_changes(host, mailvane, initd_calls,
                                                              postfix):
    submission_policy(host, True)
    done = ok(mailvane("--status-service", "--mail-component=mta"))
    assert done.stdout == b"mta is running\n"
    ok(mailvane("--start-service", "--mail-component=smtps"))
    assert initd_calls() == ["postfix reload"]
    # Nothing changed: nothing to reload.
    ok(mailvane("--start-service", "--mail-component=smtps"))
    assert initd_calls() == ["postfix reload"]
    ok(mailvane("--disable-message-submission"))
    assert initd_calls() == ["postfix reload"]
    ok(mailvane("--enable-message-submission"))
    assert initd_calls() == ["postfix reload", "postfix reload"]


def test_courier_actions_do_nothing_with_no_restart_daemon(host, mailvane, initd_calls):
    Path("/etc/vop/vop.conf").write_text("NO_RESTART_DAEMON 1\n")
    try:
        for args in (["--start-service", "--mail-component=imap"], ["-i"], ["-t"], ["-z"]):
            ok(mailvane(*args))
    finally:
        Path("/etc/vop/vop.conf").unlink()
    assert initd_calls() == []


def test_an_unknown_component_is_an_option_error(host, mailvane):
    before = MASTER_CF.read_bytes()
    done = mailvane("--start-service", "--mail-component=smtp", "--mail-component=foo")
    assert done.returncode == 1
    assert b"unknown component foo" in done.stderr
    assert MASTER_CF.read_bytes() == before


@pytest.mark.parametrize("text, message", [
    (b"Smtp inet n - y - - smtpd\n", b"unable to parse /etc/postfix/master.cf"),
    (b"smtp inet n - y - - smtpd # trailing\n", b"unable to parse /etc/postfix/master.cf"),
    (b"", b"unable to open /etc/postfix/master.cf"),
])
def test_a_master_cf_that_cannot_be_read_is_left_alone(host, mailvane, text, message):
    MASTER_CF.write_bytes(text)
    done = mailvane("--start-service", "--mail-component=smtps")
    assert done.returncode == 1 and message in done.stderr, done.stderr
    assert MASTER_CF.read_bytes() == text
    assert not DISABLED.exists()


def test_a_write_that_fails_leaves_both_files_as_they_were(host, mailvane):
    ok(mailvane("--stop-service", "--mail-component=smtp"))
    master, disabled = MASTER_CF.read_bytes(), DISABLED.read_bytes()
    # /etc/postfix on a small file system that is full.
    full = Path("/run/full-etc-postfix")
    full.mkdir(exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", str(full)], check=True)
    try:
        subprocess.run(["cp", "-a", "/etc/postfix/.", str(full)], check=True)
        subprocess.run(["dd", "if=/dev/zero", f"of={full}/filler", "bs=4k"], capture_output=True)
        subprocess.run(["mount", "--bind", str(full), "/etc/postfix"], check=True)
        try:
            files = sorted(os.listdir("/etc/postfix"))
            done = mailvane("--start-service", "--mail-component=smtp")
            assert done.returncode == 1, done.stderr
            assert MASTER_CF.read_bytes() == master
            # No temporary file is left behind either.
            assert sorted(os.listdir("/etc/postfix")) == files
        finally:
            subprocess.run(["umount", "/etc/postfix"], check=True)
    finally:
        subprocess.run(["umount", str(full)], check=True)
    assert MASTER_CF.read_bytes() == master and DISABLED.read_bytes() == disabled


def test_two_module_commands_at_once_both_land(host, mailvane):
    """--enable-message-submission and --stop-smtpd race each other, again and again; every time
    both changes are in master.cf afterwards."""
    for _ in range(15):
        ok(mailvane("-b"))
        ok(mailvane("-p"))
        results = []
        runs = [threading.Thread(target=lambda a=a: results.append(mailvane(a)))
                for a in ("-a", "-o")]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
        assert [r.returncode for r in results] == [0, 0], [r.stderr for r in results]
        listed = services()
        assert ("submission", "inet") in listed and ("smtp", "inet") not in listed
    postfix_check()


@pytest.mark.parametrize("command, usage", [
    ("--start-service", "--start-service [--mail-component={mta|smtp|smtps|submission|pop3|"
                        "imap|pop3s|imaps|all}] [--mail-component=...]"),
    ("--status-service", "--status-service [--mail-component={mta|smtp|smtps|submission|pop3|"
                         "imap|pop3s|imaps|all}] [--mail-component=...]"),
])
def test_help_shows_the_usage_and_the_component_option(fresh_host, mailvane, command, usage):
    text = ok(mailvane(command, "--help")).stdout.decode()
    assert f"\nUsage: {usage}\n" in text
    # The library wraps the help text at its own width, words included.
    assert "".join(("mail component name (mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all) "
                    "(default all)").split()) in "".join(text.split())
