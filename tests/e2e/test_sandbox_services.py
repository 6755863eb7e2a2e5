"""The sandbox's real mail services, reached with real clients over its own loopback network: a
mailbox that the built mailvane makes logs in over IMAP and POP3 (plain, STARTTLS and TLS from
the start) with its password, reads the mail that Postfix took over SMTP and delivered, and
authenticates for SMTP AUTH on the submission services; a wrong or replaced password, a turned
off domain and a removed mailbox do not log in; Courier's authentication daemon logs the
account in at the domain's aliases too; the init scripts start, stop and report the daemons;
and Courier reads the files that mailvane writes in /etc/courier-imap."""

import imaplib
import os
import poplib
import smtplib
import ssl
import subprocess
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from mail_model import ok, panel_domain, setup_handler_store

D = "example.com"
DA = "alias.example"
NAME = "john"
ADDRESS = f"{NAME}@{D}"
PASSWORD = "s3cret-Pass"
MAILDIR = Path("/var/qmail/mailnames", D, NAME, "Maildir")
POP3, IMAP, IMAPS, POP3S = 110, 143, 993, 995
COURIER_PORTS = [POP3, IMAP, IMAPS, POP3S]


@pytest.fixture
def mailbox(services, panel, mailvane):
    """john@example.com with a mailbox and PASSWORD, made as the panel makes it, while the
    real services run; the panel lists the domain alias alias.example."""
    setup_handler_store()
    panel_domain(panel, D, aliases=[DA], mailnames={NAME: []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    ok(mailvane("--add-mailname", f"--domain-name={D}", f"--mailname={NAME}"))
    ok(mailvane("--add-mailbox", f"--domain-name={D}", f"--mailname={NAME}",
                env={"VOP_PASSWORD": PASSWORD}))
    return ADDRESS


def message(to, subject="over SMTP"):
    message_id = f"<{uuid.uuid4().hex}@client.sandbox.test>"
    text = (f"From: sender@client.sandbox.test\r\nTo: {to}\r\nSubject: {subject}\r\n"
            f"Message-ID: {message_id}\r\n\r\nDelivered by the sandbox's Postfix.\r\n")
    return message_id, text


def deliver_over_smtp(services, to):
    """Sends a message to `to` over SMTP on 127.0.0.1:25 and waits until Postfix has put it
    into the mailbox; returns its Message-ID."""
    message_id, text = message(to)
    with services.smtp(25) as client:
        assert client.sendmail("sender@client.sandbox.test", [to], text) == {}
    services.postfix.wait_until_idle()
    outcome = services.postfix.outcome(message_id)
    assert [d.status for d in outcome] == ["sent"], f"{outcome}\n{services.postfix.log_tail()}"
    assert services.postfix.delivered(MAILDIR, message_id), services.postfix.log_tail()
    return message_id


def imap_reads(services, address, password, message_id, tls=None):
    """The message with this Message-ID, as IMAP fetches it from the INBOX after logging in."""
    client = services.imap(tls)
    try:
        assert client.login(address, password)[0] == "OK"
        assert client.select("INBOX")[0] == "OK"
        status, found = client.search(None, "HEADER", "Message-ID", message_id)
        assert status == "OK" and len(found[0].split()) == 1, found
        status, data = client.fetch(found[0].split()[0], "(RFC822)")
        assert status == "OK"
        return data[0][1]
    finally:
        client.logout()


def pop3_reads(services, address, password, message_id, tls=None):
    """The message with this Message-ID, as POP3 retrieves it after logging in."""
    client = services.pop3(tls)
    try:
        client.user(address)
        assert client.pass_(password).startswith(b"+OK")
        count, _ = client.stat()
        for number in range(1, count + 1):
            text = b"\r\n".join(client.retr(number)[1])
            if f"Message-ID: {message_id}".encode() in text:
                return text
        raise AssertionError(f"no message {message_id} among {count} over POP3")
    finally:
        client.quit()


def imap_refused(services, address, password, source):
    client = services.imap(source=source)
    try:
        client.login(address, password)
    except imaplib.IMAP4.error:
        return True
    finally:
        client.logout()
    return False


def pop3_refused(services, address, password, source):
    client = services.pop3(source=source)
    try:
        client.user(address)
        client.pass_(password)
    except poplib.error_proto:
        return True
    finally:
        client.close()
    return False


def smtp_auth(services, address, password, port=587):
    """Logs in with SMTP AUTH (PLAIN) after STARTTLS on 587, or over TLS on 465; the reply."""
    with services.smtp(port, source="127.0.0.2") as client:
        if port == 587:
            client.starttls(context=services.tls_context())
        client.ehlo()
        client.user, client.password = address, password
        return client.auth("PLAIN", client.auth_plain)


def assert_logs_in_everywhere(services, address, password):
    assert services.authtest(address, password).returncode == 0
    client = services.imap()
    assert client.login(address, password)[0] == "OK"
    client.logout()
    client = services.pop3()
    client.user(address)
    assert client.pass_(password).startswith(b"+OK")
    client.quit()
    assert smtp_auth(services, address, password)[0] == 235


def assert_refused_everywhere(services, *accounts):
    """authtest, IMAP, POP3 and SMTP AUTH refuse every (address, password). Courier answers a
    failed login only after five seconds, so the IMAP and POP3 attempts run side by side, each
    account's from a client address of its own (Courier takes only a few connections from one
    address)."""
    for address, password in accounts:
        # authtest without a password only looks the account up.
        if password:
            assert services.authtest(address, password).returncode != 0, address
        with pytest.raises(smtplib.SMTPAuthenticationError):
            smtp_auth(services, address, password)
    sources = [f"127.0.0.{10 + number}" for number in range(len(accounts))]
    with ThreadPoolExecutor(max_workers=2 * len(accounts)) as pool:
        attempts = [(protocol, account, pool.submit(probe, services, *account, source))
                    for protocol, probe in (("IMAP", imap_refused), ("POP3", pop3_refused))
                    for account, source in zip(accounts, sources)]
        taken = [(protocol, account) for protocol, account, refused in attempts
                 if not refused.result()]
    assert taken == [], f"logged in: {taken}"


@pytest.mark.parametrize("tls", [None, "starttls", "ssl"])
def test_a_mailbox_made_by_mailvane_reads_its_mail_over_imap_and_pop3(services, mailbox, tls):
    message_id = deliver_over_smtp(services, mailbox)
    for read in (imap_reads, pop3_reads):
        text = read(services, mailbox, PASSWORD, message_id, tls=tls)
        assert b"Delivered by the sandbox's Postfix." in text, read.__name__
        assert f"Delivered-To: {mailbox}".encode() in text, read.__name__


def test_a_wrong_password_or_an_unknown_address_is_refused(services, mailbox):
    assert_refused_everywhere(
        services, (mailbox, PASSWORD + "x"), (mailbox, ""),
        (f"nobody@{D}", PASSWORD), (f"{NAME}@unknown.example", PASSWORD),
        # A quote in the address must not turn the query that looks the account up into one
        # that finds john's account.
        (f"nobody') OR u.name = lower('{NAME}@{D}", PASSWORD),
        (f"{NAME}@nowhere.example') OR d.name = lower('{D}", PASSWORD))
    # What was refused did not lock the account out.
    assert_logs_in_everywhere(services, mailbox, PASSWORD)


def test_after_set_password_only_the_new_password_logs_in(services, mailbox, mailvane):
    ok(mailvane("--set-password", f"--domain-name={D}", f"--mailname={NAME}",
                env={"VOP_PASSWORD": "n3w-Secret"}))
    assert_refused_everywhere(services, (mailbox, PASSWORD))
    assert_logs_in_everywhere(services, mailbox, "n3w-Secret")


def test_the_address_logs_in_whatever_its_letter_case(services, mailbox):
    done = services.authtest("John@EXAMPLE.com", PASSWORD)
    assert done.returncode == 0, done.stderr
    assert f"Authenticated: {mailbox} " in done.stdout
    assert f"Maildir: {MAILDIR}\n" in done.stdout


def test_authtest_logs_the_account_in_at_a_domain_alias(services, mailbox, mailvane):
    ok(mailvane("--add-domain-alias", f"--domain-name={D}", f"--domain-alias-name={DA}",
                "--set-reject"))
    for address in (mailbox, f"{NAME}@{DA}"):
        done = services.authtest(address, PASSWORD)
        assert done.returncode == 0, (address, done.stdout, done.stderr)
        assert f"Authenticated: {address} " in done.stdout
        assert services.authtest(address, PASSWORD + "x").returncode != 0, address
    # Only what mailvane added: no other alias and no other name under it.
    assert services.authtest(f"{NAME}@other-alias.example", PASSWORD).returncode != 0
    assert services.authtest(f"nobody@{DA}", PASSWORD).returncode != 0


def test_a_turned_off_domain_and_a_removed_mailbox_do_not_log_in(services, mailbox, mailvane):
    ok(mailvane("--turn-off-domain", f"--domain-name={D}"))
    assert_refused_everywhere(services, (mailbox, PASSWORD))
    ok(mailvane("--turn-on-domain", f"--domain-name={D}"))
    assert_logs_in_everywhere(services, mailbox, PASSWORD)
    ok(mailvane("--remove-mailbox", f"--domain-name={D}", f"--mailname={NAME}"))
    assert_refused_everywhere(services, (mailbox, PASSWORD))


def test_smtp_greets_on_25_and_offers_starttls_with_the_sandbox_certificate(services):
    client = smtplib.SMTP(local_hostname="client.sandbox.test", timeout=60)
    try:
        assert client.connect("127.0.0.1", 25) == (220, b"mail.sandbox.test ESMTP")
    finally:
        client.close()
    with services.smtp(25) as client:
        client.ehlo()
        assert client.has_extn("starttls")
        assert not client.has_extn("auth"), "SMTP AUTH is for the submission services only"
        assert client.starttls(context=services.tls_context())[0] == 220
        subject = dict(pair[0] for pair in client.sock.getpeercert()["subject"])
        assert subject["commonName"] == "mail.sandbox.test"
        client.ehlo()
        assert not client.has_extn("starttls")
    # The certificate is the sandbox's own: the system's authorities do not vouch for it.
    with pytest.raises(ssl.SSLCertVerificationError):
        smtplib.SMTP_SSL("127.0.0.1", 465, context=ssl.create_default_context(), timeout=60)


def test_submission_demands_starttls_and_smtps_speaks_tls_from_the_start(services):
    with services.smtp(587) as client:
        client.ehlo()
        assert client.has_extn("starttls") and not client.has_extn("auth")
        code, reply = client.mail("sender@client.sandbox.test")
        assert code == 530 and b"STARTTLS" in reply
        client.rset()
        client.starttls(context=services.tls_context())
        client.ehlo()
        assert client.esmtp_features["auth"].split() == ["PLAIN", "LOGIN"]
    with services.smtp(465) as client:
        assert isinstance(client.sock, ssl.SSLSocket)
        client.ehlo()
        assert client.esmtp_features["auth"].split() == ["PLAIN", "LOGIN"]


def test_only_an_authenticated_client_relays_through_submission(services, mailbox):
    outside = "someone@elsewhere.example"
    # From 127.0.0.2, a client outside mynetworks: no relaying without SMTP AUTH ...
    with services.smtp(25, source="127.0.0.2") as client:
        with pytest.raises(smtplib.SMTPRecipientsRefused) as refused:
            client.sendmail(mailbox, [outside], message(outside)[1])
        code, reply = refused.value.recipients[outside]
        assert code == 554 and b"Relay access denied" in reply, (code, reply)
        # ... while mail to a hosted address is taken.
        message_id, text = message(mailbox)
        assert client.sendmail("sender@client.sandbox.test", [mailbox], text) == {}
    for port in (587, 465):
        message_id, text = message(outside, subject=f"relayed through {port}")
        with services.smtp(port, source="127.0.0.2") as client:
            if port == 587:
                client.starttls(context=services.tls_context())
            client.login(mailbox, PASSWORD)
            assert client.sendmail(mailbox, [outside], text) == {}
        services.postfix.wait_until_idle()
        # Taken for relaying; the sandbox then sends nothing to other hosts.
        outcome = services.postfix.outcome(message_id)
        assert [(d.to, d.status) for d in outcome] == [(outside, "bounced")], outcome
        assert "mail to other hosts is not sent from the sandbox" in outcome[0].detail
        log = services.postfix.maillog.read_text()
        assert f"sasl_method=PLAIN, sasl_username={mailbox}" in log


def test_init_scripts_start_stop_and_report_the_daemons(services):
    for script in ("postfix", "courier-imap"):
        done = services.initd(script, "status")
        assert done.returncode == 0, (script, done.stdout)
    master = Path("/var/spool/postfix/pid/master.pid").read_text().strip()
    assert services.initd("postfix", "reload").returncode == 0
    assert Path("/var/spool/postfix/pid/master.pid").read_text().strip() == master

    # Courier: stop, stop again, start, start again, restart; the ports follow.
    assert services.initd("courier-imap", "stop").returncode == 0
    services.wait_listening(COURIER_PORTS, listening=False)
    assert services.initd("courier-imap", "status").returncode == 3
    assert services.initd("courier-imap", "stop").returncode == 0
    for action in ("start", "start", "restart", "force-reload"):
        assert services.initd("courier-imap", action).returncode == 0, action
        services.wait_listening(COURIER_PORTS)
        assert services.initd("courier-imap", "status").returncode == 0, action
    assert services.initd("courier-imap", "frobnicate").returncode == 2

    # Postfix: stopped, it reports so (once its master has gone) and refuses a reload; started
    # again, it listens.
    assert services.initd("postfix", "stop").returncode == 0
    services.wait_listening([25, 465, 587], listening=False)
    deadline = time.monotonic() + 120
    while services.initd("postfix", "status").returncode != 3:
        assert time.monotonic() < deadline, "Postfix still runs after its stop"
        time.sleep(0.05)
    assert services.initd("postfix", "reload").returncode != 0
    assert services.initd("postfix", "start").returncode == 0
    services.wait_listening()
    assert services.initd("postfix", "status").returncode == 0


def test_courier_reads_the_files_mailvane_writes(services):
    assert os.path.samefile("/etc/courier", "/etc/courier-imap")
    pop3d = Path("/etc/courier-imap/pop3d")
    stock = pop3d.read_text()
    assert "\nPOP3DSTART=YES\n" in stock
    pop3d.write_text(stock.replace("\nPOP3DSTART=YES\n", "\nPOP3DSTART=NO\n"))
    assert services.initd("courier-imap", "restart").returncode == 0
    services.wait_listening([POP3], listening=False)
    services.wait_listening([IMAP, IMAPS, POP3S])
    pop3d.write_text(stock)
    assert services.initd("courier-imap", "restart").returncode == 0
    services.wait_listening()


@pytest.mark.services(submission=False)
def test_master_cf_can_stay_stock_for_mailvane_to_manage(services):
    assert Path("/etc/postfix/master.cf").read_bytes() == \
        Path("/usr/share/postfix/master.cf.dist").read_bytes()
    for service in ("submission/inet", "smtps/inet"):
        shown = subprocess.run(["postconf", "-M", service], capture_output=True)
        assert shown.stdout == b"", service
    with services.smtp(25) as client:
        assert client.noop()[0] == 250
