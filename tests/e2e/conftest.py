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
  postfix              the sandbox's real Postfix, started on a fresh host (fresh_host) and
      stopped after the test; it delivers through mailvane's tables into the Maildirs:
      postfix.send(to, subject=..., body=...) -> str    submits with sendmail; returns the
          message's Message-ID
      postfix.wait_until_idle() -> [str]   waits until nothing is left to do: every message
          delivered, bounced or deferred; returns the queue ids still deferred
      postfix.outcome(message_id) -> [Delivery]   what became of the message, per recipient,
          from the mail log: Delivery(to, orig_to, status, detail), status "sent",
          "bounced", "deferred", ...
      postfix.delivered(maildir, message_id) -> Path or None   the message in maildir/new
      postfix.reopen_tables()   makes the address-rewriting daemon see a changed
          virtual_domains at once (after --turn-on-domain, --turn-off-domain, ...)
      postfix.maillog      the mail log; postfix.log_tail() for failure messages
"""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time
import uuid
import xml.etree.ElementTree as ET
from collections import namedtuple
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


def environ_with(env):
    """This process's environment with env's entries added (None removes one)."""
    full_env = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    return full_env


@pytest.fixture
def mailvane():
    binary = os.environ.get("MAILVANE_BIN", "")
    if not (binary and os.access(binary, os.X_OK)):
        pytest.fail(f"MAILVANE_BIN must name the built mailvane binary (it is {binary!r})")

    def run(*args, env=None, input=None):
        full_env = environ_with(env)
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


# How long to wait for Postfix to finish with the mail it has: a bound on waiting for an event
# on a loaded machine, not a speed target.
POSTFIX_PATIENCE = 120

Delivery = namedtuple("Delivery", "to orig_to status detail")


def _postfix_processes(program=""):
    """Pids of Postfix daemons (of the one named, when given) in this sandbox: its mount
    namespace, since the process table is the host's."""
    own_ns = os.readlink("/proc/self/ns/mnt")
    daemons = subprocess.run(["postconf", "-h", "daemon_directory"], capture_output=True,
                             check=True).stdout.decode().strip()
    prefix = f"{daemons}/{program}"
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (os.readlink(entry / "ns/mnt") == own_ns
                    and os.readlink(entry / "exe").startswith(prefix)):
                pids.append(int(entry.name))
        except OSError:
            continue
    return pids


class RunningPostfix:
    """The sandbox's Postfix while a test runs. Mail enters through sendmail and the pickup
    service: the sandbox's main.cf disables every inet service, since sandboxes share the
    host's network, and sends nothing to other hosts."""

    maillog = Path(SANDBOX, "maillog")

    def __init__(self):
        self._master = None

    def start(self):
        assert not _postfix_processes(), "a Postfix is already running in this sandbox"
        # Postfix holds back a configuration file written within the current second.
        settled = time.time() - 2
        for name in ("/etc/postfix/main.cf", "/etc/postfix/master.cf"):
            if os.stat(name).st_mtime > settled:
                os.utime(name, (settled, settled))
        started = subprocess.run(["postfix", "start"], capture_output=True)
        assert started.returncode == 0, \
            f"postfix start: {started.stderr.decode()}\n{self.log_tail()}"
        pid_file = Path("/var/spool/postfix/pid/master.pid")
        self._master = int(pid_file.read_text().strip())

    def stop(self):
        if self._master is None:
            return
        subprocess.run(["postfix", "stop"], capture_output=True)
        deadline = time.monotonic() + POSTFIX_PATIENCE
        while Path(f"/proc/{self._master}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        if Path(f"/proc/{self._master}").exists():
            os.kill(self._master, signal.SIGKILL)
        # The daemons leave once they see their master gone.
        while _postfix_processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        self._master = None

    def send(self, to, subject="test message", body="Hello.\n",
             sender="root@mail.sandbox.test"):
        message_id = f"<{uuid.uuid4().hex}@mail.sandbox.test>"
        recipients = [to] if isinstance(to, str) else list(to)
        text = (f"From: {sender}\nTo: {', '.join(recipients)}\nSubject: {subject}\n"
                f"Message-ID: {message_id}\n\n{body}")
        done = subprocess.run(["/usr/sbin/sendmail", "-i", "-f", sender, "--", *recipients],
                              input=text.encode(), capture_output=True)
        assert done.returncode == 0, f"sendmail: {done.stderr.decode()}"
        return message_id

    def _queue(self):
        done = subprocess.run(["postqueue", "-j"], capture_output=True)
        assert done.returncode == 0, f"postqueue -j: {done.stderr.decode()}"
        return [json.loads(line) for line in done.stdout.decode().splitlines() if line]

    def wait_until_idle(self):
        deadline = time.monotonic() + POSTFIX_PATIENCE
        calm = 0
        while True:
            queue = self._queue()
            busy = [m for m in queue if m["queue_name"] != "deferred"]
            # Two calm looks in a row: a message always sits in some queue on its way, but
            # a second look costs little.
            calm = calm + 1 if not busy else 0
            if calm == 2:
                break
            assert time.monotonic() < deadline, \
                f"Postfix is still busy with {busy}\n{self.log_tail()}"
            time.sleep(0.1)
        # Postfix daemons notice a changed table by its modification time in whole seconds: a
        # table changed within the second in which a daemon opened it would go unnoticed. Once
        # that second is over, a change the test makes next is always seen.
        time.sleep(1.0 - time.time() % 1.0 + 0.01)
        return [m["queue_id"] for m in queue]

    def reopen_tables(self):
        """Makes the daemons read the tables afresh. The address-rewriting daemon decides which
        domains are hosted here and keeps its view while its clients stay connected, so a
        change of virtual_domains reaches it only once they go idle; a reload ends them all."""
        old = _postfix_processes("trivial-rewrite") + _postfix_processes("qmgr")
        done = subprocess.run(["postfix", "reload"], capture_output=True)
        assert done.returncode == 0, f"postfix reload: {done.stderr.decode()}"
        deadline = time.monotonic() + POSTFIX_PATIENCE
        while any(Path(f"/proc/{pid}").exists() for pid in old):
            assert time.monotonic() < deadline, f"Postfix daemons {old} outlive the reload"
            time.sleep(0.05)

    def _log_lines(self):
        return self.maillog.read_text(errors="replace").splitlines() \
            if self.maillog.exists() else []

    def outcome(self, message_id):
        """Per recipient, what became of the message; waits (briefly: the log is written
        by its own daemon) until the queue manager logged the message's removal."""
        deadline = time.monotonic() + 10
        while True:
            lines = self._log_lines()
            queue_id, start = None, 0
            for number, line in enumerate(lines):
                found = re.search(r"postfix/cleanup\[\d+\]: (\w+): message-id=(\S+)$", line)
                if found and found.group(2) == message_id:
                    queue_id, start = found.group(1), number
            deliveries, removed = [], False
            if queue_id:
                status = re.compile(rf": {queue_id}: to=<([^>]*)>, (?:orig_to=<([^>]*)>, )?"
                                    r"relay=.*?, status=(\w+) \((.*)\)$")
                for line in lines[start:]:
                    found = status.search(line)
                    if found:
                        deliveries.append(Delivery(*found.groups()))
                    elif line.endswith(f": {queue_id}: removed"):
                        removed = True
                        break
            if removed or time.monotonic() > deadline:
                return deliveries
            time.sleep(0.1)

    @staticmethod
    def delivered(maildir, message_id):
        needle = f"\nMessage-ID: {message_id}\n".encode()
        new = Path(maildir, "new")
        for entry in sorted(new.iterdir()) if new.is_dir() else []:
            if needle in entry.read_bytes():
                return entry
        return None

    def log_tail(self, lines=40):
        return "mail log:\n" + "\n".join(self._log_lines()[-lines:])


@pytest.fixture
def postfix(fresh_host):
    running = RunningPostfix()
    running.start()
    try:
        yield running
    finally:
        running.stop()
