"""The mail name commands, run as the panel runs them, with every store read back by hand:
the lookup tables, the home with its ".qmail" file, the accounts of the authentication database
(under the domain, its domain aliases and the mail name's aliases) and the handler tree."""
import pytest

from mail_model import (DELIVERY_LINE, accounts, add_handler, break_auth_db, crypt_matches,
                        handlers, home, ok, panel_domain, put_records, qmail_lines, restore_auth_db,
                        setup_handler_store, snapshot)

D = "example.com"
DA = "alias.example"
NO_PASSWORD = {"VOP_PASSWORD": None, "VOP_CRYPTED_PASSWORD": None}
CRYPTED = "$6$saltsaltsaltsalt$" + "x" * 86


@pytest.fixture
def domain(fresh_host, panel, mailvane):
    """example.com with the domain alias alias.example and the mail name joe (aliases jo and
    jj) in the panel, the domain and joe's mailbox created."""
    setup_handler_store()
    panel_domain(panel, D, aliases=[DA], mailnames={"joe": ["jo", "jj"]})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=joe"))
    return panel


def mailbox(mailvane, name="joe", env=None, *extra):
    return mailvane("--add-mailbox", f"--domain-name={D}", f"--mailname={name}", *extra,
                    env=env or {"VOP_PASSWORD": "secret"})


def test_add_mailname_creates_home_qmail_and_records(domain, mailvane, postmap_dump):
    assert postmap_dump("vmailbox") == {"joe@" + D: D + "/joe/Maildir/"}
    virtual = postmap_dump("virtual")
    assert virtual["joe@" + D] == "joe@" + D and virtual["joe@" + DA] == "joe@" + D
    assert qmail_lines(D, "joe") == ["| true"]
    st = home(D, "joe").stat()
    assert oct(st.st_mode & 0o7777) == "0o700"
    assert (home(D, "joe") / "Maildir" / "new").is_dir()


def test_add_mailname_with_a_quota_writes_it(domain, mailvane):
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=ann",
                "--disk-quota=1048576"))
    first = (home(D, "ann") / "Maildir" / "maildirsize").read_text().splitlines()[0]
    # The limit, less what the attachments take.
    assert 1048576 - 4096 <= int(first.split("S,")[0]) <= 1048576
    ok(mailvane("--set-mailbox-disk-quota", f"--domain-name={D}", "--mailname=ann",
                "--disk-quota=-5"))
    assert (home(D, "ann") / "Maildir" / "maildirsize").read_text().startswith("0S,0C\n")


def test_an_international_domain_is_used_in_its_ascii_form(fresh_host, panel, mailvane,
                                                          postmap_dump):
    panel_domain(panel, "xn--bcher-kva.example", mailnames={"joe": []})
    ok(mailvane("--add-domain", "--domain-name=bücher.example"))
    ok(mailvane("--add-mailname", "--domain-name=bücher.example", "--mailname=joe"))
    assert postmap_dump("vmailbox") == {
        "joe@xn--bcher-kva.example": "xn--bcher-kva.example/joe/Maildir/"}
    assert home("xn--bcher-kva.example", "joe").is_dir()


@pytest.mark.parametrize("name, refusal", [
    ("a..b", b"Fatal error: std::invalid_argument(a..b)\n"),
    ("..", b"Fatal error: std::invalid_argument(..)\n"),
    ("a/b", b"'a/b'"),
    ("a b", b"a b"),
    ("", b"Invalid mail name"),
])
def test_a_hostile_mail_name_is_refused_by_every_command_with_nothing_changed(
        domain, mailvane, postmap_dump, authdb, name, refusal):
    ok(mailbox(mailvane))
    before = snapshot(postmap_dump, authdb)
    password = {"VOP_PASSWORD": "secret"}
    commands = [
        (["--add-mailname", "--mailname", name], None),
        (["--add-mailname", "--mailname", name, "--disk-quota=5"], None),
        (["--add-mailbox", "--mailname", name], password),
        (["--set-mailbox-disk-quota", "--mailname", name, "--disk-quota=5"], None),
        (["--remove-mailbox", "--mailname", name], None),
        (["--remove-mailname", "--mailname", name], None),
        (["--rename-mailname", "--old-mailname=joe", "--new-mailname", name], password),
        (["--rename-mailname", "--old-mailname", name, "--new-mailname=jim"], password),
    ]
    for args, env in commands:
        done = mailvane(args[0], f"--domain-name={D}", *args[1:], env=env)
        if name in ("a..b", ".."):
            assert (done.returncode, done.stderr) == (1, refusal), args
        else:
            assert done.returncode == 1 and refusal in done.stderr, (args, done.stderr)
        assert snapshot(postmap_dump, authdb) == before, args


def test_add_mailbox_switches_delivery_on_and_stores_a_hash_everywhere(domain, mailvane,
                                                                     authdb):
    ok(mailbox(mailvane, env={"VOP_PASSWORD": "s3cret", "VOP_CRYPTED_PASSWORD": CRYPTED}))
    assert qmail_lines(D, "joe") == ["| true", DELIVERY_LINE]
    stored = accounts(authdb)
    assert set(stored) == {("joe", D), ("joe", DA)}
    hashes = {v[1] for v in stored.values()}
    assert len(hashes) == 1
    (hashed,) = hashes
    # VOP_PASSWORD wins; the clear text is nowhere, one hash is stored under every name.
    assert hashed.startswith("$6$") and crypt_matches("s3cret", hashed)
    assert all(v[0] is None for v in stored.values())
    assert b"s3cret" not in open("/var/spool/postfix/zavik/passwd.db", "rb").read()


def test_add_mailbox_with_a_crypted_password_and_a_disabled_domain(domain, mailvane, authdb):
    ok(mailbox(mailvane, "joe", {"VOP_PASSWORD": "", "VOP_CRYPTED_PASSWORD": CRYPTED}, "-D"))
    assert {k: v[1] for k, v in accounts(authdb).items()} == {("joe", D): CRYPTED,
                                                               ("joe", DA): CRYPTED}
    assert all(status != 0 for _, status in authdb("SELECT name, status FROM domains"))


def test_set_password_reaches_the_mail_aliases_and_no_password_removes_them(domain, mailvane,
                                                                           authdb):
    ok(mailvane("--set-password", f"--domain-name={D}", "--mailname=joe",
                env={"VOP_PASSWORD": "pw", "VOP_CRYPTED_PASSWORD": None}))
    stored = accounts(authdb)
    assert set(stored) == {(n, d) for n in ("joe", "jo", "jj") for d in (D, DA)}
    assert len({v[1] for v in stored.values()}) == 1
    assert crypt_matches("pw", next(iter(stored.values()))[1])

    ok(mailvane("--set-password", f"--domain-name={D}", "--mailname=joe", env=NO_PASSWORD))
    assert accounts(authdb) == {}


def test_remove_mailbox_switches_delivery_off_and_drops_the_accounts(domain, mailvane,
                                                                    postmap_dump, authdb):
    ok(mailvane("--set-password", f"--domain-name={D}", "--mailname=joe"))
    ok(mailbox(mailvane))
    ok(mailvane("--add-redirect", f"--domain-name={D}", "--mailname=joe",
                "--redirect-email=x@other.example"))
    tables = postmap_dump("vmailbox"), postmap_dump("virtual")
    ok(mailvane("--remove-mailbox", f"--domain-name={D}", "--mailname=joe"))
    assert qmail_lines(D, "joe") == ["| true", "&x@other.example"]
    assert accounts(authdb) == {}
    assert (postmap_dump("vmailbox"), postmap_dump("virtual")) == tables


def test_mailbox_commands_change_the_tables_first_and_report_auth_failure_by_exit_code(
        domain, mailvane):
    saved = break_auth_db()
    try:
        done = mailbox(mailvane)
        assert done.returncode == 1
        assert qmail_lines(D, "joe") == ["| true", DELIVERY_LINE]
        done = mailvane("--remove-mailbox", f"--domain-name={D}", "--mailname=joe")
        assert done.returncode == 1
        assert qmail_lines(D, "joe") == ["| true"]
    finally:
        restore_auth_db(saved)


def test_remove_mailname_removes_everything_and_the_handlers_of_six_addresses(
        domain, mailvane, postmap_dump, authdb):
    ok(mailvane("--set-password", f"--domain-name={D}", "--mailname=joe"))
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=ann"))
    addresses = [f"{n}@{d}" for n in ("joe", "jo", "jj") for d in (D, DA)]
    for address in addresses + ["ann@" + D]:
        add_handler(mailvane, address)

    done = ok(mailvane("--remove-mailname", f"--domain-name={D}", "--mailname=joe"))
    assert done.stderr == b""
    assert postmap_dump("vmailbox") == {"ann@" + D: D + "/ann/Maildir/"}
    virtual = postmap_dump("virtual")
    assert "joe@" + D not in virtual and "joe@" + DA not in virtual
    assert not home(D, "joe").exists()
    assert accounts(authdb) == {}
    assert handlers() == [("spam", "recipient", "ann@" + D, True)]


def test_remove_mailname_stops_before_the_tables_when_the_auth_database_fails(
        domain, mailvane, postmap_dump, authdb):
    add_handler(mailvane, "joe@" + D)
    before = snapshot(postmap_dump, authdb)
    saved = break_auth_db()
    try:
        done = mailvane("--remove-mailname", f"--domain-name={D}", "--mailname=joe")
    finally:
        restore_auth_db(saved)
    assert done.returncode == 1
    assert b"Unable to remove mailname joe@example.com" in done.stderr
    assert snapshot(postmap_dump, authdb) == before


def test_remove_mailname_reports_handlers_it_cannot_remove(domain, mailvane, postmap_dump):
    from mail_model import HANDLER_INFO
    (HANDLER_INFO / "10-broken-AAAAAA").mkdir()
    done = mailvane("--remove-mailname", f"--domain-name={D}", "--mailname=joe")
    assert done.returncode == 0
    err = done.stderr.decode()
    assert "WARNING: unable to remove some of mail handlers for joe@example.com\n" in err
    for address in ("joe@" + DA, "jo@" + D, "jj@" + D, "jo@" + DA, "jj@" + DA):
        assert f"ERROR: unable to remove mail handler for {address}\n" in err
    # The name at the domain alias, then the aliases at the domain, then at the domain alias.
    assert err.index("for joe@alias.example") < min(err.index("for jo@example.com"),
                                                    err.index("for jj@example.com"))
    assert max(err.index("for jo@example.com"), err.index("for jj@example.com")) < min(
        err.index("for jo@alias.example"), err.index("for jj@alias.example"))
    assert "joe@" + D not in postmap_dump("vmailbox")


def test_rename_with_a_password_moves_accounts_records_home_and_handlers(
        domain, mailvane, postmap_dump, authdb):
    ok(mailbox(mailvane))
    (home(D, "joe") / "Maildir" / "new" / "1.msg").write_text("hello")
    put_records("virtual", {"list@" + D: f"joe@{D},x@other.example"})
    add_handler(mailvane, "joe@" + D)

    ok(mailvane("--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                "--new-mailname=jim", env={"VOP_PASSWORD": "anything"}))
    assert postmap_dump("vmailbox") == {"jim@" + D: D + "/jim/Maildir/"}
    virtual = postmap_dump("virtual")
    assert virtual["jim@" + D] == "jim@" + D and virtual["jim@" + DA] == "jim@" + D
    assert "joe@" + D not in virtual and "joe@" + DA not in virtual
    assert [v.strip() for v in virtual["list@" + D].split(",")] == ["jim@" + D,
                                                                     "x@other.example"]
    assert (home(D, "jim") / "Maildir" / "new" / "1.msg").read_text() == "hello"
    assert not home(D, "joe").exists()
    assert set(accounts(authdb)) == {("jim", D), ("jim", DA)}
    assert handlers() == [("spam", "recipient", "jim@" + D, True)]


def test_rename_without_a_password_drops_the_old_accounts(domain, mailvane, postmap_dump,
                                                          authdb):
    ok(mailbox(mailvane))
    ok(mailvane("--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                "--new-mailname=jim", env=NO_PASSWORD))
    assert accounts(authdb) == {}
    virtual = postmap_dump("virtual")
    assert virtual["jim@" + D] == "jim@" + D
    # The records keyed at the domain alias follow the name all the same.
    assert "joe@" + DA not in virtual and virtual["jim@" + DA] == "jim@" + D


@pytest.mark.parametrize("env", [NO_PASSWORD, {"VOP_PASSWORD": "x"}], ids=["without", "with"])
def test_rename_onto_an_address_held_at_the_domain_alias_is_refused_with_nothing_changed(
        domain, mailvane, postmap_dump, authdb, env):
    ok(mailbox(mailvane))
    # jim's address at the domain alias is someone else's record.
    put_records("virtual", {"jim@" + DA: "sue@elsewhere.example"})
    before = snapshot(postmap_dump, authdb)
    done = mailvane("--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                    "--new-mailname=jim", env=env)
    assert done.returncode == 1
    assert (f"unable to rename joe@{DA} to jim@{DA}: jim@{DA} already exists"
            in done.stderr.decode())
    assert snapshot(postmap_dump, authdb) == before


def test_rename_onto_an_existing_home_leaves_both_tables_as_they_were(domain, mailvane,
                                                                      postmap_dump, authdb):
    ok(mailbox(mailvane))
    # A home left behind by an earlier mail name of that name.
    (home(D, "jim") / "Maildir").mkdir(parents=True)
    before = snapshot(postmap_dump, authdb)
    done = mailvane("--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                    "--new-mailname=jim", env={"VOP_PASSWORD": "x"})
    assert done.returncode == 1 and done.stderr.startswith(b"Fatal error: ")
    assert snapshot(postmap_dump, authdb) == before


def test_rename_onto_a_mail_name_in_use_is_refused_with_nothing_changed(domain, mailvane,
                                                                       postmap_dump, authdb):
    ok(mailbox(mailvane))
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=jim"))
    ok(mailbox(mailvane, "jim"))
    before = snapshot(postmap_dump, authdb)
    done = mailvane("--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                    "--new-mailname=jim", env={"VOP_PASSWORD": "x"})
    assert done.returncode == 1
    assert b"jim@example.com already exists" in done.stderr
    assert snapshot(postmap_dump, authdb) == before
    assert (home(D, "joe") / "Maildir").is_dir() and (home(D, "jim") / "Maildir").is_dir()


def test_rename_when_the_domain_has_no_accounts_exits_255_and_keeps_the_handlers(
        fresh_host, panel, mailvane, postmap_dump):
    setup_handler_store()
    panel_domain(panel, D, mailnames={"joe": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=joe"))
    add_handler(mailvane, "joe@" + D)
    done = mailvane("--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                    "--new-mailname=jim", env={"VOP_PASSWORD": "x"})
    assert done.returncode == 255
    assert postmap_dump("vmailbox") == {"jim@" + D: D + "/jim/Maildir/"}
    assert handlers() == [("spam", "recipient", "joe@" + D, True)]


def test_rename_reports_a_failing_domain_alias_list_before_changing_anything(
        domain, mailvane, postmap_dump, authdb):
    ok(mailbox(mailvane))
    before = snapshot(postmap_dump, authdb)
    domain.execute("RENAME TABLE domainaliases TO domainaliases_away;")
    try:
        done = mailvane("--rename-mailname", f"--domain-name={D}", "--old-mailname=joe",
                        "--new-mailname=jim", env={"VOP_PASSWORD": "x"})
    finally:
        domain.execute("RENAME TABLE domainaliases_away TO domainaliases;")
    assert done.returncode == 1
    assert done.stderr.endswith(b"ERROR: unable get domain aliases for domain example.com\n")
    assert snapshot(postmap_dump, authdb) == before
    assert home(D, "joe").is_dir() and not home(D, "jim").exists()


def test_get_mailbox_size_prints_only_the_number(domain, mailvane):
    def size(*extra):
        done = ok(mailvane("--get-mailbox-size", *extra, f"--domain-name={D}", "--mailname=joe"))
        assert done.stdout.isdigit() and done.stderr == b"", done
        return int(done.stdout)

    before = size(), size("--in-blocks")
    # A quota file that records a 1000-byte message (and one that is not taken at its word: a
    # usage line without a message, so the empty Maildir is counted) .
    quota = home(D, "joe") / "Maildir" / "maildirsize"
    quota.write_text("0S,0C\n        1000           1\n")
    assert (size(), size("--in-blocks")) == (before[0] + 1000, before[1] + 1000)
    quota.write_text("0S,0C\n        1000           1\n         700           0\n")
    assert (size(), size("--in-blocks")) == before


def test_get_mailbox_size_of_a_missing_mail_name_fails(domain, mailvane):
    done = mailvane("--get-mailbox-size", f"--domain-name={D}", "--mailname=nobody")
    assert done.returncode == 1
    assert done.stderr.startswith(b"Unable to calculate Maildir++ size: ")
    # Nothing but the repeated diagnostics on standard output: no size.
    assert done.stdout == done.stderr


@pytest.mark.parametrize("command, usage", [
    ("--add-mailbox", b"Usage: --add-mailbox --domain-name=<domain_name> --mailname=<mail_name>"
                      b" [--mail-domain-disabled|-D]\n        The noncrypted password is "
                      b"transferred in the environment variable VOP_PASSWORD,\n        or crypted"
                      b" password is transferred in the environment variable "
                      b"VOP_CRYPTED_PASSWORD\n"),
    ("--rename-mailname", b"Usage: --rename-mailname --domain-name=<domain_name> "
                          b"--old-mailname=<old_mail_name> --new-mailname=<new_mail_name> "
                          b"[--mail-domain-disabled|-D]\n"),
    ("--get-mailbox-size", b"Usage: --get-mailbox-size [--in-blocks] "
                           b"--domain-name=<domain_name> --mailname=<mail_name>\n"),
])
def test_help_shows_the_usage(fresh_host, mailvane, command, usage):
    done = ok(mailvane(command, "--help"))
    assert usage in done.stdout


def test_two_missing_mandatory_options_name_the_last_declared(fresh_host, mailvane):
    done = mailvane("--add-mailname")
    assert done.returncode == 1
    assert done.stderr == b'mandatory option "--mailname" is not specified\n'


@pytest.mark.parametrize("args, reason", [
    # No panel row for the domain: the quota lookup fails without a system error.
    (["--add-mailname", "--domain-name=unknown.example", "--mailname=x"],
     b"unable to remove quota: failed as reported above: "),
    (["--add-redirect", f"--domain-name={D}", "--mailname=joe", "--redirect-email=a b"],
     b"idn_email_toascii(a b) failed: the address has no \"@\"\n"),
])
def test_a_failure_without_a_system_error_never_reads_success(domain, mailvane, args, reason):
    done = mailvane(*args)
    assert done.returncode == 1
    assert reason in done.stderr and b"Success" not in done.stderr, done.stderr


def _server_counters(panel):
    rows = dict(panel.query("SHOW GLOBAL STATUS WHERE Variable_name IN "
                            "('Connections', 'Aborted_clients')"))
    return int(rows["Connections"]), int(rows["Aborted_clients"])


@pytest.mark.parametrize("args,env", [
    # the domain's aliases, and its default mailbox limit for the quota file
    (("--add-mailname", f"--domain-name={D}", "--mailname=ann"), None),
    # the domain's aliases, asked at every step that needs them
    (("--add-alias", f"--domain-name={D}", "--mailname=joe", "--alias=joey"), None),
    # the domain's aliases and the mail name's aliases, for every account
    (("--set-password", f"--domain-name={D}", "--mailname=joe"), {"VOP_PASSWORD": "n3w"}),
])
def test_a_command_connects_to_the_panel_once_and_says_goodbye(domain, mailvane, args, env):
    """However many queries a command sends, it opens one panel connection and closes it
    properly at the end (a connection dropped without a goodbye counts as aborted)."""
    mailbox(mailvane)
    connections, aborted = _server_counters(domain)
    ok(mailvane(*args, env=env))
    # The counters' own query is one connection more.
    assert _server_counters(domain) == (connections + 2, aborted)


def test_only_a_command_that_reads_the_panel_loads_the_client_library(domain, mailvane):
    """The client library, and the TLS libraries under it, are loaded when a command first
    connects to the panel; the many commands that never do start without them. The dynamic
    loader's own account (LD_DEBUG) says which files a run loaded."""
    traced = {"LD_DEBUG": "files"}
    for args in (["--features"],
                 ["--set-mailbox-disk-quota", f"--domain-name={D}", "--mailname=joe",
                  "--disk-quota=1000"]):
        loaded = ok(mailvane(*args, env=traced)).stderr
        assert b"file=libc.so.6" in loaded
        assert b"libmariadb" not in loaded and b"libssl" not in loaded, args
    loaded = ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=ann",
                         env=traced)).stderr
    assert b"file=libmariadb.so.3" in loaded and b"file=libssl.so.3" in loaded
