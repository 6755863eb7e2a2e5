"""Concurrent soak of the main job: many panel administrators at once on a few shared domains.

Runs inside scripts/sandbox (tests/soak/run starts it). A few domains are made as the panel
makes them; then WORKERS threads run, for SECONDS, random changes of mail names, mailboxes,
passwords, quotas, aliases and domain aliases, and now and then remove a whole domain and add it
again. Before each command the panel database is changed as a panel changes it (the row of a new
mail name before --add-mailname, the renamed row before --rename-mailname, the rows of a removed
mail name after --remove-mailname, ...).

A panel changes one object at a time: commands on one mail name never overlap, and a command on
a whole domain (a domain alias, the domain's removal) waits until none of the domain's mail
names is being changed and keeps them from being changed meanwhile. Everything else runs at
once: the mail names of one domain share every lookup table, the domain's mail root and the
authentication database.

Every command must exit 0 and say nothing on standard error, and right after a change of a mail
name or alias its own records must be as the change left them. At the end `mailvane-doctor check`
must find the host clean, and the host must hold exactly what the model says: the records, the
homes, the accounts (with the hash of the password last given) of every mail name, alias and
domain alias, and nothing of what was removed. Exit status 0 when all of that holds, 1 when
anything does not, 2 when the soak could not be set up.
"""
import argparse
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from conftest import AUTH_DB, SANDBOX, ZAVIK, PanelDB  # noqa: E402
from mail_model import (DELIVERY_LINE, MAILNAMES, STANDARD_NAMES, crypt_matches,  # noqa: E402
                        setup_handler_store)

DOMAIN_COUNT = 4
MAILNAME_POOL = [f"u{n:02d}" for n in range(24)]  # mail names and aliases draw from one pool
MAX_MAILNAMES = 14  # per domain; leaves names free for aliases and renames
MAX_ALIASES = 3  # per mail name
MAX_DOMAIN_ALIASES = 2
QUOTAS = (-1, 1048576, 10485760, 104857600)
# Relative frequencies of the operations; a domain's removal and re-creation is rare.
WEIGHTS = {
    "add-mailname": 14, "add-mailbox": 10, "set-password": 7, "set-mailbox-disk-quota": 7,
    "add-alias": 12, "remove-alias": 7, "rename-mailname": 8, "remove-mailname": 6,
    "add-domain-alias": 2, "del-domain-alias": 2, "recreate-domain": 0.15,
}
DOMAIN_WIDE = ("add-domain-alias", "del-domain-alias", "recreate-domain")
# Violations printed in full; the rest are counted (and written to the log when there is one).
SHOWN_VIOLATIONS = 40
# One command on a loaded machine: a bound on waiting, not a speed target.
COMMAND_TIMEOUT = 300


class MailName:
    def __init__(self, name, quota=-1):
        self.name = name
        self.mailbox = False
        self.password = None
        self.quota = quota
        self.aliases = {}  # alias -> whether it has account copies
        self.busy = False  # a command on it is running
        self.broken = False  # a command on it failed: its state is unknown


class Domain:
    def __init__(self, name):
        self.name = name
        self.mailnames = {}
        self.aliases = []  # domain aliases, in the order added
        self.reserved = set()  # local parts a running command is about to take
        self.inflight = 0  # commands on its mail names now running
        self.exclusive = False  # a command on the whole domain holds it (or waits for it)
        self.broken = False
        self.tainted = set()  # local parts a failed command left in an unknown state
        self.alias_serial = 0

    def taken(self):
        names = set(self.mailnames) | self.reserved | self.tainted
        for m in self.mailnames.values():
            names |= set(m.aliases)
        return names


class Soak:
    def __init__(self, binary, seconds, workers, seed):
        self.binary = binary
        self.doctor = str(Path(binary).with_name("mailvane-doctor"))
        self.seconds = seconds
        self.workers = workers
        self.seed = seed
        self.panel = PanelDB()
        self.cond = threading.Condition()
        self.domains = {}
        self.gone_domains = set()  # names that were a domain alias once and are no more
        self.counts = Counter()
        self.durations = Counter()
        self.violations = []
        self.print_lock = threading.Lock()
        self.log = None  # every command with its worker, times and exit status, when asked
        self.epoch = time.monotonic()

    # -- commands and panel rows ------------------------------------------------------------

    def say(self, text):
        with self.print_lock:
            print(text, flush=True)

    def violation(self, text):
        with self.cond:
            self.violations.append(text)
            shown = len(self.violations) <= SHOWN_VIOLATIONS
            if self.log:
                self.log.write(f"VIOLATION: {text}\n")
        if shown:
            self.say("VIOLATION: " + text)

    def mailvane(self, kind, *args, password=None):
        """Runs one command as the panel does; True when it exited 0 without a word on
        standard error, otherwise a violation."""
        env = dict(os.environ)
        env.pop("VOP_CRYPTED_PASSWORD", None)
        env.pop("VOP_PASSWORD", None)
        if password is not None:
            env["VOP_PASSWORD"] = password
        argv = [self.binary, f"--{kind}", *args]
        started = time.monotonic()
        try:
            done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=COMMAND_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.violation(f"{' '.join(argv)}: still running after {COMMAND_TIMEOUT} s")
            return False
        ended = time.monotonic()
        with self.cond:
            self.counts[kind] += 1
            self.durations[kind] += ended - started
            if self.log:
                pw = f"VOP_PASSWORD={password} " if password is not None else ""
                self.log.write(f"{started - self.epoch:9.3f} {ended - self.epoch:9.3f} "
                               f"{threading.current_thread().name:<10} exit {done.returncode} "
                               f"{pw}mailvane {' '.join(argv[1:])}\n")
        if done.returncode != 0 or done.stderr:
            pw = " (VOP_PASSWORD set)" if password is not None else ""
            stderr = done.stderr.decode(errors="replace").rstrip()
            self.violation(f"{' '.join(argv)}{pw}: exit {done.returncode}\n  stderr: {stderr}"
                           + address_now(stderr))
            return False
        return True

    @staticmethod
    def taint(d, m, *names):
        """After a failed command on m: m and its names are left alone from now on."""
        m.broken = True
        d.tainted.update((m.name, *m.aliases, *names))

    def sql(self, statements):
        self.panel.execute(statements)
        if self.log:
            with self.cond:
                self.log.write(f"{time.monotonic() - self.epoch:9.3f} {'':9} "
                               f"{threading.current_thread().name:<10} panel  "
                               f"{' '.join(statements.split())}\n")

    @staticmethod
    def q(value):
        """A SQL literal of one of the soak's names (letters, digits, dots and dashes), kept
        readable in the log."""
        assert re.fullmatch(r"[a-z0-9.-]+", value), value
        return f"'{value}'"

    def mail_row(self, domain, name):
        """The SQL condition selecting the mail row of name at domain."""
        return (f"mail_name = {self.q(name)} AND dom_id = "
                f"(SELECT id FROM domains WHERE name = {self.q(domain)})")

    def expect(self, after, virtual=None, vmailbox=None):
        """Right after a command that succeeded: the records of its own object ({key: value},
        None for a key that must be absent). Its names are still reserved, so no other command
        may touch these keys; a difference is a violation that names the command."""
        problems = []
        for table, want in (("virtual", virtual or {}), ("vmailbox", vmailbox or {})):
            found = lookup(table, want)
            for key, value in want.items():
                got = found.get(key)
                if value is None and got is not None or value is not None and (
                        got is None or [v.strip() for v in got.split(",")] != [value]):
                    problems.append(f"{table} {key}: expected {value or '(absent)'}, found "
                                    f"{got or '(absent)'}")
        if problems:
            self.violation(f"right after {after}: " + "; ".join(problems))

    # -- the operations -----------------------------------------------------------------------
    # Each runs with its object reserved (see pick) and changes the model only when the command
    # succeeded; a failed command leaves its object out of every later operation and check.

    def add_mailname(self, d, name, rng):
        quota = rng.choice(QUOTAS) if rng.random() < 0.3 else -1
        self.sql(f"INSERT INTO mail (mail_name, dom_id, mbox_quota) SELECT {self.q(name)}, id, "
                 f"{quota} FROM domains WHERE name = {self.q(d.name)};")
        args = [f"--domain-name={d.name}", f"--mailname={name}"]
        if quota != -1:
            args.append(f"--disk-quota={quota}")
        ok = self.mailvane("add-mailname", *args)
        if ok:
            self.expect(f"--add-mailname {name}@{d.name}",
                        {f"{name}@{at}": f"{name}@{d.name}" for at in [d.name, *d.aliases]},
                        {f"{name}@{d.name}": f"{d.name}/{name}/Maildir/"})
        m = MailName(name, quota)
        with self.cond:
            d.reserved.discard(name)
            d.mailnames[name] = m
            if not ok:
                self.taint(d, m)

    def add_mailbox(self, d, m, rng):
        password = f"pw-{rng.getrandbits(48):012x}"
        if self.mailvane("add-mailbox", f"--domain-name={d.name}", f"--mailname={m.name}",
                         password=password):
            m.mailbox, m.password = True, password
        else:
            self.taint(d, m)

    def set_password(self, d, m, rng):
        password = f"pw-{rng.getrandbits(48):012x}"
        if self.mailvane("set-password", f"--domain-name={d.name}", f"--mailname={m.name}",
                         password=password):
            m.password = password
            # The copies under every alias follow, and aliases without one get theirs.
            for alias in m.aliases:
                m.aliases[alias] = True
        else:
            self.taint(d, m)

    def set_quota(self, d, m, rng):
        quota = rng.choice(QUOTAS)
        self.sql(f"UPDATE mail SET mbox_quota = {quota} WHERE {self.mail_row(d.name, m.name)};")
        if self.mailvane("set-mailbox-disk-quota", f"--domain-name={d.name}",
                         f"--mailname={m.name}", f"--disk-quota={quota}"):
            m.quota = quota
        else:
            self.taint(d, m)

    def add_alias(self, d, m, alias):
        self.sql(f"INSERT INTO mail_aliases (alias, mn_id) SELECT {self.q(alias)}, id FROM mail "
                 f"WHERE {self.mail_row(d.name, m.name)};")
        ok = self.mailvane("add-alias", f"--domain-name={d.name}", f"--mailname={m.name}",
                           f"--alias={alias}")
        if ok:
            self.expect(f"--add-alias {alias} of {m.name}@{d.name}",
                        {f"{alias}@{at}": f"{m.name}@{d.name}" for at in [d.name, *d.aliases]})
        with self.cond:
            d.reserved.discard(alias)
            # The alias gets copies of the mail name's accounts when it has them.
            m.aliases[alias] = m.mailbox
            if not ok:
                self.taint(d, m)

    def remove_alias(self, d, m, alias):
        ok = self.mailvane("remove-alias", f"--domain-name={d.name}", f"--mailname={m.name}",
                           f"--alias={alias}")
        if ok:
            self.expect(f"--remove-alias {alias} of {m.name}@{d.name}",
                        {f"{alias}@{at}": None for at in [d.name, *d.aliases]})
        self.sql(f"DELETE FROM mail_aliases WHERE alias = {self.q(alias)} AND mn_id = "
                 f"(SELECT id FROM mail WHERE {self.mail_row(d.name, m.name)});")
        with self.cond:
            if not ok:
                self.taint(d, m)
            del m.aliases[alias]

    def rename_mailname(self, d, m, new):
        old = m.name
        self.sql(f"UPDATE mail SET mail_name = {self.q(new)} WHERE {self.mail_row(d.name, old)};")
        # The panel gives the mailbox's password along, so its accounts move with it.
        ok = self.mailvane("rename-mailname", f"--domain-name={d.name}", f"--old-mailname={old}",
                           f"--new-mailname={new}", password=m.password if m.mailbox else None)
        if ok:
            at = [d.name, *d.aliases]
            want = {f"{local}@{a}": f"{new}@{d.name}" for local in [new, *m.aliases] for a in at}
            want.update({f"{old}@{a}": None for a in at})
            self.expect(f"--rename-mailname {old}@{d.name} to {new}", want,
                        {f"{new}@{d.name}": f"{d.name}/{new}/Maildir/", f"{old}@{d.name}": None})
        with self.cond:
            d.reserved.discard(new)
            del d.mailnames[old]
            m.name = new
            d.mailnames[new] = m
            if not ok:
                self.taint(d, m, old)

    def remove_mailname(self, d, m):
        # The panel removes a mail name's aliases first, each with its own command.
        for alias in list(m.aliases):
            self.remove_alias(d, m, alias)
        ok = self.mailvane("remove-mailname", f"--domain-name={d.name}", f"--mailname={m.name}")
        if ok:
            self.expect(f"--remove-mailname {m.name}@{d.name}",
                        {f"{m.name}@{at}": None for at in [d.name, *d.aliases]},
                        {f"{m.name}@{d.name}": None})
        row = self.mail_row(d.name, m.name)
        self.sql(f"DELETE FROM mail_aliases WHERE mn_id = (SELECT id FROM mail WHERE {row});\n"
                 f"DELETE FROM mail WHERE {row};")
        with self.cond:
            if ok:
                del d.mailnames[m.name]
            else:
                self.taint(d, m)

    def add_domain_alias(self, d):
        d.alias_serial += 1
        alias = f"da{d.alias_serial}.{d.name}"
        self.sql(f"INSERT INTO domainaliases (name, dom_id) SELECT {self.q(alias)}, id "
                 f"FROM domains WHERE name = {self.q(d.name)};")
        ok = self.mailvane("add-domain-alias", f"--domain-name={d.name}",
                           f"--domain-alias-name={alias}", "--set-reject")
        d.aliases.append(alias)
        d.broken |= not ok

    def del_domain_alias(self, d, alias):
        self.sql(f"DELETE FROM domainaliases WHERE name = {self.q(alias)};")
        ok = self.mailvane("del-domain-alias", f"--domain-name={d.name}",
                           f"--domain-alias-name={alias}")
        d.aliases.remove(alias)
        self.gone_domains.add(alias)
        d.broken |= not ok

    def recreate_domain(self, d):
        # The panel removes the domain's aliases first, each with its own command.
        for alias in list(d.aliases):
            self.del_domain_alias(d, alias)
        removed = self.mailvane("remove-domain", f"--domain-name={d.name}")
        name = self.q(d.name)
        self.sql("DELETE FROM mail_aliases WHERE mn_id IN (SELECT m.id FROM mail m JOIN domains "
                 f"d ON m.dom_id = d.id WHERE d.name = {name});\n"
                 f"DELETE FROM mail WHERE dom_id = (SELECT id FROM domains WHERE name = {name});\n"
                 "DELETE FROM domainaliases WHERE dom_id = "
                 f"(SELECT id FROM domains WHERE name = {name});\n"
                 f"DELETE FROM domains WHERE name = {name};\n"
                 f"INSERT INTO domains (name) VALUES ({name});")
        added = self.mailvane("add-domain", f"--domain-name={d.name}")
        self.gone_domains.update(d.aliases)
        d.mailnames.clear()
        d.aliases.clear()
        # A domain made again starts afresh, whatever failed in it before.
        d.tainted.clear()
        d.broken |= not (removed and added)

    # -- choosing what to do ------------------------------------------------------------------

    def pick(self, rng):
        """Under the model's lock: an operation whose object is free, with that object
        reserved; None when the chosen kind has nothing to act on just now."""
        domain = rng.choice(list(self.domains.values()))
        if domain.exclusive or domain.broken:
            return None
        kind = rng.choices(list(WEIGHTS), weights=list(WEIGHTS.values()))[0]
        if kind in DOMAIN_WIDE:
            if kind == "add-domain-alias" and len(domain.aliases) >= MAX_DOMAIN_ALIASES:
                return None
            if kind == "del-domain-alias" and not domain.aliases:
                return None
            domain.exclusive = True
            return kind, domain, None, None
        free = sorted(n for n, m in domain.mailnames.items() if not m.busy and not m.broken)
        unused = sorted(set(MAILNAME_POOL) - domain.taken())
        target, extra = None, None
        if kind == "add-mailname":
            if len(domain.mailnames) + len(domain.reserved) >= MAX_MAILNAMES or not unused:
                return None
            extra = rng.choice(unused)
            domain.reserved.add(extra)
        else:
            candidates = [domain.mailnames[n] for n in free]
            if kind == "add-mailbox":
                candidates = [m for m in candidates if not m.mailbox]
            elif kind == "set-password":
                candidates = [m for m in candidates if m.mailbox]
            elif kind == "add-alias":
                candidates = [m for m in candidates if len(m.aliases) < MAX_ALIASES]
            elif kind == "remove-alias":
                candidates = [m for m in candidates if m.aliases]
            if not candidates or (kind in ("add-alias", "rename-mailname") and not unused):
                return None
            target = rng.choice(candidates)
            target.busy = True
            if kind in ("add-alias", "rename-mailname"):
                extra = rng.choice(unused)
                domain.reserved.add(extra)
            elif kind == "remove-alias":
                extra = rng.choice(sorted(target.aliases))
        domain.inflight += 1
        return kind, domain, target, extra

    def run_one(self, rng):
        with self.cond:
            chosen = self.pick(rng)
        if chosen is None:
            time.sleep(0.01)
            return
        kind, d, m, extra = chosen
        try:
            if kind in DOMAIN_WIDE:
                with self.cond:
                    while d.inflight:
                        self.cond.wait()
                if kind == "add-domain-alias":
                    self.add_domain_alias(d)
                elif kind == "del-domain-alias":
                    self.del_domain_alias(d, rng.choice(d.aliases))
                else:
                    self.recreate_domain(d)
            elif kind == "add-mailname":
                self.add_mailname(d, extra, rng)
            elif kind == "add-mailbox":
                self.add_mailbox(d, m, rng)
            elif kind == "set-password":
                self.set_password(d, m, rng)
            elif kind == "set-mailbox-disk-quota":
                self.set_quota(d, m, rng)
            elif kind == "add-alias":
                self.add_alias(d, m, extra)
            elif kind == "remove-alias":
                self.remove_alias(d, m, extra)
            elif kind == "rename-mailname":
                self.rename_mailname(d, m, extra)
            elif kind == "remove-mailname":
                self.remove_mailname(d, m)
        finally:
            with self.cond:
                if kind in DOMAIN_WIDE:
                    d.exclusive = False
                else:
                    d.inflight -= 1
                    if m is not None:
                        m.busy = False
                self.cond.notify_all()

    def worker(self, index, deadline):
        rng = random.Random(self.seed * 1000 + index)
        while time.monotonic() < deadline:
            try:
                self.run_one(rng)
            except Exception as e:  # a broken harness must not look like a quiet run
                self.violation(f"worker {index}: {type(e).__name__}: {e}")
                return

    # -- setting up, running, checking --------------------------------------------------------

    def setup(self):
        setup_handler_store()
        self.panel.clear()
        for n in range(DOMAIN_COUNT):
            d = Domain(f"d{n}.soak.example")
            self.domains[d.name] = d
            self.sql(f"INSERT INTO domains (name) VALUES ({self.q(d.name)});")
            if not self.mailvane("add-domain", f"--domain-name={d.name}"):
                return False
        return True

    def run(self):
        print(f"soak: seed {self.seed}, {self.workers} workers, {self.seconds} s, "
              f"{DOMAIN_COUNT} domains", flush=True)
        if not self.setup():
            return 2
        deadline = time.monotonic() + self.seconds
        threads = [threading.Thread(target=self.worker, args=(i, deadline), daemon=True,
                                    name=f"worker-{i}") for i in range(self.workers)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        during = len(self.violations)
        doctor_text = self.check_doctor()
        model_problems = self.check_model()
        for problem in model_problems:
            self.violation("host and model differ: " + problem)
        self.summary(elapsed, during, doctor_text, len(model_problems))
        return 0 if not self.violations else 1

    def check_doctor(self):
        """mailvane-doctor's verdict on the whole host, in a few words; a violation unless it
        is clean."""
        done = subprocess.run([self.doctor, "check", "--format=json"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        findings = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
        drift = [f for f in findings if f["severity"] == "drift"]
        advisory = len(findings) - len(drift)
        if done.returncode == 0 and not drift:
            # Advisory findings are for a person to look at, not drift: shown, not counted.
            return "\n".join([f"clean (exit 0, {advisory} advisory)"] + [
                f"    advisory {f['store']} {f['key']}: expected {f['expected']}, "
                f"found {f['found']}" for f in findings])
        lines = [f"exit {done.returncode}, {len(drift)} drift, {advisory} advisory"]
        lines += [f"  {f['severity']} {f['store']} {f['key']}: expected {f['expected']}, "
                  f"found {f['found']}; mend: {f['mend']}" for f in findings]
        if done.stderr:
            lines.append("  stderr: " + done.stderr.rstrip())
        self.violation("mailvane-doctor check: " + "\n".join(lines))
        return lines[0]

    def check_model(self):
        """What the host holds against the model; a list of differences."""
        problems = []
        tables = {t: dump(t) for t in ("virtual_domains", "vmailbox", "virtual")}
        accounts, auth_domains = read_accounts()
        live = set()
        for d in self.domains.values():
            live.add(d.name)
            live.update(d.aliases)
            if d.broken:
                continue
            problems += self.check_domain(d, tables, accounts)
        for name in sorted(self.gone_domains - live):
            for table, records in tables.items():
                left = sorted(k for k in records if k == name or k.endswith("@" + name))
                if left:
                    problems.append(f"the removed {name}: {table} still has {', '.join(left)}")
            left = sorted(f"{u}@{at}" for u, at in accounts if at == name)
            if left:
                problems.append(f"the removed {name}: passwd.db still has {', '.join(left)}")
            if (MAILNAMES / name).exists():
                problems.append(f"{name}: a mail root {MAILNAMES / name} is left")
        for name in sorted(set(auth_domains) - live):
            problems.append(f"passwd.db has the domain {name} that is none of the panel's")
        return problems

    def check_domain(self, d, tables, accounts):
        problems = []
        at = [d.name] + d.aliases
        if d.name not in tables["virtual_domains"]:
            problems.append(f"virtual_domains lacks {d.name}")
        for alias in d.aliases:
            if tables["virtual"].get(alias) != "1":
                problems.append(f"virtual lacks the domain alias record {alias}")
        # The names a failed command left in an unknown state are not looked at.
        unknown = d.tainted
        owners = {}
        for m in d.mailnames.values():
            if m.broken:
                continue
            owners[m.name] = m
            for alias in m.aliases:
                owners[alias] = m

        # vmailbox: exactly the mail names, each to its Maildir.
        for key, value in tables["vmailbox"].items():
            local, _, domain = key.rpartition("@")
            if domain != d.name or local in unknown:
                continue
            m = owners.get(local)
            if m is None or m.name != local:
                problems.append(f"vmailbox has {key} -> {value}, which no mail name owns")
        for name, m in owners.items():
            if m.name != name:
                continue
            key = f"{name}@{d.name}"
            want = f"{d.name}/{name}/Maildir/"
            if tables["vmailbox"].get(key) != want:
                problems.append(f"vmailbox {key}: expected {want}, found "
                                f"{tables['vmailbox'].get(key)}")

        # virtual: every name and alias at the domain and its aliases to its mail name.
        for domain in at:
            for key, value in tables["virtual"].items():
                local, sep, kd = key.rpartition("@")
                if not sep or kd != domain or local in unknown or local in STANDARD_NAMES:
                    continue
                if local not in owners:
                    problems.append(f"virtual has {key} -> {value}, which nobody owns")
            for local, m in owners.items():
                key = f"{local}@{domain}"
                want = f"{m.name}@{d.name}"
                found = tables["virtual"].get(key)
                if found is None or [v.strip() for v in found.split(",")] != [want]:
                    problems.append(f"virtual {key}: expected {want}, found {found}")

        # Homes: one per mail name, a Maildir in each, delivery as the mailbox says.
        root = MAILNAMES / d.name
        homes = {p.name for p in root.iterdir()} if root.is_dir() else set()
        for extra in sorted(homes - set(d.mailnames) - unknown):
            problems.append(f"{root / extra} belongs to no mail name")
        for name, m in owners.items():
            if m.name != name:
                continue
            home = root / name
            for sub in ("cur", "new", "tmp"):
                if not (home / "Maildir" / sub).is_dir():
                    problems.append(f"{home}/Maildir/{sub} is missing")
            try:
                lines = (home / ".qmail").read_text().splitlines()
            except OSError as e:
                problems.append(f"{home}/.qmail: {e}")
                continue
            if (DELIVERY_LINE in lines) != m.mailbox:
                problems.append(f"{home}/.qmail: delivery {'missing' if m.mailbox else 'on'} "
                                f"({lines})")
            # A limit is what the quota leaves beside the attachments' folder (its own size
            # counts, even empty).
            want = m.quota - tree_size(home / "@attachments") if m.quota >= 0 else 0
            limit = quota_limit(home / "Maildir" / "maildirsize")
            if limit != want:
                problems.append(f"{home}/Maildir/maildirsize: limit {limit}, expected {want} "
                                f"(the last quota given was {m.quota})")

        # Accounts: the mailbox's under the domain and every domain alias, its aliases' copies
        # where they were given; nothing else at these domains.
        want = {}
        for m in owners.values():
            if m.broken or not m.mailbox:
                continue
            for domain in at:
                want[(m.name, domain)] = m
                for alias, copied in m.aliases.items():
                    if copied:
                        want[(alias, domain)] = m
        for (user, domain), stored in accounts.items():
            if domain not in at or user in unknown:
                continue
            m = want.get((user, domain))
            if m is None:
                problems.append(f"account {user}@{domain} should not exist")
            elif not stored or not crypt_matches(m.password, stored):
                problems.append(f"account {user}@{domain} does not hold the password of "
                                f"{m.name}@{d.name} last set")
        for user, domain in sorted(set(want) - set(accounts)):
            problems.append(f"account {user}@{domain} is missing")
        return problems

    def summary(self, elapsed, during, doctor_text, model_count):
        total = sum(self.counts.values())
        print(f"\nsoak summary (seed {self.seed}, {self.workers} workers, {elapsed:.0f} s):")
        for kind in sorted(self.counts):
            mean = self.durations[kind] / self.counts[kind]
            print(f"  {kind:<24} {self.counts[kind]:>6}   mean {mean * 1000:7.0f} ms")
        print(f"  {'total':<24} {total:>6}   ({total / elapsed:.1f} commands/s)")
        names = sum(len(d.mailnames) for d in self.domains.values())
        boxes = sum(m.mailbox for d in self.domains.values() for m in d.mailnames.values())
        aliases = sum(len(m.aliases) for d in self.domains.values() for m in d.mailnames.values())
        print(f"  at the end: {names} mail names, {boxes} mailboxes, {aliases} aliases, "
              f"{sum(len(d.aliases) for d in self.domains.values())} domain aliases")
        print(f"  violations: {len(self.violations)} ({during} during the run, "
              f"{model_count} in the host against the model)")
        if len(self.violations) > SHOWN_VIOLATIONS:
            print(f"  (the first {SHOWN_VIOLATIONS} are shown above; --log=FILE keeps all)")
        print(f"  doctor: {doctor_text}")
        print("soak: " + ("PASS" if not self.violations else "FAIL"), flush=True)


def dump(table):
    done = subprocess.run(["postmap", "-s", f"hash:{ZAVIK}/{table}"], capture_output=True,
                          text=True, check=True)
    records = {}
    for line in done.stdout.splitlines():
        key, _, value = line.partition("\t") if "\t" in line else line.partition(" ")
        records[key] = value.strip()
    return records


def address_now(message):
    """For a refusal naming an address in use: what the tables hold for it now, to tell a
    record really left behind from a look-up that saw something else."""
    found = re.search(r": (\S+@\S+) (?:is an alias of|belongs to the mailbox|already exists)",
                      message)
    if not found:
        return ""
    key = found.group(1)
    held = [f"{t} {key} -> {lookup(t, [key]).get(key, '(absent)')}" for t in ("virtual", "vmailbox")]
    return "\n  now: " + "; ".join(held)


def lookup(table, keys):
    """{key: value} of those keys the table holds (postmap -q)."""
    if not keys:
        return {}
    done = subprocess.run(["postmap", "-q", "-", f"hash:{ZAVIK}/{table}"],
                          input="".join(f"{k}\n" for k in keys), capture_output=True, text=True)
    if done.returncode not in (0, 1) or done.stderr:
        raise RuntimeError(f"postmap -q - {table}: {done.stderr.strip()}")
    return dict(line.split("\t", 1) for line in done.stdout.splitlines() if "\t" in line)


def tree_size(path):
    """The bytes of a directory and everything below it, as lstat gives them."""
    if not path.is_dir():
        return 0
    return path.lstat().st_size + sum(p.lstat().st_size for p in path.rglob("*"))


def quota_limit(path):
    """The byte limit of a maildirsize file; 0 (no limit) when there is none."""
    try:
        first = path.read_text().split("\n", 1)[0]
    except FileNotFoundError:
        return 0
    found = re.match(r"(\d+)S", first)
    return int(found.group(1)) if found else f"unreadable ({first!r})"


def read_accounts():
    """{(user, domain): hash} of every account, and the domains of passwd.db."""
    with sqlite3.connect(AUTH_DB) as conn:
        users = conn.execute("SELECT u.name, d.name, u.cmusaslsecretPLAIN FROM users u "
                             "JOIN domains d ON u.dom_id = d.id").fetchall()
        domains = [r[0] for r in conn.execute("SELECT name FROM domains")]
    conn.close()
    return {(u, d): p for u, d, p in users}, domains


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--log", help="write every command and panel change to this file")
    args = parser.parse_args()
    if not SANDBOX:
        print("soak: must run inside scripts/sandbox (tests/soak/run starts it)", file=sys.stderr)
        return 2
    binary = os.environ.get("MAILVANE_BIN", "")
    if not (binary and os.access(binary, os.X_OK)
            and os.access(Path(binary).with_name("mailvane-doctor"), os.X_OK)):
        print(f"soak: MAILVANE_BIN must name the built mailvane, with mailvane-doctor beside it "
              f"(it is {binary!r})", file=sys.stderr)
        return 2
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "big")
    soak = Soak(binary, args.seconds, args.workers, seed)
    if not args.log:
        return soak.run()
    with open(args.log, "w", encoding="utf-8", buffering=1) as soak.log:
        return soak.run()


if __name__ == "__main__":
    sys.exit(main())
