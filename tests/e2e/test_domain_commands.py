"""The mail domain commands, run as the panel runs them, with every store read back by hand:
the lookup tables, the mail root, the authentication database and the handler tree."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from mail_model import (MAILNAMES, STANDARD_NAMES, accounts, add_handler, auth_domains,
                        break_auth_db, handlers, ok, panel_domain, put_records, restore_auth_db,
                        setup_handler_store, snapshot)

D = "example.com"
ALIAS = "alias.example"


@pytest.fixture
def host(fresh_host, panel):
    setup_handler_store()
    return panel


def standard_records(domain):
    return {f"{n}@{domain}": f"{n}@localhost.localdomain" for n in STANDARD_NAMES}


def with_mailbox(mailvane, domain=D, name="joe"):
    ok(mailvane("--add-mailname", f"--domain-name={domain}", f"--mailname={name}"))
    ok(mailvane("--add-mailbox", f"--domain-name={domain}", f"--mailname={name}",
                env={"VOP_PASSWORD": "secret"}))


def test_add_domain_writes_its_records_and_mail_root(host, mailvane, postmap_dump):
    done = ok(mailvane("--add-domain", f"--domain-name={D}"))
    assert done.stdout == b"" and done.stderr == b""
    assert postmap_dump("virtual_domains") == {D: D + "/"}
    assert postmap_dump("virtual") == standard_records(D)
    assert postmap_dump("vmailbox") == {}
    st = (MAILNAMES / D).stat()
    assert (st.st_uid, oct(st.st_mode & 0o7777)) == (0, "0o750")
    # Postfix itself finds the domain through the table it was given.
    q = subprocess.run(["postmap", "-q", "root@" + D, "hash:/var/spool/postfix/zavik/virtual"],
                       capture_output=True)
    assert q.stdout == b"root@localhost.localdomain\n"


def test_add_domain_drops_the_records_of_an_alias_domain_of_that_name(host, mailvane,
                                                                       postmap_dump):
    # What an alias domain of that name left in the table.
    put_records("virtual", {D: "1", "ann@" + D: "ann@other.example",
                            "root@" + D: "root@localhost.localdomain"})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    virtual = postmap_dump("virtual")
    assert D not in virtual and "ann@" + D not in virtual
    assert standard_records(D).items() <= virtual.items()


def test_an_international_domain_is_stored_in_its_ascii_form(host, mailvane, postmap_dump):
    ok(mailvane("--add-domain", "--domain-name=bücher.example"))
    assert postmap_dump("virtual_domains") == {"xn--bcher-kva.example": "xn--bcher-kva.example/"}
    assert "root@xn--bcher-kva.example" in postmap_dump("virtual")
    assert sorted(os.listdir(MAILNAMES)) == ["xn--bcher-kva.example"]


@pytest.mark.parametrize("domain, refusal", [
    (b"a/b", b"(Invalid domain name 'a/b': a file name cannot contain \"/\""),
    (b"a b", b"a b"),
    (b"..", b"zavik::idn::IdnaError("),
    (b"x\xff.com", b"zavik::idn::IdnaError("),
])
def test_a_hostile_domain_is_refused_with_nothing_changed(host, mailvane, postmap_dump, authdb,
                                                         domain, refusal):
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    before = snapshot(postmap_dump, authdb)
    for command in (["--add-domain"], ["--add-domain", "--disk-quota=100"],
                    ["--set-domain-disk-quota", "--disk-quota=100"]):
        done = mailvane(*command, b"--domain-name=" + domain)
        assert done.returncode == 1, command
        assert done.stderr.startswith(b"Fatal error: ") and refusal in done.stderr, done.stderr
    assert snapshot(postmap_dump, authdb) == before


def test_set_domain_disk_quota_limits_the_mailboxes_without_a_limit_of_their_own(
        host, mailvane):
    panel_domain(host, D, mailnames={"joe": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=joe"))
    maildirsize = MAILNAMES / D / "joe" / "Maildir" / "maildirsize"

    ok(mailvane("--set-domain-disk-quota", f"--domain-name={D}", "--disk-quota=1048576"))
    limit = int(maildirsize.read_text().splitlines()[0].split("S,")[0])
    # The limit, less what the mailbox's attachments take.
    assert 1048576 - 4096 <= limit <= 1048576
    ok(mailvane("--set-domain-disk-quota", f"--domain-name={D}", "--disk-quota=-1"))
    assert maildirsize.read_text().splitlines()[0] == "0S,0C"


QUOTA_HELP = (b"set a domain disk quota\n"
              b"Usage: --set-domain-disk-quota --domain-name=<domain> --disk-quota=quota\n"
              b"Allowed options to set a domain disk quota:\n"
              b"  --domain-name arg     domain name (mandatory)\n"
              b"  --disk-quota arg      disk quota (mandatory)\n"
              b"  -h [ --help ]         displays this help message\n\n")


def test_set_domain_disk_quota_help(host, mailvane):
    done = ok(mailvane("--set-domain-disk-quota", "--help"))
    assert (done.stdout, done.stderr) == (QUOTA_HELP, b"")


@pytest.mark.parametrize("args, message", [
    ([f"--domain-name={D}"], b'mandatory option "--disk-quota" is not specified\n'),
    ([f"--domain-name={D}", "--disk-quota=abc"], b"--disk-quota"),
    (["--disk-quota=5"], b'mandatory option "--domain-name" is not specified\n'),
])
def test_set_domain_disk_quota_option_errors(host, mailvane, args, message):
    done = mailvane("--set-domain-disk-quota", *args)
    assert done.returncode == 1
    assert message in done.stderr
    assert done.stdout == done.stderr + QUOTA_HELP


def test_turn_off_and_on_switch_tables_accounts_and_handlers(host, mailvane, postmap_dump,
                                                             authdb):
    panel_domain(host, D, aliases=[ALIAS], mailnames={"joe": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    with_mailbox(mailvane)
    add_handler(mailvane, "joe@" + D)
    add_handler(mailvane, "ann@other.example")
    enabled_tables = {t: postmap_dump(t) for t in ("virtual_domains", "virtual", "vmailbox")}

    ok(mailvane("--turn-off-domain", f"--domain-name={D}"))
    assert postmap_dump("virtual_domains") == {}
    virtual = postmap_dump("virtual")
    assert not standard_records(D).keys() & virtual.keys()
    assert virtual["joe@" + D] == "joe@" + D
    statuses = auth_domains(authdb)
    assert statuses[D] != 0 and statuses[ALIAS] != 0
    assert handlers() == [("spam", "recipient", "ann@other.example", True),
                          ("spam", "recipient", "joe@" + D, False)]

    ok(mailvane("--turn-on-domain", f"--domain-name={D}"))
    assert {t: postmap_dump(t) for t in enabled_tables} == enabled_tables
    assert auth_domains(authdb) == {D: 0, ALIAS: 0}
    assert handlers() == [("spam", "recipient", "ann@other.example", True),
                          ("spam", "recipient", "joe@" + D, True)]


@pytest.mark.parametrize("command", ["--turn-off-domain", "--turn-on-domain", "--remove-domain"])
def test_an_unusable_auth_database_fails_the_command_before_the_tables(
        host, mailvane, postmap_dump, authdb, command):
    panel_domain(host, D, mailnames={"joe": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    with_mailbox(mailvane)
    add_handler(mailvane, "joe@" + D)
    if command == "--turn-on-domain":
        ok(mailvane("--turn-off-domain", f"--domain-name={D}"))
    before = snapshot(postmap_dump, authdb)
    saved = break_auth_db()
    try:
        done = mailvane(command, f"--domain-name={D}")
    finally:
        restore_auth_db(saved)
    assert done.returncode == 1
    assert b"Unable to " in done.stderr and b"for domain example.com" in done.stderr
    assert snapshot(postmap_dump, authdb) == before


def test_remove_domain_removes_records_storage_accounts_and_handlers(host, mailvane,
                                                                    postmap_dump, authdb):
    panel_domain(host, D, aliases=[ALIAS], mailnames={"joe": ["jo"]})
    panel_domain(host, "other.example", mailnames={"ann": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    ok(mailvane("--add-domain", "--domain-name=other.example"))
    with_mailbox(mailvane)
    with_mailbox(mailvane, "other.example", "ann")
    for value in ("joe@" + D, "ann@other.example"):
        add_handler(mailvane, value)
    add_handler(mailvane, D, type_="recipient-domain")

    done = ok(mailvane("--remove-domain", f"--domain-name={D}"))
    assert done.stderr == b""
    assert postmap_dump("virtual_domains") == {"other.example": "other.example/"}
    assert all(not key.endswith("@" + D) and key != "@" + D for key in postmap_dump("virtual"))
    assert set(postmap_dump("vmailbox")) == {"ann@other.example"}
    assert sorted(os.listdir(MAILNAMES)) == ["other.example"]
    assert set(accounts(authdb)) == {("ann", "other.example")}
    assert set(auth_domains(authdb)) == {"other.example"}
    assert handlers() == [("spam", "recipient", "ann@other.example", True)]


def test_remove_domain_warns_when_a_handler_cannot_be_removed(host, mailvane, postmap_dump):
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    (Path("/opt/vop/handlers/info") / "10-broken-AAAAAA").mkdir()
    done = mailvane("--remove-domain", f"--domain-name={D}")
    assert done.returncode == 0
    warning = b"WARNING: unable to properly remove all mail handlers for example.com\n"
    assert done.stderr.endswith(warning) and done.stdout.endswith(warning)
    assert postmap_dump("virtual_domains") == {}


@pytest.fixture
def rewriting_daemon_standin(host):
    """A stand-in for Postfix's address rewriting daemon at its path, seen through an overlay
    that lives only in this sandbox's mount namespace."""
    work = Path(tempfile.mkdtemp(prefix="mv-overlay-"))
    (work / "upper").mkdir()
    (work / "work").mkdir()
    target = "/usr/lib/postfix"
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={target},upperdir={work}/upper,workdir={work}/work", target],
                   check=True)
    try:
        shutil.copy("/bin/sleep", target + "/trivial-rewrite")
        yield target + "/trivial-rewrite"
    finally:
        subprocess.run(["umount", target], check=True)
        shutil.rmtree(work)


def test_add_domain_interrupts_the_address_rewriting_daemon(rewriting_daemon_standin, mailvane):
    daemon = subprocess.Popen([rewriting_daemon_standin, "30"])
    try:
        for _ in range(200):
            if os.readlink(f"/proc/{daemon.pid}/exe") == rewriting_daemon_standin:
                break
            time.sleep(0.01)
        ok(mailvane("--add-domain", f"--domain-name={D}", "--disk-quota=1000"))
        assert daemon.wait(timeout=10) == -signal.SIGINT
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()


def test_add_domain_without_a_rewriting_daemon_succeeds_silently(host, mailvane):
    done = ok(mailvane("--add-domain", f"--domain-name={D}", "--disk-quota=1000"))
    assert (done.stdout, done.stderr) == (b"", b"")
