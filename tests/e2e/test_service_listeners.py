"""The service commands against the sandbox's real daemons, seen by real clients: the SMTPS
listener comes and goes with --start-service and --stop-service, the submission listener with
--enable-message-submission and the panel's policy (TLS and authentication required, mail passed
on to the content filter), and --status-service reports what runs."""
import smtplib
import socket
import socketserver
import ssl
import threading

import pytest

from mail_model import ok, panel_domain

D = "example.com"
PASSWORD = "Listener-Pass-1"


class ContentFilter(socketserver.ThreadingTCPServer):
    """A stand-in for the panel's content filter on 127.0.0.1:10025, to which the listeners hand
    each SMTP session: it says yes to everything and keeps what it was given."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self):
        self.received = []
        super().__init__(("127.0.0.1", 10025), _FilterSession)


class _FilterSession(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"220 filter ESMTP\r\n")
        envelope, data = [], None
        for raw in self.rfile:
            line = raw.rstrip(b"\r\n")
            if data is not None:
                if line == b".":
                    self.server.received.append((envelope, b"\n".join(data)))
                    envelope, data = [], None
                    self.wfile.write(b"250 queued\r\n")
                else:
                    data.append(line)
                continue
            verb = line[:4].upper()
            if verb in (b"EHLO", b"HELO"):
                self.wfile.write(b"250-filter\r\n250 PIPELINING\r\n")
            elif verb == b"DATA":
                data = []
                self.wfile.write(b"354 go on\r\n")
            elif verb == b"QUIT":
                self.wfile.write(b"221 bye\r\n")
                return
            else:
                if verb in (b"MAIL", b"RCPT"):
                    envelope.append(line.decode())
                self.wfile.write(b"250 ok\r\n")


@pytest.fixture
def content_filter():
    server = ContentFilter()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def submission_policy(panel, allowed):
    panel.execute("DELETE FROM misc WHERE param = 'message_submission';")
    panel.insert("misc", param="message_submission", val="true" if allowed else "false")


def mailbox(panel, mailvane):
    panel_domain(panel, D, mailnames={"joe": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    ok(mailvane("--add-mailname", f"--domain-name={D}", "--mailname=joe"))
    ok(mailvane("--add-mailbox", f"--domain-name={D}", "--mailname=joe",
                env={"VOP_PASSWORD": PASSWORD}))


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


@pytest.mark.services(submission=False)
def test_smtps_opens_and_closes_with_the_service_commands(services, mailvane):
    assert not listening(465)
    ok(mailvane("--start-service", "--mail-component=smtps"))
    services.wait_listening(["smtps"])
    with smtplib.SMTP_SSL("127.0.0.1", 465, context=services.tls_context(), timeout=30) as smtp:
        code, greeting = smtp.ehlo()
        assert code == 250, greeting
    ok(mailvane("--stop-service", "--mail-component=smtps"))
    services.wait_listening(["smtps"], listening=False)


@pytest.mark.services(submission=False)
def test_submission_needs_tls_and_a_login_and_hands_mail_to_the_filter(
        services, mailvane, panel, content_filter):
    mailbox(panel, mailvane)
    submission_policy(panel, False)
    # The panel forbids it: a start request leaves it off.
    ok(mailvane("--start-service", "--mail-component=submission"))
    assert not listening(587)

    ok(mailvane("--enable-message-submission"))
    services.wait_listening(["submission"])
    with smtplib.SMTP("127.0.0.1", 587, timeout=30) as smtp:
        smtp.ehlo()
        assert smtp.has_extn("starttls") and not smtp.has_extn("auth")
        code, _ = smtp.mail(f"joe@{D}")
        assert code == 530, "mail accepted without TLS"
    with smtplib.SMTP("127.0.0.1", 587, timeout=30) as smtp:
        smtp.starttls(context=services.tls_context())
        smtp.ehlo()
        assert smtp.has_extn("auth")
        smtp.docmd("MAIL", f"FROM:<joe@{D}>")
        code, _ = smtp.docmd("RCPT", f"TO:<joe@{D}>")
        assert code >= 500, "mail accepted without a login"
    with smtplib.SMTP("127.0.0.1", 587, timeout=30) as smtp:
        smtp.starttls(context=services.tls_context())
        smtp.login(f"joe@{D}", PASSWORD)
        refused = smtp.sendmail(f"joe@{D}", [f"joe@{D}"],
                                f"From: joe@{D}\r\nSubject: submitted\r\n\r\nHello.\r\n")
        assert refused == {}
    (envelope, data), = content_filter.received
    assert any(f"joe@{D}" in line for line in envelope if line.upper().startswith("RCPT"))
    assert b"Subject: submitted" in data

    ok(mailvane("--disable-message-submission"))
    services.wait_listening(["submission"], listening=False)


def test_status_lines_follow_the_real_daemons(services, mailvane):
    done = ok(mailvane("--status-service"))
    assert done.stdout == (b"mta is running\npop3 is running\npop3s is running\n"
                           b"imap is running\nimaps is running\n")
    assert ok(mailvane("-s")).stdout == b"is running\n"
    services.stop()
    done = ok(mailvane("--status-service", "--mail-component=mta", "--mail-component=imap"))
    assert done.stdout == b"mta is stopped\nimap is stopped\n"
    assert ok(mailvane("-e")).stdout == b"is stopped\n"
    # Started again through the commands: Postfix through the service manager, Courier through
    # its script.
    ok(mailvane("--start-service", "--mail-component=mta", "--mail-component=imap"))
    services.wait_listening(["smtp", "imap"])
    done = ok(mailvane("--status-service", "--mail-component=mta", "--mail-component=pop3"))
    assert done.stdout == b"mta is running\npop3 is running\n"
    ok(mailvane("--stop-service", "--mail-component=mta", "--mail-component=imap"))
    services.wait_listening(["smtp", "imap"], listening=False)
    assert ok(mailvane("-s")).stdout == b"is stopped\n"
