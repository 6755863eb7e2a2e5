#!/bin/bash
# mailvane-doctor check on a consistent host of DOMAINS domains with NAMES mail names each
# (default 1 000 x 100 = 100 000 mail names, each with its home, .qmail and maildirsize, its
# vmailbox and virtual records, and its domain's standard addresses), against the reads it
# cannot avoid, done by hand: one dump of each lookup table ("postmap -s"), one query over the
# accounts of passwd.db, the panel's rows (one query) and one pass over the homes' top
# directories ("find -maxdepth 2"). The doctor also looks at each home's Maildir layout, .qmail
# and maildirsize, which that pass does not: a second comparison does those looks by hand too
# ("find -maxdepth 4" with owners and modes, and every .qmail and maildirsize read).
#
# The host is built directly (tables by postmap from generated sources, homes by a script), as
# the commands would have left it; the doctor must find it clean, or the benchmark stops.
# bench/run collects the medians over all rounds of both comparisons and the doctor's own peak
# memory.
#
#   bench/doctor_check.sh [BUILD_DIR]   (default: build; DOMAINS, NAMES, ROUNDS and RUNS override)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/mail_model_lib.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
if [ ! -x "$build/mailvane-doctor" ]; then
    echo "doctor_check: $build/mailvane-doctor not built (cmake --build $build)" >&2
    exit 1
fi
mm_enter_sandbox "$build" "$(realpath -- "$0")" --features

doctor=$build/mailvane-doctor
domains=${DOMAINS:-1000}
names=${NAMES:-100}
rounds=${ROUNDS:-2}
runs=${RUNS:-3}
work=$(mktemp -d /tmp/doctor-check-XXXXXX)
trap 'rm -rf -- "$work"' EXIT

echo "== building a host of $domains domains with $names mail names each"
python3 - "$domains" "$names" "$work" "$mm_mailnames" "$(id -u popuser)" "$(id -g popuser)" <<'PY'
import os, sys
domains, names = int(sys.argv[1]), int(sys.argv[2])
work, root, uid, gid = sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
layout = ["Maildir", "Maildir/tmp", "Maildir/new", "Maildir/cur", "Maildir/.Spam",
          "Maildir/.Spam/tmp", "Maildir/.Spam/new", "Maildir/.Spam/cur", "@attachments"]
standard = ["postmaster", "mailer-daemon", "root", "anonymous", "drweb", "kluser"]
with open(f"{work}/panel.sql", "w") as sql, open(f"{work}/virtual_domains", "w") as vd, \
        open(f"{work}/vmailbox", "w") as vm, open(f"{work}/virtual", "w") as va:
    for d in range(domains):
        domain = f"d{d:05}.test"
        sql.write(f"INSERT INTO domains (id, name) VALUES ({d + 1}, '{domain}');\n")
        vd.write(f"{domain} {domain}/\n")
        for n in standard:
            va.write(f"{n}@{domain} {n}@localhost.localdomain\n")
        droot = f"{root}/{domain}"
        os.mkdir(droot, 0o750)
        os.chown(droot, 0, gid)
        os.chmod(droot, 0o750)
        rows = []
        for m in range(names):
            name = f"u{m:04}"
            rows.append(f"('{name}', {d + 1})")
            vm.write(f"{name}@{domain} {domain}/{name}/Maildir/\n")
            va.write(f"{name}@{domain} {name}@{domain}\n")
            home = f"{droot}/{name}"
            for path in [home] + [f"{home}/{p}" for p in layout]:
                os.mkdir(path, 0o700)
                os.chown(path, uid, gid)
            for path, text, mode in ((f"{home}/.qmail", "| true\n", 0o600),
                                     (f"{home}/Maildir/maildirsize", "0S,0C\n           0"
                                      "           0\n", 0o644)):
                with open(path, "w") as f:
                    f.write(text)
                os.chown(path, uid, gid)
                os.chmod(path, mode)
        sql.write("INSERT INTO mail (mail_name, dom_id) VALUES " + ", ".join(rows) + ";\n")
PY
mm_panel <"$work/panel.sql"
for table in virtual_domains vmailbox virtual; do
    cp -- "$work/$table" "$mm_zavik/$table"
    postmap "hash:$mm_zavik/$table"
    rm -f -- "$mm_zavik/$table"
done

"$doctor" check >"$work/first.out" || {
    echo "doctor_check: the generated host is not clean:" >&2
    head -n 5 "$work/first.out" >&2
    exit 1
}

mm_admin_options "$work/admin.cnf"
hand="postmap -s hash:$mm_zavik/virtual_domains >/dev/null"
hand+=" && postmap -s hash:$mm_zavik/vmailbox >/dev/null && postmap -s hash:$mm_zavik/virtual >/dev/null"
hand+=" && sqlite3 $mm_zavik/passwd.db 'SELECT d.name, u.name FROM domains d LEFT JOIN users u ON u.dom_id = d.id' >/dev/null"
hand+=" && mariadb --defaults-extra-file=$work/admin.cnf vop -e 'SELECT d.name, m.mail_name, m.mbox_quota FROM domains d LEFT JOIN mail m ON m.dom_id = d.id' >/dev/null"
hand+=" && find $mm_mailnames -mindepth 1 -maxdepth 2 >/dev/null"

# The same reads, and also every entry the doctor looks at in each home (its layout, .qmail
# and maildirsize, with owner and mode), by hand.
every="$hand && find $mm_mailnames -mindepth 1 -maxdepth 4 -printf '%U %G %m %p\n' >/dev/null"
every+=" && find $mm_mailnames -mindepth 3 -maxdepth 4 \\( -name .qmail -o -name maildirsize \\)"
every+=" -exec cat -- {} + >/dev/null"

echo "== mailvane-doctor check over $((domains * names)) mail names ($rounds rounds of $runs runs; $(mm_load))"
mm_rounds "$rounds" "$work/check" --warmup 1 --runs "$runs" -- \
    doctor "$doctor check" "by hand" "$hand" "every entry by hand" "$every"
printf '    %s\n' "$(mm_compare doctor "by hand" s "$work"/check[0-9]*.json)"
printf '    %s\n' "$(mm_compare doctor "every entry by hand" s "$work"/check[0-9]*.json)"
read -r own _ tree < <(mm_peak "$work/rss.log" mailvane-doctor "$doctor" check)
printf '    peak memory: mailvane-doctor %s kB (whole run %s kB)\n' "$own" "$tree"
mine=$(bench_median doctor "$work"/check[0-9]*.json)
size="$((domains * names)) mail names"
hand=$(bench_median "by hand" "$work"/check[0-9]*.json)
bench_result "mailvane-doctor check" "$size" s "$mine" "$hand" "$own" - -
hand=$(bench_median "every entry by hand" "$work"/check[0-9]*.json)
bench_result "mailvane-doctor check, every entry by hand" "$size" s "$mine" "$hand" "$own" - -
