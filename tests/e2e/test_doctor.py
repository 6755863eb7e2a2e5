"""mailvane-doctor against a host built by the mailvane commands as the panel runs them: a host
in step is clean; each kind of drift, made for real, is named exactly, mended by `repair` and
gone at the next check, with every store back as the commands had left it; a dry run changes
nothing; what only a person can decide (a home the panel does not know, a mailbox without any
account, a table postmap cannot read, a name the panel holds wrongly) is reported and left in
place; without the panel database nothing is checked or changed; the listing and the usage."""
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
from pathlib import Path

import pytest

from conftest import AUTH_DB, MYSQL_SOCKET, ZAVIK, environ_with
from mail_model import (HANDLER_INFO, MAILNAMES, add_handler, home, ok, panel_domain,
                        setup_handler_store, snapshot, tree)

D, A, D2 = "example.com", "alias.example", "other.example"
KEYS = Path("/etc/domainkeys")
# The mail names of each domain with their aliases; joe has a quota of his own, other.example a
# default for its mailboxes, bob has no mailbox (and so no password), ann a redirect.
MAILNAMES_OF = {D: {"joe": ["jo", "info"], "ann": [], "bob": []}, D2: {"sue": ["s"]}}
MAILBOXES = {(D, "joe"), (D, "ann"), (D2, "sue")}
JOE_QUOTA = 10485760
D2_DEFAULT_QUOTA = 1048576
ANN_REDIRECT = "ann@elsewhere.example"
LIMITS_ID = 7


def doctor_binary():
    return Path(os.environ["MAILVANE_BIN"]).with_name("mailvane-doctor")


def doctor(*args):
    return subprocess.run([str(doctor_binary()), *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)


def new_key(path="/run/uploaded.key"):
    subprocess.run(["openssl", "genrsa", "-out", path, "1024"], check=True, capture_output=True)
    return path


@pytest.fixture
def host(fresh_host, panel, mailvane):
    """example.com (domain alias alias.example, DomainKeys key) and other.example, made as the
    panel makes them."""
    panel_domain(panel, D, aliases=[A], mailnames=MAILNAMES_OF[D])
    panel_domain(panel, D2, mailnames=MAILNAMES_OF[D2])
    panel.execute(f"UPDATE mail SET mbox_quota = {JOE_QUOTA} WHERE mail_name = 'joe';\n"
                  f"UPDATE domains SET limits_id = {LIMITS_ID} WHERE name = '{D2}';")
    panel.insert("Limits", id=LIMITS_ID, limit_name="mbox_quota", value=str(D2_DEFAULT_QUOTA))
    for domain, names in MAILNAMES_OF.items():
        ok(mailvane("--add-domain", f"--domain-name={domain}"))
        for name in names:
            ok(mailvane("--add-mailname", f"--domain-name={domain}", f"--mailname={name}"))
    ok(mailvane("--set-mailbox-disk-quota", f"--domain-name={D}", "--mailname=joe",
                f"--disk-quota={JOE_QUOTA}"))
    for domain, name in sorted(MAILBOXES):
        ok(mailvane("--add-mailbox", f"--domain-name={domain}", f"--mailname={name}",
                    env={"VOP_PASSWORD": f"{name}-secret", "VOP_CRYPTED_PASSWORD": None}))
    for domain, names in MAILNAMES_OF.items():
        for name, aliases in names.items():
            for alias in aliases:
                ok(mailvane("--add-alias", f"--domain-name={domain}", f"--mailname={name}",
                            f"--alias={alias}"))
    ok(mailvane("--add-redirect", f"--domain-name={D}", "--mailname=ann",
                f"--redirect-email={ANN_REDIRECT}"))
    ok(mailvane("--set-domain-key", f"--domain-name={D}", f"--file-name={new_key()}"))
    ok(mailvane("--add-domain-alias", f"--domain-name={D}", f"--domain-alias-name={A}",
                "--set-reject"))
    return panel


def files_under(root):
    """{path: content} of every regular file below root."""
    return {str(p): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file() and not p.is_symlink()} if root.exists() else {}


def host_state(postmap_dump, authdb):
    """Every store the doctor reads or mends: tables, accounts, the mail storage with owners,
    modes and file contents, and the DomainKeys keys."""
    state = snapshot(postmap_dump, authdb)
    state["files"] = files_under(MAILNAMES)
    state["keys"] = (tree(KEYS), files_under(KEYS))
    return state


def checksums():
    """sha256 of the tables and passwd.db, and of every file below the mail names root with
    the owner and mode of every entry there."""
    digest = {}
    for root in (Path(ZAVIK), MAILNAMES, KEYS):
        for path, content in files_under(root).items():
            digest[path] = hashlib.sha256(content).hexdigest()
    return digest, tree(MAILNAMES), tree(KEYS)


def findings(*args):
    """The findings of `check --format=json` and its exit status."""
    done = doctor("check", "--format=json", *args)
    assert done.returncode in (0, 1), done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()], done.returncode


def drift(found):
    return {(f["store"], f["key"]) for f in found if f["severity"] == "drift"}


def assert_clean(*args):
    found, status = findings(*args)
    assert (status, drift(found)) == (0, set()), found
    return found


# Drift made by hand, as a crash, a restore from backup or an operator leaves it.

def postmap_delete(table, key):
    subprocess.run(["postmap", "-d", key, f"hash:{ZAVIK}/{table}"], check=True)


def replace_records(table, records):
    lines = "".join(f"{key} {value}\n" for key, value in records.items())
    subprocess.run(["postmap", "-r", "-i", f"hash:{ZAVIK}/{table}"], input=lines.encode(),
                   check=True)


def auth_sql(sql):
    with sqlite3.connect(AUTH_DB) as conn:
        conn.execute(sql)
    conn.close()


def replace_first_line(path, line):
    rest = path.read_text().split("\n", 1)[1]
    path.write_text(line + "\n" + rest)


def maildirsize(domain, name):
    return home(domain, name) / "Maildir" / "maildirsize"


SPAM = [str(home(D, "joe") / "Maildir" / sub) for sub in (".Spam", ".Spam/tmp", ".Spam/new",
                                                          ".Spam/cur")]
DRIFT = [
    ("a virtual record deleted", lambda: postmap_delete("virtual", f"jo@{A}"),
     {("virtual", f"jo@{A}")}),
    ("a vmailbox record with a wrong value",
     lambda: replace_records("vmailbox", {f"ann@{D}": f"{D2}/sue/Maildir/"}),
     {("vmailbox", f"ann@{D}")}),
    ("an alias taken by another mail name",
     lambda: replace_records("virtual", {f"info@{D}": f"ann@{D}"}), {("virtual", f"info@{D}")}),
    ("records nobody owns",
     lambda: (replace_records("vmailbox", {f"ghost@{D}": f"{D}/ghost/Maildir/"}),
              replace_records("virtual", {f"ghost@{A}": f"joe@{D}"})),
     {("vmailbox", f"ghost@{D}"), ("virtual", f"ghost@{A}")}),
    ("the domain alias's own record deleted", lambda: postmap_delete("virtual", A),
     {("virtual", A)}),
    ("a Maildir subfolder removed", lambda: shutil.rmtree(SPAM[0]),
     {("storage", path) for path in SPAM}),
    ("a home owned by root", lambda: os.chown(home(D, "ann"), 0, 0),
     {("storage", str(home(D, "ann")))}),
    ("a limit where the panel gives none",
     lambda: replace_first_line(maildirsize(D, "ann"), "1000S,0C"),
     {("storage", str(maildirsize(D, "ann")))}),
    ("a limit above the mail name's quota",
     lambda: replace_first_line(maildirsize(D, "joe"), f"{JOE_QUOTA + 1}S,0C"),
     {("storage", str(maildirsize(D, "joe")))}),
    ("no limit where the domain has a default",
     lambda: replace_first_line(maildirsize(D2, "sue"), "0S,0C"),
     {("storage", str(maildirsize(D2, "sue")))}),
    ("a .qmail with a program after its first line",
     lambda: (home(D, "ann") / ".qmail").write_text(
         (home(D, "ann") / ".qmail").read_text() + "| /tmp/run-me\n"),
     {("storage", str(home(D, "ann") / ".qmail"))}),
    ("a .qmail with a program first",
     lambda: replace_first_line(home(D, "ann") / ".qmail", "| /tmp/run-me"),
     {("storage", str(home(D, "ann") / ".qmail"))}),
    ("an account copy at the domain alias deleted",
     lambda: auth_sql(f"DELETE FROM users WHERE name = 'joe' AND dom_id = "
                      f"(SELECT id FROM domains WHERE name = '{A}')"),
     {("passwd.db", f"joe@{A}")}),
    ("the original account deleted",
     lambda: auth_sql(f"DELETE FROM users WHERE name = 'ann' AND dom_id = "
                      f"(SELECT id FROM domains WHERE name = '{D}')"),
     {("passwd.db", f"ann@{D}")}),
    ("an account nobody owns",
     lambda: auth_sql("INSERT INTO users (dom_id, name, cmusaslsecretPLAIN) SELECT id, 'ghost', "
                      f"'$6$saltsaltsaltsalt$' || hex(randomblob(40)) FROM domains "
                      f"WHERE name = '{D}'"),
     {("passwd.db", f"ghost@{D}")}),
    ("the domain alias's key removed", lambda: shutil.rmtree(KEYS / A),
     {("domainkeys", str(KEYS / A / "default"))}),
]


def test_a_host_the_commands_built_is_clean(host):
    for args in ([], [f"--domain={D}"], [f"--domain={D2}"]):
        assert findings(*args) == ([], 0), args
    done = doctor("check")
    assert (done.returncode, done.stdout) == (0, "")


@pytest.mark.parametrize("what, make, expected", DRIFT, ids=[d[0] for d in DRIFT])
def test_drift_is_named_and_repair_mends_it(host, postmap_dump, authdb, what, make, expected):
    before = host_state(postmap_dump, authdb)
    make()
    found, status = findings()
    assert status == 1 and drift(found) == expected, found

    done = doctor("repair")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "repaired " in done.stdout and "cannot repair" not in done.stdout, done.stdout
    assert_clean()
    assert host_state(postmap_dump, authdb) == before


def test_a_dry_run_plans_every_step_and_changes_nothing(host, postmap_dump, authdb):
    before = host_state(postmap_dump, authdb)
    for _, make, _ in DRIFT:
        make()
    found, _ = findings()
    expected = set().union(*(d[2] for d in DRIFT))
    assert drift(found) == expected
    sums = checksums()

    done = doctor("repair", "--dry-run")
    assert done.returncode == 1, done.stderr
    assert checksums() == sums
    planned = [line for line in done.stdout.splitlines() if line.startswith("would repair ")]
    assert planned and len(planned) == len(done.stdout.splitlines()), done.stdout
    # Each step is planned against a finding it mends, and every drift gets a step.
    subjects = {tuple(line[len("would repair "):].split(":", 1)[0].split(" ", 1))
                for line in planned}
    assert subjects <= expected, subjects - expected
    assert all(subjects & keys for _, _, keys in DRIFT), done.stdout
    assert findings()[0] == found

    # The same drift all at once is mended in one run.
    assert doctor("repair").returncode == 0
    assert_clean()
    assert host_state(postmap_dump, authdb) == before


@pytest.mark.parametrize("orphans", [
    [(D, "gone")],
    [(D, "gone"), (D, "left"), (D2, "old")],
], ids=["one", "several"])
def test_a_home_the_panel_does_not_know_is_moved_aside_only_when_asked(host, orphans):
    letter = "Subject: kept\n\nstill here\n"
    for domain, name in orphans:
        message = MAILNAMES / domain / name / "Maildir" / "cur" / "1.mail"
        message.parent.mkdir(parents=True)
        message.write_text(letter)
    before = {domain: sorted(os.listdir(MAILNAMES / domain)) for domain in MAILNAMES_OF}

    found = assert_clean()
    assert sorted((f["severity"], f["store"], f["key"]) for f in found) == sorted(
        ("advisory", "storage", str(MAILNAMES / domain / name)) for domain, name in orphans)
    assert doctor("repair").returncode == 0
    assert {domain: sorted(os.listdir(MAILNAMES / domain)) for domain in MAILNAMES_OF} == before

    done = doctor("repair", "--move-orphans")
    assert done.returncode == 0, done.stdout + done.stderr
    for domain, name in orphans:
        assert not (MAILNAMES / domain / name).exists(), name
        moved = [p for p in (MAILNAMES / domain).iterdir()
                 if p.name.startswith(name + ".ZavikSaved.")]
        assert len(moved) == 1, sorted(os.listdir(MAILNAMES / domain))
        assert (moved[0] / "Maildir" / "cur" / "1.mail").read_text() == letter
    assert assert_clean() == []
    for domain, names in MAILNAMES_OF.items():
        assert all((MAILNAMES / domain / name / ".qmail").exists() for name in names)


def test_states_the_commands_leave_behind_are_advisories(host, mailvane, tmp_path):
    """An attachment added after the quota was written, and an alias added to a mail name
    before its mailbox got a password (the alias then has no account)."""
    upload = tmp_path / "terms.pdf"
    upload.write_bytes(b"%PDF" * 1000)
    ok(mailvane("--add-attachment", f"--domain-name={D}", "--mailname=joe",
                f"--file-name={upload}", "--attachment-file-name=terms.pdf"))
    host.insert("mail_aliases", alias="b", mn_id=int(host.query(
        "SELECT id FROM mail WHERE mail_name = 'bob'")[0][0]))
    ok(mailvane("--add-alias", f"--domain-name={D}", "--mailname=bob", "--alias=b"))
    ok(mailvane("--add-mailbox", f"--domain-name={D}", "--mailname=bob",
                env={"VOP_PASSWORD": "bob-secret", "VOP_CRYPTED_PASSWORD": None}))
    quota_line = maildirsize(D, "joe").read_text().splitlines()[0]

    found = assert_clean()
    assert {(f["severity"], f["store"], f["key"]) for f in found} == {
        ("advisory", "storage", str(maildirsize(D, "joe"))),
        ("advisory", "passwd.db", f"b@{D}"), ("advisory", "passwd.db", f"b@{A}")}
    assert doctor("repair").returncode == 0
    assert maildirsize(D, "joe").read_text().splitlines()[0] == quota_line
    assert assert_clean() == found


def test_links_the_mailbox_owner_planted_are_never_followed(host, tmp_path):
    target = tmp_path / "secret"
    target.write_text("root only\n")
    target.chmod(0o600)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o755)
    dot_qmail = home(D, "ann") / ".qmail"
    dot_qmail.unlink()
    dot_qmail.symlink_to(target)
    shutil.rmtree(home(D, "bob"))
    home(D, "bob").symlink_to(elsewhere)

    found, status = findings()
    assert status == 1 and drift(found) == {("storage", str(dot_qmail)),
                                            ("storage", str(home(D, "bob")))}
    done = doctor("repair")
    assert done.returncode == 1
    assert done.stdout.count("cannot repair ") == 2, done.stdout
    st = target.stat()
    assert (st.st_uid, st.st_mode & 0o7777, target.read_text()) == (0, 0o600, "root only\n")
    st = elsewhere.stat()
    assert (st.st_uid, st.st_mode & 0o7777, os.listdir(elsewhere)) == (0, 0o755, [])


def test_a_mailbox_without_any_account_waits_for_a_password(host, mailvane, postmap_dump,
                                                            authdb):
    # bob gets a mailbox without a password: mail is delivered, but nobody can log in.
    ok(mailvane("--add-mailbox", f"--domain-name={D}", "--mailname=bob",
                env={"VOP_PASSWORD": None, "VOP_CRYPTED_PASSWORD": None}))
    before = host_state(postmap_dump, authdb)
    # The panel may keep such a mailbox on purpose: an advisory that names the command.
    found, status = findings()
    assert status == 0 and drift(found) == set()
    assert [(f["store"], f["key"]) for f in found if f["severity"] == "advisory"] == [
        ("passwd.db", f"bob@{D}")]

    done = doctor("repair")
    assert done.returncode == 0
    assert f"--set-password --domain-name={D} --mailname=bob" in done.stdout
    assert host_state(postmap_dump, authdb) == before

    ok(mailvane("--set-password", f"--domain-name={D}", "--mailname=bob",
                env={"VOP_PASSWORD": "bob-secret", "VOP_CRYPTED_PASSWORD": None}))
    assert_clean()


@pytest.mark.parametrize("store, path", [
    ("virtual", f"{ZAVIK}/virtual.db"),
    ("vmailbox", f"{ZAVIK}/vmailbox.db"),
    ("passwd.db", AUTH_DB),
])
def test_a_table_that_cannot_be_read_is_never_rebuilt(host, postmap_dump, authdb, store, path):
    garbage = os.urandom(4096)
    Path(path).write_bytes(garbage)
    sums = checksums()

    found, status = findings()
    assert status == 1 and drift(found) == {(store, store)}, found
    done = doctor("repair")
    assert done.returncode == 1
    assert f"cannot repair {store} {store}: " in done.stdout, done.stdout
    assert Path(path).read_bytes() == garbage
    assert checksums() == sums


PANEL_NAMES = [
    ("a mail name with a slash", "mail", "a/b"),
    ("a mail name that climbs", "mail", ".."),
    ("a mail alias that is an address", "mail_aliases", f"jo@{D2}"),
    ("a domain alias with a blank", "domainaliases", "x y"),
    ("a domain with a slash", "domains", "evil/../example.com"),
    ("a mail name with terminal controls", "mail", "a\x1b[2Jb"),
]


@pytest.mark.parametrize("what, table, name", PANEL_NAMES, ids=[p[0] for p in PANEL_NAMES])
def test_an_unusable_panel_name_is_reported_and_never_used(host, postmap_dump, authdb, what,
                                                           table, name):
    dom_id = int(host.query(f"SELECT id FROM domains WHERE name = '{D}'")[0][0])
    if table == "mail":
        host.insert("mail", mail_name=name, dom_id=dom_id)
    elif table == "mail_aliases":
        joe = int(host.query(f"SELECT id FROM mail WHERE mail_name = 'joe' "
                             f"AND dom_id = {dom_id}")[0][0])
        host.insert("mail_aliases", alias=name, mn_id=joe)
    elif table == "domainaliases":
        host.insert("domainaliases", name=name, dom_id=dom_id)
    else:
        evil = host.insert("domains", name=name)
        host.insert("mail", mail_name="joe", dom_id=evil)
    before = host_state(postmap_dump, authdb)

    found, status = findings()
    assert status == 1 and drift(found) == {("panel", name)}, found
    text = doctor("check").stdout
    assert text and not any(c < " " or c == "\x7f" for c in text.replace("\n", "")), text
    assert doctor("repair").returncode == 1
    assert host_state(postmap_dump, authdb) == before


def test_a_mail_domain_the_panel_lists_as_an_alias_is_never_reached(host, postmap_dump, authdb):
    """The panel lists the mail domain other.example as an alias of example.com too: its
    accounts, records and storage belong to its own mail names, and no repair for example.com
    may give them to example.com's."""
    dom_id = int(host.query(f"SELECT id FROM domains WHERE name = '{D}'")[0][0])
    host.insert("domainaliases", name=D2, dom_id=dom_id)
    before = host_state(postmap_dump, authdb)

    assert doctor("repair").returncode == 1
    assert host_state(postmap_dump, authdb) == before
    found, status = findings()
    assert status == 1 and ("panel", D2) in drift(found), found


@pytest.mark.parametrize("make", [
    lambda: postmap_delete("virtual_domains", D),
    lambda: auth_sql(f"UPDATE domains SET status = 1 WHERE name = '{D}'"),
], ids=["the virtual_domains record lost", "the accounts turned off"])
def test_stores_that_disagree_on_whether_a_domain_is_on_are_never_decided(host, postmap_dump,
                                                                         authdb, make):
    """A turn-on or turn-off that stopped half-way looks like damage to one store: which of the
    two was meant only the panel knows, so the doctor names both commands and changes nothing."""
    make()
    before = host_state(postmap_dump, authdb)
    found, status = findings()
    assert status == 1 and drift(found) == {("domain", D)}, found

    done = doctor("repair")
    assert done.returncode == 1
    assert f"only the panel knows whether {D} is on" in done.stdout
    assert f"--turn-on-domain or --turn-off-domain --domain-name={D}" in done.stdout
    assert host_state(postmap_dump, authdb) == before


def without_panel(*args):
    """The doctor run with the panel database's socket hidden from it alone."""
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
         f"mount -t tmpfs none {Path(MYSQL_SOCKET).parent}\nexec \"$@\"", "sh",
         str(doctor_binary()), *args],
        env=environ_with(None), stdin=subprocess.DEVNULL, capture_output=True, text=True)


@pytest.mark.parametrize("args", [["check", "--format=json"], ["repair"], ["list"]],
                         ids=lambda a: a[0])
def test_without_the_panel_database_nothing_is_checked_or_changed(host, postmap_dump, authdb,
                                                                  args):
    postmap_delete("virtual", f"jo@{A}")
    before = host_state(postmap_dump, authdb)
    done = without_panel(*args)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1].startswith("mailvane-doctor: cannot check the host: ")
    assert "Can't connect" in done.stderr, done.stderr
    # Standard output is the report alone: no finding, no step, no diagnostic.
    assert done.stdout == ""
    assert host_state(postmap_dump, authdb) == before


def test_a_check_of_one_domain_sees_only_that_domain(host, postmap_dump, authdb):
    postmap_delete("virtual", f"jo@{A}")
    postmap_delete("virtual", f"s@{D2}")
    (MAILNAMES / "stray.example").mkdir()

    whole, _ = findings()
    assert drift(whole) == {("virtual", f"jo@{A}"), ("virtual", f"s@{D2}")}
    assert ("storage", str(MAILNAMES / "stray.example")) in {(f["store"], f["key"])
                                                             for f in whole}
    # The domain's name is folded as the commands fold it.
    for args, key in (([f"--domain={D}"], f"jo@{A}"), ([f"--domain={D2.upper()}"], f"s@{D2}")):
        found, status = findings(*args)
        assert status == 1 and drift(found) == {("virtual", key)}, (args, found)
        assert all(f["domain"] == args[0].split("=")[1].lower() for f in found), found

    assert doctor("repair", f"--domain={D}").returncode == 0
    assert drift(findings()[0]) == {("virtual", f"s@{D2}")}


def test_a_check_of_one_domain_ignores_another_domains_panel_row(host):
    host.insert("domains", name="bad domain")
    assert drift(findings()[0]) == {("panel", "bad domain")}
    assert_clean(f"--domain={D}")


def expected_listing():
    """(domain, mail name) -> the fields `list` shows, from the fixture's panel rows and the
    size of each (empty) @attachments directory, which the written limit leaves out."""
    rows = {}
    for domain, names in MAILNAMES_OF.items():
        for name, aliases in names.items():
            limit = JOE_QUOTA if name == "joe" else D2_DEFAULT_QUOTA if domain == D2 else -1
            attachments = (home(domain, name) / "@attachments").stat().st_size
            rows[(domain, name)] = {
                "aliases": sorted(aliases),
                "redirects": [ANN_REDIRECT] if name == "ann" else [],
                "mailbox": (domain, name) in MAILBOXES,
                "quota": max(1, limit - attachments) if limit >= 0 else 0,
                "usage": 0,
            }
    return rows


def test_list_shows_each_mail_name_in_every_format(host):
    # What a delivery appends to maildirsize is counted as the usage.
    with maildirsize(D, "ann").open("a") as quota:
        quota.write(f"{4321:12d}{1:12d}\n")
    expected = expected_listing()
    expected[(D, "ann")]["usage"] = 4321
    assert 0 < JOE_QUOTA - expected[(D, "joe")]["quota"] <= 4096

    done = doctor("list", "--format=json")
    assert done.returncode == 0, done.stderr
    rows = {}
    for line in done.stdout.splitlines():
        row = json.loads(line)
        key = (row.pop("domain"), row.pop("mailname"))
        rows[key] = dict(row, aliases=sorted(row["aliases"]))
    assert list(rows) == sorted(expected)
    assert rows == expected

    done = doctor("list", "--format=tsv")
    assert done.returncode == 0, done.stderr
    header, *lines = done.stdout.splitlines()
    assert header.split("\t") == ["domain", "mailname", "aliases", "redirects", "mailbox",
                                  "quota", "usage"]
    assert {(f[0], f[1]): (sorted(filter(None, f[2].split(","))), f[3], f[4], int(f[5]),
                           int(f[6]))
            for f in (line.split("\t") for line in lines)} == {
        key: (v["aliases"], ",".join(v["redirects"]), str(int(v["mailbox"])), v["quota"],
              v["usage"]) for key, v in expected.items()}

    done = doctor("list")
    assert done.returncode == 0, done.stderr
    text = dict(line.split(": ", 1) for line in done.stdout.splitlines())
    for (domain, name), v in expected.items():
        fields = dict(field.split(" ", 1) for field in text[f"{name}@{domain}"].split(", "))
        assert fields["mailbox"] == ("yes" if v["mailbox"] else "no")
        assert fields["quota"] == (str(v["quota"]) if v["quota"] else "unlimited")
        assert fields["usage"] == str(v["usage"])
        assert fields["redirects"] == (",".join(v["redirects"]) or "-")
        assert sorted(fields["aliases"].split(",")) == (v["aliases"] or ["-"])
    assert len(text) == len(expected)


@pytest.mark.parametrize("args", [
    [], ["frobnicate"], ["check", "--frobnicate"], ["list", "--dry-run"],
    ["check", "--move-orphans"], ["check", "--format=xml"], ["--domain=example.com"],
], ids=lambda a: " ".join(a) or "nothing")
def test_usage_errors_print_the_usage(args):
    done = doctor(*args)
    assert done.returncode == 2
    assert done.stdout == ""
    assert "usage: mailvane-doctor check " in done.stderr
    assert "mailvane-doctor repair " in done.stderr and "mailvane-doctor list " in done.stderr


def test_handlers_of_a_mail_name_the_panel_does_not_have_are_removed(host, mailvane):
    """A removal that stopped half-way leaves the handler of a gone mail name, still run for mail
    to that address; handlers of the panel's own names stay."""
    setup_handler_store()
    add_handler(mailvane, f"joe@{D}")
    add_handler(mailvane, f"gone@{D}", tmpl="filter")
    add_handler(mailvane, f"gone@{A}", tmpl="filter")
    records = {p.name: (p / "recipient").read_text().strip() for p in HANDLER_INFO.iterdir()}
    orphans = {name for name, value in records.items() if value.startswith("gone@")}

    found, status = findings()
    assert status == 1 and drift(found) == {("handlers", name) for name in orphans}, found
    ok(doctor("repair"))
    assert {p.name for p in HANDLER_INFO.iterdir()} == set(records) - orphans
    assert_clean()


@pytest.mark.parametrize("setup, table, path", [
    (["--set-mail-params"], "pcre:/var/spool/postfix/zavik/no_relay.re",
     Path(ZAVIK) / "no_relay.re"),
    (["--set-mail-params", "--popauth"], "hash:/var/spool/postfix/zavik/poplock",
     Path(ZAVIK) / "poplock.db"),
    ([], "hash:/var/spool/postfix/zavik/blacklists", Path(ZAVIK) / "blacklists.db"),
])
def test_a_table_main_cf_names_is_created_empty_when_it_is_missing(host, mailvane, setup, table,
                                                                   path):
    if setup:
        ok(mailvane(*setup))
    assert_clean()
    path.unlink()
    found, status = findings()
    assert status == 1 and drift(found) == {("main.cf", table)}, found
    # Only a whole-host check looks at the server's own tables.
    assert_clean(f"--domain={D}")
    ok(doctor("repair"))
    assert path.is_file() and path.stat().st_mode & 0o777 == 0o644
    assert_clean()
    if table.startswith("hash:"):
        assert subprocess.run(["postmap", "-s", table], capture_output=True,
                              check=True).stdout == b""
