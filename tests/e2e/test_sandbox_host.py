"""The mail host of the sandbox provides what mailvane relies on: the mail user, private fixed
paths, a network of its own with only loopback, a Postfix whose tools work on the lookup-table
directory and that listens there, the panel database behind the admin account, the
authentication database with its schema, the TLS certificate, Courier's files where mailvane
writes them, and init scripts that can be run the way mailvane runs them and switched to the
real services."""

import errno
import grp
import os
import pwd
import shutil
import smtplib
import socket
import sqlite3
import stat
import subprocess
from pathlib import Path

import pytest

SANDBOX = os.environ.get("MAILVANE_SANDBOX", "")
SCHEMA = Path(__file__).resolve().parents[2] / "src/mail/mail_auth_schema.sql"
ZAVIK = "/var/spool/postfix/zavik"
AUTH_DB = ZAVIK + "/passwd.db"
MYSQL_SOCKET = "/run/mysqld/mysqld.sock"
PANEL_TABLES = ("domains", "domainaliases", "mail", "mail_aliases", "Limits", "misc")


def mount_points():
    """Mount point -> file system type, from this namespace's mount table."""
    points = {}
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        sep = fields.index("-")
        point = fields[4].encode().decode("unicode_escape")
        points[point] = fields[sep + 1]
    return points


def test_popuser_resolves_with_its_own_group():
    user = pwd.getpwnam("popuser")
    assert user.pw_uid != 0
    assert grp.getgrgid(user.pw_gid).gr_name == "popuser"
    assert user.pw_shell == "/usr/sbin/nologin"


# The fixed paths mailvane reads or writes, and those of the Postfix it drives.
FIXED_PATHS = [
    "/var/spool/postfix", "/etc/postfix", "/var/qmail/mailnames", "/opt/vop", "/etc/vop",
    "/etc/domainkeys", "/etc/vop-spf", "/etc/courier-imap", "/var/lock/files", "/var/lib/zavik",
    "/usr/lib/zavik-9.0", "/etc/init.d", "/var/lib/postfix", "/var/mail",
]


def test_fixed_paths_are_fresh_private_mounts():
    points = mount_points()
    for path in FIXED_PATHS:
        assert points.get(os.path.realpath(path)) == "tmpfs", path
    assert sorted(Path(SANDBOX, "fixed-paths").read_text().split()) == sorted(FIXED_PATHS)
    for path in ("/etc/passwd", "/etc/group", "/run/mysqld"):
        assert path in points, path


def test_service_paths_are_private_and_courier_reads_where_mailvane_writes():
    points = mount_points()
    for path in ("/run/courier", "/var/lib/courier"):
        assert points.get(path) == "tmpfs", path
    assert points.get("/etc/courier") == "tmpfs"
    assert os.path.samefile("/etc/courier", "/etc/courier-imap")
    probe = Path("/etc/courier-imap/sandbox-probe")
    try:
        probe.write_text("probe\n")
        assert Path("/etc/courier/sandbox-probe").read_text() == "probe\n"
    finally:
        probe.unlink()
    # Init scripts must not find the host's service manager to hand their work to.
    if os.path.isdir("/run/systemd"):
        assert points.get("/run/systemd") == "tmpfs" and os.listdir("/run/systemd") == []


def test_the_network_is_loopback_only_with_two_client_addresses():
    assert socket.if_nameindex() == [(1, "lo")]
    with socket.create_server(("127.0.0.1", 0)) as server:
        port = server.getsockname()[1]
        for source in ("127.0.0.1", "127.0.0.2"):
            with socket.create_connection(("127.0.0.1", port), timeout=10,
                                          source_address=(source, 0)):
                peer, address = server.accept()
                peer.close()
                assert address[0] == source
    # Nothing beyond loopback: no route leaves the namespace.
    with pytest.raises(OSError) as unreachable:
        socket.create_connection(("192.0.2.1", 25), timeout=10)
    assert unreachable.value.errno == errno.ENETUNREACH


def test_postfix_listens_on_loopback_port_25(postfix, postconf):
    assert postconf("master_service_disable") == ""
    client = smtplib.SMTP(local_hostname="client.sandbox.test", timeout=60)
    try:
        assert client.connect("127.0.0.1", 25) == (220, b"mail.sandbox.test ESMTP")
        assert client.ehlo()[0] == 250 and client.has_extn("starttls")
    finally:
        client.quit()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", 25), timeout=10)


def test_the_tls_certificate_names_the_host_and_matches_its_key(postconf):
    cert = Path(SANDBOX, "tls", "cert.pem")
    assert postconf("smtpd_tls_cert_file") == str(cert)
    assert postconf("smtpd_tls_key_file") == str(cert.with_name("key.pem"))
    shown = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-subject", "-ext",
                            "subjectAltName"], capture_output=True, check=True).stdout.decode()
    assert "CN = mail.sandbox.test" in shown
    assert "DNS:mail.sandbox.test, DNS:localhost, IP Address:127.0.0.1" in shown
    public = [subprocess.run(["openssl", *command], capture_output=True, check=True).stdout
              for command in (["x509", "-in", str(cert), "-noout", "-pubkey"],
                              ["pkey", "-in", str(cert.with_name("key.pem")), "-pubout"])]
    assert public[0] == public[1]
    assert stat.S_IMODE(cert.with_name("key.pem").stat().st_mode) == 0o600
    # Courier reads key and certificate from one file.
    courier = cert.with_name("courier.pem").read_text()
    assert courier == cert.with_name("key.pem").read_text() + cert.read_text()


def test_postconf_reads_the_sandbox_main_cf(postconf):
    def settings(text):
        pairs = (line.split("=", 1) for line in text.splitlines()
                 if line.strip() and not line.startswith("#"))
        return {name.strip(): value.strip() for name, value in pairs}

    shown = subprocess.run(["postconf", "-n"], capture_output=True, check=True)
    assert settings(shown.stdout.decode()) == settings(Path("/etc/postfix/main.cf").read_text())
    assert postconf("myhostname") == "mail.sandbox.test"
    assert Path("/etc/postfix/master.cf").read_bytes() == \
        Path("/usr/share/postfix/master.cf.dist").read_bytes()
    check = subprocess.run(["postfix", "check"], capture_output=True)
    assert check.returncode == 0 and check.stderr == b"", check.stderr.decode()


def test_postmap_builds_changes_and_queries_a_zavik_table(postmap_dump):
    source = Path(ZAVIK, "sandbox_probe")
    table = f"hash:{source}"
    try:
        source.write_text("User@Example.com example.com/user/Maildir/\n"
                          "other@example.com value with blanks\n")
        subprocess.run(["postmap", table], check=True)
        query = subprocess.run(["postmap", "-q", "user@example.com", table],
                               capture_output=True, check=True)
        assert query.stdout == b"example.com/user/Maildir/\n"
        # The incremental form mailvane uses: records on standard input, replacing by key.
        subprocess.run(["postmap", "-r", "-i", table], input=b"other@example.com new\n",
                       check=True)
        assert postmap_dump("sandbox_probe") == {
            "user@example.com": "example.com/user/Maildir/",
            "other@example.com": "new",
        }
    finally:
        for path in (source, Path(f"{source}.db")):
            path.unlink(missing_ok=True)


def admin_client(password, sql):
    return subprocess.run(
        ["mariadb", "--no-defaults", "--batch", "--skip-column-names", "--user=admin", "vop",
         "-e", sql],
        env={**os.environ, "MYSQL_PWD": password},
        capture_output=True,
    )


def shadow_password():
    shadow = Path("/etc/vop/.vop.shadow")
    assert stat.S_IMODE(shadow.stat().st_mode) == 0o600
    text = shadow.read_text()
    assert text.endswith("\n") and text.count("\n") == 1
    return text.rstrip("\n")


def test_admin_logs_in_over_the_default_socket_and_only_reads():
    password = shadow_password()
    # No --socket: the client library's default must be the sandbox's server.
    tables = admin_client(password, "SHOW TABLES")
    assert tables.returncode == 0, tables.stderr.decode()
    assert sorted(tables.stdout.decode().split()) == sorted(PANEL_TABLES)
    assert Path(MYSQL_SOCKET).is_socket()

    refused = admin_client(password + "x", "SELECT 1")
    assert refused.returncode != 0 and b"Access denied" in refused.stderr
    write = admin_client(password, "INSERT INTO misc (param, val) VALUES ('x', 'y')")
    assert write.returncode != 0 and b"command denied" in write.stderr


# The statements mailvane sends to the panel database, with the rows they must find in the
# fixture below.
PANEL_STATEMENTS = [
    ("SELECT da.name FROM domainaliases da JOIN domains d WHERE da.dom_id=d.id and "
     "d.name='example.com'", {"alias.example", "alias2.example"}),
    ("SELECT ma.alias FROM mail_aliases ma JOIN mail m, domains d WHERE ma.mn_id=m.id AND "
     "m.mail_name='info' AND m.dom_id=d.id AND d.name='example.com'", {"contact"}),
    ("SELECT m.mail_name FROM mail m JOIN domains d WHERE m.dom_id=d.id AND "
     "d.name='example.com'", {"info", "sales"}),
    ("SELECT d.name FROM domains d JOIN domainaliases da WHERE d.id=da.dom_id AND "
     "da.name='alias2.example'", {"example.com"}),
    ("select l.value from domains d, Limits l \t\t\t\t where d.id='1' and d.limits_id=l.id  "
     "and l.limit_name='mbox_quota'", {"1048576"}),
    ("SELECT m.mail_name, m.mbox_quota FROM mail m, domains d WHERE d.id = m.dom_id AND "
     "d.name='example.com' ", {"info\t-1", "sales\t5000"}),
    ("SELECT id FROM domains WHERE name='example.com'", {"1"}),
    ("SELECT    val  FROM misc    WHERE param='message_submission'", {"true"}),
    ("select val from misc where param='message_submission'", {"true"}),
]


def test_panel_tables_answer_the_statements_mailvane_sends(panel):
    dom = panel.insert("domains", name="example.com", limits_id=7)
    assert dom == 1
    panel.insert("domains", name="other.example", limits_id=None)
    panel.insert("Limits", id=7, limit_name="mbox_quota", value="1048576")
    panel.insert("domainaliases", name="alias.example", dom_id=dom)
    panel.insert("domainaliases", name="alias2.example", dom_id=dom)
    info = panel.insert("mail", mail_name="info", dom_id=dom)
    panel.insert("mail", mail_name="sales", dom_id=dom, mbox_quota=5000)
    panel.insert("mail_aliases", alias="contact", mn_id=info)
    panel.insert("misc", param="message_submission", val="true")
    password = shadow_password()
    for sql, expected in PANEL_STATEMENTS:
        done = admin_client(password, sql)
        assert done.returncode == 0, f"{sql}: {done.stderr.decode()}"
        assert set(done.stdout.decode().splitlines()) == expected, sql


def test_panel_helpers_keep_null_and_hostile_text_apart(panel):
    panel.insert("misc", param="nothing", val=None)
    panel.insert("misc", param="quote'd", val="a'b\\c\n<&>")
    assert sorted(panel.query("SELECT param, val FROM misc")) == [
        ("nothing", None), ("quote'd", "a'b\\c\n<&>")]


def schema_rows(path):
    conn = sqlite3.connect(path)
    try:
        return sorted(conn.execute("SELECT type, name, tbl_name, sql FROM sqlite_master"))
    finally:
        conn.close()


def test_auth_db_has_exactly_the_schema_file(tmp_path):
    expected = tmp_path / "expected.db"
    conn = sqlite3.connect(expected)
    conn.executescript(SCHEMA.read_text())
    conn.close()
    rows = schema_rows(AUTH_DB)
    assert rows == schema_rows(expected)
    assert {(kind, name) for kind, name, _, _ in rows} >= {
        ("table", "domains"), ("table", "users"), ("index", "domains_name"),
        ("index", "users_name"), ("index", "users_dom_id"),
        ("trigger", "fkd_users_domains_id"), ("trigger", "fki_users_domains_id"),
        ("trigger", "fku_users_domains_id")}
    st_dir, st_db = os.stat(ZAVIK), os.stat(AUTH_DB)
    postfix = pwd.getpwnam("postfix").pw_uid
    assert (st_dir.st_uid, st_dir.st_gid, stat.S_IMODE(st_dir.st_mode)) == (postfix, 0, 0o770)
    assert (st_db.st_uid, st_db.st_gid, stat.S_IMODE(st_db.st_mode)) == (postfix, 0, 0o460)


@pytest.mark.parametrize("statement, message", [
    ("INSERT INTO users (dom_id, name) VALUES (99, 'nobody')",
     'insert on table "users" violates foreign key constraint "fk_domains_id"'),
    ("UPDATE users SET dom_id = 99 WHERE name = 'info'",
     'update on table "users" violates foreign key constraint "fk_domains_id"'),
])
def test_auth_db_triggers_refuse_users_of_missing_domains(tmp_path, statement, message):
    copy = tmp_path / "passwd.db"
    shutil.copy(AUTH_DB, copy)
    conn = sqlite3.connect(copy, isolation_level=None)
    conn.execute("INSERT INTO domains (name) VALUES ('example.com')")
    conn.execute("INSERT INTO users (dom_id, name) VALUES (1, 'info')")
    with pytest.raises(sqlite3.IntegrityError) as refused:
        conn.execute(statement)
    assert str(refused.value) == message
    assert conn.execute("SELECT dom_id, name FROM users").fetchall() == [(1, "info")]
    conn.execute("DELETE FROM domains WHERE name = 'example.com'")
    assert conn.execute("SELECT count(*) FROM users").fetchone() == (0,)
    conn.close()


def test_init_script_stand_ins_record_calls_made_with_an_empty_environment(initd_calls):
    before = initd_calls()
    for script, action in (("postfix", "reload"), ("courier-imap", "status")):
        # As mailvane runs them: LANG=C only, from the script's directory, output discarded.
        done = subprocess.run([f"/etc/init.d/{script}", action], env={"LANG": "C"},
                              cwd="/etc/init.d", stdout=subprocess.DEVNULL)
        assert done.returncode == 0
    assert initd_calls()[len(before):] == ["postfix reload", "courier-imap status"]


def test_fresh_host_puts_the_host_back(panel, initd_calls, postconf, request):
    main_cf = Path("/etc/postfix/main.cf").read_bytes()
    subprocess.run(["postconf", "-e", "myhostname=changed.example"], check=True)
    Path("/var/qmail/mailnames/example.com").mkdir()
    Path(AUTH_DB).unlink()
    panel.insert("misc", param="left", val="over")
    subprocess.run(["/etc/init.d/postfix", "stop"], check=True)

    request.getfixturevalue("fresh_host")
    assert Path("/etc/postfix/main.cf").read_bytes() == main_cf
    assert postconf("myhostname") == "mail.sandbox.test"
    assert os.listdir("/var/qmail/mailnames") == []
    assert schema_rows(AUTH_DB) == schema_rows(Path(SANDBOX, "pristine", AUTH_DB.lstrip("/")))
    assert pwd.getpwuid(os.stat(AUTH_DB).st_uid).pw_name == "postfix"
    assert panel.query("SELECT * FROM misc") == []
    assert initd_calls() == []


def sandbox_services(*args):
    return subprocess.run(["sandbox-services", *args], capture_output=True, text=True)


def test_sandbox_services_switches_the_init_scripts_and_keeps_what_mailvane_wrote(
        fresh_host, initd_calls):
    stock_master_cf = Path("/etc/postfix/master.cf").read_bytes()
    assert os.listdir("/etc/courier-imap") == []
    done = sandbox_services("real")
    assert done.returncode == 0, done.stderr
    lib = Path(__file__).resolve().parents[2] / "scripts/lib"
    assert Path("/etc/init.d/postfix").read_bytes() == \
        (lib / "sandbox-postfix-init.sh").read_bytes()
    assert b"Courier" in Path("/etc/init.d/courier-imap").read_bytes()
    assert {"authdaemonrc", "authsqliterc", "imapd", "imapd-ssl", "pop3d",
            "pop3d-ssl"} <= set(os.listdir("/etc/courier"))
    rc = Path("/etc/courier/authsqliterc").read_text()
    assert f"\nSQLITE_DATABASE\t\t{AUTH_DB}\n" in rc and "\nSQLITE_USER_TABLE\tusers\n" in rc
    assert "\nSQLITE_SELECT_CLAUSE\t" in rc and "\n##NAME: SQLITE_SELECT_CLAUSE:0\n" in rc
    assert 'authmodulelist="authsqlite"' in Path("/etc/courier/authdaemonrc").read_text()
    services = subprocess.run(["postconf", "-M", "submission/inet", "smtps/inet"],
                              capture_output=True, text=True, check=True).stdout
    assert "submission inet" in services and "smtps      inet" in services

    # Again: what mailvane wrote since stays as it is.
    Path("/etc/courier-imap/imapd").write_text("IMAPDSTART=NO\n")
    master_cf = Path("/etc/postfix/master.cf").read_bytes()
    done = sandbox_services("real")
    assert done.returncode == 0, done.stderr
    assert Path("/etc/courier-imap/imapd").read_text() == "IMAPDSTART=NO\n"
    assert Path("/etc/postfix/master.cf").read_bytes() == master_cf
    assert master_cf != stock_master_cf

    done = sandbox_services("stand-in")
    assert done.returncode == 0, done.stderr
    subprocess.run(["/etc/init.d/courier-imap", "status"], env={"LANG": "C"}, check=True)
    assert initd_calls() == ["courier-imap status"]

    for wrong in (["fake"], [], ["real", "--fake"], ["stand-in", "--no-submission"],
                  ["real", "--no-submission", "x"]):
        done = sandbox_services(*wrong)
        assert done.returncode == 2 and "usage: sandbox-services" in done.stderr, wrong
