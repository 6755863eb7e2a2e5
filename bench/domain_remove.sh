#!/bin/bash
# Removing a domain from tables of 1 000, 10 000, 100 000 and 1 000 000 records (SIZES
# overrides): mailvane's --remove-domain against the two rebuilds it cannot avoid, done by hand:
# for virtual and then vmailbox, "postmap -s | mawk filter >source; postmap source". The filter
# by hand does what the command does (drops the records keyed in the domain, takes the domain's
# addresses out of every list, drops a record whose list becomes empty), and both leave the same
# tables behind.
#
# The tables spread their records over 1 000 domains: virtual maps "user<i>@dom<i mod 1000>.test"
# to a list of two addresses, one of them in the next domain, so the removed domain dom7.test
# owns a thousandth of the keys and appears in another thousandth of the lists; vmailbox holds
# the same addresses' mailboxes, virtual_domains the 1 000 domains. For reference the command is
# also compared with the cruder "grep -v" filter of bench/tables_filter.sh, which does less (it
# drops the lists it should rewrite).
#
# The command's other work is kept small, as on a real host, and is in the mailvane figure only:
# the domain and its one alias in the panel and in the authentication database (an account per
# mail name), the mail root with a home per mail name, the virtual_domains record, an empty
# handler store. At 1 000 records that work is most of the difference, which is printed in
# milliseconds too. Every run starts from the same tables, database and mail root (copies restored
# before each run). Then the peak memory of the command itself (through the self_rss preload),
# of the largest postmap run and of the whole run; and, unless CALLGRIND=0, the instructions
# each side executes (callgrind, every child included), which a busy machine does not blur.
#
# The commands take turns over ROUNDS rounds of RUNS runs (each first in one round), so that a
# drift of the load on a shared machine favours none of them; the ratios are of the means over
# all rounds. bench/run collects the medians over all rounds against the filter by hand, and the
# command's own peak memory, whose aim is less than 16 MB at every size.
#
#   bench/domain_remove.sh [BUILD_DIR]  (default: build; SIZES, ROUNDS, RUNS and CALLGRIND
#                                        override the defaults)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/mail_model_lib.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
mm_enter_sandbox "$build" "$(realpath -- "$0")" --remove-domain

mailvane=$build/mailvane
work=$(mktemp -d /tmp/domain-remove-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
domain=dom7.test
alias=alias7.test
authdb=$mm_zavik/passwd.db

fail() {
    echo "domain_remove: $*" >&2
    exit 1
}

mm_removal_host "$work" "$domain" "$alias"
restore=$mm_restore
by_hand=$mm_by_hand
remove=("$mailvane" --remove-domain "--domain-name=$domain")
# The shape of bench/tables_filter.sh's baseline, for reference: grep cannot rewrite a list, so it
# drops the records that name the domain anywhere and leaves other tables than the command.
by_grep=""
for table in virtual vmailbox; do
    by_grep+="/usr/sbin/postmap -s hash:$mm_zavik/$table | grep -v -F @$domain >$mm_zavik/$table"
    by_grep+=" && /usr/sbin/postmap hash:$mm_zavik/$table && rm -f -- $mm_zavik/$table && "
done
by_grep+=":"

dump() {
    for table in virtual vmailbox virtual_domains; do
        echo "== $table"
        /usr/sbin/postmap -s "hash:$mm_zavik/$table" | LC_ALL=C sort
    done
}

# Both ways leave the same virtual and vmailbox; the command also took the domain out of
# virtual_domains, the authentication database and the disk, and nothing else.
check_results() {
    local n=$1 left
    sh -c "$restore"
    sh -c "$by_hand"
    dump >"$work/by-hand.dump"
    sh -c "$restore"
    if ! "${remove[@]}" >"$work/remove.out" 2>&1; then
        fail "--remove-domain failed: $(cat "$work/remove.out")"
    fi
    [ ! -s "$work/remove.out" ] || fail "--remove-domain said: $(cat "$work/remove.out")"
    dump >"$work/mailvane.dump"
    awk -F '\t' -v d="$domain" '$1 != d' "$work/by-hand.dump" >"$work/by-hand.kept"
    if ! diff "$work/by-hand.kept" "$work/mailvane.dump" >"$work/diff"; then
        fail "the tables differ from those by hand: $(head -n 20 "$work/diff")"
    fi
    left=$(grep -c -F -e "$domain" "$work/mailvane.dump" || true)
    [ "$left" = 0 ] || fail "$left records still name $domain"
    if grep -q '^team@dom8\.test' "$work/mailvane.dump"; then
        fail "a list left empty was kept"
    fi
    if ! grep -q "^user6@dom6\.test$(printf '\t')fwd6@ext6\.example\$" "$work/mailvane.dump"; then
        fail "a list was not rewritten"
    fi
    [ ! -e "$mm_mailnames/$domain" ] || fail "the mail root is still there"
    left=$(sqlite3 "$authdb" "SELECT group_concat(d.name || ':' || u.name) FROM users u
        JOIN domains d ON d.id = u.dom_id")
    [ "$left" = dom8.test:user8 ] || fail "accounts left in the authentication database: $left"
}

rounds=${ROUNDS:-3}
echo "== removing a domain ($rounds rounds, fresh copies before every run; $(mm_load))"
for n in ${SIZES:-1000 10000 100000 1000000}; do
    mm_removal_tables "$n"
    check_results "$n"
    runs=${RUNS:-$((n >= 1000000 ? 2 : n >= 100000 ? 5 : 10))}
    mm_rounds "$rounds" "$work/remove-$n-" --warmup 1 --runs "$runs" --prepare "$restore" -- \
        mailvane "${remove[*]}" "by hand" "$by_hand" "by hand, grep -v" "$by_grep"

    sh -c "$restore"
    read -r own child tree < <(mm_peak "$work/rss.log" mailvane "${remove[@]}")
    sh -c "$restore"
    read -r _ hand_child hand_tree < <(mm_peak "$work/rss.log" none sh -c "$by_hand")
    printf '  %8d records:\n' "$n"
    for name in "by hand" "by hand, grep -v"; do
        printf '    %s\n' "$(mm_compare mailvane "$name" ms "$work/remove-$n-"[0-9]*.json)"
    done
    printf '    peak memory: mailvane %s kB (largest postmap %s kB, whole run %s kB);' \
        "$own" "$child" "$tree"
    printf ' by hand: largest postmap %s kB, whole run %s kB\n' "$hand_child" "$hand_tree"
    mine=$(bench_median mailvane "$work/remove-$n-"[0-9]*.json)
    hand=$(bench_median "by hand" "$work/remove-$n-"[0-9]*.json)
    met=-
    [ "$own" = - ] || met=$(awk -v kb="$own" 'BEGIN { print (kb < 16384 ? "yes" : "no") }')
    bench_result --remove-domain "$n records" s "$mine" "$hand" "$own" "peak < 16 MB" "$met"

    if [ "${CALLGRIND:-1}" = 1 ]; then
        sh -c "$restore"
        read -r total own < <(mm_instructions "$work/cg" "$mailvane" "${remove[*]}")
        sh -c "$restore"
        read -r hand_ir _ < <(mm_instructions "$work/cg" none "$by_hand")
        sh -c "$restore"
        read -r grep_ir _ < <(mm_instructions "$work/cg" none "$by_grep")
        printf '    instructions (callgrind, user space, children included): %s\n' \
            "$(awk -v a="$total" -v o="$own" -v b="$hand_ir" -v g="$grep_ir" 'BEGIN {
                printf "mailvane %.1f M (itself %.1f M), by hand %.1f M (ratio %.3f),",
                    a / 1e6, o / 1e6, b / 1e6, a / b
                printf " by hand, grep -v %.1f M (ratio %.3f)", g / 1e6, a / g
            }')"
    fi
done
rm -rf -- "${mm_mailnames:?}/$domain"
rm -f -- "$mm_zavik"/{virtual,vmailbox,virtual_domains}.db
