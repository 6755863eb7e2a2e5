"""The manual pages generated at build time: groff reads them without a warning, and they say
what the programs themselves print, so they cannot drift from the help texts and tables."""
import os
import re
import subprocess
from pathlib import Path

import pytest

MAILVANE = os.environ["MAILVANE_BIN"]
BUILD = Path(MAILVANE).parent
MAN = BUILD / "man"
PAGES = ("mailvane.8", "mailvane-doctor.8", "vop.conf.5")


def plain(page):
    """The page's text without roff's escapes and requests, blanks collapsed."""
    text = (MAN / page).read_text()
    text = re.sub(r"^\.\S+\s?", "", text, flags=re.M)
    for escape, char in (("\\-", "-"), ("\\e", "\\"), ("\\&", ""), ("\\:", ""),
                         ("\\fB", ""), ("\\fI", ""), ("\\fR", "")):
        text = text.replace(escape, char)
    return " ".join(text.split())


def flat(text):
    return " ".join(text.split())


@pytest.mark.parametrize("page,title", zip(PAGES, ("MAILVANE(8)", "MAILVANE-DOCTOR(8)",
                                                   "VOP.CONF(5)")))
def test_groff_reads_every_page_without_a_warning(page, title):
    done = subprocess.run(["groff", "-ww", "-z", "-man", str(MAN / page)], capture_output=True)
    assert (done.returncode, done.stderr) == (0, b"")
    shown = subprocess.run(["man", "-l", "-P", "cat", str(MAN / page)], capture_output=True,
                           text=True, env={**os.environ, "MANWIDTH": "80"})
    assert shown.returncode == 0 and shown.stderr == ""
    assert shown.stdout.split()[0] == title


def test_every_command_with_its_synopsis_description_and_options():
    page = plain("mailvane.8")
    legacy = subprocess.run([MAILVANE, "--help-legacy"], capture_output=True, text=True).stdout
    rows = re.findall(r"^  ((?:-[a-z], )?--[a-z0-9-]+) ?(.*)\n((?:        .*\n)*)", legacy, re.M)
    assert len(rows) > 60
    for column, synopsis, description in rows:
        word = column.split(", ")[-1]
        assert flat(f"{column} {synopsis}") in page, word
        assert flat(description) in page, word
        if not synopsis:
            continue
        help_text = subprocess.run([MAILVANE, word, "--help"], capture_output=True,
                                   text=True).stdout
        for option in re.findall(r"^  (?:-[a-zA-Z] \[ )?(--[a-z0-9-]+)", help_text, re.M):
            if option != "--help":
                assert option in page, (word, option)
    for name in ("VOP_PASSWORD", "VOP_CRYPTED_PASSWORD", "/etc/vop/vop.conf", "EXIT STATUS"):
        assert name in page


def test_every_setting_with_its_default_and_the_doctors_usage():
    page = plain("vop.conf.5")
    table = subprocess.run([str(BUILD / "vop_conf_table")], capture_output=True, text=True)
    assert table.returncode == 0
    rows = [line.split("\t") for line in table.stdout.splitlines()]
    assert ["ZAVIK_MAILNAMES_D", "/var/qmail/mailnames"] in rows
    for name, default in rows:
        assert f"{name} Default: {default}" in page
    doctor = plain("mailvane-doctor.8")
    usage = subprocess.run([str(BUILD / "mailvane-doctor"), "--help"], capture_output=True,
                           text=True)
    lines = [line.split("mailvane-doctor ", 1)[1]
             for line in (usage.stdout + usage.stderr).splitlines() if "mailvane-doctor " in line]
    assert len(lines) == 3
    for line in lines:
        assert flat(f"mailvane-doctor {line}") in doctor
