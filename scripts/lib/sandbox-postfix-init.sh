#!/bin/sh
# /etc/init.d/postfix of a mailvane sandbox with real services: the sandbox's Postfix, started,
# stopped, reloaded and reported through the postfix command, the actions and exit statuses of
# the distribution's script. That script cannot serve here: it asks start-stop-daemon whether a
# postmulti runs anywhere in the process table, which is shared with the host and with the
# other sandboxes, so a start in one sandbox fails while another starts its own Postfix.
#
#   /etc/init.d/postfix start|stop|restart|reload|force-reload|status|flush|check|abort
#
# Exit status: 0 done (start when running and stop when stopped included), 1 failure (a reload
# of a stopped Postfix too) or an unknown action; status gives 0 when Postfix runs and 3 when
# it does not. Unlike the distribution's script, stop waits until the master has gone, so that
# a restart's start finds Postfix stopped.
PATH=/bin:/usr/bin:/sbin:/usr/sbin
export PATH
unset TZ

test -x /usr/sbin/postfix && test -f /etc/postfix/main.cf || exit 0

running() {
    postfix status >/dev/null 2>&1
}

do_start() {
    printf 'Starting Postfix Mail Transport Agent: postfix'
    status=0
    if ! running; then
        # Files that the chrooted daemons need, as the distribution copies them at start.
        /usr/lib/postfix/configure-instance.sh - >/dev/null 2>&1 || true
        postfix start >/dev/null 2>&1 || status=1
    fi
    if [ "$status" = 0 ]; then echo .; else echo ' failed!'; fi
    return "$status"
}

do_stop() {
    printf 'Stopping Postfix Mail Transport Agent: postfix'
    status=0
    if running; then
        postfix stop >/dev/null 2>&1 || status=1
        # At most ten seconds for the master to leave.
        tries=0
        while [ "$status" = 0 ] && running; do
            if [ "$tries" -ge 200 ]; then status=1; fi
            sleep 0.05
            tries=$((tries + 1))
        done
    fi
    if [ "$status" = 0 ]; then echo .; else echo ' failed!'; fi
    return "$status"
}

case ${1:-} in
start) do_start ;;
stop) do_stop ;;
restart)
    do_stop || exit 1
    do_start
    ;;
reload | force-reload)
    printf 'Reloading Postfix configuration...'
    if postfix reload >/dev/null 2>&1; then
        echo ' done.'
    else
        echo ' failed!'
        exit 1
    fi
    ;;
status)
    if running; then
        echo "postfix is running."
    else
        echo "postfix is not running."
        exit 3
    fi
    ;;
flush | check | abort) postfix "$1" ;;
*)
    echo "Usage: /etc/init.d/postfix" \
        "{start|stop|restart|reload|flush|check|abort|force-reload|status}" >&2
    exit 1
    ;;
esac
