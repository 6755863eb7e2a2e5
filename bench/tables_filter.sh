#!/bin/bash
# Removing one domain's records from a virtual table of 10 000, 100 000 and 1 000 000 records:
# the table store's filterRecords with the domain filter (driver) against the same work by hand,
# "postmap -s | grep -v | postmap", each run on a fresh copy of the table. Then the driver's own
# peak memory (postmap's excluded) at each size, which must not grow with the table. bench/run
# collects the medians and that peak.
#
#   bench/tables_filter.sh [BUILD_DIR]  (default: build; SIZES and RUNS override the defaults)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/tables_lib.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
tables_enter_sandbox "$build" "$(realpath -- "$0")"

driver=$build/bench/tables_driver
work=$(mktemp -d /tmp/tables-filter-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
table=/var/spool/postfix/zavik/virtual
domain=dom7.test

echo "== removing the records of one domain (fresh table copy before every run)"
for n in ${SIZES:-10000 100000 1000000}; do
    rm -f -- "$table.db"
    tables_make "$table" "$n"
    cp -- "$table.db" "$work/orig.db"
    runs=${RUNS:-$((n >= 1000000 ? 5 : 15))}
    by_hand="/usr/sbin/postmap -s hash:$table | grep -v -F '@$domain' >$table"
    by_hand+=" && /usr/sbin/postmap hash:$table && rm -f $table"
    hyperfine --warmup 1 --runs "$runs" --export-json "$work/filter.json" \
        --prepare "cp -- $work/orig.db $table.db" \
        -n mailvane "$driver remove-domain hash:$table $domain" \
        -n "by hand" "$by_hand" \
        >"$work/hyperfine.log"
    compared=$(tables_compare "$work/filter.json" mailvane "by hand" s)

    cp -- "$work/orig.db" "$table.db"
    self=$("$driver" --rss remove-domain "hash:$table" "$domain" 2>&1 >/dev/null |
        awk '/^self_max_rss_kb/ {print $2}')
    left=$(/usr/sbin/postmap -s "hash:$table" | grep -c -F "@$domain" || true)
    if [ "$left" != 0 ]; then
        echo "tables_filter: $left records of $domain remain" >&2
        exit 1
    fi
    cp -- "$work/orig.db" "$table.db"
    all=$(/usr/bin/time -v "$driver" remove-domain "hash:$table" "$domain" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident/ {print $2}')
    printf '  %8d records: %s; peak memory: mailvane %d kB, with postmap %d kB\n' \
        "$n" "$compared" "$self" "$all"
    mine=$(bench_median mailvane "$work/filter.json")
    hand=$(bench_median "by hand" "$work/filter.json")
    bench_result "table remove domain's records" "$n records" s "$mine" "$hand" "$self" - -
done
rm -f -- "$table.db"
