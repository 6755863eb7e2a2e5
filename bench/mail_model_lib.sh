# shellcheck shell=bash
# Shared by the mail model benchmarks (bench/mailname_add.sh, bench/domain_remove.sh,
# bench/reader_stall.sh); sourced, never run on its own. Builds on bench/tables_lib.sh
# (tables_repo, tables_make).
#
# mm_enter_sandbox BUILD "$0" COMMAND re-runs the calling script inside scripts/sandbox once
# BUILD's mailvane knows COMMAND. In the sandbox: mm_panel runs SQL from standard input on the
# panel database as its root; mm_admin_options FILE writes a client option file for the panel
# account the utility connects with, so that the work done by hand asks the server the same way;
# mm_domain_root makes a domain's mail root; mm_peak measures peak memory, mm_rounds times
# commands in turns and mm_compare prints their ratios, mm_instructions counts instructions
# (below); mm_load prints the load average. mm_removal_host and mm_removal_tables set up the host
# that --remove-domain works on.

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "${BASH_SOURCE[0]}")/tables_lib.sh"

# shellcheck disable=SC2034 # used by the scripts that source this file
{
    mm_zavik=/var/spool/postfix/zavik
    mm_mailnames=/var/qmail/mailnames
}

mm_enter_sandbox() {
    local build=$1 script=$2 command=$3 name
    name=$(basename -- "$script")
    mm_build=$build
    for tool in hyperfine /usr/bin/time python3 mariadb sqlite3 mawk valgrind; do
        if ! command -v "$tool" >/dev/null; then
            echo "$name: $tool is missing" \
                "(apt-get install hyperfine time python3 mariadb-client sqlite3 mawk valgrind)" >&2
            exit 1
        fi
    done
    if [ ! -x "$build/mailvane" ] || [ ! -e "$build/bench/libself_rss.so" ] ||
        [ ! -x "$build/bench/panel_query" ]; then
        echo "$name: $build/mailvane or the benchmark helpers are not built" \
            "(cmake --build $build --target mailvane self_rss panel_query)" >&2
        exit 1
    fi
    if ! "$build/mailvane" "$command" --help >/dev/null 2>&1; then
        echo "$name: $build/mailvane has no working $command yet" >&2
        exit 1
    fi
    if [ -z "${MAILVANE_SANDBOX:-}" ]; then
        MAILVANE_BIN=$build/mailvane exec "$tables_repo/scripts/sandbox" "$script" "$build"
    fi
}

mm_panel() {
    mariadb --no-defaults --protocol=socket --socket=/run/mysqld/mysqld.sock --user=root \
        --batch --skip-column-names vop
}

mm_admin_options() {
    (
        umask 077
        printf '[client]\nuser=admin\npassword=%s\nsocket=/run/mysqld/mysqld.sock\n' \
            "$(head -n 1 /etc/vop/.vop.shadow)" >"$1"
    )
}

# The mail root of a domain as the utility creates it: root, popuser's group, 0750.
mm_domain_root() {
    local root=$mm_mailnames/$1
    mkdir -p -- "$root"
    chown root:popuser -- "$root"
    chmod 0750 -- "$root"
}

# mm_peak LOG NAME COMMAND...: runs COMMAND once with the self_rss preload and prints
# "NAME_KB POSTMAP_KB TREE_KB": the peak memory of the program NAME by itself, that of the largest
# postmap run, and the peak of the whole process tree as /usr/bin/time reports it; "-" where a
# figure was not reported.
mm_peak() {
    local log=$1 name=$2 tree
    shift 2
    rm -f -- "$log"
    tree=$(SELF_RSS_LOG=$log LD_PRELOAD=$mm_build/bench/libself_rss.so \
        /usr/bin/time -f 'tree %M' "$@" 2>&1 >/dev/null | awk '$1 == "tree" {print $2}')
    touch -- "$log"
    awk -v name="$name" -v tree="${tree:--}" '
        $1 == name && $3 > own { own = $3 }
        $1 == "postmap" && $3 > child { child = $3 }
        END { printf "%s %s %s\n", (own ? own : "-"), (child ? child : "-"), tree }' "$log"
}

# mm_compare A B UNIT JSON...: the means of commands A and B over hyperfine JSON exports of
# several rounds (the same number of runs in each), wall time and CPU time (user + system,
# children included), and the ratios of A to B; then how much longer A took than B, in
# milliseconds of wall and of CPU time. Rounds that run the commands in turns, each first once,
# keep a drift of the machine's load from favouring one of them.
mm_compare() {
    python3 -c 'import json, sys
na, nb, unit = sys.argv[1:4]
rounds = [{x["command"]: x for x in json.load(open(f))["results"]} for f in sys.argv[4:]]
def means(name):
    wall = sum(r[name]["mean"] for r in rounds) / len(rounds)
    cpu = sum(r[name]["user"] + r[name]["system"] for r in rounds) / len(rounds)
    return wall, cpu
(wa, ca), (wb, cb) = means(na), means(nb)
scale = 1000 if unit == "ms" else 1
print(f"{na} {wa * scale:.3f} {unit}, {nb} {wb * scale:.3f} {unit}, "
      f"wall ratio {wa / wb:.3f}, CPU ratio {ca / cb:.3f} "
      f"({(wa - wb) * 1000:+.1f} ms wall, {(ca - cb) * 1000:+.1f} ms CPU)")' "$@"
}

# mm_rounds ROUNDS JSON_PREFIX HYPERFINE_OPTIONS -- NAME COMMAND [NAME COMMAND...]: runs
# hyperfine ROUNDS times, the commands in turns (round r starts with the r-th command), writing
# JSON_PREFIX<r>.json; stops the benchmark with hyperfine's last words when it fails.
mm_rounds() {
    local rounds=$1 prefix=$2 options=() pairs=() r i count ordered
    shift 2
    while [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    pairs=("$@")
    count=$((${#pairs[@]} / 2))
    for ((r = 0; r < rounds; r++)); do
        ordered=()
        for ((i = 0; i < count; i++)); do
            local k=$(((r + i) % count))
            ordered+=(-n "${pairs[2 * k]}" "${pairs[2 * k + 1]}")
        done
        if ! hyperfine "${options[@]}" --export-json "$prefix$r.json" "${ordered[@]}" \
            >"$prefix.log" 2>&1; then
            echo "hyperfine failed: $(tail -n 5 "$prefix.log")" >&2
            exit 1
        fi
    done
}

# mm_instructions DIR PROGRAM COMMAND: runs the shell command line COMMAND once under callgrind,
# children followed, and prints "TOTAL OWN": the instructions executed in user space by COMMAND
# and every program it started, and by PROGRAM's processes alone (0 when none ran). Unlike
# timings on a shared machine, the counts hardly vary from run to run. The MariaDB server is no
# child, so its work is in neither figure.
mm_instructions() {
    local dir=$1 program=$2 command=$3
    rm -rf -- "$dir"
    mkdir -p -- "$dir"
    # MM_CALLGRIND_SKIP: programs not followed (valgrind's --trace-children-skip patterns),
    # such as children that drop root and cannot write their counts.
    if ! valgrind --tool=callgrind --vgdb=no --trace-children=yes \
        --trace-children-skip="${MM_CALLGRIND_SKIP:-}" --callgrind-out-file="$dir/out.%p" \
        sh -c "$command" >/dev/null 2>"$dir/log"; then
        echo "callgrind: '$command' failed: $(tail -n 5 "$dir/log")" >&2
        exit 1
    fi
    awk -v program="$program" '
        FNR == 1 { own = 0 }
        /^cmd:/ { own = $2 == program }
        /^summary:/ { total += $2; if (own) mine += $2 }
        END { printf "%d %d\n", total, mine }' "$dir"/out.*
}

mm_load() {
    uptime | sed 's/.*load average/load average/'
}

# mm_removal_host WORK DOMAIN ALIAS: the host whose domain DOMAIN --remove-domain removes. Registers
# DOMAIN, its alias ALIAS and dom8.test in the panel, with the handler record directory of a panel
# installation and no handler registered; writes the filter by hand, the rules of the command's
# domain filter for DOMAIN (drops the records keyed in it, takes its addresses out of every list,
# drops a record whose list becomes empty) to WORK/filter.awk; and sets
#   mm_restore   a shell command line that puts back what mm_removal_tables saved, and
#   mm_by_hand   a shell command line that does the command's two table rebuilds by hand, in
#                place: for virtual and then vmailbox, "postmap -s | mawk filter >source;
#                postmap source" on the live table's path.
# mm_removal_tables N then builds the tables of N records (bench/domain_remove.sh describes
# them), the authentication database with an account per mail name of DOMAIN, in DOMAIN and in
# ALIAS, and one in dom8.test, and the mail root with a home per mail name of DOMAIN; and saves
# them in WORK/saved for every run to start from.
mm_removal_host() {
    local table
    mm_rm_work=$1
    mm_rm_domain=$2
    mm_rm_alias=$3
    mm_rm_saved=(virtual.db vmailbox.db virtual_domains.db passwd.db)
    mkdir -p /opt/vop/handlers/info
    mm_panel <<EOF
INSERT INTO domains (name) VALUES ('$mm_rm_domain'), ('dom8.test');
INSERT INTO domainaliases (name, dom_id) SELECT '$mm_rm_alias', id FROM domains
    WHERE name='$mm_rm_domain';
EOF
    cat >"$mm_rm_work/filter.awk" <<'EOF'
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
    mm_restore="for f in ${mm_rm_saved[*]}; do"
    mm_restore+=" cp -- $mm_rm_work/saved/\$f $mm_zavik/\$f || exit 1; done"
    mm_restore+=" && rm -rf -- $mm_mailnames/$mm_rm_domain"
    mm_restore+=" && cp -a -- $mm_rm_work/saved/root $mm_mailnames/$mm_rm_domain"
    mm_by_hand=""
    for table in virtual vmailbox; do
        mm_by_hand+="/usr/sbin/postmap -s hash:$mm_zavik/$table"
        mm_by_hand+=" | mawk -v d=$mm_rm_domain -f $mm_rm_work/filter.awk >$mm_zavik/$table"
        mm_by_hand+=" && /usr/sbin/postmap hash:$mm_zavik/$table && rm -f -- $mm_zavik/$table && "
    done
    mm_by_hand+=":"
}

mm_removal_tables() {
    local n=$1 domain=$mm_rm_domain alias=$mm_rm_alias table file home i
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

    sqlite3 "$mm_zavik/passwd.db" <<EOF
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

    rm -rf -- "$mm_rm_work/saved"
    mkdir -- "$mm_rm_work/saved"
    for file in "${mm_rm_saved[@]}"; do cp -- "$mm_zavik/$file" "$mm_rm_work/saved/$file"; done
    cp -a -- "$mm_mailnames/$domain" "$mm_rm_work/saved/root"
}
