"""The bash completion generated at build time, driven as bash drives it: COMP_WORDS and
COMP_CWORD set, the completion function called, COMPREPLY read back."""
import os
import re
import subprocess
from pathlib import Path

import pytest

MAILVANE = os.environ["MAILVANE_BIN"]
COMPLETION = Path(MAILVANE).parent / "completion" / "mailvane"


def complete(*words):
    """What the completion offers for the command line mailvane WORDS..., the last word being
    the one under the cursor."""
    line = " ".join(["mailvane", *words])
    script = (f"source {COMPLETION}\n"
              f"COMP_WORDS=({line}); COMP_CWORD={len(words)}\n"
              "_mailvane\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n")
    done = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    return [w for w in done.stdout.splitlines() if w]


@pytest.mark.parametrize("words,offered", [
    (["--add-mailn"], ["--add-mailname"]),
    (["--set-mailbox-"], ["--set-mailbox-disk-quota"]),
    (["-p"], ["-p"]),
    (["--help-c"], ["--help-commands"]),
    (["--no-such"], []),
    (["--set-mailbox-disk-quota", "--d"], ["--domain-name=", "--disk-quota="]),
    (["--add-mailname", "--domain-name=example.com", "--m"], ["--mailname="]),
    (["--start-service", "--mail"], ["--mail-component="]),
    (["--rename-mailname", "--mail-domain"], ["--mail-domain-disabled"]),
    (["--add-mailname", "--h"], ["--help"]),
    # values are never completed, nor options of a command that has none or does not exist
    (["--add-mailname", "exa"], []),
    (["--features", "--"], []),
    (["--no-such", "--"], []),
])
def test_words_and_options_complete(words, offered):
    assert complete(*words) == offered


def commands():
    text = subprocess.run([MAILVANE, "--help-legacy"], capture_output=True, text=True).stdout
    return [(m.group(2) or m.group(1), m.group(3).strip())
            for m in re.finditer(r"^  (-[a-z]|--[a-z0-9-]+)(?:, (--[a-z0-9-]+))? ?(.*)$", text,
                                 re.M)]


def test_every_command_completes_and_every_option_offered_is_accepted():
    """Nothing drifts: each command word the help lists is offered, and each option offered for
    a command is one the command knows (an unknown one is refused as unrecognised, whatever its
    value; a known one with a value it cannot take is refused for the value)."""
    listed = commands()
    assert len(listed) > 60
    words = complete("-")
    for word, synopsis in listed:
        assert word in words
        for option in complete(word, "--") if synopsis else []:
            if option == "--help":
                continue
            given = option + "1" if option.endswith("=") else option
            done = subprocess.run([MAILVANE, word, given, "--help"], capture_output=True)
            assert b"unrecognised option" not in done.stderr, (word, option)
    refused = subprocess.run([MAILVANE, "--add-mailname", "--no-such-option=1", "--help"],
                             capture_output=True)
    assert b"unrecognised option" in refused.stderr
