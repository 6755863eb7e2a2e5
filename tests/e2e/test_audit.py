"""The audit trail: one syslog line per command that changes a store, read from a stand-in for
/dev/log. Each run gets a /dev of its own, in a mount namespace of its own, that holds the
devices a command uses and a datagram socket this test reads in place of the system logger."""
import os
import socket
import tempfile

import pytest

from conftest import in_namespace
from mail_model import ok, panel_domain, setup_handler_store

D = "example.com"
PASSWORD = "Pa55-w0rd-nobody-sees"
DEVICES = ("null", "zero", "full", "random", "urandom")


@pytest.fixture
def syslog():
    """run(args, env) runs mailvane with /dev/log leading to a socket; it gives the finished
    run and the datagrams it sent there."""
    with tempfile.TemporaryDirectory(dir=os.environ["MAILVANE_SANDBOX"]) as dev:
        log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log.bind(os.path.join(dev, "log"))
        log.setblocking(False)
        setup = "".join(f"touch {dev}/{d}; mount --bind /dev/{d} {dev}/{d}\n" for d in DEVICES)
        setup += f"mount --rbind {dev} /dev\n"

        def run(args, env=None):
            done = in_namespace(args, setup, env)
            lines = []
            while True:
                try:
                    lines.append(log.recv(65536).decode())
                except BlockingIOError:
                    return done, lines

        yield run
        log.close()


@pytest.fixture
def domain(fresh_host, panel, mailvane):
    setup_handler_store()
    panel_domain(panel, D, mailnames={"joe": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=joe"))
    return panel


def test_a_change_is_one_line_with_facility_mail_and_no_secret(domain, syslog):
    done, lines = syslog(["--add-mailbox", f"--domain-name={D}", "--mailname=joe"],
                         env={"VOP_PASSWORD": PASSWORD})
    ok(done)
    done, more = syslog(["--set-password", f"--domain-name={D}", "--mailname=joe"],
                        env={"VOP_PASSWORD": PASSWORD})
    ok(done)
    assert len(lines) == 1 and len(more) == 1, lines + more
    # <21>: facility mail (2), severity notice (5); the tag with the process id.
    assert more[0].startswith("<21>")
    assert " mailvane[" in more[0]
    assert more[0].endswith(f"]: --set-password domain-name={D} mailname=joe outcome=success "
                            "status=0")
    assert all(PASSWORD not in line and "$6$" not in line for line in lines + more)


def test_a_failure_is_recorded_with_its_status_and_a_report_or_help_is_not(domain, syslog):
    done, lines = syslog(["--add-mailname", f"--domain-name={D}", "--mailname=bad name"])
    assert done.returncode == 1
    # <19>: facility mail, severity error.
    assert len(lines) == 1 and lines[0].startswith("<19>")
    assert lines[0].endswith(f"]: --add-mailname domain-name={D} mailname=bad?name "
                             "outcome=failure status=1")
    for args in (["--features"], ["--get-mailbox-size", f"--domain-name={D}", "--mailname=joe"],
                 ["--add-mailname", "--help"]):
        done, lines = syslog(args)
        assert done.returncode == 0 and lines == [], args
