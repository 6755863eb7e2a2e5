"""Real Postfix delivers mail through the records mailvane writes: a mailbox made with
--add-domain, --add-mailname and --add-mailbox receives mail at its own address, at its mail
aliases, at its name under a domain alias and, through a catch-all record, at unknown names of
its domain; once the mail name is removed or the domain turned off, nothing arrives there.
Forwards and autoresponders live in .qmail files and the handler tree, which Postfix's own
delivery agents do not read; their tests read those files back instead."""

import pwd
import stat
import subprocess
from pathlib import Path

import pytest

MAILNAMES = "/var/qmail/mailnames"
VIRTUAL = "hash:/var/spool/postfix/zavik/virtual"
DOMAIN = "example.com"
DOMAIN_ALIAS = "alias-of-example.net"
NAME = "john"


def maildir(domain, name):
    return Path(MAILNAMES, domain, name, "Maildir")


def add_virtual_records(*records):
    """Records the commands of this round do not write (domain aliases, catch-alls), added
    the way the mail model adds them: through postmap."""
    lines = "".join(f"{key} {value}\n" for key, value in records)
    subprocess.run(["postmap", "-r", "-i", VIRTUAL], input=lines.encode(), check=True)


@pytest.fixture
def mailbox(mailvane, panel, postfix):
    """john@example.com with a mailbox and a password, made as the panel makes it, on the fresh
    host that the running Postfix starts with; the panel already lists the domain alias, so
    --add-mailname writes the name's record there too."""
    domain_id = panel.insert("domains", name=DOMAIN)
    panel.insert("mail", mail_name=NAME, dom_id=domain_id)
    panel.insert("domainaliases", name=DOMAIN_ALIAS, dom_id=domain_id)
    steps = [
        (["--add-domain", f"--domain-name={DOMAIN}"], None),
        (["--add-mailname", f"--domain-name={DOMAIN}", f"--mailname={NAME}"], None),
        (["--add-mailbox", f"--domain-name={DOMAIN}", f"--mailname={NAME}"],
         {"VOP_PASSWORD": "s3cret-Pass"}),
    ]
    for args, env in steps:
        done = mailvane(*args, env=env)
        assert done.returncode == 0, (args, done.stderr.decode())
    return maildir(DOMAIN, NAME)


def assert_delivered(postfix, box, message_id, address):
    outcome = postfix.outcome(message_id)
    assert [d.status for d in outcome] == ["sent"], \
        f"mail to {address}: {outcome}\n{postfix.log_tail()}"
    found = postfix.delivered(box, message_id)
    assert found is not None, f"mail to {address} is not in {box}/new\n{postfix.log_tail()}"
    popuser = pwd.getpwnam("popuser")
    st = found.stat()
    assert (st.st_uid, st.st_gid) == (popuser.pw_uid, popuser.pw_gid), found
    assert stat.S_IMODE(st.st_mode) & 0o077 == 0, oct(st.st_mode)


def assert_not_delivered(postfix, box, message_id, address):
    outcome = postfix.outcome(message_id)
    assert outcome and all(d.status == "bounced" for d in outcome), \
        f"mail to {address}: {outcome}\n{postfix.log_tail()}"
    assert postfix.delivered(box, message_id) is None, f"mail to {address} arrived in {box}"


def test_every_address_of_a_mailbox_delivers_into_it(mailvane, mailbox, postfix):
    done = mailvane("--add-alias", f"--domain-name={DOMAIN}", f"--mailname={NAME}",
                    "--alias=info")
    assert done.returncode == 0, done.stderr.decode()
    # The alias domain's declaration, as the mail model writes it for a domain alias.
    add_virtual_records((DOMAIN_ALIAS, "1"))

    addresses = [f"{NAME}@{DOMAIN}", f"info@{DOMAIN}", f"{NAME}@{DOMAIN_ALIAS}",
                 f"info@{DOMAIN_ALIAS}"]
    sent = {address: postfix.send(address, subject=f"to {address}") for address in addresses}
    assert postfix.wait_until_idle() == []
    for address, message_id in sent.items():
        assert_delivered(postfix, mailbox, message_id, address)
    assert len(list((mailbox / "new").iterdir())) == len(addresses)


def test_a_catch_all_takes_mail_for_unknown_names(mailvane, mailbox, postfix):
    unknown = postfix.send(f"nobody@{DOMAIN}")
    postfix.wait_until_idle()
    assert_not_delivered(postfix, mailbox, unknown, f"nobody@{DOMAIN}")

    add_virtual_records((f"@{DOMAIN}", f"{NAME}@{DOMAIN}"))
    caught = postfix.send(f"nobody@{DOMAIN}")
    postfix.wait_until_idle()
    assert_delivered(postfix, mailbox, caught, f"nobody@{DOMAIN}")
    assert postfix.outcome(caught)[0].orig_to == f"nobody@{DOMAIN}"


def test_nothing_arrives_for_a_removed_mail_name(mailvane, mailbox, postfix):
    add_virtual_records((DOMAIN_ALIAS, "1"))
    addresses = (f"{NAME}@{DOMAIN}", f"{NAME}@{DOMAIN_ALIAS}")
    before = {a: postfix.send(a) for a in addresses}
    postfix.wait_until_idle()
    for a, message_id in before.items():
        assert_delivered(postfix, mailbox, message_id, a)

    done = mailvane("--remove-mailname", f"--domain-name={DOMAIN}", f"--mailname={NAME}")
    assert done.returncode == 0, done.stderr.decode()
    after = {a: postfix.send(a) for a in addresses}
    postfix.wait_until_idle()
    for a, message_id in after.items():
        assert_not_delivered(postfix, mailbox, message_id, a)
    # Postfix made no new mailbox in place of the removed home.
    assert not mailbox.parent.exists()


def test_a_turned_off_domain_receives_nothing_until_turned_on(mailvane, mailbox, postfix):
    address = f"{NAME}@{DOMAIN}"
    args = [f"--domain-name={DOMAIN}"]
    before = postfix.send(address)
    postfix.wait_until_idle()
    assert_delivered(postfix, mailbox, before, address)

    done = mailvane("--turn-off-domain", *args)
    assert done.returncode == 0, done.stderr.decode()
    postfix.reopen_tables()
    while_off = postfix.send(address)
    postfix.wait_until_idle()
    assert_not_delivered(postfix, mailbox, while_off, address)
    assert len(list((mailbox / "new").iterdir())) == 1

    done = mailvane("--turn-on-domain", *args)
    assert done.returncode == 0, done.stderr.decode()
    postfix.reopen_tables()
    while_on = postfix.send(address)
    postfix.wait_until_idle()
    assert_delivered(postfix, mailbox, while_on, address)


BOUNCE_PROGRAM = Path("/usr/lib/zavik-9.0/bouncemessage")
BOUNCES = Path("/usr/lib/zavik-9.0/bounces")


def install_bounce_program():
    """A stand-in for the bounce program, which Postfix's local delivery runs as an unprivileged
    user: it records its arguments and the message, prints its first argument (the phrase) and
    fails as for an unknown user, so that Postfix bounces the message with that text."""
    BOUNCES.mkdir(exist_ok=True)
    BOUNCES.chmod(0o1777)
    BOUNCE_PROGRAM.write_text(
        "#!/bin/sh\n"
        f"record=$(mktemp {BOUNCES}/bounce.XXXXXX) || exit 75\n"
        "printf '%s\\n' \"$@\" >\"$record.args\"\n"
        "cat >\"$record\"\n"
        "printf '%s\\n' \"$1\"\n"
        "exit 67\n")
    BOUNCE_PROGRAM.chmod(0o755)


def command(mailvane, *args):
    done = mailvane(*args)
    assert done.returncode == 0, (args, done.stderr.decode())


def test_unknown_names_bounce_with_the_phrase_reach_the_catch_all_or_are_refused(
        mailvane, mailbox, postfix):
    install_bounce_program()
    phrase = "Nobody of that name works here; write to john."
    command(mailvane, "--set-bounce", f"--domain-name={DOMAIN}", f"--phrase={phrase}")
    bounced = postfix.send(f"nobody@{DOMAIN}")
    postfix.wait_until_idle()
    outcome = postfix.outcome(bounced)
    assert [d.status for d in outcome] == ["bounced"] and phrase in outcome[0].detail, \
        f"{outcome}\n{postfix.log_tail()}"
    (args,) = BOUNCES.glob("*.args")
    assert args.read_text() == phrase + "\n"
    assert f"Message-ID: {bounced}" in args.with_suffix("").read_text()

    command(mailvane, "--set-catchall", f"--domain-name={DOMAIN}", f"--email={NAME}@{DOMAIN}")
    caught = postfix.send(f"nobody@{DOMAIN}")
    postfix.wait_until_idle()
    assert_delivered(postfix, mailbox, caught, f"nobody@{DOMAIN}")

    command(mailvane, "--set-reject", f"--domain-name={DOMAIN}")
    refused = postfix.send(f"nobody@{DOMAIN}")
    postfix.wait_until_idle()
    assert_not_delivered(postfix, mailbox, refused, f"nobody@{DOMAIN}")
    assert "unknown" in postfix.outcome(refused)[0].detail.lower()
    assert len(list(BOUNCES.glob("*.args"))) == 1


def test_a_domain_alias_receives_the_domains_mail_while_it_is_one(mailvane, mailbox, panel,
                                                                  postfix):
    renamed = "renamed-" + DOMAIN_ALIAS
    command(mailvane, "--add-domain-alias", f"--domain-name={DOMAIN}",
            f"--domain-alias-name={DOMAIN_ALIAS}", "--set-reject")
    postfix.reopen_tables()
    first = postfix.send(f"{NAME}@{DOMAIN_ALIAS}")
    postfix.wait_until_idle()
    assert_delivered(postfix, mailbox, first, f"{NAME}@{DOMAIN_ALIAS}")

    panel.execute(f"UPDATE domainaliases SET name = '{renamed}';")
    command(mailvane, "--rename-domain-alias", f"--domain-name={DOMAIN}",
            f"--old-domain-alias-name={DOMAIN_ALIAS}", f"--new-domain-alias-name={renamed}",
            "--set-reject")
    postfix.reopen_tables()
    at_new, at_old = postfix.send(f"{NAME}@{renamed}"), postfix.send(f"{NAME}@{DOMAIN_ALIAS}")
    postfix.wait_until_idle()
    assert_delivered(postfix, mailbox, at_new, f"{NAME}@{renamed}")
    assert_not_delivered(postfix, mailbox, at_old, f"{NAME}@{DOMAIN_ALIAS}")

    panel.execute("DELETE FROM domainaliases;")
    command(mailvane, "--del-domain-alias", f"--domain-name={DOMAIN}",
            f"--domain-alias-name={renamed}")
    postfix.reopen_tables()
    gone = postfix.send(f"{NAME}@{renamed}")
    postfix.wait_until_idle()
    assert_not_delivered(postfix, mailbox, gone, f"{NAME}@{renamed}")
    assert len(list((mailbox / "new").iterdir())) == 2
