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
  postfix              the sandbox's real Postfix, started with `postfix start` on a fresh host
      (fresh_host) and stopped after the test; its stock master.cf has it listen on
      127.0.0.1:25 in the sandbox's own network; it delivers through mailvane's tables into
      the Maildirs:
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
  services             the real mail services on a fresh host (fresh_host): `sandbox-services
      real` installs the real init scripts, which then start Postfix (SMTP on 25, smtps on 465,
      submission on 587, SMTP AUTH on the last two) and Courier (authentication daemon on
      passwd.db; POP3 on 110, IMAP on 143, IMAPS on 993, POP3S on 995); the fixture waits until
      every port listens. After the test it stops them through the init scripts (failing the
      test when that leaves a daemon or a listener behind) and puts the host back as the
      sandbox built it. Not together with `postfix`. @pytest.mark.services(submission=False)
      leaves master.cf stock (no 465, no 587) for tests in which mailvane manages those.
      services.postfix     the `postfix` fixture's helpers (send, wait_until_idle, outcome,
          delivered, reopen_tables, maillog, log_tail) on this Postfix
      services.ports       {"smtp": 25, "smtps": 465, "submission": 587, "pop3": 110,
          "imap": 143, "imaps": 993, "pop3s": 995}, the ports listening
      services.tls_cert    the sandbox's self-signed certificate (mail.sandbox.test, localhost,
          127.0.0.1); services.tls_context() -> ssl.SSLContext that verifies against it
      services.smtp(port=25, source="127.0.0.1") -> smtplib.SMTP connected to 127.0.0.1 (an
          SMTP_SSL for 465); source is the client's address (127.0.0.2: not in mynetworks)
      services.imap(tls=None, source="127.0.0.1") -> imaplib.IMAP4, not logged in: tls None
          (143, plain), "starttls" (143) or "ssl" (993, IMAP4_SSL); services.pop3(tls=None,
          source="127.0.0.1") -> poplib.POP3 likewise (110, 110 with STLS, 995). source is
          the client's address: Courier takes at most 4 POP3 and 20 IMAP connections from one
          (and answers a failed login only after 5 seconds)
      services.authtest(address, password, service="imap") -> CompletedProcess   Courier's
          authtest through the authentication daemon; returncode 0 when it logs in
      services.initd(script, action) -> CompletedProcess   /etc/init.d/<script> <action>, run
          as mailvane runs it (LANG=C only, from /etc/init.d), output captured as str
      services.start(), services.stop()   through the init scripts, waiting until the ports
          listen or are closed and the daemons are gone; stop() stops whatever runs, however
          it was started, and asserts that the init scripts left nothing behind
      services.wait_listening(ports=None, listening=True)   waits until the ports (names of
          services.ports or numbers; None: all of services.ports) listen, or none does
"""

import imaplib
import json
import os
import poplib
import re
import shutil
import signal
import smtplib
import socket
import sqlite3
import ssl
import subprocess
import time
import uuid
import xml.etree.ElementTree as ET
from collections import namedtuple
from pathlib import Path

import pytest

from listening import listening_ports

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


def in_namespace(mailvane_args, setup, env=None):
    """Runs mailvane in a mount namespace of its own after the shell commands setup, so that
    what they mount (a broken panel socket, a postmap wrapper) reaches this run only."""
    binary = os.environ["MAILVANE_BIN"]
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
         setup + '\nexec "$@"', "sh", binary, *mailvane_args],
        env=environ_with(env), stdin=subprocess.DEVNULL, capture_output=True)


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


def restore_host():
    restore_fixed_paths()
    PanelDB().clear()
    Path(os.environ["MAILVANE_SANDBOX_INITD_LOG"]).write_text("")


@pytest.fixture
def fresh_host():
    restore_host()


# How long to wait for Postfix to finish with the mail it has: a bound on waiting for an event
# on a loaded machine, not a speed target.
POSTFIX_PATIENCE = 120

Delivery = namedtuple("Delivery", "to orig_to status detail")


def _sandbox_processes(*prefixes):
    """Pids of the processes in this sandbox (its mount namespace, since the process table is
    the host's) whose program lies below one of the path prefixes."""
    own_ns = os.readlink("/proc/self/ns/mnt")
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (os.readlink(entry / "ns/mnt") == own_ns
                    and os.readlink(entry / "exe").startswith(prefixes)):
                pids.append(int(entry.name))
        except OSError:
            continue
    return pids


def _postfix_processes(program=""):
    """Pids of Postfix daemons (of the one named, when given) in this sandbox."""
    daemons = subprocess.run(["postconf", "-h", "daemon_directory"], capture_output=True,
                             check=True).stdout.decode().strip()
    return _sandbox_processes(f"{daemons}/{program}")


def _courier_processes():
    """Pids of Courier's daemons and their loggers in this sandbox."""
    return _sandbox_processes("/usr/lib/courier/", "/usr/sbin/courier", "/usr/bin/courier",
                              "/usr/bin/imapd")


class RunningPostfix:
    """The sandbox's Postfix while a test runs. Mail enters through sendmail and the pickup
    service, or over SMTP on 127.0.0.1:25 in the sandbox's own network; nothing is sent to
    other hosts. start_command and stop_command start and stop it (the init script's, for the
    real services)."""

    maillog = Path(SANDBOX, "maillog")

    def __init__(self, start_command=("postfix", "start"), stop_command=("postfix", "stop")):
        self._master = None
        self._start_command = list(start_command)
        self._stop_command = list(stop_command)

    def start(self):
        assert not _postfix_processes(), "a Postfix is already running in this sandbox"
        # Postfix holds back a configuration file written within the current second.
        settled = time.time() - 2
        for name in ("/etc/postfix/main.cf", "/etc/postfix/master.cf"):
            if os.stat(name).st_mtime > settled:
                os.utime(name, (settled, settled))
        started = subprocess.run(self._start_command, capture_output=True)
        assert started.returncode == 0, \
            f"{' '.join(self._start_command)}: {started.stderr.decode()}\n{self.log_tail()}"
        pid_file = Path("/var/spool/postfix/pid/master.pid")
        self._master = int(pid_file.read_text().strip())
        # Running, as mailvane tells it: the master has its queue manager child.
        deadline = time.monotonic() + POSTFIX_PATIENCE
        while not self._has_queue_manager() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert self._has_queue_manager(), f"Postfix has no queue manager\n{self.log_tail()}"

    def _has_queue_manager(self):
        for stat in Path("/proc").glob("[0-9]*/stat"):
            try:
                text = stat.read_text()
            except OSError:
                continue
            name = text[text.find("(") + 1:text.rfind(")")]
            ppid = int(text[text.rfind(")") + 2:].split()[1])
            if name == "qmgr" and ppid == self._master:
                return True
        return False

    def stop(self):
        """Stops Postfix with the stop command, then by force if it is still there after a
        while; returns the stop command's CompletedProcess, or None when it was not running,
        and whether force was needed."""
        if self._master is None:
            return None, False
        done = subprocess.run(self._stop_command, capture_output=True)
        deadline = time.monotonic() + POSTFIX_PATIENCE
        while Path(f"/proc/{self._master}").exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        forced = Path(f"/proc/{self._master}").exists()
        if forced:
            os.kill(self._master, signal.SIGKILL)
        # The daemons leave once they see their master gone.
        while _postfix_processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        self._master = None
        return done, forced

    def forget(self):
        """Forgets the master it started, once something else has stopped it."""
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


# The listeners of the real services: SMTP, smtps and submission of Postfix; POP3, IMAP and
# their TLS forms of Courier.
SERVICE_PORTS = {"smtp": 25, "smtps": 465, "submission": 587, "pop3": 110, "imap": 143,
                 "imaps": 993, "pop3s": 995}
SERVICES_HOST = "127.0.0.1"
# A client's bound on one exchange with a server: generous on a loaded machine, and what ends
# a test against a server that stopped answering.
CLIENT_TIMEOUT = 60


def _connect_from(source, host, port, timeout):
    return socket.create_connection((host, port), timeout, source_address=(source, 0))


# The clients of imaplib and poplib connect from a chosen loopback address: Courier limits the
# connections it takes from one address.
class _IMAP4From(imaplib.IMAP4):
    def __init__(self, source, *args, **kwargs):
        self.source = source
        super().__init__(*args, **kwargs)

    def _create_socket(self, timeout):
        return _connect_from(self.source, self.host, self.port, timeout)


class _IMAP4_SSLFrom(imaplib.IMAP4_SSL):
    def __init__(self, source, *args, **kwargs):
        self.source = source
        super().__init__(*args, **kwargs)

    def _create_socket(self, timeout):
        sock = _connect_from(self.source, self.host, self.port, timeout)
        return self.ssl_context.wrap_socket(sock, server_hostname=self.host)


class _POP3From(poplib.POP3):
    def __init__(self, source, *args, **kwargs):
        self.source = source
        super().__init__(*args, **kwargs)

    def _create_socket(self, timeout):
        return _connect_from(self.source, self.host, self.port, timeout)


class _POP3_SSLFrom(poplib.POP3_SSL):
    def __init__(self, source, *args, **kwargs):
        self.source = source
        super().__init__(*args, **kwargs)

    def _create_socket(self, timeout):
        sock = _connect_from(self.source, self.host, self.port, timeout)
        return self.context.wrap_socket(sock, server_hostname=self.host)


class MailServices:
    """The real Postfix and Courier of the sandbox, started and stopped through their init
    scripts, with clients for their listeners."""

    host = SERVICES_HOST
    tls_cert = Path(SANDBOX, "tls", "cert.pem")

    def __init__(self, submission=True):
        self.ports = dict(SERVICE_PORTS)
        if not submission:
            del self.ports["smtps"], self.ports["submission"]
        self.postfix = RunningPostfix(start_command=("/etc/init.d/postfix", "start"),
                                      stop_command=("/etc/init.d/postfix", "stop"))

    @staticmethod
    def initd(script, action):
        return subprocess.run([f"/etc/init.d/{script}", action], env={"LANG": "C"},
                              cwd="/etc/init.d", capture_output=True, text=True)

    def start(self):
        self.postfix.start()
        done = self.initd("courier-imap", "start")
        assert done.returncode == 0, f"courier-imap start: {done.stdout}{done.stderr}"
        self.wait_listening()

    def stop(self):
        """Stops both through their init scripts, whoever started them, and checks that
        nothing of them is left; what is left is killed."""
        problems = []
        for script in ("courier-imap", "postfix"):
            done = self.initd(script, "stop")
            if done.returncode != 0:
                problems.append(f"{script} stop: {done.returncode} {done.stdout}{done.stderr}")
        deadline = time.monotonic() + POSTFIX_PATIENCE
        while ((_courier_processes() or _postfix_processes())
               and time.monotonic() < deadline):
            time.sleep(0.05)
        left = _courier_processes() + _postfix_processes()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if left:
            problems.append(f"daemons outlived the init scripts' stop: {left}")
        self.postfix.forget()
        still = listening_ports() & set(SERVICE_PORTS.values())
        if still:
            problems.append(f"ports still listening after the stop: {sorted(still)}")
        assert not problems, "\n".join(problems)

    def wait_listening(self, ports=None, listening=True):
        """Waits until the ports (names of SERVICE_PORTS or numbers; all of self.ports when
        None) listen, or with listening=False, until none of them does."""
        wanted = {SERVICE_PORTS.get(port, port)
                  for port in (self.ports.values() if ports is None else ports)}
        deadline = time.monotonic() + POSTFIX_PATIENCE
        while True:
            now = listening_ports()
            waiting = wanted - now if listening else wanted & now
            if not waiting:
                return
            assert time.monotonic() < deadline, \
                f"ports {sorted(waiting)} are {'not ' if listening else ''}listening\n" \
                f"{self.postfix.log_tail()}"
            time.sleep(0.05)

    def tls_context(self):
        return ssl.create_default_context(cafile=str(self.tls_cert))

    def smtp(self, port=25, source=SERVICES_HOST):
        options = dict(local_hostname="client.sandbox.test", source_address=(source, 0),
                       timeout=CLIENT_TIMEOUT)
        if port == SERVICE_PORTS["smtps"]:
            return smtplib.SMTP_SSL(self.host, port, context=self.tls_context(), **options)
        return smtplib.SMTP(self.host, port, **options)

    def imap(self, tls=None, source=SERVICES_HOST):
        if tls == "ssl":
            return _IMAP4_SSLFrom(source, self.host, SERVICE_PORTS["imaps"],
                                  ssl_context=self.tls_context(), timeout=CLIENT_TIMEOUT)
        client = _IMAP4From(source, self.host, SERVICE_PORTS["imap"], timeout=CLIENT_TIMEOUT)
        if tls == "starttls":
            client.starttls(ssl_context=self.tls_context())
        else:
            assert tls is None, f"tls is None, 'starttls' or 'ssl', not {tls!r}"
        return client

    def pop3(self, tls=None, source=SERVICES_HOST):
        if tls == "ssl":
            return _POP3_SSLFrom(source, self.host, SERVICE_PORTS["pop3s"],
                                 context=self.tls_context(), timeout=CLIENT_TIMEOUT)
        client = _POP3From(source, self.host, SERVICE_PORTS["pop3"], timeout=CLIENT_TIMEOUT)
        if tls == "starttls":
            client.stls(context=self.tls_context())
        else:
            assert tls is None, f"tls is None, 'starttls' or 'ssl', not {tls!r}"
        return client

    @staticmethod
    def authtest(address, password, service="imap"):
        return subprocess.run(["authtest", "-s", service, address, password],
                              capture_output=True, text=True)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "services(submission=True): options of the services fixture")


@pytest.fixture
def services(request, fresh_host):
    marker = request.node.get_closest_marker("services")
    submission = marker.kwargs.get("submission", True) if marker else True
    command = ["sandbox-services", "real"] + ([] if submission else ["--no-submission"])
    switched = subprocess.run(command, capture_output=True, text=True)
    assert switched.returncode == 0, f"{' '.join(command)}: {switched.stderr}"
    running = MailServices(submission=submission)
    try:
        running.start()
        yield running
    finally:
        try:
            running.stop()
        finally:
            restore_host()
