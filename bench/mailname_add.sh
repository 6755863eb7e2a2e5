#!/bin/bash
# Adding a mail name to a domain that already has 1 000 and 1 000 000 (SIZES overrides): mailvane's
# --add-mailname against the work it cannot avoid, done by hand: the panel query for the domain's
# aliases (the same SELECT, by bench/panel_query with the utility's own panel account over the
# socket), the look-up of the addresses the mail name takes ("postmap -q -" on virtual: an
# address that is someone else's alias is refused), then "postmap -r -i" with the vmailbox record
# and "postmap -r -i" with the virtual records (the address to itself, and one record per domain
# alias). Every timed run adds a new mail name: each side counts its runs in a file and names the
# mail name after the count. The
# mariadb client in place of panel_query is shown for reference only: its start-up alone adds
# about a quarter to the work by hand.
#
# Once for a domain without aliases, once with one domain alias (whose 100 000 records the
# virtual table holds as well). The plain command also reads the domain's default mailbox limit
# from the panel database (a second connection) to write the mailbox's quota file; with
# --disk-quota it does not, so the two forms show what that costs, and the plain form is also
# compared with the work by hand that reads the limit too (in the client run for the aliases).
# Then the peak memory of the command itself (through the self_rss preload), of the largest
# postmap run and of the whole run; and, unless CALLGRIND=0, the instructions each side executes
# (callgrind, every child included), which a busy machine does not blur.
#
# The commands take turns over ROUNDS rounds of RUNS runs (each first in one round), so that a
# drift of the load on a shared machine favours none of them; the ratios are of the means over
# all rounds. bench/run collects the medians over all rounds of the three comparisons with the
# work by hand (the mariadb client left out), each with the aim of a ratio of at most 1.05.
#
#   bench/mailname_add.sh [BUILD_DIR]   (default: build; SIZES, ROUNDS, RUNS and CALLGRIND
#                                        override the defaults)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/mail_model_lib.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
mm_enter_sandbox "$build" "$(realpath -- "$0")" --add-mailname

mailvane=$build/mailvane
panel_query=$build/bench/panel_query
rounds=${ROUNDS:-3}
runs=${RUNS:-30}
work=$(mktemp -d /tmp/mailname-add-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
domain=big.test
alias=big-alias.test

mm_admin_options "$work/admin.cnf"
aliases_query="SELECT da.name FROM domainaliases da JOIN domains d WHERE da.dom_id=d.id and"
aliases_query+=" d.name='$domain'"
limit_query="SELECT l.value FROM domains d, Limits l WHERE d.name='$domain' AND"
limit_query+=" d.limits_id=l.id AND l.limit_name='mbox_quota'"
printf '%s;\n' "$aliases_query" >"$work/aliases.sql"
# The domain's default mailbox limit is "no limit", as a panel stores it.
mm_panel <<EOF
INSERT INTO Limits (id, limit_name, value) VALUES (1, 'mbox_quota', '-1');
INSERT INTO domains (name, limits_id) VALUES ('$domain', 1);
EOF

# make_tables N ALIASES: the tables of a domain with N mail names "user<i>", as the utility
# writes them, and its standard addresses; with ALIASES=1 also the alias domain's declaration,
# standard addresses and one record per mail name.
make_tables() {
    local n=$1 aliases=$2
    rm -f -- "$mm_zavik"/{virtual,vmailbox,virtual_domains}{,.db}
    printf '%s %s/\n' "$domain" "$domain" >"$mm_zavik/virtual_domains"
    awk -v n="$n" -v d="$domain" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "user%d@%s %s/user%d/Maildir/\n", i, d, d, i
    }' >"$mm_zavik/vmailbox"
    awk -v n="$n" -v d="$domain" -v a="$([ "$aliases" = 1 ] && echo "$alias")" 'BEGIN {
        split("postmaster mailer-daemon root anonymous drweb kluser", std, " ")
        for (s = 1; s <= 6; s++) {
            printf "%s@%s %s@localhost.localdomain\n", std[s], d, std[s]
            if (a != "")
                printf "%s@%s %s@localhost.localdomain\n", std[s], a, std[s]
        }
        if (a != "")
            printf "%s 1\n", a
        for (i = 0; i < n; i++) {
            printf "user%d@%s user%d@%s\n", i, d, i, d
            if (a != "")
                printf "user%d@%s user%d@%s\n", i, a, i, d
        }
    }' >"$mm_zavik/virtual"
    for table in virtual_domains vmailbox virtual; do
        /usr/sbin/postmap "hash:$mm_zavik/$table"
        rm -f -- "${mm_zavik:?}/$table"
    done
    rm -rf -- "${mm_mailnames:?}/$domain"
    mm_domain_root "$domain"
}

# expect_mailname NAME ALIASES: NAME's records are all there, or the benchmark fails.
expect_mailname() {
    local name=$1 aliases=$2 got
    got=$(/usr/sbin/postmap -q "$name@$domain" "hash:$mm_zavik/vmailbox" || true)
    [ "$got" = "$domain/$name/Maildir/" ] || fail "vmailbox record of $name: '$got'"
    got=$(/usr/sbin/postmap -q "$name@$domain" "hash:$mm_zavik/virtual" || true)
    [ "$got" = "$name@$domain" ] || fail "virtual record of $name: '$got'"
    if [ "$aliases" = 1 ]; then
        got=$(/usr/sbin/postmap -q "$name@$alias" "hash:$mm_zavik/virtual" || true)
        [ "$got" = "$name@$domain" ] || fail "virtual record of $name at $alias: '$got'"
    fi
}

fail() {
    echo "mailname_add: $*" >&2
    exit 1
}

# The start of a timed command: it takes its number from its own counter file, with shell
# built-ins only.
counter() {
    echo "read -r n <$work/$1.count; echo \$((n + 1)) >$work/$1.count;"
}

# result N MINE HAND WHAT PEAK_KB: the row for bench/run of the commands MINE and HAND over the
# rounds just run; the aim is a ratio of the medians of at most 1.05.
result() {
    local mine hand met
    mine=$(bench_median "$2" "$work"/add[0-9]*.json)
    hand=$(bench_median "$3" "$work"/add[0-9]*.json)
    met=$(bench_within "$(bench_ratio "$mine" "$hand")" 1.05)
    bench_result "--add-mailname$4" "$1 mail names" s "$mine" "$hand" "$5" "ratio <= 1.05" "$met"
}

# Counts the records of the mail names PREFIX<number> in vmailbox.
count_added() {
    /usr/sbin/postmap -s "hash:$mm_zavik/vmailbox" | grep -c "^$1[0-9]*@" || true
}

echo "== adding a mail name ($rounds rounds of $runs runs each, 5 warm-ups; $(mm_load))"
for n in ${SIZES:-1000 1000000}; do
    for aliases in 0 1; do
        mm_panel <<<"DELETE FROM domainaliases;"
        if [ "$aliases" = 1 ]; then
            mm_panel <<EOF
INSERT INTO domainaliases (name, dom_id) SELECT '$alias', id FROM domains WHERE name='$domain';
EOF
            virtual_lines="hand%s@$domain hand%s@$domain\\nhand%s@$alias hand%s@$domain\\n"
            virtual_args="\$n \$n \$n \$n"
            owner_lines="hand%s@$domain\\nhand%s@$alias\\n"
            owner_args="\$n \$n"
            label="one domain alias"
        else
            virtual_lines="hand%s@$domain hand%s@$domain\\n"
            virtual_args="\$n \$n"
            owner_lines="hand%s@$domain\\n"
            owner_args="\$n"
            label="no domain alias"
        fi
        make_tables "$n" "$aliases"
        if ! "$mailvane" --add-mailname "--domain-name=$domain" --mailname=first \
            >"$work/first.out" 2>&1 || [ -s "$work/first.out" ]; then
            fail "--add-mailname failed or said: $(cat "$work/first.out")"
        fi
        expect_mailname first "$aliases"
        for side in plain quota hand limit client; do echo 0 >"$work/$side.count"; done

        plain="$mailvane --add-mailname --domain-name=$domain --mailname=plain\$n"
        quota="$mailvane --add-mailname --domain-name=$domain --mailname=quota\$n --disk-quota=-1"
        # postmap -q - exits 1 when none of the keys is there, as here.
        tables="{ printf '$owner_lines' $owner_args"
        tables+=" | /usr/sbin/postmap -q - hash:$mm_zavik/virtual; [ \$? = 1 ]; }"
        tables+=" && printf 'hand%s@$domain $domain/hand%s/Maildir/\\n' \$n \$n"
        tables+=" | /usr/sbin/postmap -r -i hash:$mm_zavik/vmailbox"
        tables+=" && printf '$virtual_lines' $virtual_args"
        tables+=" | /usr/sbin/postmap -r -i hash:$mm_zavik/virtual"
        hand="$panel_query $(printf %q "$aliases_query") >$work/aliases.out && $tables"
        limit="$panel_query $(printf '%q %q' "$limit_query" "$aliases_query") >$work/limit.out"
        limit+=" && n=limit\$n && $tables"
        client="mariadb --defaults-file=$work/admin.cnf --batch --skip-column-names vop"
        client+=" <$work/aliases.sql >$work/client.out && n=client\$n && $tables"
        mm_rounds "$rounds" "$work/add" --warmup 5 --runs "$runs" -- \
            mailvane "$(counter plain) $plain" "mailvane --disk-quota" "$(counter quota) $quota" \
            "by hand" "$(counter hand) $hand" "by hand, with the limit" "$(counter limit) $limit" \
            "by hand, mariadb client" "$(counter client) $client"

        # Nothing was measured on a no-op: every run of each side added its own mail name.
        for side in plain:plain quota:quota hand:hand limit:handlimit client:handclient; do
            prefix=${side#*:}
            read -r made <"$work/${side%%:*}.count"
            [ "$made" = $((rounds * (runs + 5))) ] || fail "$prefix ran $made times"
            added=$(count_added "$prefix")
            [ "$added" = "$made" ] || fail "$prefix added $added mail names"
            expect_mailname "$prefix$((made - 1))" "$aliases"
        done
        [ "$(wc -l <"$work/aliases.out")" = "$aliases" ] || fail "the alias query by hand"
        [ "$(wc -l <"$work/limit.out")" = $((aliases + 1)) ] || fail "the limit query by hand"
        cmp -s "$work/aliases.out" "$work/client.out" || fail "the two clients answer differently"
        for side in plain quota; do
            home=$mm_mailnames/$domain/${side}$((rounds * (runs + 5) - 1))
            if [ ! -d "$home/Maildir/.Spam/cur" ] || [ ! -f "$home/.qmail" ] ||
                [ ! -f "$home/Maildir/maildirsize" ]; then
                fail "$side made no complete home"
            fi
        done

        printf '  %8d mail names, %s:\n' "$n" "$label"
        for pair in "mailvane:by hand" "mailvane --disk-quota:by hand" \
            "mailvane:by hand, with the limit" "mailvane:by hand, mariadb client"; do
            printf '    %s\n' "$(mm_compare "${pair%%:*}" "${pair#*:}" ms "$work"/add[0-9]*.json)"
        done
        read -r own child tree < <(mm_peak "$work/rss.log" mailvane \
            "$mailvane" --add-mailname "--domain-name=$domain" --mailname=peak)
        expect_mailname peak "$aliases"
        read -r _ hand_child hand_tree < <(mm_peak "$work/rss.log" none \
            sh -c "n=peak; $hand")
        expect_mailname handpeak "$aliases"
        printf '    peak memory: mailvane %s kB (largest postmap %s kB, whole run %s kB);' \
            "$own" "$child" "$tree"
        printf ' by hand: largest postmap %s kB, whole run %s kB\n' "$hand_child" "$hand_tree"
        result "$n" mailvane "by hand" ", $label" "$own"
        result "$n" "mailvane --disk-quota" "by hand" " --disk-quota, $label" -
        result "$n" mailvane "by hand, with the limit" ", $label, hand reads the limit" "$own"

        [ "${CALLGRIND:-1}" = 1 ] || continue
        read -r hand_ir _ < <(mm_instructions "$work/cg" none "n=cg; $hand")
        for side in plain quota; do
            body=$plain
            [ "$side" = plain ] || body=$quota
            read -r total own < <(mm_instructions "$work/cg" "$mailvane" "n=cg; $body")
            expect_mailname "${side}cg" "$aliases"
            name=--add-mailname
            [ "$side" = plain ] || name+=" --disk-quota"
            bench_instructions "$name, $label" "$n mail names" "$total" "$hand_ir"
            printf '    instructions (callgrind, user space, children included): %s\n' \
                "$(awk -v a="$total" -v o="$own" -v b="$hand_ir" -v name="$side" 'BEGIN {
                    printf "mailvane%s %.2f M (itself %.2f M), by hand %.2f M, ratio %.3f",
                        (name == "quota" ? " --disk-quota" : ""), a / 1e6, o / 1e6, b / 1e6, a / b
                }')"
        done
        expect_mailname handcg "$aliases"
    done
done
rm -rf -- "${mm_mailnames:?}/$domain"
rm -f -- "$mm_zavik"/{virtual,vmailbox,virtual_domains}.db
