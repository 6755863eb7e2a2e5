#!/bin/bash
# Mailbox size of a Maildir of 100 000 messages (COUNT overrides), run by hand inside the
# sandbox: get_mbox_size (driver) against "du -sb" over the same mailbox, which has to examine
# every file as well, first with Maildir++ names (",S=" sizes, as deliverquota writes them),
# then with names that declare no size; and with a "maildirsize" present, where the size must
# not depend on the number of messages (compared with a mailbox of 1 000 messages and with a
# process that does nothing, and timed per call inside one process). Prints the means and the
# ratios; bench/run collects the medians.
#
#   bench/mbox_size.sh [BUILD_DIR]     (default: build; RUNS overrides the number of runs)
set -euo pipefail

repo=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -- "${1:-$repo/build}")
driver=$build/bench/mbox_size_driver
for tool in hyperfine python3 du; do
    if ! command -v "$tool" >/dev/null; then
        echo "mbox_size: $tool is missing (apt-get install hyperfine python3 coreutils)" >&2
        exit 1
    fi
done
if [ ! -x "$driver" ]; then
    echo "mbox_size: $driver not built (cmake --build $build --target mbox_size_driver)" >&2
    exit 1
fi
if [ -z "${MAILVANE_SANDBOX:-}" ]; then
    exec "$repo/scripts/sandbox" "$(realpath -- "$0")" "$build"
fi
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"

count=${COUNT:-100000}
runs=${RUNS:-20}
work=$(mktemp -d /tmp/mbox-size-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
domain=bench.test

# mailbox NAME N DECLARED: a home with N messages, half in "new", half in "cur", each with 10
# bytes of content; DECLARED=1 names them with ",S=" as a Maildir++ delivery does. Two
# attachments of 3000 bytes.
mailbox() {
    local home=/var/qmail/mailnames/$domain/$1
    rm -rf -- "$home"
    mkdir -p "$home/Maildir/tmp" "$home/Maildir/new" "$home/Maildir/cur" "$home/@attachments"
    python3 - "$home" "$2" "$3" <<'EOF'
import os, sys
home, n, declared = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
for i in range(n):
    sub = "new" if i % 2 == 0 else "cur"
    name = f"{1700000000 + i}.M{i}P{i % 32768}.bench.host"
    if declared:
        name += ",S=10"
    if sub == "cur":
        name += ":2,S"
    with open(os.path.join(home, "Maildir", sub, name), "wb") as f:
        f.write(b"0123456789")
for a in ("a.pdf", "b.pdf"):
    with open(os.path.join(home, "@attachments", a), "wb") as f:
        f.write(b"x" * 3000)
EOF
}

# Means of two hyperfine results and their ratio, wall time and CPU time (user + system).
compare() {
    python3 -c 'import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
na, nb = sys.argv[2], sys.argv[3]
ma, mb = r[na]["mean"], r[nb]["mean"]
ca, cb = r[na]["user"] + r[na]["system"], r[nb]["user"] + r[nb]["system"]
print(f"{na} {ma * 1000:.2f} ms, {nb} {mb * 1000:.2f} ms, "
      f"wall ratio {ma / mb:.3f}, CPU ratio {ca / cb:.3f}")' "$@"
}

expect_size() {
    local got
    got=$("$driver" "$1" "$domain")
    if [ "$got" != "$2" ]; then
        echo "mbox_size: $1 measured $got, expected $2" >&2
        exit 1
    fi
}

mkdir -p "/var/qmail/mailnames/$domain"

for declared in 1 0; do
    mailbox box "$count" "$declared"
    attachments=$(du -sb "/var/qmail/mailnames/$domain/box/@attachments" | cut -f1)
    expect_size box $((count * 10 + attachments))
    label=$([ "$declared" = 1 ] && echo "names with ,S=" || echo "names without sizes")
    hyperfine --warmup 3 --runs "$runs" --export-json "$work/scan.json" \
        -n mailvane "$driver box $domain" \
        -n "du -sb" "du -sb /var/qmail/mailnames/$domain/box" >"$work/hyperfine.log"
    printf '== %d messages, no maildirsize, %s:\n   %s\n' "$count" "$label" \
        "$(compare "$work/scan.json" mailvane "du -sb")"
    mine=$(bench_median mailvane "$work/scan.json")
    hand=$(bench_median "du -sb" "$work/scan.json")
    bench_result "mailbox size, $label" "$count messages" s "$mine" "$hand" - - -
done

# With the quota file the messages are not looked at: as fast for 1 000 as for 100 000.
mailbox small 1000 1
for box in box small; do
    printf '0S,0C\n%12d%12d\n' 1000000 100000 >"/var/qmail/mailnames/$domain/$box/Maildir/maildirsize"
done
expect_size box $((1000000 + attachments))
# The driver without arguments only prints its usage: the cost of starting the process.
hyperfine -N -i --warmup 5 --runs $((runs * 5)) --export-json "$work/file.json" \
    -n "mailvane 100000" "$driver box $domain" \
    -n "mailvane 1000" "$driver small $domain" \
    -n "no work" "$driver" >"$work/hyperfine.log" 2>&1
printf '== with maildirsize:\n   %s\n   %s\n' \
    "$(compare "$work/file.json" "mailvane 100000" "mailvane 1000")" \
    "$(compare "$work/file.json" "mailvane 100000" "no work")"
mine=$(bench_median "mailvane 100000" "$work/file.json")
hand=$(bench_median "mailvane 1000" "$work/file.json")
bench_result "mailbox size, maildirsize, vs 1000 messages" "$count messages" s "$mine" "$hand" \
    - - -
# The work itself, without starting a process: the mean of 1 000 calls in one process.
for box in box small; do
    printf '   one call in process, %s: %s\n' "$box" \
        "$("$driver" --repeat 1000 "$box" "$domain" 2>&1 >/dev/null)"
done
