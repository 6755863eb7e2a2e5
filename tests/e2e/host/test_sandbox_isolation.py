"""scripts/sandbox seen from the host: whatever its command writes stays inside, its exit status
comes out, and nothing it started (its real mail services included) outlives it, whether the
command ends or is interrupted. Its network is its own: what listens inside is not seen
outside, and the host's network is as it was. Sandboxes run side by side, each with its own
Postfix on port 25, without seeing each other."""

import hashlib
import os
import signal
import socket
import stat
import subprocess
from pathlib import Path

import pytest
from listening import listening_ports

FIXED_PATHS = [
    "/var/spool/postfix", "/etc/postfix", "/var/qmail/mailnames", "/opt/vop", "/etc/vop",
    "/etc/domainkeys", "/etc/vop-spf", "/etc/courier-imap", "/var/lock/files", "/var/lib/zavik",
    "/usr/lib/zavik-9.0", "/etc/init.d",
]
# Compared in full: every fixed path, what the sandbox mounts over besides, and the places
# where its private directories start out.
WATCHED = FIXED_PATHS + [
    "/etc/passwd", "/etc/group", "/run/mysqld", "/run/lock", "/var/qmail", "/var/lib/postfix",
    "/var/mail", "/run/mailvane-sandbox", "/tmp/stage", "/tmp/overlay", "/etc/courier",
    "/var/lib/courier", "/run/courier",
]
# The sandboxes of these tests run the real mail services.
REAL = {**os.environ, "MAILVANE_SANDBOX_SERVICES": "real"}
MAIL_PORTS = {25, 465, 587, 110, 143, 993, 995}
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
# server, a Postfix master started inside (listening on its ports), Courier's authentication
# daemon and IMAP server, and a stray process detached from the command.
REPORT_PROCESSES = r"""
touch -d '2 seconds ago' /etc/postfix/main.cf /etc/postfix/master.cf
postfix start 2>/dev/null
/etc/init.d/courier-imap start >/dev/null
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
stray=$!
report() { printf ' %s=%s:%s' "$1" "$2" "$(cut -d' ' -f22 /proc/$2/stat)"; }
printf pids
report mariadbd "$(cat /run/mysqld/mysqld.pid)"
report master "$(cat /var/spool/postfix/pid/master.pid | tr -d ' ')"
report authdaemond "$(cat /run/courier/authdaemon/pid)"
report imapd "$(cat /run/courier/imapd.pid)"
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
    assert set(pids) == {"mariadbd", "master", "authdaemond", "imapd", "stray"}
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
                          capture_output=True, stdin=subprocess.DEVNULL, env=REAL)
    assert done.returncode == 7, done.stderr.decode()
    assert_all_ended(parse_pids(done.stdout.decode().splitlines()[-1]))
    assert snapshot() == before


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupted_sandbox_cleans_up_the_same_way(sandbox_script, sig, status):
    before = snapshot()
    proc = subprocess.Popen(
        [sandbox_script, "bash", "-c", WRITE_EVERYWHERE + "exec sleep 1000"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=REAL)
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
    # Each with its Postfix on 127.0.0.1:25, whose banner names its own sandbox.
    command = r"""
echo "$1" > /etc/vop/marker
mariadb --no-defaults -u root -e "INSERT INTO vop.misc VALUES ('marker', '$1')"
postconf -e "smtpd_banner=$1 ESMTP"
touch -d '2 seconds ago' /etc/postfix/main.cf
postfix start 2>/dev/null
echo ready
read -r go
cat /etc/vop/marker
mariadb --no-defaults -u root -N -e "SELECT val FROM vop.misc"
python3 -c 'import smtplib; print(smtplib.SMTP(timeout=60).connect("127.0.0.1", 25)[1].decode())'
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
    assert [out for out, _ in outputs] == [b"first\nfirst\nfirst ESMTP\n",
                                           b"second\nsecond\nsecond ESMTP\n"]


def test_refuses_to_run_without_root(sandbox_script):
    done = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sandbox_script, "true"],
        capture_output=True)
    assert done.returncode == 125
    assert b"must run as root" in done.stderr


def network_state():
    """The host's interfaces, addresses and routes, and which mail ports listen on it."""
    state = {}
    for what in (["link"], ["addr"], ["route"], ["-6", "route"]):
        done = subprocess.run(["ip", "-o", *what, "show"], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        # Packet counters and address lifetimes move on their own.
        state[" ".join(what)] = sorted(line.split(" valid_lft")[0].split(" link/")[0]
                                       for line in done.stdout.splitlines())
    state["mail ports listening"] = sorted(listening_ports() & MAIL_PORTS)
    return state


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_what_listens_inside_is_not_seen_outside_and_the_host_network_stays(sandbox_script):
    before = network_state()
    port = free_port()
    command = r"""
set -e
sandbox-services real >/dev/null
/etc/init.d/postfix start >/dev/null
/etc/init.d/courier-imap start >/dev/null
exec python3 -c '
import socket, sys, time
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
wanted = {25, 465, 587, 110, 143, 993, 995}
for _ in range(2400):
    listening = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(name).readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A":
                listening.add(int(fields[1].rsplit(":", 1)[1], 16))
    if wanted <= listening:
        break
    time.sleep(0.05)
print("listening", *sorted(wanted & listening), flush=True)
sys.stdin.readline()
' "$1"
"""
    proc = subprocess.Popen([sandbox_script, "bash", "-c", command, "sandbox", str(port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        line = proc.stdout.readline().decode()
        assert line == "listening 25 110 143 465 587 993 995\n", \
            line + proc.stderr.read1().decode()
        with socket.socket() as client:
            client.settimeout(10)
            assert client.connect_ex(("127.0.0.1", port)) != 0
        assert network_state() == before
        proc.communicate(b"go\n", timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    assert network_state() == before


def test_the_services_helper_refuses_to_run_on_the_host(sandbox_script):
    helper = Path(sandbox_script).parent / "lib" / "sandbox-services"
    before = snapshot()
    done = subprocess.run([str(helper), "real"], capture_output=True)
    assert done.returncode == 125
    assert b"runs only inside scripts/sandbox" in done.stderr
    assert snapshot() == before
