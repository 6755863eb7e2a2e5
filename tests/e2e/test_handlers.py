"""The mail handler commands, run as the panel runs them, with the handler tree read back.

Each test starts from the sandbox's empty /opt/vop with the record directory a panel installation
has, a handler program, and a refresh program that records its calls.
"""
import os
import re
import stat
import subprocess
from pathlib import Path

import pytest

ROOT = Path("/opt/vop/handlers")
INFO = ROOT / "info"
PROGRAM = Path("/opt/vop/bin/handler")
REFRESH = Path("/usr/lib/zavik-9.0/handlers-tmpfs")
REFRESH_LOG = Path("/usr/lib/zavik-9.0/refresh.log")
MISSING_TYPE_NAME = (b"Fatal error: zavik::mail::postfix::mailvane_commands::MissingMandatoryOption"
                     b'(mandatory option "--handler-type-name" is not specified)\n')


def write_program(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


@pytest.fixture
def store(fresh_host):
    INFO.mkdir(parents=True)
    write_program(PROGRAM, "exit 0\n")
    write_program(REFRESH, f'echo "$@" >>{REFRESH_LOG}\n')


def refresh_calls():
    return REFRESH_LOG.read_text().splitlines() if REFRESH_LOG.exists() else []


def tree():
    """Every path below the handler tree, relative to it; links are not followed."""
    return sorted(str(p.relative_to(ROOT)) for p in ROOT.rglob("*"))


def records():
    return sorted(p.name for p in INFO.iterdir())


def entries():
    """The queue entries: the files outside info/."""
    return sorted(str(p.relative_to(ROOT)) for p in ROOT.rglob("*")
                  if p.is_file() and not p.is_symlink() and p.relative_to(ROOT).parts[0] != "info")


def record(name):
    """The record's files with their contents, and the link target of its program."""
    files = {}
    for p in (INFO / name).iterdir():
        files[p.name] = os.readlink(p) if p.is_symlink() else p.read_text()
    return files


def handler_args(tmpl="spam", type_="recipient", names=None, hook="before-local", **extra):
    args = [f"--handler-name={tmpl}", f"--handler-type={type_}"]
    if names is not None:
        args.append(f"--handler-type-name={names}")
    args.append(f"--hook={hook}")
    args += [f"--{key}={value}" for key, value in extra.items()]
    return args


def program_args(executable=PROGRAM, context="ctx", priority="10"):
    return {"executable": executable, "context": context, "priority": priority}


def add(mailvane, names=None, **kw):
    options = program_args(**{k: kw.pop(k) for k in ("executable", "context", "priority") if k in kw})
    return mailvane("--add-handler", *handler_args(names=names, **kw, **options))


def diagnostics(result):
    """The diagnostics: each is written to standard error and repeated on standard output."""
    assert result.stdout == result.stderr
    return result.stderr.decode()


def test_add_registers_one_enabled_handler_per_listed_name(mailvane, store):
    r = add(mailvane, names="A@X.com, b@x.com,,c@x.com")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    names = records()
    assert len(names) == 3
    by_value = {}
    for name in names:
        assert re.fullmatch(r"10-spam-[A-Za-z0-9]{6}", name)
        files = record(name)
        by_value[files["recipient"]] = name
        assert files == {"hook": "before-local\n", "context": "ctx\n",
                         "handler-type": "recipient\n", "recipient": files["recipient"],
                         "executable": str(PROGRAM)}
        assert stat.S_IMODE((INFO / name).stat().st_mode) == 0o755
        for f in ("hook", "context", "handler-type", "recipient"):
            assert stat.S_IMODE((INFO / name / f).stat().st_mode) == 0o644
    assert sorted(by_value) == ["a@x.com\n", "b@x.com\n", "c@x.com\n"]
    assert entries() == sorted(f"before-local/recipient/{v.strip()}/{n}"
                               for v, n in by_value.items())
    assert refresh_calls() == ["refresh"] * 3

    # The same names again, in any case: nothing new, nothing run.
    before = tree()
    r = add(mailvane, names="a@x.com C@X.COM")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert tree() == before
    assert len(refresh_calls()) == 3


def test_check_answers_1_for_an_existing_handler(mailvane, store):
    assert add(mailvane, names="a@x.com").returncode == 0
    assert add(mailvane, type_="global", hook="before-queue").returncode == 0
    cases = [
        (handler_args(names="A@x.COM"), 1),
        (handler_args(names="b@x.com"), 0),
        (handler_args(names="a@x.com,b@x.com"), 0),  # one name, not a list
        (handler_args(names="a@x.com", hook="before-remote"), 0),
        (handler_args(names="a@x.com", type_="sender"), 0),
        (handler_args(tmpl="other", names="a@x.com"), 0),
        (handler_args(type_="global", hook="before-queue"), 1),
        (handler_args(type_="global", hook="before-local"), 0),
    ]
    before = tree()
    for args, expected in cases:
        r = mailvane("--check-handler", *args)
        assert (r.returncode, r.stdout, r.stderr) == (expected, b"", b""), args
    assert tree() == before


def test_disable_enable_and_remove_a_list_warn_about_missing_handlers(mailvane, store):
    assert add(mailvane, names="a@x.com,b@x.com").returncode == 0
    a, b = sorted(records(), key=lambda n: record(n)["recipient"])

    r = mailvane("--disable-handler", *handler_args(names="a@x.com zz@x.com"))
    assert r.returncode == 0
    assert diagnostics(r) == "Handler spam for recipient zz@x.com does not exist in queue before-local\n"
    assert entries() == [f"before-local/recipient/b@x.com/{b}"]
    assert not (ROOT / "before-local/recipient/a@x.com").exists()

    r = mailvane("--disable-handler", *handler_args(names="a@x.com"))
    assert (r.returncode, r.stdout) == (0, b"")
    r = mailvane("--enable-handler", *handler_args(names="a@x.com"))
    assert (r.returncode, r.stdout) == (0, b"")
    assert entries() == [f"before-local/recipient/a@x.com/{a}", f"before-local/recipient/b@x.com/{b}"]

    r = mailvane("--remove-handler", *handler_args(names="b@x.com,zz@x.com"))
    assert r.returncode == 0
    assert "zz@x.com does not exist" in diagnostics(r)
    assert records() == [a]
    assert entries() == [f"before-local/recipient/a@x.com/{a}"]


def test_all_switches_every_handler_of_the_template_across_types_and_hooks(mailvane, store):
    assert add(mailvane, names="a@x.com").returncode == 0
    assert add(mailvane, names="b@x.com", type_="sender", hook="before-queue").returncode == 0
    assert add(mailvane, names="x.com", type_="recipient-domain", hook="before-remote").returncode == 0
    assert add(mailvane, type_="global", hook="before-queue").returncode == 0
    assert add(mailvane, tmpl="spammer", names="a@x.com").returncode == 0
    spammer = [n for n in records() if "-spammer-" in n]
    assert len(records()) == 5 and len(spammer) == 1

    r = mailvane("--disable-handler", *handler_args(names="all"))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert entries() == [f"before-local/recipient/a@x.com/{spammer[0]}"]
    r = mailvane("--enable-handler", *handler_args(names="all", type_="global", hook="x"))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert len(entries()) == 5
    r = mailvane("--remove-handler", *handler_args(names="all"))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert records() == spammer


def test_remove_all_succeeds_although_a_broken_record_stays(mailvane, store):
    assert add(mailvane, names="a@x.com,b@x.com").returncode == 0
    broken = records()[0]
    (INFO / broken / "handler-type").unlink()

    r = mailvane("--remove-handler", *handler_args(names="all"))
    assert r.returncode == 0
    text = diagnostics(r)
    assert text.startswith(f"No such parameter 'handler-type' for handler '{broken}'\n")
    assert text.endswith("Some errors was occured in mass hook operation. errors: 1\n")
    assert records() == [broken]

    r = mailvane("--enable-handler", *handler_args(names="all"))
    assert r.returncode == 1
    assert "errors: 1" in diagnostics(r)


def test_global_handler_commands(mailvane, store):
    key = handler_args(type_="global", hook="before-queue")
    r = mailvane("--enable-handler", *key)
    assert (r.returncode, r.stdout) == (1, b"")
    for command in ("--disable-handler", "--remove-handler"):
        r = mailvane(command, *key)
        assert (r.returncode, r.stdout) == (0, b"")
    r = mailvane("--update-handler", *key, *[f"--{k}={v}" for k, v in program_args().items()])
    assert r.returncode == 1
    assert diagnostics(r) == "Handler spam for (null) does not exist in queue before-queue\n"

    assert add(mailvane, type_="global", hook="before-queue", priority="5").returncode == 0
    assert add(mailvane, type_="global", hook="before-queue", priority="5").returncode == 0
    [name] = records()
    assert re.fullmatch(r"5-spam-[A-Za-z0-9]{6}", name)
    assert record(name) == {"hook": "before-queue\n", "context": "ctx\n", "global": "",
                            "handler-type": "global\n", "executable": str(PROGRAM)}
    assert entries() == [f"before-queue/global/{name}"]

    for command, expected in (("--disable-handler", []), ("--disable-handler", []),
                              ("--enable-handler", [f"before-queue/global/{name}"])):
        r = mailvane(command, *key)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b""), command
        assert entries() == expected, command
    r = mailvane("--remove-handler", *key)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert tree() == ["before-queue", "info"]


def test_update_replaces_the_values_and_keeps_each_enabled_state(mailvane, store):
    assert add(mailvane, names="a@x.com,b@x.com").returncode == 0
    assert mailvane("--disable-handler", *handler_args(names="b@x.com")).returncode == 0
    old = records()
    other = Path("/opt/vop/bin/other")
    write_program(other, "exit 0\n")

    r = mailvane("--update-handler", *handler_args(names="a@x.com,b@x.com,c@x.com"),
                 f"--executable={other}", "--context=new", "--priority=20")
    assert r.returncode == 0
    assert diagnostics(r) == "Handler spam for recipient c@x.com does not exist in queue before-local\n"
    names = records()
    assert len(names) == 2 and not set(names) & set(old)
    for name in names:
        assert re.fullmatch(r"20-spam-[A-Za-z0-9]{6}", name)
        assert record(name)["context"] == "new\n"
        assert record(name)["executable"] == str(other)
    [a] = [n for n in names if record(n)["recipient"] == "a@x.com\n"]
    assert entries() == [f"before-local/recipient/a@x.com/{a}"]

    # Empty values keep what the record holds.
    r = mailvane("--update-handler", *handler_args(names="a@x.com"), "--executable", "",
                 "--context", "", "--priority", "")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    [a2] = [n for n in records() if record(n)["recipient"] == "a@x.com\n"]
    assert a2 != a and a2.startswith("20-spam-")
    assert record(a2)["context"] == "new\n" and record(a2)["executable"] == str(other)
    assert f"before-local/recipient/a@x.com/{a2}" in entries()


@pytest.mark.parametrize("command", ["--add-handler", "--update-handler", "--remove-handler",
                                     "--disable-handler", "--enable-handler", "--check-handler"])
def test_named_types_need_a_type_name(mailvane, store, command):
    extra = program_args() if command in ("--add-handler", "--update-handler") else {}
    r = mailvane(command, *handler_args(type_="sender", **extra))
    assert (r.returncode, r.stderr, r.stdout) == (1, MISSING_TYPE_NAME, MISSING_TYPE_NAME)
    assert tree() == ["info"]


BAD_ADDITIONS = [
    (dict(tmpl="../../x"), "Invalid handler template '../../x': a file name cannot contain \"/\""),
    (dict(hook=".."), "Invalid handler hook '..': a file name cannot be \".\" or \"..\""),
    (dict(priority="1/2"), "Invalid handler priority '1/2': a file name cannot contain \"/\""),
    (dict(names="../../../etc"),
     "Invalid handler type value '../../../etc': a file name cannot contain \"/\""),
    (dict(names=".."), "Invalid handler type value '..': a file name cannot be \".\" or \"..\""),
    (dict(type_="sender-domain", names="x.com/.."),
     "Invalid handler type value 'x.com/..': a file name cannot contain \"/\""),
    (dict(type_="global", hook="before/../.."),
     "Invalid handler hook 'before/../..': a file name cannot contain \"/\""),
    (dict(type_="bogus"), "Invalid handler type 'bogus'\nHandler type is invalid: bogus"),
    (dict(executable="/no/such/program"),
     "Unable to stat executable '/no/such/program': No such file or directory"),
]


@pytest.mark.parametrize("options,message", BAD_ADDITIONS,
                         ids=["-".join(f"{k}={v}" for k, v in o.items()) for o, _ in BAD_ADDITIONS])
def test_bad_values_are_refused_before_anything_is_created(mailvane, store, options, message):
    r = add(mailvane, **{"names": "a@x.com", **options})
    assert r.returncode == 1
    assert diagnostics(r) == message + "\n"
    assert tree() == ["info"]
    assert refresh_calls() == []


def test_a_refused_update_keeps_the_handler(mailvane, store):
    assert add(mailvane, names="a@x.com").returncode == 0
    before = tree()
    r = mailvane("--update-handler", *handler_args(names="a@x.com"),
                 *[f"--{k}={v}" for k, v in program_args(priority="../9").items()])
    assert r.returncode == 1
    assert diagnostics(r) == "Invalid handler priority '../9': a file name cannot contain \"/\"\n"
    assert tree() == before


def test_a_failing_refresh_program_is_reported_and_the_change_stands(mailvane, store):
    write_program(REFRESH, f"echo refresh >>{REFRESH_LOG}; echo mirror broken >&2; exit 1\n")
    r = add(mailvane, names="a@x.com")
    assert r.returncode == 0
    assert diagnostics(r) == (f"{REFRESH} execution failed:\nmirror broken\n"
                              "Cannot sync tmps storage to fs\n")
    [name] = records()
    assert entries() == [f"before-local/recipient/a@x.com/{name}"]
    assert refresh_calls() == ["refresh"]


def test_help_shows_the_command_usage(mailvane, store):
    r = mailvane("--enable-handler", "--help")
    assert r.returncode == 0
    lines = r.stdout.decode().splitlines()
    assert lines[:2] == [
        "enable a mail-handler",
        "Usage: --enable-handler --handler-name=<name> --handler-type=(global|sender|recipient|"
        "sender-domain|recipient-domain) [--handler-type-name=<mailname>] "
        "--hook=(before-queue|before-local|before-remote)",
    ]
    assert "--executable" not in r.stdout.decode()
    r = mailvane("--add-handler", "--help")
    assert r.stdout.decode().splitlines()[1].endswith(
        "[--handler-type-name=<mailname>] --executable=<handler> --context=<context> "
        "--hook=(before-queue|before-local|before-remote) --priority=<number>")


def test_refresh_runs_are_waited_for_when_the_caller_ignores_sigchld(mailvane, store):
    # An ignored SIGCHLD survives exec; without resetting it no child could be waited for.
    import signal
    args = handler_args(names="a@x.com", **program_args())
    r = subprocess.run([os.environ["MAILVANE_BIN"], "--add-handler", *args], capture_output=True,
                       preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert refresh_calls() == ["refresh"]
