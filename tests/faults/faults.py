"""Runs each changing command of the main job with one fault at a time and checks what it left.

Runs inside scripts/sandbox (tests/faults/run starts it). For every command a scenario builds a
host as the panel builds it (panel rows first, then the commands), records the host before the
command and after a clean run of it, and counts, under strace, how often each process of the
clean run makes each watched system call. Then, one case per run, the command is run again on
the host as it was before, with one fault:

  error   strace -f --inject=CALL:error=E:when=N   the N-th CALL of each process fails with E
  kill    strace -f --inject=CALL:signal=KILL:when=N   ... is killed on entering it
  postmap the N-th postmap run fails at its start (exit 1, a message), or is killed there

and the outcome must be one of:
  - exit 0 and the host exactly as after the clean run (the fault was one the command may
    tolerate, such as a missing locale file), or with a home that could not be removed kept
    under its backup name ("<home>.ZavikSaved.<inode>") besides;
  - a failure with a message on standard error (no message only when the command itself was
    killed), and the host exactly as before, or else a second run of the same command, without
    a fault, exits 0, leaves the host exactly as after the clean run and `mailvane-doctor check`
    finds it clean.
"Exactly" covers every file below the paths the commands change: type, mode, owner and content,
lookup tables by their records (`postmap -s`), the authentication database by its rows, so a
temporary file left behind, a lost record or account, a half-written file or a changed bystander
domain is a violation. A crash (a signal other than the injected kill) or a run that does not end
within a minute is one too.

Output: one line per violation, then one summary line per command; with --json, a JSON object
per command instead. Exit status 1 when there was a violation.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

from conftest import AUTH_DB, PanelDB, environ_with, restore_host  # noqa: E402
from mail_model import crypt_matches, panel_domain  # noqa: E402

MAILVANE = os.environ.get("MAILVANE_BIN", "")
DOCTOR = str(Path(MAILVANE).with_name("mailvane-doctor"))
SANDBOX = os.environ.get("MAILVANE_SANDBOX", "")

# Where the main job's commands write; every file below them is compared.
WATCHED = ("/var/spool/postfix/zavik", "/etc/postfix", "/var/qmail/mailnames", "/opt/vop",
           "/etc/domainkeys", "/etc/vop-spf", "/etc/courier-imap", "/var/lock/files",
           "/var/lib/zavik")
# SQLite's own journal: a hot journal left by a kill is rolled back by the next reader.
SQLITE_JOURNALS = (AUTH_DB + "-journal", AUTH_DB + "-wal", AUTH_DB + "-shm")

CALLS = ("write", "pwrite64", "fsync", "fdatasync", "rename", "renameat", "renameat2",
         "fchown", "fchownat", "fchmod", "fchmodat", "mkdir", "mkdirat", "openat", "unlink",
         "unlinkat", "rmdir", "execve")
ERRORS = ("ENOSPC", "EIO", "EACCES")
RUN_LIMIT = 60
# --short: every step of a call made at most this often by a process, four steps of the others
SHORT_ALL_STEPS = 12

D, B = "example.com", "bystander.example"
OLD_PASSWORD, NEW_PASSWORD = "old-Secret-1", "new-Secret-2"
PASSWORDS = (OLD_PASSWORD, NEW_PASSWORD)
QUOTA = 10485760


def mailvane(*args, env=None):
    return subprocess.run([MAILVANE, *args], env=environ_with(env), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_LIMIT)


def must(*args, env=None):
    done = mailvane(*args, env=env)
    if done.returncode != 0:
        raise SystemExit(f"faults: setting up failed: mailvane {' '.join(args)}: "
                         f"{done.stderr.decode(errors='replace')}")


def with_password(password):
    return {"VOP_PASSWORD": password, "VOP_CRYPTED_PASSWORD": None}


# Scenarios: how the host is built before the command (panel rows, then commands), what the
# panel holds when the panel runs the command, and the command.

def bystander(panel):
    panel_domain(panel, B, mailnames={"sue": ["s"]})
    must("--add-domain", f"--domain-name={B}")
    must("--add-mailname", f"--domain-name={B}", "--mailname=sue")
    must("--add-mailbox", f"--domain-name={B}", "--mailname=sue",
         env=with_password(OLD_PASSWORD))
    must("--add-alias", f"--domain-name={B}", "--mailname=sue", "--alias=s")


def domain_with(panel, mailnames, mailboxes=(), aliases=True):
    """D with mailnames ({name: [aliases]}) made by the commands; the mail names in mailboxes
    get a mailbox with OLD_PASSWORD."""
    panel_domain(panel, D, mailnames=mailnames)
    must("--add-domain", f"--domain-name={D}")
    for name, name_aliases in mailnames.items():
        must("--add-mailname", f"--domain-name={D}", f"--mailname={name}")
        if name in mailboxes:
            must("--add-mailbox", f"--domain-name={D}", f"--mailname={name}",
                 env=with_password(OLD_PASSWORD))
        for alias in name_aliases if aliases else ():
            must("--add-alias", f"--domain-name={D}", f"--mailname={name}", f"--alias={alias}")


def setup_add_domain(panel):
    panel_domain(panel, D)


def setup_add_mailname(panel):
    domain_with(panel, {})
    panel.insert("mail", mail_name="joe", dom_id=domain_id(panel))


def setup_add_mailbox(panel):
    domain_with(panel, {"joe": []})


def setup_mailbox(panel):
    domain_with(panel, {"joe": []}, mailboxes=("joe",))


def setup_set_quota(panel):
    setup_mailbox(panel)
    panel.execute(f"UPDATE mail SET mbox_quota = {QUOTA} WHERE mail_name = 'joe'")


def setup_add_alias(panel):
    domain_with(panel, {"joe": ["info"]}, mailboxes=("joe",), aliases=False)


def setup_rename(panel):
    domain_with(panel, {"joe": ["info"]}, mailboxes=("joe",))
    panel.execute("UPDATE mail SET mail_name = 'jim' WHERE mail_name = 'joe'")


def setup_remove_mailname(panel):
    # The panel removes a mail name's aliases (--remove-alias) before the mail name.
    domain_with(panel, {"joe": [], "ann": ["info"]}, mailboxes=("joe", "ann"))


def setup_remove_domain(panel):
    domain_with(panel, {"joe": ["info"], "ann": []}, mailboxes=("joe",))


# A removal reads the panel's rows, which the panel deletes once the command has succeeded.

def forget_mailname(panel):
    panel.execute("DELETE mail_aliases FROM mail_aliases JOIN mail ON mail.id = mn_id "
                  "WHERE mail_name = 'joe'; DELETE FROM mail WHERE mail_name = 'joe'")


def forget_domain(panel):
    dom_id = domain_id(panel)
    panel.execute(f"DELETE mail_aliases FROM mail_aliases JOIN mail ON mail.id = mn_id "
                  f"WHERE dom_id = {dom_id}; DELETE FROM mail WHERE dom_id = {dom_id}; "
                  f"DELETE FROM domains WHERE id = {dom_id}")


def setup_add_domain_alias(panel):
    domain_with(panel, {"joe": ["info"]}, mailboxes=("joe",))
    panel.insert("domainaliases", name="alias.example", dom_id=domain_id(panel))


def domain_id(panel):
    return int(panel.query(f"SELECT id FROM domains WHERE name = '{D}'")[0][0])


DOM, JOE = f"--domain-name={D}", "--mailname=joe"
# name: (set-up, the command's arguments, its environment[, what the panel does after it])
SCENARIOS = {
    "add-domain": (setup_add_domain, ["--add-domain", DOM], None),
    "add-mailname": (setup_add_mailname, ["--add-mailname", DOM, JOE], None),
    "add-mailbox": (setup_add_mailbox, ["--add-mailbox", DOM, JOE], with_password(OLD_PASSWORD)),
    "set-password": (setup_mailbox, ["--set-password", DOM, JOE], with_password(NEW_PASSWORD)),
    "set-mailbox-disk-quota": (setup_set_quota,
                               ["--set-mailbox-disk-quota", DOM, JOE, f"--disk-quota={QUOTA}"],
                               None),
    "add-alias": (setup_add_alias, ["--add-alias", DOM, JOE, "--alias=info"], None),
    "rename-mailname": (setup_rename,
                        ["--rename-mailname", DOM, "--old-mailname=joe", "--new-mailname=jim"],
                        with_password(OLD_PASSWORD)),
    "remove-mailname": (setup_remove_mailname, ["--remove-mailname", DOM, JOE], None, forget_mailname),
    "remove-domain": (setup_remove_domain, ["--remove-domain", DOM], None, forget_domain),
    "add-domain-alias": (setup_add_domain_alias,
                         ["--add-domain-alias", DOM, "--domain-alias-name=alias.example",
                          "--set-reject"], None),
}


# The host's state.

def table_records(path):
    name = "hash:" + path[:-len(".db")]
    done = subprocess.run(["postmap", "-s", name], capture_output=True)
    if done.returncode != 0:
        return ("unreadable", done.stderr.decode(errors="replace"))
    return tuple(sorted(done.stdout.decode(errors="replace").splitlines()))


def password_form(value):
    """A stored password as what it matches: the salt of a crypt hash differs between runs."""
    if isinstance(value, str) and value.startswith("$6$"):
        for password in PASSWORDS:
            if crypt_matches(password, value):
                return f"crypt of {password}"
    return value


def auth_rows():
    try:
        with sqlite3.connect(AUTH_DB) as conn:
            domains = sorted(conn.execute("SELECT name, status FROM domains").fetchall())
            users = conn.execute(
                "SELECT d.name, u.name, u.userPassword, u.cmusaslsecretPLAIN, "
                "u.`cmusaslsecretCRAM-MD5`, u.status FROM users u "
                "LEFT JOIN domains d ON u.dom_id = d.id").fetchall()
        conn.close()
    except sqlite3.Error as error:
        return ("unreadable", str(error))
    return (tuple(domains),
            tuple(sorted((r[0], r[1], *map(password_form, r[2:5]), r[5]) for r in users)))


def snapshot():
    """{path: (type, mode, uid, gid, content)} of everything below the watched paths."""
    state = {}
    for root in WATCHED:
        for dirpath, dirnames, filenames in os.walk(root):
            for name in sorted(dirnames + filenames):
                path = os.path.join(dirpath, name)
                if path in SQLITE_JOURNALS:
                    continue
                st = os.lstat(path)
                content = None
                if stat.S_ISREG(st.st_mode):
                    if path == AUTH_DB:
                        content = None  # by its rows, below
                    elif path.endswith(".db"):
                        content = table_records(path)
                    else:
                        content = hashlib.sha256(Path(path).read_bytes()).hexdigest()
                elif stat.S_ISLNK(st.st_mode):
                    content = os.readlink(path)
                state[path] = (stat.S_IFMT(st.st_mode), oct(st.st_mode & 0o7777), st.st_uid,
                               st.st_gid, content)
    state["<accounts>"] = auth_rows()
    return state


def differences(state, expected, limit=6):
    lines = []
    for path in sorted(set(state) | set(expected)):
        if state.get(path) != expected.get(path):
            lines.append(f"{path}: {expected.get(path, 'absent')} -> {state.get(path, 'absent')}")
    return lines[:limit] + ([f"... {len(lines) - limit} more"] if len(lines) > limit else [])


BACKUP = re.compile(r"/[^/]+\.ZavikSaved\.[0-9]+(/|$)")


def only_backups_added(state, after):
    """Whether state is after plus backups of homes: a home that cannot be removed is kept under
    its backup name instead (the mail name is gone, its mail is kept), and the command succeeds."""
    added = set(state) - set(after)
    return (all(state[path] == after[path] for path in after if path in state) and
            set(after) <= set(state) and all(BACKUP.search(path) for path in added))


class Baseline:
    """The host before the command, saved once and put back before every case."""

    def __init__(self, work):
        self.saved = Path(work, "baseline")
        self.paths = Path(SANDBOX, "fixed-paths").read_text().split()

    def save(self):
        for path in self.paths:
            target = self.saved / path.lstrip("/")
            target.mkdir(parents=True, exist_ok=True)
            subprocess.run(["cp", "-a", f"{path}/.", f"{target}/"], check=True)

    def restore(self):
        for path in self.paths:
            for entry in Path(path).iterdir():
                if entry.is_dir() and not entry.is_symlink():
                    shutil.rmtree(entry)
                else:
                    entry.unlink()
            subprocess.run(["cp", "-a", f"{self.saved / path.lstrip('/')}/.", f"{path}/"],
                           check=True)


class PanelRows:
    """The panel's rows as the set-up left them, put back after the panel's after-step."""

    CLIENT = ["--no-defaults", "--protocol=socket", "--socket=/run/mysqld/mysqld.sock",
              "--user=root"]

    def __init__(self):
        done = subprocess.run(["mariadb-dump", *self.CLIENT, "vop"], capture_output=True,
                              check=True)
        self.dump = done.stdout

    def restore(self):
        subprocess.run(["mariadb", *self.CLIENT, "vop"], input=self.dump, capture_output=True,
                       check=True)


def doctor_check(after_panel, rows):
    """mailvane-doctor check with the panel as it is once the command has succeeded."""
    if after_panel:
        after_panel(PanelDB())
    try:
        return subprocess.run([DOCTOR, "check", "--format=tsv"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_LIMIT)
    finally:
        if after_panel:
            rows.restore()


# The cases.

def call_counts(args, env, work):
    """{call: the most times one process of a clean run made it}."""
    log = Path(work, "count.log")
    done = subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-e", "trace=" + ",".join(CALLS),
                           MAILVANE, *args], env=environ_with(env), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_LIMIT)
    if done.returncode != 0:
        raise SystemExit(f"faults: the clean run under strace failed: {done.stderr.decode()}")
    per_process = Counter()
    for line in log.read_text().splitlines():
        pid, _, rest = line.partition(" ")
        call = rest.lstrip().split("(", 1)[0]
        if call in CALLS:
            per_process[(pid, call)] += 1
    counts = Counter()
    for (pid, call), n in per_process.items():
        counts[call] = max(counts[call], n)
    return counts


def postmap_wrapper(work):
    """A postmap that counts its runs and, at run $FAULT_AT, fails ($FAULT=fail) or is killed
    ($FAULT=kill) before the real one starts. Bound over /usr/sbin/postmap in a private mount
    namespace, for one run of mailvane only."""
    real = Path(work, "postmap.real")
    real.touch()
    wrapper = Path(work, "postmap")
    counter = Path(work, "postmap.count")
    wrapper.write_text(
        "#!/bin/sh\n"
        f"n=$(($(cat {counter}) + 1)); echo $n > {counter}\n"
        'if [ "$n" = "$FAULT_AT" ]; then\n'
        '    if [ "$FAULT" = kill ]; then kill -KILL $$; fi\n'
        '    echo "postmap: fatal: injected failure" >&2; exit 1\n'
        "fi\n"
        f'exec {real} "$@"\n')
    wrapper.chmod(0o755)
    setup = f"mount --bind /usr/sbin/postmap {real}\nmount --bind {wrapper} /usr/sbin/postmap\n"
    return counter, setup


def plan(counts, postmap_runs, short):
    """The cases: (family, call or 'postmap', fault, N)."""
    cases = []
    for call in sorted(counts):
        total = counts[call]
        if short and total > SHORT_ALL_STEPS:
            # the first and the last, and two between
            steps = sorted({1, total, max(1, total // 3), max(1, 2 * total // 3)})
        else:
            steps = range(1, total + 1)
        for index, n in enumerate(steps):
            errors = [ERRORS[(index + len(call)) % len(ERRORS)]] if short else ERRORS
            cases += [("error", call, error, n) for error in errors]
            cases.append(("kill", call, "KILL", n))
    for n in range(1, postmap_runs + 1):
        cases += [("postmap", "postmap", "fail", n), ("postmap", "postmap", "kill", n)]
    return cases


def run_case(case, args, env, work, wrapper):
    family, call, fault, n = case
    log = Path(work, "case.log")
    log.write_text("")
    if family == "postmap":
        counter, setup = wrapper
        counter.write_text("0")
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                   setup + 'exec "$@"', "sh", MAILVANE, *args]
        env = {**(env or {}), "FAULT": fault, "FAULT_AT": str(n)}
    else:
        action = f"error={fault}" if family == "error" else "signal=KILL"
        command = ["strace", "-f", "-q", "-o", str(log), "-e", f"trace={call}",
                   f"--inject={call}:{action}:when={n}", MAILVANE, *args]
    try:
        done = subprocess.run(command, env=environ_with(env), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        return None, "did not end within a minute"
    text = log.read_text(errors="replace")
    if family == "error":
        hit = "(INJECTED)" in text
    elif family == "kill":
        hit = "killed by SIGKILL" in text
    else:
        hit = int(wrapper[0].read_text()) >= n
    return (done if hit else False), None


def check_case(case, done, before, after, args, env, doctor):
    """None when the outcome is allowed, else what is wrong; and how it ended."""
    family, _, fault, _ = case
    message = done.stderr.decode(errors="replace").strip()
    rc = done.returncode
    killed_itself = rc == -signal.SIGKILL and (family != "error")
    if rc < 0 and not killed_itself:
        return f"crashed with signal {-rc}: {message[-300:]}", "crash"
    state = snapshot()
    if rc == 0:
        if state != after and only_backups_added(state, after):
            return None, "kept as backup"
        if state != after:
            return ("exit 0, but the host is not as after a clean run:\n    " +
                    "\n    ".join(differences(state, after))), "wrong success"
        return None, "tolerated"
    if not killed_itself and not message:
        return f"exit {rc} without a message", "silent"
    if state == before:
        return None, "as before"
    again = mailvane(*args, env=env)
    if again.returncode != 0:
        return (f"exit {rc} ({message[-200:]}); the second run failed too: exit "
                f"{again.returncode}: {again.stderr.decode(errors='replace').strip()[-300:]}"
                ), "stuck"
    state = snapshot()
    if state != after:
        return (f"exit {rc} ({message[-200:]}); after the second run the host is not as after a "
                "clean run:\n    " + "\n    ".join(differences(state, after))), "diverged"
    checked = doctor()
    if checked.returncode != 0:
        return (f"exit {rc}; after the second run mailvane-doctor check exits "
                f"{checked.returncode}: {checked.stdout.decode()[-400:]}"), "doctor"
    return None, "converged"


def run_scenario(name, short, families, work):
    setup, args, env, *rest = SCENARIOS[name]
    restore_host()
    panel = PanelDB()
    bystander(panel)
    setup(panel)
    baseline = Baseline(work)
    baseline.save()
    before = snapshot()
    rows = PanelRows()

    def doctor():
        return doctor_check(rest[0] if rest else None, rows)

    counts = call_counts(args, env, work)
    after = snapshot()
    doctor_run = doctor()
    if doctor_run.returncode != 0 or after == before:
        raise SystemExit(f"faults: {name}: the clean run leaves no clean host: "
                         f"{doctor_run.stdout.decode()}")
    wrapper = postmap_wrapper(work)
    baseline.restore()
    run_case(("postmap", "postmap", "none", 0), args, env, work, wrapper)
    postmap_runs = int(wrapper[0].read_text())
    if snapshot() != after:
        raise SystemExit(f"faults: {name}: the run through the postmap wrapper differs")

    cases = [c for c in plan(counts, postmap_runs, short) if c[0] in families]
    outcomes, violations = Counter(), []
    for case in cases:
        baseline.restore()
        done, trouble = run_case(case, args, env, work, wrapper)
        if trouble:
            outcome, result = trouble, "hung"
        elif done is False:
            outcome, result = None, "not reached"
        else:
            outcome, result = check_case(case, done, before, after, args, env, doctor)
        outcomes[result] += 1
        if outcome:
            family, call, fault, n = case
            violations.append(f"{name}: {family} {call} {fault} at {n}: {outcome}")
            print(f"VIOLATION {violations[-1]}", flush=True)
    return {"command": name, "cases": len(cases), "outcomes": dict(outcomes),
            "violations": len(violations), "calls": dict(counts), "postmap_runs": postmap_runs}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--short", action="store_true",
                        help="a few steps of each call instead of every one")
    parser.add_argument("--family", action="append", choices=("error", "kill", "postmap"),
                        help="only these kinds of fault (default: all)")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("commands", nargs="*", metavar="COMMAND",
                        help=f"commands to run (default: all): {', '.join(SCENARIOS)}")
    options = parser.parse_args()
    if not (SANDBOX and MAILVANE):
        raise SystemExit("faults: run me through tests/faults/run (inside scripts/sandbox)")
    unknown = set(options.commands) - set(SCENARIOS)
    if unknown:
        raise SystemExit(f"faults: no such command: {', '.join(sorted(unknown))}")
    families = set(options.family or ("error", "kill", "postmap"))
    status = 0
    for name in options.commands or SCENARIOS:
        with tempfile.TemporaryDirectory(dir=SANDBOX) as work:
            summary = run_scenario(name, options.short, families, work)
        status |= summary["violations"] > 0
        if options.json:
            print(json.dumps(summary), flush=True)
        else:
            outcomes = ", ".join(f"{k} {v}" for k, v in sorted(summary["outcomes"].items()))
            print(f"{name}: {summary['cases']} cases ({outcomes}); "
                  f"{summary['violations']} violations", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
