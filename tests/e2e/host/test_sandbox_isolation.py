"""scripts/sandbox seen from the host: whatever its command writes stays inside, its exit status
comes out, and nothing it started outlives it, whether the command ends or is interrupted.
Sandboxes run side by side without seeing each other."""

import hashlib
import os
import signal
import stat
import subprocess
from pathlib import Path

import pytest

FIXED_PATHS = [
    "/var/spool/postfix", "/etc/postfix", "/var/qmail/mailnames", "/opt/vop", "/etc/vop",
    "/etc/domainkeys", "/etc/vop-spf", "/etc/courier-imap", "/var/lock/files", "/var/lib/zavik",
    "/usr/lib/zavik-9.0", "/etc/init.d",
]
# Compared in full: every fixed path, what the sandbox mounts over besides, and the places
# where its private directories start out.
WATCHED = FIXED_PATHS + [
    "/etc/passwd", "/etc/group", "/run/mysqld", "/run/lock", "/var/qmail", "/var/lib/postfix",
    "/var/mail", "/run/mailvane-sandbox", "/tmp/stage", "/tmp/overlay",
]
# Compared by their listing only: the parents in which missing fixed paths are made.
LISTED = ["/etc", "/opt", "/usr/lib", "/var", "/var/lib", "/var/spool", "/run"]


def describe(path):
    st = os.lstat(path)
    entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
             st.st_mtime_ns)
    if stat.S_ISREG(st.st_mode):
        return entry + (hashlib.sha256(Path(path).read_bytes()).hexdigest(),)
    if stat.S_ISLNK(st.st_mode):
        return entry + (os.readlink(path),)
    return entry


def snapshot():
    state = {}
    for top in WATCHED:
        if not os.path.lexists(top):
            state[top] = "absent"
            continue
        state[top] = describe(top)
        if os.path.isdir(top) and not os.path.islink(top):
            for root, dirs, files in os.walk(top):
                for name in dirs + files:
                    state[os.path.join(root, name)] = describe(os.path.join(root, name))
    for parent in LISTED:
        state[parent + "/*"] = sorted(os.listdir(parent))
    return state


def start_time(pid):
    """The start time, in clock ticks since boot, of a live process (not a zombie) with this
    pid, or None when there is none."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return None if fields[0] == "Z" else int(fields[19])


# Leaves a trace of everything the sandbox runs: "pids NAME=PID:START ..." for its MariaDB
# server, a Postfix master started inside and a stray process detached from the command.
REPORT_PROCESSES = r"""
postconf -MX smtp/inet
touch -d '2 seconds ago' /etc/postfix/main.cf /etc/postfix/master.cf
postfix start 2>/dev/null
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
stray=$!
report() { printf ' %s=%s:%s' "$1" "$2" "$(cut -d' ' -f22 /proc/$2/stat)"; }
printf pids
report mariadbd "$(cat /run/mysqld/mysqld.pid)"
report master "$(cat /var/spool/postfix/pid/master.pid | tr -d ' ')"
report stray "$stray"
echo
"""

WRITE_EVERYWHERE = "set -e\n" + "".join(
    f"echo probe > {p}/sandbox-probe; mkdir {p}/sandbox-probe.d\n" for p in FIXED_PATHS) + r"""
echo 'probe:x:4242:4242::/:/bin/false' >> /etc/passwd
echo 'probe:x:4242:' >> /etc/group
echo probe > /run/mysqld/sandbox-probe
echo probe > /run/lock/sandbox-probe
echo probe > /var/lib/postfix/sandbox-probe
echo probe > /var/mail/sandbox-probe
postconf -e myhostname=changed.example
rm /var/spool/postfix/zavik/passwd.db /etc/init.d/postfix
mariadb --no-defaults -u root -e "INSERT INTO vop.misc VALUES ('probe', 'x')"
""" + REPORT_PROCESSES


def parse_pids(line):
    assert line.startswith("pids "), line
    pids = {}
    for item in line.split()[1:]:
        name, _, value = item.partition("=")
        pid, _, start = value.partition(":")
        pids[name] = (pid, int(start))
    assert set(pids) == {"mariadbd", "master", "stray"}
    return pids


def assert_all_running(pids):
    for name, (pid, start) in pids.items():
        assert start_time(pid) == start, f"{name} (pid {pid}) is not running"


def assert_all_ended(pids):
    for name, (pid, start) in pids.items():
        assert start_time(pid) != start, f"{name} (pid {pid}) outlived its sandbox"


def test_writes_stay_inside_and_the_exit_status_comes_out(sandbox_script):
    before = snapshot()
    done = subprocess.run([sandbox_script, "bash", "-c", WRITE_EVERYWHERE + "exit 7"],
                          capture_output=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 7, done.stderr.decode()
    assert_all_ended(parse_pids(done.stdout.decode().splitlines()[-1]))
    assert snapshot() == before


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupted_sandbox_cleans_up_the_same_way(sandbox_script, sig, status):
    before = snapshot()
    proc = subprocess.Popen(
        [sandbox_script, "bash", "-c", WRITE_EVERYWHERE + "exec sleep 1000"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        pids = parse_pids(proc.stdout.readline().decode())
        assert_all_running(pids)
        proc.send_signal(sig)
        assert proc.wait(timeout=120) == status
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert_all_ended(pids)
    assert snapshot() == before


def test_two_sandboxes_run_side_by_side_unaware_of_each_other(sandbox_script):
    command = r"""
echo "$1" > /etc/vop/marker
mariadb --no-defaults -u root -e "INSERT INTO vop.misc VALUES ('marker', '$1')"
echo ready
read -r go
cat /etc/vop/marker
mariadb --no-defaults -u root -N -e "SELECT val FROM vop.misc"
"""
    procs = [subprocess.Popen([sandbox_script, "bash", "-c", command, "sandbox", mark],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
             for mark in ("first", "second")]
    try:
        # Both are up before either looks at its host.
        for proc in procs:
            assert proc.stdout.readline() == b"ready\n", proc.stderr.read().decode()
        outputs = [proc.communicate(b"go\n", timeout=120) for proc in procs]
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert [proc.returncode for proc in procs] == [0, 0]
    assert [out for out, _ in outputs] == [b"first\nfirst\n", b"second\nsecond\n"]


def test_refuses_to_run_without_root(sandbox_script):
    done = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sandbox_script, "true"],
        capture_output=True)
    assert done.returncode == 125
    assert b"must run as root" in done.stderr
