"""Fixtures of the end-to-end tests, which run inside scripts/sandbox against its mail host.

Every test file gets one sandbox (CTest starts `scripts/sandbox python3 -m pytest FILE`), so
the tests of a file share the host; `fresh_host` puts it back as the sandbox built it.

Fixtures (all function-scoped):
  mailvane(*args, env=None, input=None) -> CompletedProcess   run $MAILVANE_BIN; stdout and
      stderr are bytes; env entries are added to the inherited environment (None removes one);
      input is bytes or str, and standard input is empty when it is None.
  panel                the panel database "vop", emptied before the test:
      panel.query(sql) -> [tuple]      rows of the (last) result set; values are str or None
      panel.execute(sql)               any statements
      panel.insert(table, **columns) -> int   one row; returns LAST_INSERT_ID()
      panel.quote(value) -> str        a safe SQL literal for str, bytes, int or None
      Writes go through MariaDB's root account (unix-socket authentication); the product's
      account "admin" may only SELECT on vop, as a panel grants it.
  authdb(sql, params=()) -> [tuple]    one statement on /var/spool/postfix/zavik/passwd.db
  postmap_dump(table) -> {key: value}  `postmap -s`; "virtual" means
      hash:/var/spool/postfix/zavik/virtual, a "type:path" name is used as given
  postconf(name) -> str                `postconf -h name`
  initd_calls() -> [str]               calls of the init script stand-ins so far, one
      "script-name arg..." line each
  fresh_host           restores every fixed path from the sandbox's pristine copy, empties
      the panel tables and the init script log (not for tests that leave Postfix running)
"""

import os
import shutil
import sqlite3
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

SANDBOX = os.environ.get("MAILVANE_SANDBOX", "")
ZAVIK = "/var/spool/postfix/zavik"
AUTH_DB = ZAVIK + "/passwd.db"
MYSQL_SOCKET = "/run/mysqld/mysqld.sock"
PANEL_TABLES = ("domains", "domainaliases", "mail", "mail_aliases", "Limits", "misc")
_XSI_NIL = "{http://www.w3.org/2001/XMLSchema-instance}nil"


@pytest.fixture(scope="session", autouse=True)
def _inside_sandbox():
    if not SANDBOX:
        pytest.exit(
            "end-to-end tests must run inside the sandbox: "
            "scripts/sandbox /usr/bin/python3 -m pytest tests/e2e/...",
            returncode=2,
        )


@pytest.fixture
def mailvane():
    binary = os.environ.get("MAILVANE_BIN", "")
    if not (binary and os.access(binary, os.X_OK)):
        pytest.fail(f"MAILVANE_BIN must name the built mailvane binary (it is {binary!r})")

    def run(*args, env=None, input=None):
        full_env = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                full_env.pop(name, None)
            else:
                full_env[name] = value
        if isinstance(input, str):
            input = input.encode()
        return subprocess.run(
            [binary, *args],
            env=full_env,
            input=input if input is not None else b"",
            capture_output=True,
        )

    return run


class PanelDB:
    """The sandbox's panel database, reached with the mariadb client over the socket."""

    @staticmethod
    def quote(value):
        if value is None:
            return "NULL"
        if isinstance(value, bool):
            return "1" if value else "0"
        if isinstance(value, int):
            return str(value)
        if isinstance(value, str):
            return "_utf8mb4 X'%s'" % value.encode().hex()
        if isinstance(value, bytes):
            return "X'%s'" % value.hex()
        raise TypeError(f"no SQL literal for {value!r}")

    def _client(self, sql, *options):
        cmd = ["mariadb", "--no-defaults", "--protocol=socket", f"--socket={MYSQL_SOCKET}",
               "--user=root", "--batch", *options, "vop"]
        done = subprocess.run(cmd, input=sql.encode(), capture_output=True)
        assert done.returncode == 0, f"SQL failed: {sql}\n{done.stderr.decode()}"
        return done.stdout.decode()

    def execute(self, sql):
        self._client(sql)

    def query(self, sql):
        docs = [d for d in self._client(sql, "--xml").split('<?xml version="1.0"?>') if d.strip()]
        if not docs:
            return []
        rows = []
        for row in ET.fromstring(docs[-1]).iter("row"):
            rows.append(tuple(None if f.get(_XSI_NIL) == "true" else (f.text or "")
                              for f in row.iter("field")))
        return rows

    def insert(self, table, **columns):
        names = ", ".join(f"`{name}`" for name in columns)
        values = ", ".join(self.quote(v) for v in columns.values())
        rows = self.query(f"INSERT INTO `{table}` ({names}) VALUES ({values});\n"
                          "SELECT LAST_INSERT_ID();")
        return int(rows[0][0])

    def clear(self):
        self.execute("".join(f"TRUNCATE TABLE `{t}`;\n" for t in PANEL_TABLES))


@pytest.fixture
def panel():
    db = PanelDB()
    db.clear()
    return db


@pytest.fixture
def authdb():
    def run(sql, params=()):
        with sqlite3.connect(AUTH_DB) as conn:
            rows = conn.execute(sql, params).fetchall()
        conn.close()
        return rows

    return run


@pytest.fixture
def postmap_dump():
    def dump(table):
        name = table if ":" in table else f"hash:{ZAVIK}/{table}"
        done = subprocess.run(["postmap", "-s", name], capture_output=True)
        assert done.returncode == 0, f"postmap -s {name}: {done.stderr.decode()}"
        records = {}
        for line in done.stdout.decode().splitlines():
            key, _, value = line.partition("\t") if "\t" in line else line.partition(" ")
            records[key] = value
        return records

    return dump


@pytest.fixture
def postconf():
    def get(name):
        done = subprocess.run(["postconf", "-h", name], capture_output=True)
        assert done.returncode == 0, f"postconf -h {name}: {done.stderr.decode()}"
        return done.stdout.decode().rstrip("\n")

    return get


@pytest.fixture
def initd_calls():
    log = Path(os.environ["MAILVANE_SANDBOX_INITD_LOG"])
    return lambda: log.read_text().splitlines()


def restore_fixed_paths():
    pristine = Path(SANDBOX, "pristine")
    for line in Path(SANDBOX, "fixed-paths").read_text().splitlines():
        target, saved = Path(line), pristine / line.lstrip("/")
        for entry in target.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            else:
                entry.unlink()
        subprocess.run(["cp", "-a", f"{saved}/.", f"{target}/"], check=True)
        st = saved.stat()
        os.chown(target, st.st_uid, st.st_gid)
        os.chmod(target, st.st_mode & 0o7777)


@pytest.fixture
def fresh_host():
    restore_fixed_paths()
    PanelDB().clear()
    Path(os.environ["MAILVANE_SANDBOX_INITD_LOG"]).write_text("")
