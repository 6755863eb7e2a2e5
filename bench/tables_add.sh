#!/bin/bash
# Adding one record to a virtual table of 10 000, 100 000 and 1 000 000 records: the table
# store's addRecord (driver) against the one "postmap -r -i" it cannot avoid, run by hand.
# Prints both means and their wall-time and CPU-time ratios per size; bench/run collects the
# medians.
#
#   bench/tables_add.sh [BUILD_DIR]     (default: build; SIZES and RUNS override the defaults)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/tables_lib.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
tables_enter_sandbox "$build" "$(realpath -- "$0")"

driver=$build/bench/tables_driver
runs=${RUNS:-40}
work=$(mktemp -d /tmp/tables-add-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
table=/var/spool/postfix/zavik/virtual

echo "== adding one record ($runs runs each, 5 warm-ups)"
for n in ${SIZES:-10000 100000 1000000}; do
    rm -f -- "$table.db"
    tables_make "$table" "$n"
    hyperfine --warmup 5 --runs "$runs" --export-json "$work/add.json" \
        -n mailvane "$driver add hash:$table bench-new@dom1.test dest@ext.example" \
        -n "postmap -r -i" \
        "printf 'bench-new@dom1.test dest@ext.example\n' | /usr/sbin/postmap -r -i hash:$table" \
        >"$work/hyperfine.log"
    if [ "$(/usr/sbin/postmap -q bench-new@dom1.test "hash:$table")" != dest@ext.example ]; then
        echo "tables_add: the record was not added" >&2
        exit 1
    fi
    compared=$(tables_compare "$work/add.json" mailvane "postmap -r -i" ms)
    mine=$(bench_median mailvane "$work/add.json")
    hand=$(bench_median "postmap -r -i" "$work/add.json")
    printf '  %8d records: %s\n' "$n" "$compared"
    bench_result "table add record" "$n records" s "$mine" "$hand" - - -
done
rm -f -- "$table.db"
