#!/bin/bash
# How long Postfix's readers of a table wait while --remove-domain rebuilds it, on tables of
# 100 000 and 1 000 000 records (SIZES overrides). The command rebuilds virtual and vmailbox
# without the domain, each under a name of its own beside the table, and renames the result over
# it; compared with the same two rebuilds done by hand in place, "postmap -s hash:T | filter >T;
# postmap hash:T" on the live table's path, where postmap rebuilds T.db under an exclusive lock
# that every reader waits for until it ends; and with no writer at all (a sleep as long as the
# command's run), which is the pace of the readers themselves.
#
# The reader is a real one: bench/reader_stall_driver runs "postmap -q user8@dom8.test
# hash:virtual" (a key of another domain, which stays) as one process after another and takes
# the time of every right answer; a lookup that fails or answers anything else fails the
# benchmark. The gap of a run is the longest time between two answers, from the last one before
# the writer started to the first one after it ended. The host is that of
# bench/domain_remove.sh (mm_removal_host), and every run starts from the same tables, database
# and mail root (copies restored before each run). After every run the domain has gone from
# both tables and the key still answers as before.
#
# Over ROUNDS rounds (mailvane, by hand in place, no writer, in that order) it prints the median
# of each side's gaps, and the runs' lengths. bench/run collects, per size, mailvane's median gap
# against that of the rebuild in place (its "by hand" column), whose aim is less than 50 ms.
#
#   bench/reader_stall.sh [BUILD_DIR]  (default: build; SIZES and ROUNDS override the defaults)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/mail_model_lib.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
if [ ! -x "$build/bench/reader_stall_driver" ]; then
    echo "reader_stall.sh: $build/bench/reader_stall_driver is not built" \
        "(cmake --build $build --target reader_stall_driver)" >&2
    exit 1
fi
mm_enter_sandbox "$build" "$(realpath -- "$0")" --remove-domain

driver=$build/bench/reader_stall_driver
work=$(mktemp -d /tmp/reader-stall-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
domain=dom7.test
key=user8@dom8.test
virtual=$mm_zavik/virtual

fail() {
    echo "reader_stall: $*" >&2
    exit 1
}

mm_removal_host "$work" "$domain" alias7.test

# stall NAME COMMAND...: restores the host, runs COMMAND under the lookups and appends
# "GAP_MS RUN_MS LOOKUPS" to $work/NAME.
stall() {
    local name=$1 figures
    shift
    sh -c "$mm_restore"
    if ! figures=$("$driver" "$virtual" "$key" "$value" -- "$@" 2>"$work/driver.log"); then
        fail "$name: $(cat "$work/driver.log")"
    fi
    [ ! -s "$work/driver.log" ] || fail "$name said: $(cat "$work/driver.log")"
    echo "$figures" >>"$work/$name"
}

# The domain has gone from both tables, and the key answers as before.
check_removed() {
    local name=$1 left answer
    left=$(for table in virtual vmailbox; do /usr/sbin/postmap -s "hash:$mm_zavik/$table"; done |
        grep -c -F -e "@$domain" || true)
    [ "$left" = 0 ] || fail "$name: $left records still name $domain"
    answer=$(/usr/sbin/postmap -q "$key" "hash:$virtual") || fail "$name: $key has gone"
    [ "$answer" = "$value" ] || fail "$name: $key answers '$answer' instead of '$value'"
}

# median FILE COLUMN [FORMAT]
median() {
    sort -n -k "$2" -- "$1" | awk -v c="$2" -v f="${3:-%.1f}" '{ v[NR] = $c }
        END { printf f "\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# report NAME LABEL: the median gap of NAME's runs, each round's, and the runs' median length
# and number of answers.
report() {
    printf '    %-17s %7s ms (%s); runs of %s ms, %s answers\n' "$2" "$(median "$work/$1" 1)" \
        "$(awk '{ printf "%s%.1f", (NR > 1 ? " " : ""), $1 }' "$work/$1")" \
        "$(median "$work/$1" 2 %.0f)" "$(median "$work/$1" 3 %.0f)"
}

rounds=${ROUNDS:-3}
echo "== postmap -q during --remove-domain ($rounds rounds; $(mm_load))"
for n in ${SIZES:-100000 1000000}; do
    mm_removal_tables "$n"
    value=$(/usr/sbin/postmap -q "$key" "hash:$virtual") || fail "$key is not in the table"
    records=$(/usr/sbin/postmap -s "hash:$virtual" | grep -c -F -e "@$domain" || true)
    [ "$records" -gt 0 ] || fail "the table has no record of $domain"
    rm -f -- "$work"/{mailvane,in-place,none}
    for ((r = 0; r < rounds; r++)); do
        stall mailvane "$build/mailvane" --remove-domain "--domain-name=$domain"
        check_removed mailvane
        stall in-place sh -c "$mm_by_hand"
        check_removed "by hand in place"
        read -r _ ran _ < <(tail -n 1 -- "$work/mailvane")
        stall none sleep "$(awk -v ms="$ran" 'BEGIN { printf "%.3f", ms / 1000 }')"
    done
    mine=$(median "$work/mailvane" 1)
    in_place=$(median "$work/in-place" 1)
    printf '  %8d records, the longest gap between two answers (in brackets each round'"'"'s):\n' \
        "$n"
    report mailvane mailvane
    report in-place "by hand in place"
    report none "no writer"
    bench_result "reader stall, --remove-domain" "$n records" "ms gap" "$mine" "$in_place" - \
        "< 50 ms" "$(bench_within "$mine" 50)"
done
rm -rf -- "${mm_mailnames:?}/$domain"
rm -f -- "$mm_zavik"/{virtual,vmailbox,virtual_domains}.db
