"""Aliases, redirects and the autoresponder of a mail name, run as the panel runs them, with
the lookup tables, the ".qmail" file, the accounts and the handler tree read back by hand."""
from pathlib import Path

import pytest

from mail_model import (DELIVERY_LINE, HANDLER_INFO, accounts, add_handler, handlers, home, ok,
                        panel_domain, qmail_lines, setup_handler_store, snapshot)

D = "example.com"
DA1, DA2 = "alias1.example", "alias2.example"
HOOK = "/opt/vop/handlers/hooks/autoresponder"


@pytest.fixture
def mailname(fresh_host, panel, mailvane):
    """example.com with two domain aliases and the mail name joe with a mailbox and a
    password, and a handler for joe."""
    setup_handler_store()
    hook = Path(HOOK)
    hook.parent.mkdir(parents=True, exist_ok=True)
    hook.write_text("#!/bin/sh\nexit 0\n")
    hook.chmod(0o755)
    panel_domain(panel, D, aliases=[DA1, DA2], mailnames={"joe": [], "ann": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    for name in ("joe", "ann"):
        ok(mailvane("--add-mailname", f"--domain-name={D}", f"--mailname={name}"))
    ok(mailvane("--add-mailbox", f"--domain-name={D}", "--mailname=joe",
                env={"VOP_PASSWORD": "secret"}))
    add_handler(mailvane, "joe@" + D)
    return panel


def alias_cmd(mailvane, command, alias="jo"):
    return mailvane(command, f"--domain-name={D}", "--mailname=joe", f"--alias={alias}")


def test_add_alias_gives_records_handlers_and_accounts_everywhere(mailname, mailvane,
                                                                  postmap_dump, authdb):
    done = ok(alias_cmd(mailvane, "--add-alias"))
    assert done.stderr == b""
    virtual = postmap_dump("virtual")
    for domain in (D, DA1, DA2):
        assert virtual["jo@" + domain] == "joe@" + D
    stored = accounts(authdb)
    assert {k for k in stored if k[0] == "jo"} == {("jo", D), ("jo", DA1), ("jo", DA2)}
    assert stored[("jo", DA2)] == stored[("joe", D)]
    assert handlers() == [("spam", "recipient", "jo@" + D, True),
                          ("spam", "recipient", "joe@" + D, True)]


def test_remove_alias_takes_all_of_it_back(mailname, mailvane, postmap_dump, authdb):
    before = snapshot(postmap_dump, authdb)
    ok(alias_cmd(mailvane, "--add-alias"))
    ok(alias_cmd(mailvane, "--remove-alias"))
    after = snapshot(postmap_dump, authdb)
    # The handler copy left its queue directory behind when it was emptied; nothing else.
    assert after["tables"] == before["tables"] and after["auth"] == before["auth"]
    assert handlers() == [("spam", "recipient", "joe@" + D, True)]


def test_alias_commands_without_domain_aliases_from_the_panel_change_nothing(
        mailname, mailvane, postmap_dump, authdb):
    ok(alias_cmd(mailvane, "--add-alias", "jj"))
    before = snapshot(postmap_dump, authdb)
    mailname.execute("RENAME TABLE domainaliases TO domainaliases_away;")
    try:
        added = alias_cmd(mailvane, "--add-alias")
        removed = alias_cmd(mailvane, "--remove-alias", "jj")
    finally:
        mailname.execute("RENAME TABLE domainaliases_away TO domainaliases;")
    for done in (added, removed):
        assert done.returncode == 1
        assert done.stderr.endswith(b"ERROR: unable get domain aliases for domain example.com\n")
    assert snapshot(postmap_dump, authdb) == before


def test_alias_handler_failures_are_warnings(mailname, mailvane):
    (HANDLER_INFO / "10-broken-AAAAAA").mkdir()
    done = ok(alias_cmd(mailvane, "--add-alias"))
    assert done.stderr.endswith(b"WARNING: unable to set all mail handlers for jo@example.com\n")
    done = ok(alias_cmd(mailvane, "--remove-alias"))
    assert done.stderr.endswith(
        b"WARNING: unable to properly remove all mail handlers for jo@example.com\n")


@pytest.mark.parametrize("alias", ["a/b", "..", "a b", ""])
def test_a_hostile_alias_is_refused_with_nothing_changed(mailname, mailvane, postmap_dump,
                                                         authdb, alias):
    before = snapshot(postmap_dump, authdb)
    for command in ("--add-alias", "--remove-alias"):
        done = mailvane(command, f"--domain-name={D}", "--mailname=joe", "--alias", alias)
        assert done.returncode == 1 and done.stderr.startswith(b"Fatal error: "), done.stderr
        assert snapshot(postmap_dump, authdb) == before


def test_redirects_edit_the_qmail_file(mailname, mailvane):
    def redirect(command, address):
        return ok(mailvane(command, f"--domain-name={D}", "--mailname=joe",
                           f"--redirect-email={address}"))

    redirect("--add-redirect", "bob@other.example")
    redirect("--add-redirect", "Bob@bücher.example")
    redirect("--add-redirect", "bob@other.example")
    # A forward given again moves to the end, once.
    assert qmail_lines(D, "joe") == ["| true", DELIVERY_LINE, "&Bob@xn--bcher-kva.example",
                                     "&bob@other.example"]
    redirect("--remove-redirect", "bob@other.example")
    redirect("--remove-redirect", "Bob@bücher.example")
    assert qmail_lines(D, "joe") == ["| true", DELIVERY_LINE]


def test_a_redirect_that_is_no_address_line_is_refused(mailname, mailvane):
    before = qmail_lines(D, "joe")
    for address in ("|/bin/sh -c evil", "x@y\n| evil", b"bob@\xff.example"):
        done = mailvane("--add-redirect", f"--domain-name={D}", "--mailname=joe",
                        b"--redirect-email=" + (address if isinstance(address, bytes)
                                                else address.encode()))
        assert done.returncode == 1 and b"Fatal error: " in done.stderr, address
    assert qmail_lines(D, "joe") == before


def test_a_redirect_for_a_missing_mail_name_fails(mailname, mailvane):
    done = mailvane("--add-redirect", f"--domain-name={D}", "--mailname=nobody",
                    "--redirect-email=bob@other.example")
    assert done.returncode == 1 and b"Fatal error: zavik::" in done.stderr
    assert not home(D, "nobody").exists()


def autoresponders():
    return [h for h in handlers() if h[0] == "autoresponder"]


def test_the_autoresponder_is_registered_once_and_removed(mailname, mailvane):
    args = [f"--domain-name={D}", "--mailname=joe"]
    ok(mailvane("--set-autoresponder", *args))
    ok(mailvane("--set-autoresponder", *args))
    assert autoresponders() == [("autoresponder", "recipient", "joe@" + D, True)]
    ok(mailvane("--reset-autoresponder", *args))
    assert autoresponders() == []
    ok(mailvane("--reset-autoresponder", *args))


def test_the_autoresponder_acts_on_every_listed_name(mailname, mailvane):
    ok(mailvane("--set-autoresponder", f"--domain-name={D}", "--mailname=joe,ann"))
    assert autoresponders() == [("autoresponder", "recipient", "ann@" + D, True),
                                ("autoresponder", "recipient", "joe@" + D, True)]


def test_an_autoresponder_failure_exits_255(mailname, mailvane):
    done = mailvane("--set-autoresponder", f"--domain-name={D}", "--mailname=a/b")
    assert done.returncode == 255
    assert b"Unable to make action for some autoresponder handlers\n" in done.stderr
    Path(HOOK).unlink()
    done = mailvane("--set-autoresponder", f"--domain-name={D}", "--mailname=joe")
    assert done.returncode == 255
    assert autoresponders() == []


@pytest.mark.parametrize("command, usage, last", [
    ("--add-alias", b"add alias for a given mailname\nUsage: --add-alias "
                    b"--domain-name=<domain_name> --mailname=<mail_name> --alias=<email_alias>\n",
     b"--alias"),
    ("--remove-redirect", b"remove a given redirect\nUsage: --remove-redirect "
                          b"--domain-name=<domain_name> --mailname=<mail_name> "
                          b"--redirect-email=<email>\n", b"--redirect-email"),
    ("--reset-autoresponder", b"remove autoresponder for a given mailname\nUsage: "
                              b"--reset-autoresponder --domain-name=<domain_name> "
                              b"--mailname=<mail_name>\n", b"--mailname"),
])
def test_help_and_missing_options(fresh_host, mailvane, command, usage, last):
    assert ok(mailvane(command, "--help")).stdout.startswith(usage)
    done = mailvane(command, f"--domain-name={D}")
    assert done.returncode == 1
    assert done.stderr == b'mandatory option "' + last + b'" is not specified\n'
