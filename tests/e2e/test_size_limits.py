"""The size queries: --get-max-letter-size and --get-mailbox-size-limit print main.cf's
message_size_limit and mailbox_size_limit as numbers, and fail cleanly on anything else."""
import os
import subprocess
import time

import pytest

COMMANDS = {
    "--get-max-letter-size": "message_size_limit",
    "--get-mailbox-size-limit": "mailbox_size_limit",
}
MAIN_CF = "/etc/postfix/main.cf"


def set_param(name, value):
    subprocess.run(["postconf", "-e", f"{name}={value}"], check=True)
    # Postfix waits for a main.cf changed within the last second to settle before reading it;
    # dating the file back spares each read that second.
    then = time.time() - 10
    os.utime(MAIN_CF, (then, then))


@pytest.fixture(autouse=True)
def _fresh(fresh_host):
    yield


@pytest.mark.parametrize("command", COMMANDS)
def test_prints_the_configured_number(mailvane, postconf, command):
    # Unset, Postfix's own default is what counts.
    done = mailvane(command)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == postconf(COMMANDS[command]).encode() + b"\n"

    for value in ["0", "-1", "7", "9223372036854775807"]:
        set_param(COMMANDS[command], value)
        done = mailvane(command, "--help", "--size=5", "junk")  # arguments are ignored
        assert (done.returncode, done.stdout, done.stderr) == (0, value.encode() + b"\n", b"")


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize(
    "value", ["10k", "$default_process_limit", "", "9223372036854775808", "1 2", "0x10", "1.5"]
)
def test_a_value_that_is_no_plain_integer_is_the_conversion_error(mailvane, command, value):
    set_param(COMMANDS[command], value)
    before = open(MAIN_CF, "rb").read()
    done = mailvane(command)
    assert done.returncode == 1
    assert done.stderr == (
        b"Fatal error: boost::wrapexcept<boost::bad_lexical_cast>(bad lexical cast: "
        b"source type value could not be interpreted as target)\n"
    )
    # No number on standard output: only the diagnostics, repeated there.
    assert done.stdout == done.stderr
    assert open(MAIN_CF, "rb").read() == before


def test_postconf_failure_is_reported_with_its_own_text(mailvane):
    done = mailvane("--get-max-letter-size", env={"MAIL_CONFIG": "/nonexistent"})
    assert done.returncode == 1
    assert done.stderr == (
        b"Fatal error: zavik::mail::postfix::PostfixConfigurationError(/usr/sbin/postconf: "
        b"fatal: open /nonexistent/main.cf: No such file or directory\n)\n"
    )
    assert done.stdout == done.stderr


def test_no_configuration_directory(mailvane):
    set_param("config_directory", "")
    done = mailvane("--get-mailbox-size-limit")
    assert done.returncode == 1
    assert done.stderr == (
        b"Fatal error: zavik::mail::postfix::PostfixConfigurationError"
        b"(unable to determine Postfix config_directory parameter)\n"
    )
    assert done.stdout == done.stderr
