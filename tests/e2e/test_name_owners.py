"""One owner per address, names in any case, and renames that converge, tried as a panel user
who wants someone else's mail would try them: each refused command exits 1 with a message that
names the address and its owner, and leaves every store of every owner exactly as it was; a name
in capitals is the same name; a rename cut short anywhere is finished by running it again."""
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import in_namespace, restore_fixed_paths
from mail_model import (MAILNAMES, accounts, add_handler, auth_domains, home, ok, panel_domain,
                        setup_handler_store, snapshot)

D = "example.com"
DA = "alias.example"
VICTIM = "victim.example"
JOE_HASH = "$6$joejoejoejoejoe$" + "j" * 86
ANN_HASH = "$6$annannannannann$" + "a" * 86
RENAME_ENV = {"VOP_PASSWORD": "any", "VOP_CRYPTED_PASSWORD": None}


def set_up_owners(panel, mailvane):
    """example.com (domain alias alias.example) with the mailboxes joe and ann, made as the
    panel makes them, ann with the alias info, and a handler for each address."""
    setup_handler_store()
    panel_domain(panel, D, aliases=[DA], mailnames={"joe": [], "ann": ["info"]})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    for name, crypted in (("joe", JOE_HASH), ("ann", ANN_HASH)):
        ok(mailvane("--add-mailname", f"--domain-name={D}", f"--mailname={name}"))
        ok(mailvane("--add-mailbox", f"--domain-name={D}", f"--mailname={name}",
                    env={"VOP_PASSWORD": None, "VOP_CRYPTED_PASSWORD": crypted}))
        add_handler(mailvane, f"{name}@{D}")
    ok(mailvane("--add-alias", f"--domain-name={D}", "--mailname=ann", "--alias=info"))


@pytest.fixture
def owners(fresh_host, panel, mailvane):
    set_up_owners(panel, mailvane)
    return panel


REFUSED = [
    ("an alias onto a mailbox", ["--add-alias", "--mailname=joe", "--alias=ann"], None,
     b"ann@example.com belongs to the mailbox ann@example.com"),
    ("an alias onto a mailbox, in capitals", ["--add-alias", "--mailname=JOE", "--alias=Ann"],
     None, b"ann@example.com belongs to the mailbox ann@example.com"),
    ("removing a mailbox as an alias", ["--remove-alias", "--mailname=joe", "--alias=ann"], None,
     b"ann@example.com belongs to the mailbox ann@example.com"),
    ("an alias onto another's alias", ["--add-alias", "--mailname=joe", "--alias=INFO"], None,
     b"info@example.com is an alias of ann@example.com"),
    ("removing another's alias", ["--remove-alias", "--mailname=joe", "--alias=info"], None,
     b"info@example.com is an alias of ann@example.com"),
    ("a mail name onto an alias", ["--add-mailname", "--mailname=Info"], None,
     b"info@example.com is an alias of ann@example.com"),
    ("removing an alias as a mail name", ["--remove-mailname", "--mailname=info"], None,
     b"info@example.com is an alias of ann@example.com"),
    ("a rename onto a mailbox", ["--rename-mailname", "--old-mailname=joe",
                                 "--new-mailname=ANN"], RENAME_ENV,
     b"ann@example.com already exists"),
    ("a control byte in a mail name", ["--add-mailname", "--mailname=a\x01b"], None,
     b"Invalid mail name 'a\\x01b': a name cannot contain control characters"),
    ("DEL in an alias", ["--add-alias", "--mailname=joe", "--alias=a\x7fb"], None,
     b"Invalid mail alias 'a\\x7fb'"),
    ("an address for a mail name", ["--add-mailname", "--mailname=joe@victim.example"], None,
     b"Invalid mail name 'joe@victim.example': a name cannot contain \"@\""),
    ("an address for an alias", ["--add-alias", "--mailname=joe",
                                 "--alias=joe@victim.example"], None,
     b"a name cannot contain \"@\""),
    ("a 100 kB alias", ["--add-alias", "--mailname=joe", "--alias=" + "a" * 100000], None,
     b"Invalid mail alias of 100000 bytes: a name cannot be longer than 255 bytes"),
    ("a line feed in an encrypted password", ["--set-password", "--mailname=ann"],
     {"VOP_PASSWORD": None, "VOP_CRYPTED_PASSWORD": ANN_HASH + "\nroot"},
     b"Refusing an encrypted password that holds a control character"),
    ("a control byte in an encrypted password", ["--add-mailbox", "--mailname=joe"],
     {"VOP_PASSWORD": None, "VOP_CRYPTED_PASSWORD": "\x1b" + JOE_HASH},
     b"Refusing an encrypted password that holds a control character"),
]


@pytest.mark.parametrize("what, args, env, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_command_names_the_address_and_changes_nothing(owners, mailvane, postmap_dump,
                                                                 authdb, what, args, env,
                                                                 message):
    before = snapshot(postmap_dump, authdb)
    done = mailvane(args[0], f"--domain-name={D}", *args[1:], env=env)
    assert done.returncode == 1, (what, done.stderr)
    assert message in done.stderr, (what, done.stderr)
    assert b"Success" not in done.stderr
    assert snapshot(postmap_dump, authdb) == before


def test_a_mail_domain_listed_as_a_domain_alias_is_never_reached(owners, mailvane, postmap_dump,
                                                                 authdb):
    """The panel lists the mail domain victim.example as an alias of example.com: no command on
    example.com may write victim's addresses or touch its accounts."""
    victim_id = panel_domain(owners, VICTIM, mailnames={"joe": []})
    ok(mailvane("--add-domain", f"--domain-name={VICTIM}"))
    ok(mailvane("--add-mailname", f"--domain-name={VICTIM}", "--mailname=joe"))
    ok(mailvane("--add-mailbox", f"--domain-name={VICTIM}", "--mailname=joe",
                env={"VOP_PASSWORD": "victim-secret"}))
    own_id = owners.query(f"SELECT id FROM domains WHERE name = '{D}'")[0][0]
    owners.insert("domainaliases", name=VICTIM.upper(), dom_id=int(own_id))
    assert victim_id != int(own_id)
    before = snapshot(postmap_dump, authdb)

    password = {"VOP_PASSWORD": "thief"}
    for args, env in [
        (["--add-mailname", "--mailname=new"], None),
        (["--add-mailbox", "--mailname=joe"], password),
        (["--set-password", "--mailname=joe"], password),
        (["--remove-mailbox", "--mailname=joe"], None),
        (["--remove-mailname", "--mailname=joe"], None),
        (["--add-alias", "--mailname=joe", "--alias=jo"], None),
        (["--remove-alias", "--mailname=ann", "--alias=info"], None),
        (["--rename-mailname", "--old-mailname=joe", "--new-mailname=jim"], password),
        (["--turn-off-domain"], None),
        (["--turn-on-domain"], None),
        (["--remove-domain"], None),
    ]:
        done = mailvane(args[0], f"--domain-name={D}", *args[1:], env=env)
        assert done.returncode == 1, (args, done.stderr)
        assert (b"The domain alias victim.example of example.com is a mail domain of its own"
                in done.stderr), (args, done.stderr)
        assert snapshot(postmap_dump, authdb) == before, args


def test_names_in_capitals_are_the_same_names(owners, mailvane, postmap_dump, authdb):
    before = snapshot(postmap_dump, authdb)
    # The same as running it again for joe: nothing new, nothing of joe's lost.
    ok(mailvane("--add-mailname", "--domain-name=Example.COM", "--mailname=JOE"))
    after = snapshot(postmap_dump, authdb)
    assert after["tables"] == before["tables"] and after["auth"] == before["auth"]
    assert sorted(os.listdir(MAILNAMES / D)) == ["ann", "joe"]

    ok(mailvane("--turn-off-domain", "--domain-name=EXAMPLE.COM"))
    assert D not in postmap_dump("virtual_domains")
    assert set(auth_domains(authdb).values()) == {1}
    ok(mailvane("--turn-on-domain", "--domain-name=EXAMPLE.COM"))
    # Creating the domain again keeps every record of its mail names and aliases.
    ok(mailvane("--add-domain", "--domain-name=EXAMPLE.COM"))
    assert snapshot(postmap_dump, authdb)["tables"] == before["tables"]
    assert auth_domains(authdb) == {D: 0, DA: 0}

    ok(mailvane("--remove-mailname", f"--domain-name={D}", "--mailname=JOE"))
    assert not home(D, "joe").exists()
    assert all("joe@" not in key for key in postmap_dump("virtual"))
    assert postmap_dump("vmailbox") == {f"ann@{D}": f"{D}/ann/Maildir/"}
    assert {k for k in accounts(authdb) if k[0] == "joe"} == set()

    ok(mailvane("--remove-domain", "--domain-name=EXAMPLE.COM"))
    assert not (MAILNAMES / D).exists()
    assert postmap_dump("vmailbox") == {} and postmap_dump("virtual_domains") == {}
    assert all(not key.endswith((D, DA)) for key in postmap_dump("virtual"))
    assert accounts(authdb) == {}


def rename(mailvane):
    return mailvane("--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                    "--new-mailname=jim", env=RENAME_ENV)


def fresh_owners(panel, mailvane):
    restore_fixed_paths()
    panel.clear()
    set_up_owners(panel, mailvane)


def test_a_rename_without_the_panel_changes_nothing_and_runs_again(owners, mailvane,
                                                                   postmap_dump, authdb):
    before = snapshot(postmap_dump, authdb)
    done = in_namespace(
        ["--rename-mailname", f"--domain-name={D}", "--old-mailname=joe", "--new-mailname=jim"],
        "mount -t tmpfs none /run/mysqld", env=RENAME_ENV)
    assert done.returncode == 1, done.stderr
    assert done.stderr.endswith(b"ERROR: unable get domain aliases for domain example.com\n")
    assert snapshot(postmap_dump, authdb) == before

    ok(rename(mailvane))
    assert set(accounts(authdb)) == {(n, d) for n in ("jim", "ann", "info") for d in (D, DA)}
    assert postmap_dump("virtual")[f"jim@{DA}"] == f"jim@{D}"


def test_a_rename_killed_at_any_postmap_run_is_finished_by_running_it_again(
        owners, panel, mailvane, postmap_dump, authdb):
    ok(rename(mailvane))
    renamed = snapshot(postmap_dump, authdb, portable=True)
    assert renamed["handlers"][-1][2] == f"jim@{D}"

    with tempfile.TemporaryDirectory(dir=os.environ["MAILVANE_SANDBOX"]) as scratch:
        counter = Path(scratch, "count")
        wrapper = Path(scratch, "postmap")
        real = Path(scratch, "postmap.real")
        real.touch()
        # The wrapper counts the runs and, at the chosen one, kills mailvane (its parent) before
        # postmap gets to run: the kill falls between two steps of the rename.
        wrapper.write_text(
            "#!/bin/sh\n"
            f"n=$(($(cat {counter}) + 1)); echo $n > {counter}\n"
            f'if [ "$n" = "$KILL_AT" ]; then kill -9 $PPID; exit 1; fi\n'
            f'exec {real} "$@"\n')
        wrapper.chmod(0o755)
        setup = (f"mount --bind /usr/sbin/postmap {real}\n"
                 f"mount --bind {wrapper} /usr/sbin/postmap")
        args = ["--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                "--new-mailname=jim"]

        fresh_owners(panel, mailvane)
        counter.write_text("0")
        ok(in_namespace(args, setup, env={**RENAME_ENV, "KILL_AT": "never"}))
        runs = int(counter.read_text())
        assert runs >= 6 and snapshot(postmap_dump, authdb, portable=True) == renamed

        for kill_at in range(1, runs + 1):
            fresh_owners(panel, mailvane)
            counter.write_text("0")
            killed = in_namespace(args, setup, env={**RENAME_ENV, "KILL_AT": str(kill_at)})
            assert killed.returncode == -9, (kill_at, killed.stderr)
            done = rename(mailvane)
            assert done.returncode == 0, (kill_at, done.stderr)
            assert snapshot(postmap_dump, authdb, portable=True) == renamed, kill_at


def test_mail_still_reaches_the_owner_after_refused_takeovers(mailvane, panel, postfix):
    set_up_owners(panel, mailvane)
    for args in (["--add-alias", "--mailname=joe", "--alias=ann"],
                 ["--remove-alias", "--mailname=joe", "--alias=ann"]):
        assert mailvane(args[0], f"--domain-name={D}", *args[1:]).returncode == 1
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=JOE"))
    assert not (MAILNAMES / D / "JOE").exists()

    for name in ("ann", "joe"):
        message_id = postfix.send(f"{name}@{D}")
        postfix.wait_until_idle()
        assert [d.status for d in postfix.outcome(message_id)] == ["sent"], postfix.log_tail()
        assert postfix.delivered(home(D, name) / "Maildir", message_id) is not None, \
            f"mail to {name}@{D} is not in its Maildir\n{postfix.log_tail()}"
