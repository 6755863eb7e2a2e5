"""The server-wide mail policy commands against the sandbox's real Postfix, seen by real SMTP
clients: closed relaying with white-listed networks, relaying after SMTP AUTH, open relaying,
POP-before-SMTP through the lock table, refused sender domains, RBL zones (answered by a DNS
stand-in on loopback) and the message size limit each change what Postfix answers, after a
reload where main.cf changed and by itself where a table changed. Bad values change nothing,
and concurrent edits of mynetworks lose none of them."""
import os
import re
import smtplib
import socket
import struct
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest

from conftest import ZAVIK, _postfix_processes
from mail_model import ok, panel_domain

D = "example.com"
NAME = "joe"
MAILBOX = f"{NAME}@{D}"
PASSWORD = "Policy-Pass-1"
MAILDIR = Path("/var/qmail/mailnames", D, NAME, "Maildir")
OUTSIDE = "someone@elsewhere.test"
# A client from elsewhere: not in mynetworks.
STRANGER = "127.0.0.2"
SENDER = "sender@client.sandbox.test"
MAIN_CF = Path("/etc/postfix/main.cf")
NO_RELAY = f"pcre:{ZAVIK}/no_relay.re"
POPLOCK = f"hash:{ZAVIK}/poplock"
COURIER_FILES = ("imapd", "imapd-ssl", "pop3d", "pop3d-ssl")
# An idle smtpd serves with the settings it started with for max_idle (100 s); after a reload it
# leaves at once. Well below max_idle, so that only a reload explains its leaving.
RELOAD_PATIENCE = 30


@pytest.fixture
def mailbox(services, panel, mailvane):
    """joe@example.com with a mailbox and PASSWORD, made as the panel makes it."""
    panel_domain(panel, D, mailnames={NAME: []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    ok(mailvane("--add-mailname", f"--domain-name={D}", f"--mailname={NAME}"))
    ok(mailvane("--add-mailbox", f"--domain-name={D}", f"--mailname={NAME}",
                env={"VOP_PASSWORD": PASSWORD}))
    return MAILBOX


@pytest.fixture
def relayed_mail_taken(services):
    """Postfix takes relayed mail for other hosts, and then bounces it. The sandbox sends
    nothing to other hosts (its transports for them are error:), so smtpd would refuse such a
    recipient at RCPT as one it cannot deliver to, after the relay decision and with another
    reply. The relay decision is what these tests look at, so that check is off here, as it is
    on the sandbox's submission services."""
    subprocess.run(["postconf", "smtpd_reject_unlisted_recipient=no"], check=True)
    services.postfix.reopen_tables()


def postfix_check():
    done = subprocess.run(["postfix", "check"], capture_output=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b""), done.stderr.decode()


def apply(services, mailvane, *args):
    """Runs a command that changes main.cf of the running Postfix and returns once Postfix
    serves with the change: the smtpd processes that were there before have left, as a reload
    makes them, and a new one greets (postfix check does not see every setting that smtpd
    refuses to start with)."""
    before = _postfix_processes("smtpd")
    ok(mailvane(*args))
    postfix_check()
    command = " ".join(args)
    deadline = time.monotonic() + RELOAD_PATIENCE
    while any(Path(f"/proc/{pid}").exists() for pid in before):
        assert time.monotonic() < deadline, \
            f"{command}: smtpd {before} still serve with the old settings (no reload)"
        time.sleep(0.05)
    try:
        with services.smtp(25) as client:
            client.noop()
    except (OSError, smtplib.SMTPException) as error:
        pytest.fail(f"{command}: smtpd does not serve ({error})\n{services.postfix.log_tail(8)}")


def next_second():
    """Waits for the next whole second. Postfix notices a changed table by its modification
    time in whole seconds: a change within the second in which a running smtpd opened the table
    would go unnoticed."""
    time.sleep(1.0 - time.time() % 1.0 + 0.01)


def tokens(value):
    return [token for token in re.split(r"[\s,]+", value) if token]


def rbl_zones(value):
    """The zones of the reject_rbl_client elements of a restriction list, and the other
    elements."""
    words, zones, others = tokens(value), [], []
    while words:
        word = words.pop(0)
        if word == "reject_rbl_client":
            zones.append(words.pop(0))
        else:
            others.append(word)
    return zones, others


def rcpt(services, to, source=STRANGER, sender=SENDER, login=None):
    """Postfix's answer to RCPT TO:<to> in a session from source (after STARTTLS and AUTH PLAIN
    with login = (address, password) when given), or its answer to MAIL FROM when that fails."""
    with services.smtp(25, source=source) as client:
        if login:
            client.starttls(context=services.tls_context())
            client.login(*login)
        code, reply = client.mail(sender)
        if code != 250:
            return code, reply
        return client.rcpt(to)


def assert_relay_denied(services, source=STRANGER):
    code, reply = rcpt(services, OUTSIDE, source=source)
    assert (code, reply) == (554, f"5.7.1 <{OUTSIDE}>: Relay access denied".encode())


def message(to, body="Hello.\r\n"):
    message_id = f"<{uuid.uuid4().hex}@client.sandbox.test>"
    return message_id, (f"From: {SENDER}\r\nTo: {to}\r\nSubject: policy\r\n"
                        f"Message-ID: {message_id}\r\n\r\n{body}")


def courier_settings():
    """{file: {name: value}} of the Courier variables mailvane manages."""
    settings = {}
    for name in COURIER_FILES:
        lines = Path("/etc/courier-imap", name).read_text().splitlines()
        settings[name] = dict(line.split("=", 1) for line in lines
                              if line.split("=", 1)[0] in ("RELAYCLIENT", "POPAUTH",
                                                           "SHORTNAMES", "POPLOCK_TIME"))
    return settings


def test_closed_relaying_lets_only_white_listed_networks_relay(services, mailbox, mailvane,
                                                               postconf, relayed_mail_taken):
    apply(services, mailvane, "--set-mail-params")
    assert postconf("smtpd_sasl_auth_enable") == "no"
    assert tokens(postconf("smtpd_recipient_restrictions")) == tokens(
        f"permit_mynetworks, check_client_access {NO_RELAY}, reject_unauth_destination")
    # The client table main.cf now names exists: without it smtpd could not decide at all.
    assert Path(ZAVIK, "no_relay.re").is_file()
    assert_relay_denied(services)
    assert rcpt(services, mailbox)[0] == 250
    assert rcpt(services, OUTSIDE, source="127.0.0.1")[0] == 250

    apply(services, mailvane, "--add-whitelist", f"--ip-address={STRANGER}", "--netmask=32")
    assert tokens(postconf("mynetworks")) == ["127.0.0.1/32", f"{STRANGER}/32"]
    assert rcpt(services, OUTSIDE)[0] == 250
    # A neighbour of the white-listed host is still a stranger.
    assert_relay_denied(services, source="127.0.0.3")

    apply(services, mailvane, "--remove-whitelist", f"--ip-address={STRANGER}", "--netmask=32")
    assert tokens(postconf("mynetworks")) == ["127.0.0.1/32"]
    assert_relay_denied(services)
    assert rcpt(services, mailbox)[0] == 250


def test_smtp_auth_lets_logged_in_clients_relay(services, mailbox, mailvane, postconf,
                                                relayed_mail_taken):
    apply(services, mailvane, "--set-mail-params", "--smtpauth")
    assert postconf("smtpd_sasl_auth_enable") == "yes"
    assert tokens(postconf("smtpd_recipient_restrictions")) == tokens(
        f"permit_mynetworks, check_client_access {NO_RELAY}, permit_sasl_authenticated, "
        "reject_unauth_destination")
    assert_relay_denied(services)
    with pytest.raises(smtplib.SMTPAuthenticationError) as refused:
        rcpt(services, OUTSIDE, login=(mailbox, PASSWORD + "x"))
    assert refused.value.smtp_code == 535

    message_id, text = message(OUTSIDE)
    with services.smtp(25, source=STRANGER) as client:
        client.starttls(context=services.tls_context())
        client.login(mailbox, PASSWORD)
        assert client.sendmail(mailbox, [OUTSIDE], text) == {}
    services.postfix.wait_until_idle()
    # Taken for relaying; the sandbox then sends nothing to other hosts.
    outcome = services.postfix.outcome(message_id)
    assert [(d.to, d.status) for d in outcome] == [(OUTSIDE, "bounced")], outcome
    assert "mail to other hosts is not sent from the sandbox" in outcome[0].detail
    assert f"sasl_method=PLAIN, sasl_username={mailbox}" in services.postfix.maillog.read_text()

    # Closed again: port 25 no longer offers AUTH at all.
    apply(services, mailvane, "--set-mail-params")
    with services.smtp(25, source=STRANGER) as client:
        client.starttls(context=services.tls_context())
        client.ehlo()
        assert not client.has_extn("auth")
    assert_relay_denied(services)


def test_open_relaying_takes_mail_for_anywhere_until_closed(services, mailbox, mailvane,
                                                            postconf, relayed_mail_taken):
    apply(services, mailvane, "--set-mail-params", "--smtpauth")
    apply(services, mailvane, "--set-mail-params", "--relayclient")
    assert tokens(postconf("smtpd_recipient_restrictions")) == tokens(
        f"check_client_access static:OK, check_client_access {NO_RELAY}, reject")
    # Open relaying leaves SMTP AUTH as it was.
    assert postconf("smtpd_sasl_auth_enable") == "yes"
    assert rcpt(services, OUTSIDE)[0] == 250
    assert rcpt(services, mailbox)[0] == 250

    apply(services, mailvane, "--set-mail-params")
    assert_relay_denied(services)
    assert rcpt(services, mailbox)[0] == 250


def test_pop_before_smtp_lets_a_client_in_the_lock_table_relay(services, mailbox, mailvane,
                                                               postconf, relayed_mail_taken):
    apply(services, mailvane, "--set-mail-params", "--popauth", "--poplock-time=600")
    assert tokens(postconf("mynetworks")) == ["127.0.0.1/32", POPLOCK]
    # Courier was restarted with its files edited, and serves.
    assert all(values == {"POPAUTH": "1", "POPLOCK_TIME": "600"}
               for values in courier_settings().values()), courier_settings()
    services.wait_listening()
    assert services.authtest(mailbox, PASSWORD, service="pop3").returncode == 0
    # The lock table was made (empty) before mynetworks named it.
    assert_relay_denied(services)
    assert rcpt(services, mailbox)[0] == 250

    # A POP3 login from the stranger locks its address in: it may relay.
    next_second()
    subprocess.run(["postmap", "-i", POPLOCK], input=f"{STRANGER} {int(time.time())}\n".encode(),
                   check=True)
    assert rcpt(services, OUTSIDE)[0] == 250

    apply(services, mailvane, "--set-mail-params")
    assert tokens(postconf("mynetworks")) == ["127.0.0.1/32"]
    # The lock time stays as it was set: only --poplock-time changes it.
    assert courier_settings() == {name: {"POPLOCK_TIME": "600"} for name in COURIER_FILES}
    assert_relay_denied(services)


def test_refused_sender_domains_are_refused_by_postfix_without_a_reload(services, mailbox,
                                                                        mailvane, postmap_dump):
    spam, junk = "bulk@spam.test", "bulk@junk.test"
    assert rcpt(services, mailbox, sender=spam)[0] == 250
    next_second()
    ok(mailvane("--add-badmailfrom", "--domain-name=spam.test"))
    ok(mailvane("--add-badmailfrom", "--domain-name=Junk.Test"))
    assert postmap_dump("blacklists") == {"spam.test": "REJECT", "junk.test": "REJECT"}
    for sender in (spam, junk, "someone@sub.spam.test"):
        code, reply = rcpt(services, mailbox, sender=sender)
        assert code == 554 and b"Sender address rejected" in reply, (sender, code, reply)
    assert rcpt(services, mailbox, sender="friend@ham.test")[0] == 250

    next_second()
    ok(mailvane("--remove-badmailfrom", "--domain-name=spam.test"))
    assert postmap_dump("blacklists") == {"junk.test": "REJECT"}
    assert rcpt(services, mailbox, sender=spam)[0] == 250
    assert rcpt(services, mailbox, sender=junk)[0] == 554


class BlockList:
    """A DNS stand-in on 127.0.0.1:53 (UDP) for RBL zones: 2.0.0.127.<zone> of each listed zone
    has the A record 127.0.0.2, every other name does not exist. Records the names asked for."""

    def __init__(self, listed_zones):
        self.listed = {f"2.0.0.127.{zone}" for zone in listed_zones}
        self.asked = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            if len(query) > 12:
                self.sock.sendto(self._answer(query), peer)

    def _answer(self, query):
        qid, flags = struct.unpack("!HH", query[:4])
        labels, at = [], 12
        while at < len(query) and query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        qtype, = struct.unpack("!H", query[at + 1:at + 3])
        name = ".".join(labels).lower()
        self.asked.append(name)
        answer = b""
        if name in self.listed and qtype == 1:
            answer = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.2")
        rcode = 0 if name in self.listed else 3
        # A response to the question, recursion desired as asked and available.
        header = struct.pack("!HHHHHH", qid, 0x8180 | (flags & 0x0100) | rcode, 1,
                             1 if answer else 0, 0, 0)
        return header + query[12:at + 5] + answer

    def close(self):
        self.sock.close()


@pytest.fixture
def blocklist(services):
    """The DNS stand-in listing 127.0.0.2 in listed.test, as the resolver of Postfix's chrooted
    smtpd (and of anything else in the sandbox) knows it."""
    chroot_conf = Path("/var/spool/postfix/etc/resolv.conf")
    saved = chroot_conf.read_bytes() if chroot_conf.exists() else None
    conf = Path(os.environ["MAILVANE_SANDBOX"], "resolv.conf")
    conf.write_text("nameserver 127.0.0.1\n")
    server = BlockList(["listed.test"])
    # The sandbox is a mount namespace of its own: the bind mount is the sandbox's only.
    subprocess.run(["mount", "--bind", str(conf), "/etc/resolv.conf"], check=True)
    try:
        chroot_conf.parent.mkdir(exist_ok=True)
        chroot_conf.write_bytes(conf.read_bytes())
        yield server
    finally:
        subprocess.run(["umount", "/etc/resolv.conf"], check=True)
        if saved is None:
            chroot_conf.unlink(missing_ok=True)
        else:
            chroot_conf.write_bytes(saved)
        server.close()


def test_rbl_zones_refuse_the_clients_they_list(services, mailbox, mailvane, postconf,
                                                blocklist):
    subprocess.run(["postconf", "smtpd_client_restrictions=permit_sasl_authenticated, "
                                "reject_rbl_client stale.test"], check=True)
    steps = [
        # (--maps-zones values, zones in main.cf, whether 127.0.0.2 is refused)
        (["quiet.test,listed.test"], ["quiet.test", "listed.test"], True),
        (["quiet.test  other.test"], ["quiet.test", "other.test"], False),
        (["quiet.test", "listed.test"], ["quiet.test", "listed.test"], True),
        ([], [], False),
    ]
    for values, zones, refused in steps:
        apply(services, mailvane, "--set-maps-protection", *(f"--maps-zones={v}" for v in values))
        assert rbl_zones(postconf("smtpd_client_restrictions")) == \
            (zones, ["permit_sasl_authenticated"]), values
        blocklist.asked.clear()
        code, reply = rcpt(services, mailbox)
        if refused:
            assert (code, reply) == (554, b"5.7.1 Service unavailable; Client host "
                                          b"[127.0.0.2] blocked using listed.test"), values
        else:
            assert code == 250, (values, reply)
        # Postfix asked the zones of main.cf, and only those.
        asked = {name for name in blocklist.asked
                 if name.startswith("2.0.0.127.") and not name.endswith(".in-addr.arpa")}
        assert asked == {f"2.0.0.127.{zone}" for zone in zones}, values
        # The list holds no entry for 127.0.0.1.
        assert rcpt(services, mailbox, source="127.0.0.1")[0] == 250


def test_the_letter_size_limit_is_enforced_by_postfix(services, mailbox, mailvane, postconf):
    apply(services, mailvane, "--set-max-letter-size", "--size=20000")
    assert postconf("message_size_limit") == "20000"
    big_id, big = message(mailbox, body=("x" * 76 + "\r\n") * 300)
    with services.smtp(25) as client:
        client.ehlo()
        assert client.esmtp_features["size"] == "20000"
        # Declared in MAIL FROM, as clients do: refused before the data is sent ...
        with pytest.raises(smtplib.SMTPSenderRefused) as refused:
            client.sendmail(SENDER, [mailbox], big)
        assert refused.value.smtp_code == 552
        assert b"5.3.4 Message size exceeds fixed limit" in refused.value.smtp_error
        # ... and not declared: refused once the data exceeds the limit.
        client.rset()
        assert client.mail(SENDER)[0] == 250 and client.rcpt(mailbox)[0] == 250
        code, reply = client.data(big)
        assert code == 552 and b"5.3.4" in reply and b"too big" in reply, reply
    small_id, small = message(mailbox, body=("x" * 76 + "\r\n") * 200)
    with services.smtp(25) as client:
        assert client.sendmail(SENDER, [mailbox], small) == {}
    services.postfix.wait_until_idle()
    assert services.postfix.delivered(MAILDIR, small_id)
    assert not services.postfix.delivered(MAILDIR, big_id)

    # Zero: as large as a mailbox may grow.
    apply(services, mailvane, "--set-max-letter-size", "--size=0")
    limit = postconf("mailbox_size_limit")
    assert postconf("message_size_limit") == limit
    with services.smtp(25) as client:
        client.ehlo()
        assert client.esmtp_features["size"] == limit


@pytest.fixture
def host(fresh_host, panel):
    """A host with Courier's files in /etc/courier-imap and the recording init scripts."""
    for mode in (["real", "--no-submission"], ["stand-in"]):
        subprocess.run(["sandbox-services", *mode], check=True, capture_output=True)
    return panel


def host_state(postmap_dump, initd_calls):
    courier = {str(p): p.read_bytes() for p in Path("/etc/courier-imap").rglob("*")
               if p.is_file()}
    return (MAIN_CF.read_bytes(), postmap_dump("blacklists"), courier,
            sorted(os.listdir(ZAVIK)), initd_calls())


SHORTNAMES_REFUSED = b"short account-format is not supported for Postfix isn't supported"


@pytest.mark.parametrize("args", [
    ["--add-whitelist", "--ip-address=10.0.0", "--netmask=8"],
    ["--add-whitelist", "--ip-address=10.0.0.0.1", "--netmask=8"],
    ["--add-whitelist", "--ip-address=10.0.0.0 x", "--netmask=8"],
    ["--add-whitelist", "--ip-address=10.0.0.256", "--netmask=8"],
    ["--add-whitelist", "--ip-address=10.0.0.0", "--netmask=33"],
    ["--add-whitelist", "--ip-address=10.0.0.0", "--netmask=x"],
    ["--remove-whitelist", "--ip-address=192.0.2.0", "--netmask=-1"],
    ["--add-badmailfrom", "--domain-name=a b.test"],
    ["--add-badmailfrom", "--domain-name=a\nb.test"],
    ["--add-badmailfrom", "--domain-name=a\rb.test"],
    ["--add-badmailfrom", "--domain-name=#x.test"],
    ["--remove-badmailfrom", "--domain-name=spam.test\n"],
    ["--set-maps-protection", "--maps-zones=good.test,z#.test"],
    ["--set-maps-protection", "--maps-zones=good.test z\n.test"],
    ["--set-mail-params", "--shortnames"],
    ["--set-mail-params", "--smtpauth", "--shortnames"],
], ids=lambda args: " ".join(args).encode("unicode_escape").decode())
def test_bad_values_are_refused_and_change_nothing(host, mailvane, postmap_dump, initd_calls,
                                                   args):
    ok(mailvane("--add-badmailfrom", "--domain-name=spam.test"))
    ok(mailvane("--set-maps-protection", "--maps-zones=listed.test"))
    ok(mailvane("--add-whitelist", "--ip-address=192.0.2.0", "--netmask=24"))
    before = host_state(postmap_dump, initd_calls)
    done = mailvane(*args)
    assert done.returncode == 1, (done.returncode, done.stderr.decode())
    assert done.stderr, "refused without a word"
    if "--shortnames" in args:
        assert SHORTNAMES_REFUSED in done.stderr and SHORTNAMES_REFUSED in done.stdout
    assert host_state(postmap_dump, initd_calls) == before


def test_concurrent_white_list_edits_lose_nothing(host, mailvane, postconf):
    ok(mailvane("--set-mail-params", "--popauth"))
    binary = os.environ["MAILVANE_BIN"]
    runs = [subprocess.Popen([binary, "--add-whitelist", f"--ip-address=10.0.{n}.0",
                              "--netmask=24"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for n in range(20)]
    outputs = [run.communicate() for run in runs]
    failed = [(n, run.returncode, err.decode()) for n, (run, (_, err)) in
              enumerate(zip(runs, outputs)) if run.returncode != 0]
    assert failed == []
    assert sorted(tokens(postconf("mynetworks"))) == sorted(
        ["127.0.0.1/32", POPLOCK] + [f"10.0.{n}.0/24" for n in range(20)])
    postfix_check()
