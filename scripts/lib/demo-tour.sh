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

step "A mail handler: a spam filter run before local delivery for one recipient"
mkdir -p /opt/vop/handlers/info /opt/vop/bin
printf '#!/bin/sh\nexec cat\n' >/opt/vop/bin/spamfilter && chmod 755 /opt/vop/bin/spamfilter
printf '#!/bin/sh\nexit 0\n' >/usr/lib/zavik-9.0/handlers-tmpfs && chmod 755 /usr/lib/zavik-9.0/handlers-tmpfs
show "$mv" --add-handler --handler-name=spam --handler-type=recipient \
    --handler-type-name=john@example.com --executable=/opt/vop/bin/spamfilter --context=demo \
    --hook=before-local --priority=10
show "$mv" --check-handler --handler-name=spam --handler-type=recipient \
    --handler-type-name=john@example.com --hook=before-local
show find /opt/vop/handlers -printf '%y %p %l\n'
show "$mv" --disable-handler --handler-name=spam --handler-type=recipient \
    --handler-type-name=john@example.com --hook=before-local
show find /opt/vop/handlers/before-local -printf '%y %p\n'
