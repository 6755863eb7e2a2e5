# shellcheck shell=bash
# Shared by the table benchmarks (bench/tables_*.sh); sourced, never run on its own.
#
# tables_enter_sandbox BUILD "$0" ARGS... re-runs the calling script inside scripts/sandbox, where
# the table directory is a fresh tmpfs. tables_make PATH N builds the hash table hash:PATH of N
# virtual-alias records by hand: "user<i>@dom<i mod 1000>.test" mapped to a list of two
# addresses, one of them in the next domain, so removing a domain both drops and rewrites
# records.

tables_repo=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)

tables_enter_sandbox() {
    local build=$1 script=$2
    shift 2
    for tool in hyperfine /usr/bin/time python3; do
        if ! command -v "$tool" >/dev/null; then
            echo "$(basename -- "$script"): $tool is missing" \
                "(apt-get install hyperfine time python3)" >&2
            exit 1
        fi
    done
    if [ ! -x "$build/bench/tables_driver" ]; then
        echo "$(basename -- "$script"): $build/bench/tables_driver not built" \
            "(cmake --build $build --target tables_driver)" >&2
        exit 1
    fi
    if [ -z "${MAILVANE_SANDBOX:-}" ]; then
        exec "$tables_repo/scripts/sandbox" "$script" "$build" "$@"
    fi
}

tables_make() {
    local path=$1 n=$2
    awk -v n="$n" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "user%d@dom%d.test fwd%d@ext%d.example, copy%d@dom%d.test\n",
                i, i % 1000, i, i % 97, i, (i + 1) % 1000
    }' >"$path"
    /usr/sbin/postmap "hash:$path"
    rm -f -- "$path"
}

# Compares two results of a hyperfine JSON export: prints the means of wall time and of CPU time
# (user + system, children included) and the ratios of the first to the second. On a busy
# machine the CPU-time ratio is the steadier of the two.
tables_compare() {
    python3 -c 'import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
na, nb, unit = sys.argv[2], sys.argv[3], sys.argv[4]
a, b = r[na], r[nb]
scale = 1000 if unit == "ms" else 1
ma, mb = a["mean"], b["mean"]
ca, cb = a["user"] + a["system"], b["user"] + b["system"]
print(f"{na} {ma * scale:.3f} {unit}, {nb} {mb * scale:.3f} {unit}, "
      f"wall ratio {ma / mb:.3f}, CPU ratio {ca / cb:.3f}")' "$@"
}
