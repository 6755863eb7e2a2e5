#!/bin/bash
# The fixed costs of short commands: each against the child work it cannot avoid, done by hand
# with the same programs, on a domain with 10 000 mail names (SIZES overrides) set up as the
# panel does it (the panel rows first, then --add-domain, --add-mailname and --add-mailbox of
# john, --add-alias info; the other mail names' table records, panel rows and accounts are
# written directly, as the utility would have written them).
#
#   --features                 runs no program and asks the panel nothing; by hand: the cheapest
#                              program printing the same text, /bin/cat of a file holding it
#                              (hyperfine starts both sides without a shell, so their standard
#                              error is checked on the other runs only; the outputs must be
#                              identical).
#   --add-alias                by hand, twice over. First the panel query for the domain's aliases
#                              (bench/panel_query: one connection, the same SELECT, with the
#                              utility's panel account), "postmap -q -" with the alias's address on
#                              vmailbox (no mailbox of that name) and on virtual (nobody's alias),
#                              then "postmap -r -i" on virtual with the record "alias@domain
#                              john@domain". Left out: the copy of john's account under the alias
#                              in passwd.db and the walk over the (empty) handler store. Then "with
#                              the account copy by hand": the same work, and the same change of
#                              passwd.db by one sqlite3 run, INSERT OR REPLACE INTO users (name,
#                              cmusaslsecretPLAIN, status, dom_id) SELECT the alias's name and
#                              john's hash, status and domain, from john's row of the domain whose
#                              id is looked up by its name. mailvane reads that row on a read-only
#                              connection (SELECT id, status FROM domains WHERE name=?; SELECT name,
#                              userPassword, cmusaslsecretPLAIN, status FROM users WHERE dom_id=?
#                              AND name=?) and writes it on another (SELECT id FROM domains WHERE
#                              name=?; INSERT OR REPLACE INTO users (name, cmusaslsecretPLAIN,
#                              status, dom_id) VALUES (?, ?, ?, ?)), one statement at a time; the
#                              domain has no domain aliases, which would each get a copy too. Left
#                              out then: the walk over the handler store.
#   --set-password             runs no program; by hand, twice over. First the panel queries for
#                              the domain's aliases and for john's mail aliases, on one
#                              connection; left out: hashing the password (SHA-512 crypt, most of
#                              the command's instructions) and storing it in passwd.db for john
#                              and for his alias info. Then "by hand with the hash and the
#                              database": the same queries, the same hash made by "openssl passwd
#                              -6 -salt SALT PASSWORD" (16 salt characters from mailvane's
#                              alphabet, drawn before the runs; both use the default 5000 rounds),
#                              and the same change of passwd.db by one sqlite3 run: in one
#                              transaction, for each account, the statement mailvane runs, INSERT
#                              OR REPLACE INTO users (name, cmusaslsecretPLAIN, status, dom_id),
#                              the domain's id looked up by its name as mailvane does first
#                              (mailvane gives each account a connection and a transaction of its
#                              own). The accounts by hand are hand-john and hand-info, so that
#                              each side's last password can be checked.
#   --set-mailbox-disk-quota   runs no program and asks the panel nothing; by hand, as for
#                              --features, the cheapest program leaving the same change: /bin/cat
#                              of a file holding the same maildirsize text over another mailbox's
#                              maildirsize (jane's). Left out: counting the mailbox and its
#                              attachments, and the safe write (a temporary file in the Maildir's
#                              tmp, given to popuser, synced, renamed over maildirsize).
#
# Before anything is timed, each command and its work by hand run once under strace (execve)
# and with the panel server's general log on: the programs started (with their arguments, in
# order) and the distinct SELECT statements must be the same on both sides, or the benchmark
# stops and shows both; only the programs by hand that stand in for work mailvane does itself
# (openssl and sqlite3 above) are set apart, and each of them must have run. The report gives
# the connections and statements each side used, so queries the command repeats show there.
#
# Every timed run makes its change: --add-alias adds a new alias each run (each side counts its
# runs in a file and names the alias after the count: mv<count> and hand<count>, in the second
# comparison mv-alias<count> and hand-alias<count>), --set-password sets a new password each
# run, --set-mailbox-disk-quota a new limit each run (and the file by hand is the one for the
# same count). Afterwards each side must have run as often as hyperfine says, every one of its
# runs must have written nothing on standard error (hyperfine stops on a non-zero exit status),
# and the changes must be there: every alias's record and mailvane's alias accounts (in the
# second comparison the accounts by hand too; each a copy of john's: his domain, status and
# hash, no other password), the last password's hash on john's and info's accounts (and on
# hand-john's and hand-info's: one SHA-512 crypt hash with a 16-character salt and no rounds=
# field, no other password, the accounts enabled), the last limit in both maildirsize files
# (which must be identical).
#
# Then the peak memory of the command itself (through the self_rss preload) and of the whole run;
# and, unless CALLGRIND=0, the instructions each side executes (callgrind, every child included),
# which a busy machine does not blur. The commands take turns over ROUNDS rounds of RUNS runs
# (each first in one round), so that a drift of the load on a shared machine favours neither of
# them. The report gives the medians over all rounds and their ratio, the means' wall and CPU
# ratios, and the instruction ratio; bench/run collects the medians, with the aim of a ratio of
# at most 1.05 for each comparison.
#
#   bench/fixed_costs.sh [BUILD_DIR]    (default: build; SIZES, ROUNDS, RUNS and CALLGRIND
#                                        override the defaults)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/mail_model_lib.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
for tool in strace openssl; do
    if ! command -v "$tool" >/dev/null; then
        echo "fixed_costs.sh: $tool is missing (apt-get install $tool)" >&2
        exit 1
    fi
done
mm_enter_sandbox "$build" "$(realpath -- "$0")" --set-mailbox-disk-quota

mailvane=$build/mailvane
panel_query=$build/bench/panel_query
openssl=$(command -v openssl)
sqlite=$(command -v sqlite3)
rounds=${ROUNDS:-3}
runs=${RUNS:-50}
warmup=5
# On the sandbox's own tmpfs: rewriting a counter file on a disk file system can cost a flush.
work=$(mktemp -d "$MAILVANE_SANDBOX/fixed-costs-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
domain=example.com
authdb=$mm_zavik/passwd.db
john_home=$mm_mailnames/$domain/john
jane_home=$mm_mailnames/$domain/jane
base_quota=10485760

aliases_query="SELECT da.name FROM domainaliases da JOIN domains d WHERE da.dom_id=d.id and"
aliases_query+=" d.name='$domain'"
mail_aliases_query="SELECT ma.alias FROM mail_aliases ma JOIN mail m, domains d WHERE"
mail_aliases_query+=" ma.mn_id=m.id AND m.mail_name='john' AND m.dom_id=d.id AND d.name='$domain'"

# The count each special run takes in place of the counter: two for the check of the work, one
# for the peak memory, one under callgrind.
special=(900001 900002 900003 900004)

fail() {
    echo "fixed_costs: $*" >&2
    exit 1
}

# run_clean COMMAND...: runs COMMAND, which must succeed and say nothing.
run_clean() {
    if ! "$@" >"$work/out" 2>&1 || [ -s "$work/out" ]; then
        fail "$* failed or said: $(cat "$work/out")"
    fi
}

# The start of a timed command: it takes its number from its own counter file, with shell
# built-ins only.
counter() {
    echo "read -r n <$work/$1.count; echo \$((n + 1)) >$work/$1.count;"
}

# count_records PATTERN: the virtual records whose key matches PATTERN (grep) and whose value is
# john's address.
count_records() {
    /usr/sbin/postmap -s "hash:$mm_zavik/virtual" | grep -c "^$1[[:space:]]john@$domain\$" || true
}

# alias_work NAME OUT: the shell command line of the child work of --add-alias by hand for the
# alias NAME<count> of john, the panel's answer going to OUT; its standard error is left to the
# caller, so that more work can follow in the same group.
alias_work() {
    local line table
    line="$panel_query $(printf %q "$aliases_query") >$2"
    for table in vmailbox virtual; do
        # postmap -q - exits 1 when none of the keys is there, as here.
        line+=" && { printf '$1%s@$domain\\n' \$n"
        line+=" | /usr/sbin/postmap -q - hash:$mm_zavik/$table; [ \$? = 1 ]; }"
    done
    line+=" && printf '$1%s@$domain john@$domain\\n' \$n"
    line+=" | /usr/sbin/postmap -r -i hash:$mm_zavik/virtual"
    echo "$line"
}

# copies_of_john NAME: "ALL|COPIES", the accounts named NAME<digits>, and those among them that
# are copies of john's account: the same domain, status and hash, and no other password.
copies_of_john() {
    sqlite3 "$authdb" "SELECT count(*), coalesce(sum(a.dom_id = j.dom_id AND
        a.status = j.status AND a.cmusaslsecretPLAIN = j.cmusaslsecretPLAIN AND
        a.userPassword IS NULL AND a.\"cmusaslsecretCRAM-MD5\" IS NULL), 0)
        FROM users a, users j, domains d WHERE j.dom_id = d.id AND d.name = '$domain' AND
        j.name = 'john' AND a.name GLOB '$1[0-9]*'"
}

# holds_password NAME1 NAME2 PASSWORD: the accounts NAME1 and NAME2 of the domain hold one and the
# same SHA-512 crypt hash of PASSWORD, with a 16-character salt and the default rounds (no
# rounds= field), in the column for hashes, and are enabled with no other password.
holds_password() {
    sqlite3 "$authdb" "SELECT u.cmusaslsecretPLAIN FROM users u, domains d WHERE
        u.dom_id = d.id AND d.name = '$domain' AND u.name IN ('$1', '$2') AND
        u.userPassword IS NULL AND u.\"cmusaslsecretCRAM-MD5\" IS NULL AND u.status = 0" |
        python3 -W ignore -c 'import crypt, re, sys
hashes = sys.stdin.read().split()
form = re.compile(r"[$]6[$][./0-9A-Za-z]{16}[$][./0-9A-Za-z]{86}")
ok = len(hashes) == 2 and len(set(hashes)) == 1 and all(
    form.fullmatch(h) and crypt.crypt(sys.argv[1], h) == h for h in hashes)
sys.exit(0 if ok else 1)' "$3"
}

# set_up N: the panel rows, tables, homes and accounts of example.com with john (a mailbox, the
# alias info), jane (a home, for the quota file by hand) and N other mail names "user<i>".
set_up() {
    local n=$1
    mm_panel <<EOF
DELETE FROM mail_aliases; DELETE FROM mail; DELETE FROM domainaliases; DELETE FROM domains;
DELETE FROM Limits;
INSERT INTO Limits (id, limit_name, value) VALUES (1, 'mbox_quota', '-1');
INSERT INTO domains (name, limits_id) VALUES ('$domain', 1);
INSERT INTO mail (mail_name, dom_id) SELECT 'john', id FROM domains WHERE name='$domain';
INSERT INTO mail (mail_name, dom_id) SELECT 'jane', id FROM domains WHERE name='$domain';
INSERT INTO mail_aliases (alias, mn_id) SELECT 'info', id FROM mail WHERE mail_name='john';
EOF
    if [ "$n" -gt 0 ]; then
        awk -v n="$n" -v d="$domain" 'BEGIN {
            printf "SET @d = (SELECT id FROM domains WHERE name = \"%s\");\n", d
            printf "INSERT INTO mail (mail_name, dom_id) VALUES"
            for (i = 0; i < n; i++)
                printf "%s (\"user%d\", @d)", (i ? "," : ""), i
            print ";"
        }' | mm_panel
    fi
    sqlite3 "$authdb" 'DELETE FROM users; DELETE FROM domains;'
    for table in virtual vmailbox virtual_domains; do
        : >"$mm_zavik/$table"
        /usr/sbin/postmap "hash:$mm_zavik/$table"
        rm -f -- "${mm_zavik:?}/$table"
    done
    rm -rf -- "${mm_mailnames:?}/$domain"
    # The handler record directory of a panel installation, no handler registered.
    mkdir -p /opt/vop/handlers/info

    run_clean "$mailvane" --add-domain "--domain-name=$domain"
    awk -v n="$n" -v d="$domain" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "user%d@%s %s/user%d/Maildir/\n", i, d, d, i
    }' | /usr/sbin/postmap -i "hash:$mm_zavik/vmailbox"
    awk -v n="$n" -v d="$domain" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "user%d@%s user%d@%s\n", i, d, i, d
    }' | /usr/sbin/postmap -i "hash:$mm_zavik/virtual"
    run_clean "$mailvane" --add-mailname "--domain-name=$domain" --mailname=john
    run_clean env VOP_PASSWORD=first-Secret "$mailvane" --add-mailbox "--domain-name=$domain" \
        --mailname=john
    run_clean "$mailvane" --add-alias "--domain-name=$domain" --mailname=john --alias=info
    run_clean "$mailvane" --add-mailname "--domain-name=$domain" --mailname=jane
    sqlite3 "$authdb" <<EOF
WITH RECURSIVE i(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM i WHERE v + 1 < $n)
INSERT INTO users (dom_id, name, userPassword, cmusaslsecretPLAIN, status)
    SELECT u.dom_id, 'user' || i.v, u.userPassword, u.cmusaslsecretPLAIN, u.status
    FROM i, users u WHERE u.name = 'john' AND $n > 0;
EOF
    [ "$(/usr/sbin/postmap -s "hash:$mm_zavik/vmailbox" |
        grep -c "^user[0-9]*@${domain}[[:space:]]")" = "$n" ] ||
        fail "the set-up's vmailbox records"
    [ "$(sqlite3 "$authdb" "SELECT count(*) FROM users WHERE name LIKE 'user%'")" = "$n" ] ||
        fail "the set-up's accounts"
    [ "$(mm_panel <<<"SELECT count(*) FROM mail")" = $((n + 2)) ] || fail "the set-up's panel rows"
}

# children COMMAND: runs the shell command line COMMAND once under strace and prints the argument
# list of every program it starts, one a line, but those of the sides themselves (the shell,
# mailvane, panel_query, cat). The two processes of a pipeline start at once, so strace may show
# an execve in two pieces.
children() {
    strace -f -qq -s 4096 -e trace=execve -o "$work/strace.log" sh -c "$1" >/dev/null ||
        fail "'$1' failed under strace"
    awk -v sides="/bin/sh sh $mailvane $panel_query /bin/cat" '
        function started(args, w) {
            gsub(/", "/, " ", args)
            gsub(/"/, "", args)
            split(args, w, " ")
            if (!(w[1] in side))
                print args
        }
        BEGIN { split(sides, s, " "); for (k in s) side[s[k]] = 1 }
        $2 ~ /^execve\(/ {
            args = $0
            sub(/^[0-9]+ +execve\("[^"]*", \[/, "", args)
            args = substr(args, 1, index(args, "], 0x") - 1)
            if ($0 ~ /<unfinished \.\.\.>$/)
                pending[$1] = args
            else if ($0 ~ /\) += 0$/)
                started(args)
        }
        $2 == "<..." && $3 == "execve" && $0 ~ /\) += 0$/ && ($1 in pending) {
            started(pending[$1])
            delete pending[$1]
        }' "$work/strace.log"
}

# statements COMMAND OUT: runs the shell command line COMMAND once with the panel server's
# general log on; writes the distinct SELECT statements it sent, sorted, to OUT and prints
# "CONNECTIONS STATEMENTS", how many connections of the panel account it made and statements it
# sent.
statements() {
    local log=$work/general.log from
    from=$(($(stat -c %s -- "$log") + 1))
    sh -c "$1" >/dev/null || fail "'$1' failed"
    sleep 0.2 # the server writes its log as it goes
    tail -c "+$from" -- "$log" | awk -F '\t' -v out="$2.raw" '
        BEGIN { printf "" >out }
        {
            for (f = 1; f <= NF; f++) {
                if (!match($f, /^ *[0-9]+ (Connect|Query|Quit)$/))
                    continue
                split($f, w, " ")
                if (w[2] == "Connect")
                    user[w[1]] = $(f + 1)
                if (user[w[1]] ~ /^admin@/) {
                    if (w[2] == "Connect")
                        connections++
                    if (w[2] == "Query") {
                        queries++
                        if ($(f + 1) ~ /^SELECT/)
                            print $(f + 1) >out
                    }
                }
                break
            }
        }
        END { printf "%d %d\n", connections, queries }'
    sort -u -- "$2.raw" >"$2"
}

# check_work NAME KEY MAILVANE HAND [STAND_INS]: the shell command lines MAILVANE and HAND (run
# with the first two special counts) start the same programs and send the same SELECT statements;
# prints what each side did. STAND_INS (space-separated) are programs that HAND runs for work
# MAILVANE does itself: they are left out of the comparison, and each must have run.
check_work() {
    local name=$1 mine="e=$work/$2-mine.err; $3" hand="e=$work/$2-hand.err; $4" mine_sent hand_sent
    local stand_ins=${5:-} program
    mm_panel <<<"SET GLOBAL general_log=1;"
    children "n=${special[0]}; $mine" >"$work/children.mine"
    children "n=${special[0]}; $hand" >"$work/children.all"
    awk -v programs="$stand_ins" -v apart="$work/children.apart" '
        BEGIN { split(programs, p, " "); for (k in p) stand_in[p[k]] = 1; printf "" >apart }
        $1 in stand_in { print >apart; next }
        { print }' "$work/children.all" >"$work/children.hand"
    if ! cmp -s "$work/children.mine" "$work/children.hand"; then
        fail "$name: mailvane runs [$(paste -sd ';' "$work/children.mine")]," \
            "the work by hand [$(paste -sd ';' "$work/children.hand")]"
    fi
    for program in $stand_ins; do
        awk -v p="$program" '$1 == p { found = 1 } END { exit !found }' "$work/children.apart" ||
            fail "$name: the work by hand did not run $program"
    done
    mine_sent=$(statements "n=${special[1]}; $mine" "$work/selects.mine")
    hand_sent=$(statements "n=${special[1]}; $hand" "$work/selects.hand")
    mm_panel <<<"SET GLOBAL general_log=0;"
    if ! cmp -s "$work/selects.mine" "$work/selects.hand"; then
        fail "$name: mailvane asks [$(paste -sd ';' "$work/selects.mine")]," \
            "the work by hand [$(paste -sd ';' "$work/selects.hand")]"
    fi
    if [ -s "$work/children.mine" ]; then
        printf '    programs (both sides): %s\n' "$(paste -sd ';' "$work/children.mine" |
            sed "s|;|; |g; s|hash:$mm_zavik/||g")"
    else
        printf '    programs: none\n'
    fi
    if [ -s "$work/children.apart" ]; then
        # Their first words: the rest holds the password, the hash or the statements.
        printf '    by hand in place of work mailvane does itself: %s\n' \
            "$(awk '{ printf "%s%s %s %s", (NR > 1 ? "; " : ""), $1, $2, $3 }' \
                "$work/children.apart")"
    fi
    read -r mc mq <<<"$mine_sent"
    read -r hc hq <<<"$hand_sent"
    printf '    panel: %d distinct SELECT; mailvane %d connections, %d statements;' \
        "$(wc -l <"$work/selects.mine")" "$mc" "$mq"
    printf ' by hand %d connections, %d statements\n' "$hc" "$hq"
}

# time_sides KEY MAILVANE HAND: the timed rounds of the shell command lines MAILVANE and HAND, each
# run numbered by its counter (KEY-mine, KEY-hand), into WORK/KEY<r>.json.
time_sides() {
    local key=$1
    echo 0 >"$work/$key-mine.count"
    echo 0 >"$work/$key-hand.count"
    mm_rounds "$rounds" "$work/$key" --warmup "$warmup" --runs "$runs" -- \
        mailvane "$(counter "$key-mine") e=$work/$key-mine.err; $2" \
        "by hand" "$(counter "$key-hand") e=$work/$key-hand.err; $3"
}

# made SIDE: how often SIDE ran, which must be every timed run, all of them quiet.
made() {
    local count
    read -r count <"$work/$1.count"
    [ "$count" = $((rounds * (runs + warmup))) ] || fail "$1 ran $count times"
    quiet "$1"
    echo "$count"
}

# quiet SIDE: none of SIDE's runs wrote on standard error.
quiet() {
    [ ! -s "$work/$1.err" ] || fail "$1 said: $(head -n 5 "$work/$1.err")"
}

# finish NAME SIZE KEY MAILVANE HAND: peak memory and instructions of the shell command lines
# MAILVANE and HAND (with the last two special counts), then the report over WORK/KEY<r>.json and
# the row for bench/run.
finish() {
    local name=$1 size=$2 key=$3 mine=$4 hand=$5 own tree total=- itself=- hand_ir=- mine_ms
    local hand_ms ratio
    read -r own _ tree < <(mm_peak "$work/rss.log" mailvane \
        sh -c "n=${special[2]}; e=$work/$key-mine.err; $mine")
    # Under callgrind standard error carries valgrind's own lines.
    if [ "${CALLGRIND:-1}" = 1 ]; then
        read -r total itself < <(mm_instructions "$work/cg" "$mailvane" \
            "n=${special[3]}; e=$work/callgrind.err; $mine")
        read -r hand_ir _ < <(mm_instructions "$work/cg" none \
            "n=${special[3]}; e=$work/callgrind.err; $hand")
    fi
    quiet "$key-mine"
    quiet "$key-hand"
    mine_ms=$(bench_median mailvane "$work/$key"[0-9]*.json | awk '{ printf "%.3f", $1 * 1000 }')
    hand_ms=$(bench_median "by hand" "$work/$key"[0-9]*.json | awk '{ printf "%.3f", $1 * 1000 }')
    ratio=$(bench_ratio "$mine_ms" "$hand_ms")
    printf '    medians: mailvane %s ms, by hand %s ms, ratio %s\n' "$mine_ms" "$hand_ms" "$ratio"
    printf '    means: %s\n' "$(mm_compare mailvane "by hand" ms "$work/$key"[0-9]*.json)"
    printf '    peak memory: mailvane %s kB (whole run %s kB)\n' "$own" "$tree"
    if [ "$total" != - ]; then
        printf '    instructions (callgrind, user space, children included): %s\n' \
            "$(awk -v a="$total" -v o="$itself" -v b="$hand_ir" 'BEGIN {
                printf "mailvane %.2f M (itself %.2f M), by hand %.2f M, ratio %.3f",
                    a / 1e6, o / 1e6, b / 1e6, a / b }')"
    fi
    bench_result "$name" "$size" ms "$mine_ms" "$hand_ms" "$own" "ratio <= 1.05" \
        "$(bench_within "$ratio" 1.05)"
    # The instruction counts hardly vary from run to run, where the times of a command this
    # short move by several percent with the machine's load.
    if [ "$total" != - ]; then
        bench_instructions "$name" "$size" "$total" "$hand_ir"
    fi
}

mm_panel <<<"SET GLOBAL general_log_file='$work/general.log'; SET GLOBAL general_log=0;"
touch -- "$work/general.log"
echo "== fixed costs ($rounds rounds of $runs runs each, $warmup warm-ups; $(mm_load))"

# --features: no table, no set-up; hyperfine starts both sides without a shell.
"$mailvane" --features >"$work/features.txt" 2>"$work/features-mine.err" ||
    fail "--features failed: $(cat "$work/features-mine.err")"
quiet features-mine
[ -s "$work/features.txt" ] || fail "--features printed nothing"
if grep -qv "^\$features\['" "$work/features.txt"; then
    fail "--features printed something else: $(grep -v "^\$features\['" "$work/features.txt")"
fi
features="$mailvane --features 2>>\$e"
by_cat="/bin/cat $work/features.txt 2>>\$e"
echo "  --features ($(wc -l <"$work/features.txt") lines):"
check_work --features features "$features" "$by_cat"
mm_rounds "$rounds" "$work/features" -N --warmup "$warmup" --runs "$runs" -- \
    mailvane "$mailvane --features" "by hand" "/bin/cat $work/features.txt"
cmp -s <("$mailvane" --features 2>&1) "$work/features.txt" ||
    fail "--features prints other text than before"
finish --features - features "$features" "$by_cat"

for n in ${SIZES:-10000}; do
    set_up "$n"
    total=$((rounds * (runs + warmup)))

    # --add-alias: a new alias of john each run (mailvane "mv<count>", by hand "hand<count>").
    mine="$mailvane --add-alias --domain-name=$domain --mailname=john --alias=mv\$n"
    mine+=" 2>>\$e"
    hand="{ $(alias_work hand "$work/alias-hand.out"); } 2>>\$e"
    echo "  --add-alias ($n mail names):"
    check_work --add-alias alias "$mine" "$hand"
    time_sides alias "$mine" "$hand"
    # Every run added its alias: its record and, for mailvane, its account; the two checks
    # of the work added one each too.
    made=$(made alias-mine)
    [ "$(count_records "mv[0-9]*@$domain")" = $((made + 2)) ] || fail "mailvane's aliases"
    [ "$(sqlite3 "$authdb" "SELECT count(*) FROM users WHERE name GLOB 'mv[0-9]*'")" = \
        $((made + 2)) ] || fail "mailvane's alias accounts"
    made=$(made alias-hand)
    [ "$(count_records "hand[0-9]*@$domain")" = $((made + 2)) ] || fail "the aliases by hand"
    [ ! -s "$work/alias-hand.out" ] || fail "the domain has aliases: $(cat "$work/alias-hand.out")"
    finish --add-alias "$n mail names" alias "$mine" "$hand"

    # --add-alias against the same work with the account copy by hand: one sqlite3 run copies
    # john's row under the new alias, the domain's id looked up by its name (mailvane
    # "mv-alias<count>", by hand "hand-alias<count>").
    mine="$mailvane --add-alias --domain-name=$domain --mailname=john --alias=mv-alias\$n"
    mine+=" 2>>\$e"
    copy="INSERT OR REPLACE INTO users (name, cmusaslsecretPLAIN, status, dom_id)"
    copy+=" SELECT 'hand-alias\$n', cmusaslsecretPLAIN, status, dom_id FROM users"
    copy+=" WHERE dom_id = (SELECT id FROM domains WHERE name='$domain') AND name='john';"
    copied="{ $(alias_work hand-alias "$work/alias-db-hand.out") && $sqlite $authdb \"$copy\"; }"
    copied+=" 2>>\$e"
    echo "  --add-alias ($n mail names), with the account copy by hand:"
    check_work --add-alias alias-db "$mine" "$copied" "$sqlite"
    time_sides alias-db "$mine" "$copied"
    made=$(made alias-db-mine)
    [ "$(count_records "mv-alias[0-9]*@$domain")" = $((made + 2)) ] || fail "mailvane's aliases"
    [ "$(copies_of_john mv-alias)" = "$((made + 2))|$((made + 2))" ] ||
        fail "mailvane's alias accounts: $(copies_of_john mv-alias)"
    made=$(made alias-db-hand)
    [ "$(count_records "hand-alias[0-9]*@$domain")" = $((made + 2)) ] ||
        fail "the aliases by hand"
    [ "$(copies_of_john hand-alias)" = "$((made + 2))|$((made + 2))" ] ||
        fail "the alias accounts by hand: $(copies_of_john hand-alias)"
    [ ! -s "$work/alias-db-hand.out" ] ||
        fail "the domain has aliases: $(cat "$work/alias-db-hand.out")"
    finish "--add-alias, account copy by hand" "$n mail names" alias-db "$mine" "$copied"

    # --set-password: a new password each run.
    mine="VOP_PASSWORD=Pw-\$n-secret $mailvane --set-password --domain-name=$domain"
    mine+=" --mailname=john 2>>\$e"
    hand="$panel_query $(printf '%q %q' "$aliases_query" "$mail_aliases_query")"
    hand+=" >$work/password-hand.out 2>>\$e"
    echo "  --set-password ($n mail names):"
    check_work --set-password password "$mine" "$hand"
    time_sides password "$mine" "$hand"
    made=$(made password-mine)
    # john and his alias info hold the hash of the last password.
    holds_password john info "Pw-$((made - 1))-secret" ||
        fail "john and info do not hold the last password"
    made=$(made password-hand)
    [ "$(cat "$work/password-hand.out")" = info ] ||
        fail "the queries by hand answered: $(cat "$work/password-hand.out")"
    finish --set-password "$n mail names" password "$mine" "$hand"

    # --set-password against the queries, the hash and the database by hand: the salt of each
    # count is drawn here, from mailvane's alphabet; the accounts by hand are hand-john and
    # hand-info, each written with mailvane's statement.
    rm -rf -- "$work/salt"
    mkdir -- "$work/salt"
    python3 -c 'import secrets, sys
alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
for count in list(range(int(sys.argv[2]))) + sys.argv[3:]:
    with open(f"{sys.argv[1]}/{count}", "w") as out:
        out.write("".join(secrets.choice(alphabet) for _ in range(16)) + "\n")' \
        "$work/salt" "$total" "${special[@]}"
    store="BEGIN;"
    for account in hand-john hand-info; do
        store+=" INSERT OR REPLACE INTO users (name, cmusaslsecretPLAIN, status, dom_id)"
        store+=" VALUES ('$account', '\$h', 0, (SELECT id FROM domains WHERE name='$domain'));"
    done
    store+=" COMMIT;"
    hashed="{ $panel_query $(printf '%q %q' "$aliases_query" "$mail_aliases_query")"
    hashed+=" >$work/password-db-hand.out && read -r s <$work/salt/\$n"
    hashed+=" && h=\$($openssl passwd -6 -salt \$s Pw-\$n-secret)"
    hashed+=" && $sqlite $authdb \"$store\"; } 2>>\$e"
    echo "  --set-password ($n mail names), by hand with the hash and the database:"
    check_work --set-password password-db "$mine" "$hashed" "$openssl $sqlite"
    time_sides password-db "$mine" "$hashed"
    made=$(made password-db-mine)
    holds_password john info "Pw-$((made - 1))-secret" ||
        fail "john and info do not hold the last password"
    made=$(made password-db-hand)
    holds_password hand-john hand-info "Pw-$((made - 1))-secret" ||
        fail "hand-john and hand-info do not hold the last password by hand"
    [ "$(cat "$work/password-db-hand.out")" = info ] ||
        fail "the queries by hand answered: $(cat "$work/password-db-hand.out")"
    finish "--set-password, hash and database by hand" "$n mail names" password-db \
        "$mine" "$hashed"

    # --set-mailbox-disk-quota: the limit BASE + count on john's mailbox; by hand, the file the
    # command writes for the same limit, made from what it wrote for jane's mailbox.
    run_clean "$mailvane" --set-mailbox-disk-quota "--domain-name=$domain" --mailname=jane \
        "--disk-quota=$base_quota"
    rm -rf -- "$work/quota"
    mkdir -- "$work/quota"
    awk -v base="$base_quota" -v dir="$work/quota" -v total="$total" \
        -v specials="${special[*]}" '
        NR == 1 { limit = $0 + 0; first = substr($0, length(limit "") + 1); next }
        { rest = rest $0 "\n" }
        END {
            split(specials, s, " ")
            for (i = 0; i < total + 4; i++) {
                count = i < total ? i : s[i - total + 1]
                file = dir "/" count
                printf "%d%s\n%s", limit + count, first, rest >file
                close(file)
            }
        }' "$jane_home/Maildir/maildirsize"
    mine="$mailvane --set-mailbox-disk-quota --domain-name=$domain --mailname=john"
    mine+=" --disk-quota=\$(($base_quota + n)) 2>>\$e"
    hand="/bin/cat $work/quota/\$n >$jane_home/Maildir/maildirsize 2>>\$e"
    echo "  --set-mailbox-disk-quota ($n mail names):"
    check_work --set-mailbox-disk-quota quota "$mine" "$hand"
    time_sides quota "$mine" "$hand"
    made=$(made quota-mine)
    [ "$(made quota-hand)" = "$made" ] || fail "the sides ran unequally often"
    cmp -s "$john_home/Maildir/maildirsize" "$work/quota/$((made - 1))" ||
        fail "john's maildirsize is not that of the last limit:" \
            "$(cat "$john_home/Maildir/maildirsize")"
    cmp -s "$jane_home/Maildir/maildirsize" "$work/quota/$((made - 1))" ||
        fail "jane's maildirsize is not that of the last limit"
    [ "$(stat -c %U:%a "$jane_home/Maildir/maildirsize")" = \
        "$(stat -c %U:%a "$john_home/Maildir/maildirsize")" ] || fail "the files' owner or mode"
    finish --set-mailbox-disk-quota "$n mail names" quota "$mine" "$hand"
done
rm -rf -- "${mm_mailnames:?}/$domain"
rm -f -- "$mm_zavik"/{virtual,vmailbox,virtual_domains}.db
