"""What the domain and mail name commands leave behind, read back by hand.

Helpers shared by test_domain_commands.py, test_mail_name_commands.py and
test_mailname_option_commands.py: the panel rows a hosting panel keeps for a domain, the
mail storage, the accounts of the authentication database, the handler tree, and one snapshot
of all of it for the tests that expect nothing to change.
"""
import subprocess
from pathlib import Path

MAILNAMES = Path("/var/qmail/mailnames")
TABLES = ("virtual_domains", "virtual", "vmailbox", "aliases", "blacklists")
STANDARD_NAMES = ("postmaster", "mailer-daemon", "root", "anonymous", "drweb", "kluser")

HANDLERS = Path("/opt/vop/handlers")
HANDLER_INFO = HANDLERS / "info"
HANDLER_PROGRAM = Path("/opt/vop/bin/handler")
HANDLER_REFRESH = Path("/usr/lib/zavik-9.0/handlers-tmpfs")

DELIVERY_LINE = "| /usr/bin/deliverquota ./Maildir"


def ok(done):
    """done, a finished mailvane run, after checking that it succeeded."""
    assert done.returncode == 0, (done.returncode, done.stderr.decode())
    return done


def panel_domain(panel, domain, aliases=(), mailnames=None):
    """The panel rows of domain: its domain aliases and its mail names with their aliases
    (mailnames maps a name to its list of aliases)."""
    dom_id = panel.insert("domains", name=domain)
    for alias in aliases:
        panel.insert("domainaliases", name=alias, dom_id=dom_id)
    for name, mail_aliases in (mailnames or {}).items():
        mn_id = panel.insert("mail", mail_name=name, dom_id=dom_id)
        for alias in mail_aliases:
            panel.insert("mail_aliases", alias=alias, mn_id=mn_id)
    return dom_id


def put_records(table, records):
    """Adds records to a lookup table by hand, as an earlier state of the host left them."""
    lines = "".join(f"{key} {value}\n" for key, value in records.items())
    subprocess.run(["postmap", "-i", f"hash:/var/spool/postfix/zavik/{table}"],
                   input=lines.encode(), check=True)


def home(domain, name):
    return MAILNAMES / domain / name


def qmail_lines(domain, name):
    return (home(domain, name) / ".qmail").read_text().splitlines()


def accounts(authdb):
    """{(name, domain): (userPassword, cmusaslsecretPLAIN, user status)} of every account."""
    rows = authdb("SELECT u.name, d.name, u.userPassword, u.cmusaslsecretPLAIN, u.status "
                  "FROM users u JOIN domains d ON u.dom_id = d.id")
    return {(r[0], r[1]): (r[2], r[3], r[4]) for r in rows}


def auth_domains(authdb):
    """{domain: status} of the authentication database."""
    return dict(authdb("SELECT name, status FROM domains"))


def tree(root):
    """Every path below root with its owner and mode; links are not followed."""
    if not root.exists():
        return []
    out = []
    for p in sorted(root.rglob("*")):
        st = p.lstat()
        out.append((str(p.relative_to(root)), st.st_uid, st.st_gid, oct(st.st_mode)))
    return out


def snapshot(postmap_dump, authdb, portable=False):
    """Everything the mail commands change, for the tests that expect no change at all.
    portable: the handlers as what they are registered for rather than as files, whose names
    differ between two hosts set up alike."""
    return {
        "tables": {t: postmap_dump(t) for t in TABLES},
        "storage": tree(MAILNAMES),
        "auth": (accounts(authdb), auth_domains(authdb)),
        "handlers": handlers() if portable else tree(HANDLERS),
    }


def setup_handler_store():
    """The handler tree of an installed panel, a handler program and a silent refresh hook."""
    HANDLER_INFO.mkdir(parents=True, exist_ok=True)
    for program in (HANDLER_PROGRAM, HANDLER_REFRESH):
        program.parent.mkdir(parents=True, exist_ok=True)
        program.write_text("#!/bin/sh\nexit 0\n")
        program.chmod(0o755)


def add_handler(mailvane, value, tmpl="spam", type_="recipient", hook="before-local"):
    done = mailvane("--add-handler", f"--handler-name={tmpl}", f"--handler-type={type_}",
                    f"--handler-type-name={value}", f"--hook={hook}",
                    f"--executable={HANDLER_PROGRAM}", "--context=ctx", "--priority=10")
    assert done.returncode == 0, done.stderr


def handlers():
    """Sorted (template, type, type value, enabled) of every registered handler."""
    found = []
    for record in HANDLER_INFO.iterdir() if HANDLER_INFO.exists() else ():
        type_ = (record / "handler-type").read_text().strip()
        hook = (record / "hook").read_text().strip()
        value = (record / type_).read_text().strip() if type_ != "global" else None
        tmpl = record.name.split("-", 1)[1].rsplit("-", 1)[0]
        entry = HANDLERS / hook / type_ / (value or "") / record.name
        found.append((tmpl, type_, value, entry.exists()))
    return sorted(found)


def break_auth_db():
    """Turns the authentication database into a file SQLite cannot read; returns its content."""
    path = Path("/var/spool/postfix/zavik/passwd.db")
    saved = path.read_bytes()
    path.write_bytes(b"this is not a database" * 100)
    return saved


def restore_auth_db(saved):
    Path("/var/spool/postfix/zavik/passwd.db").write_bytes(saved)


def crypt_matches(password, stored):
    """Whether stored is the crypt(3) hash of password (checked with the system's openssl)."""
    salt = stored.split("$")[2]
    done = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, "-stdin"],
                          input=password.encode(), capture_output=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode().strip() == stored


def environ_without_passwords():
    return {"VOP_PASSWORD": None, "VOP_CRYPTED_PASSWORD": None}

