# The general help texts and the dispatcher's answer to a missing or unknown command word, checked
# byte for byte through the built binary.
import os
import subprocess

import pytest

SHORT_USAGE = (
    b"Usage: mailvane <COMMAND> <COMMAND OPTIONS...>\n"
    b"\t for a complete list of commands use ``mailvane --help-commands''\n"
    b"\t for help on syntax for a particular command use ``mailvane <COMMAND> --help''\n"
    b"\t for legacy complete help use ``mailvane --help-legacy''\n"
)

# Command column of every help entry, in display order.
COMMANDS = [
    "--add-mailname", "--remove-mailname", "--rename-mailname", "--add-mailbox",
    "--remove-mailbox", "--get-mailbox-size", "--set-password", "--set-mailbox-disk-quota",
    "--add-redirect", "--remove-redirect", "--set-autoresponder", "--reset-autoresponder",
    "--add-alias", "--remove-alias", "--add-domain", "--remove-domain", "--turn-on-domain",
    "--turn-off-domain", "--set-domain-disk-quota", "--add-badmailfrom", "--remove-badmailfrom",
    "--set-bounce", "--set-catchall", "--set-reject", "--unset-reject", "--add-whitelist",
    "--remove-whitelist", "--set-maps-protection", "--set-accounts-format", "--features",
    "--set-max-letter-size", "--get-max-letter-size", "--get-mailbox-size-limit",
    "--list-attachments", "--add-attachment", "--remove-attachment", "--update-spf",
    "--add-domain-alias", "--del-domain-alias", "--rename-domain-alias", "--add-handler",
    "--update-handler", "--remove-handler", "--disable-handler", "--enable-handler",
    "--check-handler", "--set-domain-key", "--remove-domain-key", "--set-mail-params",
    "--start-service", "--stop-service", "--restart-service", "--reload-service",
    "--status-service", "-p, --start-smtpd", "-o, --stop-smtpd", "-r, --restart-smtpd",
    "-s, --status-smtpd", "-l, --start-qmail-send", "-m, --stop-qmail-send", "-i, --start-maild",
    "-t, --stop-maild", "-z, --restart-maild", "-e, --status-maild",
    "-a, --enable-message-submission", "-b, --disable-message-submission", "--help-commands",
    "--help-legacy", "-h, --help",
]

WITHOUT_SYNOPSIS = {
    "--features", "--get-max-letter-size", "--get-mailbox-size-limit", "-p, --start-smtpd",
    "-o, --stop-smtpd", "-r, --restart-smtpd", "-s, --status-smtpd", "-l, --start-qmail-send",
    "-m, --stop-qmail-send", "-i, --start-maild", "-t, --stop-maild", "-z, --restart-maild",
    "-e, --status-maild", "-a, --enable-message-submission", "-b, --disable-message-submission",
    "--help-commands", "--help-legacy", "-h, --help",
}

PASSWORD_LINES = [
    "        The noncrypted password is transferred in the environment variable VOP_PASSWORD,",
    "        or crypted password is transferred in the environment variable VOP_CRYPTED_PASSWORD",
]

# Full descriptions (first line, then continuation lines) that are fixed word for word.
DESCRIPTIONS = {
    "--add-mailname": ["adds mailname to the mail domain. Optionally sets the mailbox quota"],
    "--rename-mailname": [
        "renames a mailname in the mail domain. Optionally sets the mailbox password.",
        *PASSWORD_LINES,
    ],
    "--add-mailbox": ["adds a mailbox for a given mailname.", *PASSWORD_LINES],
    "--set-password": ["sets the password for a mailname", *PASSWORD_LINES],
    "--set-mailbox-disk-quota": ["sets the disk quota for a mailbox. Negative quota == Unlimited"],
    "--set-domain-disk-quota": [
        "sets a disk space quota to a mail domain. Negative quota == Unlimited"
    ],
    "--set-maps-protection": ["installs MAPS protection. Absent list of zones == disabled"],
    "--set-accounts-format": ["sets the POP3/IMAP accounts format"],
    "--features": [
        "returns PHP code which reflects state of several features support in mailvane.",
        "        Currently they are auth-type and format",
    ],
    "--list-attachments": ["lists attachments for <mail_name>"],
    "--update-spf": ["updates SPF support configuration files"],
    "--add-handler": ["adds a mail-handler"],
    "--set-mail-params": ["sets relaying & mailnames parameters"],
    "--start-service": ["starts entire mail service or one or more of its components"],
    "-s, --status-smtpd": [
        "SMTP server status (obsoleted, use --status-service --mail-component=smtp "
        "--mail-component=smtps)"
    ],
    "-m, --stop-qmail-send": [
        "stops qmail(without xinetd), (obsoleted, use --stop-service --mail-component=mta)"
    ],
    "-z, --restart-maild": [
        "restarts courier-imap (obsoleted, use --restart-service --mail-component=imap "
        "--mail-component=pop3 --mail-component=imaps --mail-component=pop3s)"
    ],
    "-b, --disable-message-submission": [
        "disables message submission (obsoleted, use --stop-service --mail-component=submission)"
    ],
    "--help-commands": ["displays mailvane commands list and exit"],
    "-h, --help": ["displays mailvane usage summary and exit"],
}

SERVICE_SYNOPSIS = (
    "[--mail-component={mta|smtp|smtps|submission|pop3|imap|pop3s|imaps|all}] "
    "[--mail-component=...]"
)

SYNOPSES = {
    "--add-mailname": "--domain-name=<domain_name> --mailname=<mail_name> [--disk-quota=<quota>]",
    "--rename-mailname":
        "--domain-name=<domain_name> --old-mailname=<old_mail_name> --new-mailname=<new_mail_name>",
    "--set-mailbox-disk-quota":
        "--domain-name=<domain_name> --mailname=<mail_name> --disk-quota=<quota>",
    "--set-domain-disk-quota": "--domain-name=<domain_name> --disk-quota=<quota>",
    "--set-maps-protection": "[--maps-zones=<zone1,zone2,...,zoneN>]",
    "--set-accounts-format": '--account-format=("compound" | "both")',
    "--list-attachments": "[--in-blocks] [--fullname] --domain-name=<domain_name> "
                          "(--mailname=<mail_name>|--mail-all)",
    "--update-spf": "[--spf-behavior=spf_behavior] [--spf-rules=spf_rules] "
                    "[--spf-guess=spf_guess] [--spf-exp=<spf_exp>]",
    "--add-handler": "--handler-name=<name> "
                     "--handler-type=(global|sender|recipient|sender-domain|recipient-domain) "
                     "--handler-type-name=<name> --executable=<handler> --context=<context> "
                     "--hook=(before-queue|before-local|before-remote) --priority=<number>",
    "--set-mail-params": "[--relayclient] [--smtpauth] [--popauth] "
                         "[--poplock-time=<time_in_seconds>] [--shortnames]",
    "--start-service": SERVICE_SYNOPSIS,
    "--stop-service": SERVICE_SYNOPSIS,
    "--restart-service": SERVICE_SYNOPSIS,
    "--reload-service": SERVICE_SYNOPSIS,
    "--status-service": SERVICE_SYNOPSIS,
}

DESCRIPTION_COLUMN = 34
CONTINUATION = " " * 8


def run(*args):
    binary = os.environ["MAILVANE_BIN"]
    return subprocess.run([binary, *(os.fsencode(a) for a in args)], capture_output=True)


def help_text(*args):
    result = run(*args)
    assert result.returncode == 0
    assert result.stderr == b""
    return result.stdout.decode("ascii").split("\n")


def commands_entries(lines):
    """Splits --help-commands output into (command column, description lines) pairs."""
    entries = []
    for line in lines[1:]:
        if line.startswith(CONTINUATION):
            entries[-1][1].append(line)
        else:
            entries.append((line[:DESCRIPTION_COLUMN].rstrip(" "), [line]))
    return entries


def legacy_entries(lines):
    """Splits --help-legacy output into (synopsis line, description lines) pairs."""
    entries = []
    for line in lines[1:]:
        if line.startswith(CONTINUATION):
            entries[-1][1].append(line)
        else:
            entries.append((line, []))
    return entries


@pytest.mark.parametrize("args", [
    ["--help"],
    ["-h"],
    ["--help", "extra", "args"],
    ["-h", "--help-commands"],
    ["--help", "--no-such-option"],
])
def test_help_prints_short_usage_on_stdout(args):
    result = run(*args)
    assert (result.returncode, result.stdout, result.stderr) == (0, SHORT_USAGE, b"")


def test_no_command_word():
    result = run()
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == b"Error: no command specified\n" + SHORT_USAGE


@pytest.mark.parametrize("word", [
    b"--frobnicate",
    b"--ADD-DOMAIN",
    b"",
    b"add-domain",
    b"--add-domain ",
    b"--help-command",   # prefixes are not commands
    b"--help-commandsx",
    b"-H",
    b"-pp",
    b"--" + b"a" * 100_000,
    b"--add-\xff\xfe-domain",
], ids=lambda w: repr(w[:24]))
def test_unknown_command_word(word):
    result = run(word, "--domain-name=example.com")
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == b"Error: invalid command " + word + b"\n" + SHORT_USAGE


@pytest.mark.parametrize("extra", [[], ["--bogus", "x"]])
def test_help_commands_layout(extra):
    lines = help_text("--help-commands", *extra)
    assert lines[-1] == ""
    lines = lines[:-1]
    assert len(lines) == 77
    assert lines[0] == "Mailvane commands:"

    entries = commands_entries(lines)
    assert [command for command, _ in entries] == COMMANDS
    for command, (first, *_) in entries:
        # The command is padded to one common column where its description begins.
        assert first[:DESCRIPTION_COLUMN] == command.ljust(DESCRIPTION_COLUMN)
        assert first[DESCRIPTION_COLUMN] != " "

    widest = [line for line in lines if line.startswith("-b, ")]
    assert widest == [
        "-b, --disable-message-submission  disables message submission "
        "(obsoleted, use --stop-service --mail-component=submission)"
    ]

    continued = {command: rest for command, (_, *rest) in entries if rest}
    assert continued == {
        "--rename-mailname": PASSWORD_LINES,
        "--add-mailbox": PASSWORD_LINES,
        "--set-password": PASSWORD_LINES,
        "--features": ["        Currently they are auth-type and format"],
    }


def test_help_commands_telling_rows():
    entries = dict(commands_entries(help_text("--help-commands")[:-1]))
    for command, description in DESCRIPTIONS.items():
        first, *rest = entries[command]
        assert [first[DESCRIPTION_COLUMN:], *rest] == description, command


def test_help_legacy_layout():
    lines = help_text("--help-legacy", "ignored")
    assert lines[-1] == ""
    lines = lines[:-1]
    assert len(lines) == 146
    assert lines[0] == "Usage: mailvane [OPTIONS]... "

    entries = legacy_entries(lines)
    assert len(entries) == len(COMMANDS)
    for command, (head, description) in zip(COMMANDS, entries):
        assert head.startswith("  " + command + " "), head
        synopsis = head[len(command) + 3:]
        if command in WITHOUT_SYNOPSIS:
            assert synopsis == "", command
        else:
            assert synopsis and not synopsis.startswith(" ") and not synopsis.endswith(" "), head
        assert description, command
        assert description[0].startswith(CONTINUATION) and description[0][8] != " ", command
    assert sum(len(description) - 1 for _, description in entries) == 7


def test_help_legacy_telling_rows():
    entries = dict(zip(COMMANDS, legacy_entries(help_text("--help-legacy")[:-1])))
    for command, synopsis in SYNOPSES.items():
        assert entries[command][0] == "  " + command + " " + synopsis
    for command, description in DESCRIPTIONS.items():
        first, *rest = entries[command][1]
        assert [first[len(CONTINUATION):], *rest] == description, command


def test_both_lists_carry_the_same_descriptions():
    commands = commands_entries(help_text("--help-commands")[:-1])
    legacy = legacy_entries(help_text("--help-legacy")[:-1])
    assert len(commands) == len(legacy)
    for (command, (first, *rest)), (_, (legacy_first, *legacy_rest)) in zip(commands, legacy):
        assert first[DESCRIPTION_COLUMN:] == legacy_first[len(CONTINUATION):], command
        assert rest == legacy_rest, command
