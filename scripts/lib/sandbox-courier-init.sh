#!/bin/sh
# /etc/init.d/courier-imap of a mailvane sandbox with real services (scripts/sandbox installs it
# there with @AUTHDAEMON_DIR@ filled in): Courier's authentication daemon and its IMAP and POP3
# servers, plain and TLS, each where its file in /etc/courier turns it on, started and stopped
# through their own control commands as the distribution's init scripts for them do. mailvane
# knows this one script, so it runs all five daemons, the authentication daemon first.
#
#   /etc/init.d/courier-imap start|stop|restart|reload|force-reload|status
#
# Exit status as an init script's: 0 done (start when running and stop when stopped
# included), 1 a daemon failed to start or stop; status gives 0 when every daemon that its file
# turns on runs, 1 when one of them left a pid file behind and died, 3 when they do not run; 2
# for an unknown action. Courier reads its files only when a daemon starts, so reload restarts.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022

conf=/etc/courier
# The authentication daemon's socket directory as Courier's programs know it, and where it
# really is: inside Postfix's chroot, where smtpd reaches it for SMTP AUTH.
authdaemon_link=/run/courier/authdaemon
authdaemon_dir=@AUTHDAEMON_DIR@
# In start order: name, file that says whether it starts (and its variable), pid file variable.
daemons="authdaemond:authdaemonrc::
imapd:imapd:IMAPDSTART:PIDFILE
imapd-ssl:imapd-ssl:IMAPDSSLSTART:SSLPIDFILE
pop3d:pop3d:POP3DSTART:PIDFILE
pop3d-ssl:pop3d-ssl:POP3DSSLSTART:SSLPIDFILE"

# The value of variable $2 once file $1 is sourced, as the daemons' start scripts source it.
setting() {
    (
        # shellcheck source=/dev/null
        . "$conf/$1" >/dev/null 2>&1
        eval "printf '%s\n' \"\${$2-}\""
    )
}

enabled() { # name file variable
    [ -n "$3" ] || return 0
    case $(setting "$2" "$3") in
    [Yy][Ee][Ss]) return 0 ;;
    esac
    return 1
}

pid_file() { # name file variable
    if [ -z "$3" ]; then echo "$authdaemon_link/pid"; else setting "$2" "$3"; fi
}

# The daemon of this pid file runs in this sandbox (the process table is shared with the host,
# so a recycled pid of another namespace does not count).
running() {
    [ -f "$1" ] || return 1
    pid=$(cat "$1" 2>/dev/null) || return 1
    case $pid in '' | *[!0-9]*) return 1 ;; esac
    [ "$(readlink /proc/"$pid"/ns/mnt 2>/dev/null)" = "$(readlink /proc/$$/ns/mnt)" ]
}

# Waits up to ten seconds for "running" ($2 = 0) or "not running" ($2 = 1) on pid file $1.
await() {
    tries=0
    while [ "$tries" -lt 200 ]; do
        if running "$1"; then
            [ "$2" = 0 ] && return 0
        else
            [ "$2" = 1 ] && return 0
        fi
        sleep 0.05
        tries=$((tries + 1))
    done
    return 1
}

# The run-time directories, as the packages' tmpfiles.d entries make them.
prepare() {
    mkdir -p /run/courier "$authdaemon_dir"
    chown root:courier /run/courier
    chmod 0775 /run/courier
    chown courier:courier "$authdaemon_dir"
    chmod 0750 "$authdaemon_dir"
    if [ -d "$authdaemon_link" ] && [ ! -L "$authdaemon_link" ]; then
        rm -rf "$authdaemon_link"
    fi
    ln -sfn "$authdaemon_dir" "$authdaemon_link"
    if [ -d /var/lib/courier ]; then
        chown courier:courier /var/lib/courier
        chmod 0750 /var/lib/courier
    fi
}

do_start() {
    status=0
    prepare
    printf 'Starting Courier authentication, IMAP and POP3 services:'
    while IFS=: read -r name file var pidvar; do
        enabled "$name" "$file" "$var" || continue
        pf=$(pid_file "$name" "$file" "$pidvar")
        printf ' %s' "$name"
        running "$pf" && continue
        if ! /usr/sbin/"$name" start >/dev/null 2>&1 || ! await "$pf" 0; then
            printf ' (failed)'
            status=1
        fi
    done <<EOF
$daemons
EOF
    echo .
    return "$status"
}

do_stop() {
    status=0
    printf 'Stopping Courier authentication, IMAP and POP3 services:'
    # Reverse order: the servers before the daemon they authenticate through.
    for name in $(printf '%s\n' "$daemons" | cut -d: -f1 | sed -n '1!G;h;$p'); do
        line=$(printf '%s\n' "$daemons" | grep "^$name:")
        file=$(echo "$line" | cut -d: -f2)
        pidvar=$(echo "$line" | cut -d: -f4)
        pf=$(pid_file "$name" "$file" "$pidvar")
        running "$pf" || continue
        printf ' %s' "$name"
        /usr/sbin/"$name" stop >/dev/null 2>&1
        if await "$pf" 1; then
            rm -f "$pf" "$pf.lock"
        else
            printf ' (failed)'
            status=1
        fi
    done
    echo .
    return "$status"
}

do_status() {
    up=0 down=0 dead=0
    while IFS=: read -r name file var pidvar; do
        enabled "$name" "$file" "$var" || continue
        pf=$(pid_file "$name" "$file" "$pidvar")
        if running "$pf"; then
            echo "$name is running."
            up=$((up + 1))
        elif [ -f "$pf" ]; then
            echo "$name is not running, but its pid file $pf exists."
            dead=$((dead + 1))
        else
            echo "$name is not running."
            down=$((down + 1))
        fi
    done <<EOF
$daemons
EOF
    [ "$dead" -eq 0 ] || return 1
    [ "$down" -eq 0 ] && [ "$up" -gt 0 ] || return 3
    return 0
}

case ${1:-} in
start) do_start ;;
stop) do_stop ;;
restart | reload | force-reload)
    do_stop || exit 1
    do_start
    ;;
status) do_status ;;
*)
    echo "Usage: /etc/init.d/courier-imap {start|stop|restart|reload|force-reload|status}" >&2
    exit 2
    ;;
esac
