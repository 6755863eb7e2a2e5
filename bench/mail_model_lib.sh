# shellcheck shell=bash
# Shared by the mail model benchmarks (bench/mailname_add.sh, bench/domain_remove.sh); sourced,
# never run on its own. Builds on bench/tables_lib.sh (tables_repo, tables_make).
#
# mm_enter_sandbox BUILD "$0" COMMAND re-runs the calling script inside scripts/sandbox once
# BUILD's mailvane knows COMMAND. In the sandbox: mm_panel runs SQL from standard input on the
# panel database as its root; mm_admin_options FILE writes a client option file for the panel
# account the utility connects with, so that the work done by hand asks the server the same way;
# mm_domain_root makes a domain's mail root; mm_peak measures peak memory, mm_rounds times
# commands in turns and mm_compare prints their ratios, mm_instructions counts instructions
# (below); mm_load prints the load average.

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
