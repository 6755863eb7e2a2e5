#!/bin/bash
# Switching the submission listener on and off in a running Postfix: mailvane's
# --enable-message-submission followed by --disable-message-submission, against the work the two
# commands cannot avoid, done by hand: the panel's submission policy asked from its database,
# Postfix reading its master.cf ("postconf -M") and the reload that makes the master see the
# change ("/etc/init.d/postfix reload"), twice. Both sides
# reload a real Postfix, started for the benchmark without listeners, through the same init
# script (a wrapper over "postfix reload"). master.cf is Debian's stock file.
#
# The two sides take turns over ROUNDS rounds of RUNS runs (each first in one round); the ratios
# are of the means over all rounds. Then the peak memory of the command itself, and, unless
# CALLGRIND=0, the instructions each side executes in user space (callgrind, every child
# included but postsuper; the Postfix daemons the reload wakes are no children of either side).
# bench/run collects the medians over all rounds and that peak.
#
#   bench/module_switch.sh [BUILD_DIR]   (default: build; ROUNDS, RUNS and CALLGRIND override)
set -euo pipefail

# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/mail_model_lib.sh"
# shellcheck source-path=SCRIPTDIR
. "$(dirname -- "$0")/results_lib.sh"
build=$(realpath -- "${1:-$tables_repo/build}")
# (--start-service: the older words take no options, so they have no --help to ask)
mm_enter_sandbox "$build" "$(realpath -- "$0")" --start-service

mailvane=$build/mailvane
rounds=${ROUNDS:-3}
runs=${RUNS:-20}
work=$(mktemp -d /tmp/module-switch-XXXXXX)
trap 'postfix stop >/dev/null 2>&1 || true; rm -rf -- "$work"' EXIT

cat >/etc/init.d/postfix <<'EOF'
#!/bin/sh
exec /usr/sbin/postfix "$1"
EOF
chmod 755 /etc/init.d/postfix
postfix start >/dev/null 2>&1
for _ in $(seq 100); do
    [ -n "$(pgrep -x qmgr || true)" ] && break
    sleep 0.1
done
[ -n "$(pgrep -x qmgr || true)" ] || {
    echo "module_switch: Postfix did not start" >&2
    exit 1
}

switch="$mailvane --enable-message-submission && $mailvane --disable-message-submission"
# The panel's submission policy, asked on one connection of the panel account (bench/panel_query).
policy="SELECT val FROM misc WHERE param = 'message_submission'"
hand="$build/bench/panel_query $(printf %q "$policy") >/dev/null"
hand="$hand && postconf -M >/dev/null && /etc/init.d/postfix reload >/dev/null 2>&1"
hand="$hand && $hand"
# Both sides leave master.cf as they found it; the command really switched it meanwhile.
"$mailvane" --enable-message-submission
postconf -M submission/inet | grep -q smtpd_enforce_tls || {
    echo "module_switch: the submission entry did not appear" >&2
    exit 1
}
"$mailvane" --disable-message-submission

echo "== switching the submission listener on and off ($rounds rounds of $runs runs each; $(mm_load))"
mm_rounds "$rounds" "$work/switch" --warmup 3 --runs "$runs" -- \
    mailvane "$switch" "by hand" "$hand"
printf '    %s\n' "$(mm_compare mailvane "by hand" ms "$work"/switch[0-9]*.json)"
read -r own _ tree < <(mm_peak "$work/rss.log" mailvane "$mailvane" --enable-message-submission)
"$mailvane" --disable-message-submission
printf '    peak memory: mailvane %s kB (whole run %s kB)\n' "$own" "$tree"
mine=$(bench_median mailvane "$work"/switch[0-9]*.json)
hand=$(bench_median "by hand" "$work"/switch[0-9]*.json)
bench_result "message submission on and off" - s "$mine" "$hand" "$own" - -

if [ "${CALLGRIND:-1}" = 1 ]; then
    # postsuper, which the reload runs on both sides, drops root and cannot write its counts.
    export MM_CALLGRIND_SKIP='*/postsuper'
    read -r hand_ir _ < <(mm_instructions "$work/cg" none "$hand")
    read -r total itself < <(mm_instructions "$work/cg" "$mailvane" "$switch")
    awk -v a="$total" -v o="$itself" -v b="$hand_ir" 'BEGIN {
        printf "    instructions (callgrind, user space, children included): mailvane %.2f M " \
            "(itself %.2f M), by hand %.2f M, ratio %.3f\n", a / 1e6, o / 1e6, b / 1e6, a / b }'
fi
