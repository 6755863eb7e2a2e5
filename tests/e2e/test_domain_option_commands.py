"""The domain option commands, run as the panel runs them, with every store read back by hand:
the rule for unknown names (bounce, catch-all, reject), domain aliases with their records,
accounts, handlers and keys, and DomainKeys keys checked by openssl."""
import grp
import os
import subprocess
from pathlib import Path

import pytest

from mail_model import (MAILNAMES, STANDARD_NAMES, accounts, add_handler, handlers, ok,
                        panel_domain, setup_handler_store, snapshot)

D = "example.com"
A, B = "alias.example", "renamed.example"
KEYS = Path("/etc/domainkeys")
BOUNCE = '"|/usr/lib/zavik-9.0/bouncemessage'


@pytest.fixture
def domain(fresh_host, panel, mailvane):
    """example.com with the mailboxes joe (alias jo) and ann, made as the panel makes them, a
    handler for joe and a DomainKeys key; the panel lists no domain alias yet."""
    setup_handler_store()
    panel_domain(panel, D, mailnames={"joe": ["jo"], "ann": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    for name in ("joe", "ann"):
        ok(mailvane("--add-mailname", f"--domain-name={D}", f"--mailname={name}"))
        ok(mailvane("--add-mailbox", f"--domain-name={D}", f"--mailname={name}",
                    env={"VOP_PASSWORD": f"{name}-secret"}))
    ok(mailvane("--add-alias", f"--domain-name={D}", "--mailname=joe", "--alias=jo"))
    add_handler(mailvane, f"joe@{D}")
    ok(mailvane("--set-domain-key", f"--domain-name={D}", f"--file-name={new_key()}"))
    return panel


def new_key(path="/run/uploaded.key"):
    """A fresh RSA private key where the panel leaves an upload."""
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:1024", "-out", path], check=True, capture_output=True)
    return path


def list_alias(panel, alias):
    dom_id = int(panel.query(f"SELECT id FROM domains WHERE name = '{D}'")[0][0])
    panel.insert("domainaliases", name=alias, dom_id=dom_id)


def rename_listed_alias(panel, old, new):
    panel.execute(f"UPDATE domainaliases SET name = '{new}' WHERE name = '{old}';")


def alias_records(alias):
    records = {f"{n}@{alias}": f"{n}@localhost.localdomain" for n in STANDARD_NAMES}
    records.update({alias: "1", f"joe@{alias}": f"joe@{D}", f"jo@{alias}": f"joe@{D}",
                    f"ann@{alias}": f"ann@{D}"})
    return records


def records_at(virtual, domain):
    return {k: v for k, v in virtual.items() if k == domain or k.endswith("@" + domain)}


def test_unknown_names_bounce_go_to_a_catch_all_or_are_rejected(domain, mailvane, postmap_dump):
    list_alias(domain, A)
    done = ok(mailvane("--set-bounce", f"--domain-name={D}", "--phrase=Gone\nfishing"))
    assert done.stderr == b""
    aliases = postmap_dump("aliases")
    for name in (D, A):
        # The phrase on one line, quoted for the shell that runs the command.
        command = aliases[f"_zavik_bounce_{name}"]
        assert command.startswith(BOUNCE + " ") and command.endswith('"'), command
        assert "Gone" in command and "fishing" in command and "\n" not in command
        assert postmap_dump("virtual")["@" + name] == f"_zavik_bounce_{name}@localhost.localdomain"

    ok(mailvane("--set-catchall", f"--domain-name={D}", f"--email=joe@{D}"))
    virtual = postmap_dump("virtual")
    assert virtual["@" + D] == virtual["@" + A] == f"joe@{D}"

    for command in ("--set-reject", "--unset-reject"):
        ok(mailvane("--set-catchall", f"--domain-name={D}", f"--email=joe@{D}"))
        ok(mailvane(command, f"--domain-name={D}"))
        virtual = postmap_dump("virtual")
        assert "@" + D not in virtual and "@" + A not in virtual
    # The bounce command stays for a later bounce rule.
    assert f"_zavik_bounce_{D}" in postmap_dump("aliases")

    ok(mailvane("--set-bounce", f"--domain-name={D}"))
    assert postmap_dump("aliases")[f"_zavik_bounce_{D}"] == BOUNCE + '"'


def test_a_domain_alias_gets_records_accounts_handlers_and_key(domain, mailvane, postmap_dump,
                                                                authdb):
    list_alias(domain, A)
    done = ok(mailvane("--add-domain-alias", f"--domain-name={D}", f"--domain-alias-name={A}",
                       "--set-bounce", "--set-catchall", f"--email=joe@{D}"))
    assert done.stderr == b""
    virtual = postmap_dump("virtual")
    # Both rules given: the bounce wins.
    bounce = virtual.pop("@" + A)
    assert bounce == f"_zavik_bounce_{A}@localhost.localdomain"
    assert records_at(virtual, A) == alias_records(A)
    assert {k for k in accounts(authdb) if k[1] == A} == {("joe", A), ("jo", A), ("ann", A)}
    assert accounts(authdb)[("joe", A)] == accounts(authdb)[("joe", D)]
    assert ("spam", "recipient", f"joe@{A}", True) in handlers()
    assert (KEYS / A / "default").read_bytes() == (KEYS / D / "default").read_bytes()

    # Renamed: everything moves to the new name, and the rule goes with it.
    rename_listed_alias(domain, A, B)
    ok(mailvane("--rename-domain-alias", f"--domain-name={D}", f"--old-domain-alias-name={A}",
                f"--new-domain-alias-name={B}", "--set-catchall", f"--email=ann@{D}"))
    virtual = postmap_dump("virtual")
    assert records_at(virtual, A) == {}
    assert virtual.pop("@" + B) == f"ann@{D}"
    assert records_at(virtual, B) == alias_records(B)
    assert {k for k in accounts(authdb) if k[1] in (A, B)} == {("joe", B), ("jo", B), ("ann", B)}
    assert ("spam", "recipient", f"joe@{B}", True) in handlers()
    assert not any(h[2] == f"joe@{A}" for h in handlers())
    assert (KEYS / B / "default").exists() and not (KEYS / A).exists()

    # Removed: nothing of it is left in any store.
    domain.execute(f"DELETE FROM domainaliases WHERE name = '{B}';")
    ok(mailvane("--del-domain-alias", f"--domain-name={D}", f"--domain-alias-name={B}"))
    assert records_at(postmap_dump("virtual"), B) == {}
    assert all(k[1] == D for k in accounts(authdb))
    assert all(not h[2].endswith(B) for h in handlers())
    assert not (KEYS / B).exists()


@pytest.mark.parametrize("table", ["mail", "mail_aliases"])
def test_a_domain_alias_whose_mail_names_cannot_be_read_fails_with_nothing_changed(
        domain, mailvane, postmap_dump, authdb, table):
    list_alias(domain, A)
    before = snapshot(postmap_dump, authdb)
    domain.execute(f"RENAME TABLE `{table}` TO `{table}_away`;")
    try:
        done = mailvane("--add-domain-alias", f"--domain-name={D}", f"--domain-alias-name={A}",
                        "--set-reject")
    finally:
        domain.execute(f"RENAME TABLE `{table}_away` TO `{table}`;")
    assert done.returncode == 1
    assert b"from the panel database" in done.stderr
    assert snapshot(postmap_dump, authdb) == before


@pytest.mark.parametrize("switches, status, message", [
    ([], 1, b"Action for notexisting mail names is not specified "
            b"(--set-bounce/--set-catchall/--set-reject)\n"),
    (["--set-catchall", "--email", ""], 1, b'mandatory option "--email" is not specified'),
    (["--set-reject"], 0, b""),
])
def test_an_alias_is_made_whatever_the_rule_for_unknown_names(domain, mailvane, postmap_dump,
                                                              switches, status, message):
    list_alias(domain, A)
    done = mailvane("--add-domain-alias", f"--domain-name={D}", f"--domain-alias-name={A}",
                    *switches)
    assert done.returncode == status and message in done.stderr, done.stderr
    virtual = postmap_dump("virtual")
    assert records_at(virtual, A) == alias_records(A)
    assert "@" + A not in virtual


def test_no_alias_takes_a_mail_domain_or_another_domains_alias(domain, mailvane, postmap_dump,
                                                               authdb):
    # A mail domain of its own, and a domain with an alias of its own.
    panel_domain(domain, "victim.example", mailnames={"vic": []})
    ok(mailvane("--add-domain", "--domain-name=victim.example"))
    ok(mailvane("--add-mailname", "--domain-name=victim.example", "--mailname=vic"))
    ok(mailvane("--add-mailbox", "--domain-name=victim.example", "--mailname=vic",
                env={"VOP_PASSWORD": "victim"}))
    panel_domain(domain, "other.example", aliases=["shared.example"], mailnames={"bob": []})
    ok(mailvane("--add-domain", "--domain-name=other.example"))
    ok(mailvane("--add-mailname", "--domain-name=other.example", "--mailname=bob"))
    ok(mailvane("--add-domain-alias", "--domain-name=other.example",
                "--domain-alias-name=shared.example", "--set-reject"))
    list_alias(domain, A)
    ok(mailvane("--add-domain-alias", f"--domain-name={D}", f"--domain-alias-name={A}",
                "--set-reject"))
    before = snapshot(postmap_dump, authdb)

    for args, message in [
        (["--add-domain-alias", "--domain-alias-name=VICTIM.example", "--set-reject"],
         b"victim.example is a mail domain"),
        (["--add-domain-alias", "--domain-alias-name=shared.example", "--set-reject"],
         b"shared.example is a domain alias of other.example"),
        (["--rename-domain-alias", f"--old-domain-alias-name={A}",
          "--new-domain-alias-name=victim.example", "--set-reject"],
         b"victim.example is a mail domain"),
        (["--rename-domain-alias", f"--old-domain-alias-name={A}",
          "--new-domain-alias-name=shared.example", "--set-reject"],
         b"shared.example is a domain alias already"),
        (["--rename-domain-alias", "--old-domain-alias-name=shared.example",
          "--new-domain-alias-name=mine.example", "--set-reject"],
         b"shared.example is a domain alias of other.example"),
        (["--del-domain-alias", "--domain-alias-name=shared.example"],
         b"shared.example is a domain alias of other.example"),
        (["--del-domain-alias", "--domain-alias-name=victim.example"],
         b"victim.example is a mail domain"),
        (["--add-domain-alias", "--domain-alias-name=a/b", "--set-reject"],
         b"Invalid domain alias name 'a/b'"),
        (["--del-domain-alias", "--domain-alias-name=a b"], b"a b"),
    ]:
        done = mailvane(args[0], f"--domain-name={D}", *args[1:])
        assert done.returncode == 1 and message in done.stderr, (args, done.stderr)
        assert snapshot(postmap_dump, authdb) == before, args


def key_file(domain_name):
    return KEYS / domain_name / "default"


def test_a_domain_key_is_installed_readable_by_the_mail_group_only(domain, mailvane):
    path = key_file(D)
    check = subprocess.run(["openssl", "pkey", "-in", str(path), "-check", "-noout"],
                           capture_output=True)
    assert check.returncode == 0, check.stderr
    st = path.stat()
    assert (st.st_uid, grp.getgrgid(st.st_gid).gr_name, oct(st.st_mode & 0o7777)) == \
        (0, "popuser", "0o440")
    # The upload is spent.
    assert not Path("/run/uploaded.key").exists()

    ok(mailvane("--set-domain-key", "--domain-name=One.example,two.example",
                f"--file-name={new_key()}"))
    assert key_file("one.example").exists() and key_file("two.example").exists()
    ok(mailvane("--remove-domain-key", "--domain-name=one.example,two.example"))
    assert not (KEYS / "one.example").exists() and not (KEYS / "two.example").exists()
    ok(mailvane("--remove-domain-key", "--domain-name=never.example"))


@pytest.mark.parametrize("planted", ["link", "missing", "fifo"])
def test_a_key_upload_that_is_no_regular_file_is_refused(domain, mailvane, planted):
    upload = Path("/run/uploaded.key")
    if planted == "link":
        upload.symlink_to("/etc/shadow")
    elif planted == "fifo":
        os.mkfifo(upload)
    done = mailvane("--set-domain-key", "--domain-name=new.example", f"--file-name={upload}")
    assert done.returncode == 1, done.stderr
    assert not (KEYS / "new.example").exists()
    if planted != "missing":
        assert upload.is_symlink() or upload.is_fifo()
        upload.unlink()


@pytest.mark.parametrize("command, description, usage", [
    ("--set-bounce", "set a domain bounce",
     "--set-bounce --domain-name=<domain_name> [--phrase=<phrase>]"),
    ("--set-catchall", "set a domain catchall address",
     "--set-catchall --domain-name=<domain_name> --email=<email_address>"),
    ("--set-reject", "set domain reject flag", "--set-reject --domain-name=<domain-name>"),
    ("--unset-reject", "remove domain reject flag", "--unset-reject --domain-name=<domain-name>"),
    ("--add-domain-alias", "add a domain alias",
     "--add-domain-alias --domain-name=<domain_name> --domain-alias-name=<domain_alias_name> "
     "<--set-bounce 'text'| --set-catchall 'email' | --set-reject>"),
    ("--del-domain-alias", "remove a domain alias",
     "--del-domain-alias --domain-name=<domain_name> --domain-alias-name=<domain_alias_name>"),
    ("--rename-domain-alias", "rename a given domain alias",
     "--rename-domain-alias --domain-name=<domain_name> "
     "--old-domain-alias-name=<old_domain_alias_name> "
     "--new-domain-alias-name=<new_domain_alias_name> "
     "<--set-bounce 'text'| --set-catchall 'email' | --set-reject>"),
    ("--set-domain-key", "set DomainKey",
     "--set-domain-key --domain-name=<domain,domain,... > --file-name=<full_file_name>"),
    ("--remove-domain-key", "remove DomainKey",
     "--remove-domain-key --domain-name=<domain,domain,...>"),
])
def test_help_shows_the_description_and_usage(fresh_host, mailvane, command, description,
                                              usage):
    done = ok(mailvane(command, "--help"))
    assert done.stdout.decode().startswith(f"{description}\nUsage: {usage}\n"), done.stdout


def test_the_alias_commands_list_the_rule_options_in_order(fresh_host, mailvane):
    text = ok(mailvane("--add-domain-alias", "--help")).stdout.decode()
    text = text[text.index("Allowed options"):]
    positions = [text.index(f"  --{o} ") for o in ("domain-name", "domain-alias-name",
                                                 "set-catchall", "email", "set-bounce", "phrase",
                                                 "set-reject")]
    assert positions == sorted(positions), text
    assert "domain alias name (mandatory)" in text
