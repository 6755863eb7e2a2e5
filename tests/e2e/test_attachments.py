"""The attachment commands against real homes made by --add-mailname: listing in bytes, in
allocated blocks and with full paths, over one mail name or all; an attachment counted alike in
the mailbox size and in the quota written to maildirsize; names that are no path component;
links planted by the mailbox owner, a hostile upload and a full file system."""
import os
import subprocess

import pytest

from mail_model import MAILNAMES, home, ok, panel_domain

D = "example.com"


@pytest.fixture
def homes(fresh_host, panel, mailvane):
    panel_domain(panel, D, mailnames={"joe": [], "ann": [], "bob": []})
    ok(mailvane("--add-domain", f"--domain-name={D}"))
    for name in ("joe", "ann", "bob"):
        ok(mailvane("--add-mailname", f"--domain-name={D}", f"--mailname={name}"))
    return panel


def attachments(name):
    return home(D, name) / "@attachments"


def upload(tmp_path, data, name="upload"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def add(mailvane, source, attachment, name="joe"):
    return mailvane("--add-attachment", f"--domain-name={D}", f"--mailname={name}",
                    f"--file-name={source}", f"--attachment-file-name={attachment}")


def listing(mailvane, *args):
    done = ok(mailvane("--list-attachments", f"--domain-name={D}", *args))
    return sorted(done.stdout.decode().splitlines())


def test_listing_in_bytes_blocks_and_full_paths(homes, mailvane, tmp_path):
    ok(add(mailvane, upload(tmp_path, b"0123456789"), "a.txt"))
    ok(add(mailvane, upload(tmp_path, b"%PDF" * 3000), "b.pdf", name="JOE"))
    st = os.stat(attachments("joe") / "a.txt")
    assert (st.st_mode & 0o7777, st.st_uid) == (0o644, 0)

    assert listing(mailvane, "--mailname=joe") == ["a.txt\t10", "b.pdf\t12000"]
    blocks = {n: os.stat(attachments("joe") / n).st_blocks * 512 for n in ("a.txt", "b.pdf")}
    assert listing(mailvane, "--mailname=joe", "--in-blocks") == [
        f"a.txt\t{blocks['a.txt']}", f"b.pdf\t{blocks['b.pdf']}"]
    assert blocks["a.txt"] not in (10, 0)
    assert listing(mailvane, "--mailname=joe", "--fullname") == [
        f"{attachments('joe')}/a.txt\t10", f"{attachments('joe')}/b.pdf\t12000"]

    # A subdirectory and a link are not attachments.
    (attachments("joe") / "sub").mkdir()
    (attachments("joe") / "link").symlink_to("/etc/passwd")
    assert listing(mailvane, "--mailname=joe") == ["a.txt\t10", "b.pdf\t12000"]


def test_mail_all_goes_on_past_a_mail_name_without_attachments(homes, mailvane, tmp_path):
    ok(add(mailvane, upload(tmp_path, b"x" * 5), "joe.txt"))
    ok(add(mailvane, upload(tmp_path, b"y" * 7), "ann.txt", name="ann"))
    attachments("bob").rmdir()
    done = ok(mailvane("--list-attachments", f"--domain-name={D}", "--mail-all"))
    # Diagnostics are repeated on standard output, between the listing lines.
    lines = [line for line in done.stdout.decode().splitlines() if "\t" in line]
    assert sorted(lines) == ["ann.txt\t7", "joe.txt\t5"]
    assert f"Unable to open dir {attachments('bob')}".encode() in done.stderr


@pytest.mark.parametrize("args, reason", [
    (["--mailname=joe", "--mail-all"], b"you should not use --mailname and --mail-all together"),
    ([], b"neither --mailname nor --mail-all are specified"),
])
def test_a_wrong_scope_prints_the_help_on_the_diagnostics_stream(homes, mailvane, args, reason):
    done = mailvane("--list-attachments", f"--domain-name={D}", *args)
    assert done.returncode == 1
    assert done.stderr.startswith(reason + b"\nlist attachments\nUsage: --list-attachments ")


def test_an_attachment_counts_alike_in_the_mailbox_size_and_the_quota(homes, mailvane, tmp_path):
    def measured():
        size = int(ok(mailvane("--get-mailbox-size", f"--domain-name={D}",
                               "--mailname=joe")).stdout)
        ok(mailvane("--set-mailbox-disk-quota", f"--domain-name={D}", "--mailname=joe",
                    "--disk-quota=10485760"))
        maildirsize = home(D, "joe") / "Maildir" / "maildirsize"
        limit = int(maildirsize.read_text().splitlines()[0].split("S")[0])
        return size, limit

    size0, limit0 = measured()
    ok(add(mailvane, upload(tmp_path, b"z" * 50000), "big.bin"))
    size1, limit1 = measured()
    assert size1 - size0 >= 50000
    assert size1 - size0 == limit0 - limit1
    ok(mailvane("--remove-attachment", f"--domain-name={D}", "--mailname=joe",
                "--attachment-file-name=big.bin"))
    assert measured() == (size0, limit0)


@pytest.mark.parametrize("option, value", [
    ("attachment-file-name", ""), ("attachment-file-name", "."),
    ("attachment-file-name", ".."), ("attachment-file-name", "../../etc/cron.d/x"),
    ("mailname", "../ann"), ("domain-name", "a/b"),
])
def test_names_that_are_no_path_component_are_refused(homes, mailvane, tmp_path, option, value):
    source = upload(tmp_path, b"data")
    args = {"domain-name": D, "mailname": "joe", "file-name": str(source),
            "attachment-file-name": "x.txt", option: value}
    before = sorted(MAILNAMES.rglob("*"))
    for command in ("--add-attachment", "--remove-attachment"):
        done = mailvane(command, *[f"--{k}={v}" for k, v in args.items()
                                   if command == "--add-attachment" or k != "file-name"])
        assert done.returncode == 1, command
        assert done.stderr, command
    assert sorted(MAILNAMES.rglob("*")) == before


def test_links_planted_by_the_mailbox_owner_never_lead_root_outside(homes, mailvane, tmp_path):
    victim_dir = tmp_path / "victim"
    victim_dir.mkdir()
    victim = victim_dir / "important"
    victim.write_text("keep me\n")

    # A link at the attachment's name is replaced, not written through.
    (attachments("joe") / "a.txt").symlink_to(victim)
    ok(add(mailvane, upload(tmp_path, b"new"), "a.txt"))
    assert (attachments("joe") / "a.txt").read_bytes() == b"new"
    assert not (attachments("joe") / "a.txt").is_symlink()
    (attachments("joe") / "gone").symlink_to(victim)
    ok(mailvane("--remove-attachment", f"--domain-name={D}", "--mailname=joe",
                "--attachment-file-name=gone"))

    # The directory itself swapped for a link: every command fails and changes nothing there.
    saved = home(D, "joe") / "saved"
    attachments("joe").rename(saved)
    attachments("joe").symlink_to(victim_dir)
    done = add(mailvane, upload(tmp_path, b"evil"), "important")
    assert done.returncode == 1 and b"Unable to copy the attachment file" in done.stderr
    done = mailvane("--remove-attachment", f"--domain-name={D}", "--mailname=joe",
                    "--attachment-file-name=important")
    assert done.returncode == 1 and b"Unable to delete the attachment file" in done.stderr
    done = mailvane("--list-attachments", f"--domain-name={D}", "--mailname=joe")
    assert done.returncode == 1 and done.stdout.startswith(b"Unable to open dir")
    assert sorted(os.listdir(victim_dir)) == ["important"]
    assert victim.read_text() == "keep me\n" and victim.stat().st_uid == os.getuid()


def test_an_upload_that_is_no_regular_file_is_never_copied(homes, mailvane, tmp_path):
    secret = tmp_path / "secret"
    secret.write_text("root only\n")
    (tmp_path / "link").symlink_to(secret)
    os.mkfifo(tmp_path / "fifo")
    for source in (tmp_path / "link", tmp_path / "fifo", tmp_path):
        done = add(mailvane, source, "stolen")
        assert done.returncode == 1, source
        assert b"Unable to copy the attachment file" in done.stderr
    assert os.listdir(attachments("joe")) == []


def test_a_full_file_system_leaves_no_partial_attachment(homes, tmp_path):
    source = upload(tmp_path, b"q" * (256 * 1024))
    target = attachments("joe")
    # A 64 kB file system in place of the directory, for this run alone: the command and a
    # look at what it left run in one mount namespace of their own.
    script = (f"mount -t tmpfs -o size=64k,mode=0700 none {target}\n"
              f"chown popuser:popuser {target}\n"
              f'"$0" --add-attachment --domain-name={D} --mailname=joe --file-name={source} '
              f"--attachment-file-name=big.bin >&2 && exit 99\n"
              f"ls -A {target}")
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                           script, os.environ["MAILVANE_BIN"]], capture_output=True)
    assert done.returncode == 0, done
    assert b"Unable to copy the attachment file" in done.stderr
    assert b"No space left on device" in done.stderr
    assert done.stdout == b""
