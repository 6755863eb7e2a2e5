# shellcheck shell=bash
# Shared by every benchmark script; sourced, never run on its own. bench/run collects the figures
# of all benchmarks into one table through these functions.
#
# bench_result OPERATION SIZE UNIT MAILVANE HAND PEAK_KB AIM MET: records one row of the table.
# MAILVANE and HAND are medians in UNIT ("ms", "s", or a unit of their own such as "ms gap");
# PEAK_KB is mailvane's own peak memory in kB; AIM says what the row must show, in words
# ("ratio <= 1.05", "< 50 ms", "flat"); MET is "yes", "no" or "-" when the row has no aim. "-"
# stands for a figure a row does not have. The row goes, as one JSON object per line, to the
# file named by BENCH_RESULTS, and nowhere when that is unset (a script run by hand prints its
# own report as before).
#
# bench_median NAME JSON...: the median, in seconds, of every run of the hyperfine command NAME
# over one or more hyperfine JSON exports (rounds of the same commands).
#
# bench_ratio A B: A / B to three places, "-" when either is "-" or B is not above zero (a
# median that hyperfine's correction for the shell's start brought down to nothing).
#
# bench_instructions OPERATION SIZE MINE HAND: records the instruction counts of the two sides
# (callgrind, every child included) as a row of their own, "OPERATION, instructions", in millions,
# with the aim "ratio <= 1.05".
#
# bench_within VALUE LIMIT: "yes" when VALUE <= LIMIT, else "no"; "-" when either is "-".

bench_result() {
    [ -n "${BENCH_RESULTS:-}" ] || return 0
    python3 -c 'import json, sys
op, size, unit, mine, hand, peak, aim, met = sys.argv[1:9]
def num(x):
    return None if x == "-" else float(x)
mine_v, hand_v = num(mine), num(hand)
row = {
    "operation": op,
    "size": None if size == "-" else size,
    "unit": unit,
    "mailvane": mine_v,
    "by_hand": hand_v,
    "ratio": None if mine_v is None or not hand_v else round(mine_v / hand_v, 3),
    "peak_kb": None if peak == "-" else int(float(peak)),
    "aim": None if aim == "-" else aim,
    "met": None if met == "-" else met == "yes",
}
with open(sys.argv[9], "a") as out:
    out.write(json.dumps(row) + "\n")' "$@" "$BENCH_RESULTS"
}

bench_median() {
    python3 -c 'import json, statistics, sys
name = sys.argv[1]
times = []
for path in sys.argv[2:]:
    for result in json.load(open(path))["results"]:
        if result["command"] == name:
            times.extend(result["times"])
if not times:
    sys.exit(f"bench_median: no runs of {name!r}")
print(f"{statistics.median(times):.6f}")' "$@"
}

bench_ratio() {
    if [ "$1" = - ] || [ "$2" = - ]; then
        echo -
        return
    fi
    awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.3f\n", a / b; else print "-" }'
}

bench_within() {
    if [ "$1" = - ] || [ "$2" = - ]; then
        echo -
        return
    fi
    awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "yes" : "no") }'
}

bench_instructions() {
    local mine hand
    mine=$(awk -v n="$3" 'BEGIN { printf "%.3f", n / 1e6 }')
    hand=$(awk -v n="$4" 'BEGIN { printf "%.3f", n / 1e6 }')
    bench_result "$1, instructions" "$2" "M instr" "$mine" "$hand" - "ratio <= 1.05" \
        "$(bench_within "$(bench_ratio "$mine" "$hand")" 1.05)"
}
