#!/bin/bash
# Removing a domain from tables of 1 000, 10 000 and 100 000 records (SIZES overrides): mailvane's
# --remove-domain against the two rebuilds it cannot avoid, done by hand: for virtual and then
# vmailbox, "postmap -s | mawk filter >source; postmap source". The filter by hand does what the
# command does (drops the records keyed in the domain, takes the domain's addresses out of every
# list, drops a record whose list becomes empty), and both leave the same tables behind.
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
# all rounds.
#
#   bench/domain_remove.sh [BUILD_DIR]  (default: build; SIZES, ROUNDS, RUNS and CALLGRIND
#                                        override the defaults)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/mail_model_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
mm_enter_sandbox "$build" "$(realpath -- "$0")" --remove-domain

mailvane=$build/mailvane
work=$(mktemp -d /tmp/domain-remove-XXXXXX)
trap 'rm -rf -- "$work"' EXIT
domain=dom7.test
alias=alias7.test
authdb=$mm_zavik/passwd.db
saved=(virtual.db vmailbox.db virtual_domains.db passwd.db)

fail() {
    echo "domain_remove: $*" >&2
    exit 1
}

# The handler record directory of a panel installation, with no handler registered.
mkdir -p /opt/vop/handlers/info
mm_panel <<EOF
INSERT INTO domains (name) VALUES ('$domain'), ('dom8.test');
INSERT INTO domainaliases (name, dom_id) SELECT '$alias', id FROM domains WHERE name='$domain';
EOF

# The filter by hand: the rules of the command's domain filter, for one domain.
cat >"$work/filter.awk" <<'EOF'
BEGIN { FS = "[ \t,]+"; at = "@" d }
function kept(e) {
    return e != d && !(length(e) >= length(at) && substr(e, length(e) - length(at) + 1) == at)
}
kept($1) {
    list = ""
    for (i = 2; i <= NF; i++)
        if ($i != "" && kept($i))
            list = list (list == "" ? "" : ", ") $i
    if (list != "")
        print $1, list
}
EOF

# make_host N: the tables of N records, the authentication database and the mail root, saved in
# $work/saved for the runs to start from.
make_host() {
    local n=$1 table
    rm -f -- "$mm_zavik"/{virtual,vmailbox,virtual_domains}.db
    tables_make "$mm_zavik/virtual" "$n"
    # The domain's standard addresses and catch-all, and a list that holds only its addresses.
    awk -v d="$domain" 'BEGIN {
        split("postmaster mailer-daemon root anonymous drweb kluser", std, " ")
        for (s = 1; s <= 6; s++)
            printf "%s@%s %s@localhost.localdomain\n", std[s], d, std[s]
        printf "@%s catchall@dom8.test\n", d
        printf "team@dom8.test user7@%s, user1007@%s\n", d, d
    }' | /usr/sbin/postmap -r -i "hash:$mm_zavik/virtual"
    awk -v n="$n" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "user%d@dom%d.test dom%d.test/user%d/Maildir/\n", i, i % 1000, i % 1000, i
    }' >"$mm_zavik/vmailbox"
    awk 'BEGIN { for (k = 0; k < 1000; k++) printf "dom%d.test dom%d.test/\n", k, k }' \
        >"$mm_zavik/virtual_domains"
    for table in vmailbox virtual_domains; do
        /usr/sbin/postmap "hash:$mm_zavik/$table"
        rm -f -- "${mm_zavik:?}/$table"
    done

    # An account per mail name of the domain, in the domain and in its alias, and one elsewhere.
    sqlite3 "$authdb" <<EOF
DELETE FROM users;
DELETE FROM domains;
INSERT INTO domains (name) VALUES ('$domain'), ('$alias'), ('dom8.test');
WITH RECURSIVE i(v) AS (SELECT 7 UNION ALL SELECT v + 1000 FROM i WHERE v + 1000 < $n)
INSERT INTO users (dom_id, name, cmusaslsecretPLAIN, status)
    SELECT d.id, 'user' || i.v, '\$6\$benchsalt\$x', 0
    FROM i, domains d WHERE d.name IN ('$domain', '$alias');
INSERT INTO users (dom_id, name) SELECT id, 'user8' FROM domains WHERE name = 'dom8.test';
EOF

    # A home per mail name of the domain, with the Maildir layout and a message.
    rm -rf -- "${mm_mailnames:?}/$domain"
    mm_domain_root "$domain"
    for ((i = 7; i < n; i += 1000)); do
        home=$mm_mailnames/$domain/user$i
        mkdir -p -- "$home"/Maildir/{tmp,new,cur,.Spam/{tmp,new,cur}} "$home/@attachments"
        printf 'Subject: kept\n\nbody\n' >"$home/Maildir/cur/1700000000.M1P1.host,S=20:2,S"
        printf '|/usr/bin/deliverquota ./Maildir\n' >"$home/.qmail"
    done
    chown -R popuser:popuser -- "$mm_mailnames/$domain"/*

    rm -rf -- "$work/saved"
    mkdir -- "$work/saved"
    for file in "${saved[@]}"; do cp -- "$mm_zavik/$file" "$work/saved/$file"; done
    cp -a -- "$mm_mailnames/$domain" "$work/saved/root"
}

restore="for f in ${saved[*]}; do cp -- $work/saved/\$f $mm_zavik/\$f || exit 1; done"
restore+=" && rm -rf -- $mm_mailnames/$domain && cp -a -- $work/saved/root $mm_mailnames/$domain"
remove=("$mailvane" --remove-domain "--domain-name=$domain")
by_hand=""
for table in virtual vmailbox; do
    by_hand+="/usr/sbin/postmap -s hash:$mm_zavik/$table"
    by_hand+=" | mawk -v d=$domain -f $work/filter.awk >$mm_zavik/$table"
    by_hand+=" && /usr/sbin/postmap hash:$mm_zavik/$table && rm -f -- $mm_zavik/$table && "
done
by_hand+=":"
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
for n in ${SIZES:-1000 10000 100000}; do
    make_host "$n"
    check_results "$n"
    runs=${RUNS:-$((n >= 100000 ? 5 : 10))}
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
