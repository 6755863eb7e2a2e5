"""The capability report the panel reads before anything else."""
import os
import re
import subprocess

import pytest

MAILVANE = os.environ["MAILVANE_BIN"]
LINE = re.compile(r"^\$features\['([A-Za-z0-9_]+)'\] = (true|false|\"[^\"]*\");$")


@pytest.mark.parametrize("extra", [[], ["--help"], ["--domain-name=x", "junk", "\xff"]])
def test_features_report(extra):
    r = subprocess.run([MAILVANE, "--features", *extra], capture_output=True)
    assert r.returncode == 0
    assert r.stderr == b""
    lines = r.stdout.decode().splitlines()
    assert len(lines) == 58
    assert all(LINE.match(l) for l in lines), [l for l in lines if not LINE.match(l)]
    names = [LINE.match(l).group(1) for l in lines]
    assert len(set(names)) == 58
    assert lines[0] == "$features['MailName_SetName'] = true;"
    assert lines[-1] == "$features['Message_Submission_Dedicated_IP'] = false;"
    values = dict(LINE.match(l).groups() for l in lines)
    assert values["SMTP_Server"] == '"Postfix"'
    assert values["IMAP_POP3_Server"] == '"Courier-IMAP"'
    assert values["SMTP_Server_package"] == '"postfix"'
    assert values["IMAP_POP3_Server_package"] == '"courier-imap"'
    assert sorted(n for n, v in values.items() if v == "false") == sorted(
        ["Relay_AuthType_POP3", "AccountsFormat_Simple", "AccountsFormat_Both",
         "Message_Submission_Dedicated_IP"])
