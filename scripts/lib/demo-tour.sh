#!/usr/bin/env bash
# The demo tour, run inside the sandbox by scripts/demo.
set -uo pipefail
mv="${MAILVANE_BIN:?MAILVANE_BIN must name the built binary}"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
show() { printf '$ %s\n' "$*"; "$@"; printf '[exit %d]\n' "$?"; }

step "The panel asks what this mail back-end supports"
show "$mv" --features

step "The commands mailvane knows"
show "$mv" --help-commands

step "A run without a command, and one with an unknown command word"
show "$mv"
show "$mv" --frobnicate

step "The sandboxed mail host mailvane works on"
show postconf -h mail_version
show ls -l /var/spool/postfix/zavik
show sqlite3 /var/spool/postfix/zavik/passwd.db '.tables'
