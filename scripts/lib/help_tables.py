"""What mailvane's help says about its commands, read from the built binary: the source of the
generated manual page and shell completion (scripts/gen-manpages, scripts/gen-completion).

A command's --help is asked only when its synopsis names options: the older words without
options act at once and have no help to ask.
"""
import re
import subprocess
import sys

ROW = re.compile(r"^  (-[a-z]|--[a-z0-9-]+)(?:, (--[a-z0-9-]+))? ?(.*)$")
# An option line of a command's --help: its names, " arg" with an optional default, the text.
OPTION = re.compile(r"^  ((?:-[a-zA-Z] \[ )?--[a-z0-9][a-z0-9-]*(?: \])?)( arg(?: \(=[^)]*\))?)?"
                    r"\s+(.*)$")


def run(*args):
    """(exit status, standard output, standard error) of a program run."""
    done = subprocess.run(list(args), capture_output=True, text=True, check=False)
    return done.returncode, done.stdout, done.stderr


class Option:
    def __init__(self, names, takes_value, default, text):
        self.long = re.search(r"--[a-z0-9-]+", names).group(0)
        short = re.match(r"(-[a-zA-Z]) \[", names)
        self.short = short.group(1) if short else None
        self.takes_value = takes_value
        self.default = default
        self.text = text


class Command:
    def __init__(self, names, synopsis, description, options):
        self.names = names  # the one-letter form first, when there is one
        self.word = names[-1]
        self.synopsis = synopsis
        self.description = description  # lines
        self.options = options  # without --help


def _options(binary, word):
    """word's options as its --help declares them; None when the dispatcher does not run it."""
    status, text, _ = run(binary, word, "--help")
    if status != 0:
        return None
    found = []
    for line in text.splitlines():
        match = OPTION.match(line)
        if match:
            names, arg, rest = match.groups()
            default = arg[arg.index("(=") + 2:-1] if arg and "(=" in arg else None
            found.append([names, bool(arg), default, rest.strip()])
        elif found and line.startswith("    ") and line.strip():
            found[-1][3] += " " + line.strip()
    return [Option(*o) for o in found if "--help" not in o[0]]


def commands(binary, caller):
    """Every command the dispatcher runs, in the order of --help-legacy."""
    status, text, _ = run(binary, "--help-legacy")
    if status != 0:
        sys.exit(f"{caller}: {binary} --help-legacy failed")
    rows = []
    for line in text.splitlines():
        match = ROW.match(line)
        if match:
            first, second, synopsis = match.groups()
            rows.append(([first] if second is None else [first, second], synopsis.strip(), []))
        elif line.startswith("        ") and rows:
            rows[-1][2].append(line.strip())
    if not rows:
        sys.exit(f"{caller}: no commands in {binary} --help-legacy")
    found = []
    for names, synopsis, description in rows:
        options = _options(binary, names[-1]) if synopsis else []
        if options is not None:  # else listed, not built yet
            found.append(Command(names, synopsis, description, options))
    return found
