# shellcheck shell=bash
# Builds the throwaway mail host of scripts/sandbox; sourced by it (and, inside a sandbox, by
# sandbox-services), never run on its own.
#
# Every function runs as root inside the sandbox's private mount and network namespaces and
# changes only mounts of that namespace, its network's loopback, and files on the tmpfs and
# overlay file systems it mounts there: a path that does not exist on the host is created in an
# overlay of its nearest existing ancestor, never in that ancestor itself. A failing step ends
# the sandbox through sb_die.

SANDBOX_DIR=/run/mailvane-sandbox

# The fixed paths mailvane, and the Postfix it drives, read or write. Each gets a fresh tmpfs.
SANDBOX_FIXED_PATHS=(
    /var/spool/postfix
    /etc/postfix
    /var/qmail/mailnames
    /opt/vop
    /etc/vop
    /etc/domainkeys
    /etc/vop-spf
    /etc/courier-imap
    /var/lock/files
    /var/lib/zavik
    /usr/lib/zavik-9.0
    /etc/init.d
    /var/lib/postfix
    /var/mail
)

# Paths of the real mail services that no mailvane command touches but whose content must be
# the sandbox's own: Courier's run-time and state directories, each a fresh tmpfs. /etc/courier,
# where Courier reads its files, is /etc/courier-imap (a bind mount), where mailvane writes them.
SANDBOX_SERVICE_PATHS=(/run/courier /var/lib/courier)
SANDBOX_COURIER_CONF=/etc/courier

SANDBOX_MYSQL_SOCKET=/run/mysqld/mysqld.sock
SANDBOX_AUTH_DB=/var/spool/postfix/zavik/passwd.db
SANDBOX_MAILNAMES=/var/qmail/mailnames
# Courier's authentication daemon puts its socket in /run/courier/authdaemon (compiled in);
# there it is a link to this directory, which Postfix's chrooted smtpd sees as
# /var/run/courier/authdaemon.
SANDBOX_AUTHDAEMON_DIR=/var/spool/postfix/var/run/courier/authdaemon

sb_say() {
    if [ "${SANDBOX_VERBOSE:-0}" = 1 ]; then
        printf 'sandbox: %s %s\n' "${EPOCHREALTIME}" "$*" >&2
    fi
}

sb_die() {
    printf 'sandbox: %s\n' "$*" >&2
    exit 125
}

# Directories (resolved) below which this namespace's writes land on its own file systems.
SB_PRIVATE_ROOTS=()

sb_is_private() {
    local real root
    real=$(realpath -e -- "$1") || return 1
    for root in "${SB_PRIVATE_ROOTS[@]}"; do
        if [ "$real" = "$root" ] || [ "${real#"$root"/}" != "$real" ]; then
            return 0
        fi
    done
    return 1
}

sb_nearest_existing() {
    local p=$1
    while [ ! -e "$p" ]; do
        p=$(dirname -- "$p")
    done
    printf '%s\n' "$p"
}

# Mount points strictly below $1 that are not below another one of them.
sb_top_submounts() {
    local dir=$1 target top tops=()
    while IFS= read -r target; do
        target=$(printf '%b' "$target")
        case $target in "$dir"/*) ;; *) continue ;; esac
        for top in "${tops[@]}"; do
            [ "${target#"$top"/}" != "$target" ] && continue 2
        done
        tops+=("$target")
    done < <(findmnt -rn -o TARGET | LC_ALL=C sort)
    if [ ${#tops[@]} -gt 0 ]; then printf '%s\n' "${tops[@]}"; fi
}

# Mounts a writable overlay of directory $1 whose changes live in $2 (a directory on tmpfs).
# File systems mounted below $1 are carried over so the overlay hides none of them.
sb_overlay() {
    local dir=$1 store=$2 sub i=0 keep
    [ "$dir" != / ] || sb_die "refusing to overlay /"
    mkdir -p "$store/upper" "$store/work" "$store/keep"
    local subs=()
    while IFS= read -r sub; do subs+=("$sub"); done < <(sb_top_submounts "$dir")
    for sub in "${subs[@]}"; do
        keep="$store/keep/$i"
        if [ -d "$sub" ]; then mkdir "$keep"; else : >"$keep"; fi
        mount --rbind "$sub" "$keep" || sb_die "cannot keep mount $sub"
        i=$((i + 1))
    done
    mount -t overlay sandbox-overlay \
        -o "lowerdir=$dir,upperdir=$store/upper,workdir=$store/work" "$dir" ||
        sb_die "cannot mount an overlay on $dir"
    i=0
    for sub in "${subs[@]}"; do
        mount --move "$store/keep/$i" "$sub" || sb_die "cannot restore mount $sub"
        i=$((i + 1))
    done
    SB_PRIVATE_ROOTS+=("$(realpath -e -- "$dir")")
    sb_say "overlay on $dir"
}

sb_tmpfs() {
    local dir=$1 mode=$2 owner=$3
    mount -t tmpfs -o "mode=$mode" sandbox-tmpfs "$dir" || sb_die "cannot mount a tmpfs on $dir"
    chown "$owner" "$dir"
    SB_PRIVATE_ROOTS+=("$(realpath -e -- "$dir")")
}

# Copies of host files that the fresh mounts are about to hide.
sb_stage_host_files() {
    local stage=$1 f
    mkdir -p "$stage/postfix" "$stage/courier"
    for f in dynamicmaps.cf dynamicmaps.cf.d postfix-files postfix-files.d post-install \
        postfix-script makedefs.out main.cf.proto master.cf.proto sasl; do
        if [ -e "/etc/postfix/$f" ] || [ -L "/etc/postfix/$f" ]; then
            cp -a "/etc/postfix/$f" "$stage/postfix/"
        fi
    done
    # Courier's files as its packages installed them (not the host's keys and certificates).
    for f in authdaemonrc authsqliterc imapd imapd-ssl pop3d pop3d-ssl dhparams.pem imapaccess \
        shared; do
        if [ -e "/etc/courier/$f" ]; then cp -a "/etc/courier/$f" "$stage/courier/"; fi
    done
    cp /etc/passwd /etc/group "$stage/"
}

# The mount layout: the private directory, fresh tmpfs file systems on every fixed path, and
# overlays only where a fixed path has no existing parent to mount on.
sb_mount_layout() {
    local base p a
    # The private directory starts on /tmp, which is only shadowed until it moves into /run.
    base=/tmp
    mount -t tmpfs -o mode=0755 sandbox-private "$base" || sb_die "cannot mount the private tmpfs"
    sb_stage_host_files "$base/stage"
    sb_overlay /run "$base/overlay/_run"
    mkdir -p "$SANDBOX_DIR"
    mount --move "$base" "$SANDBOX_DIR" || sb_die "cannot move the private tmpfs to $SANDBOX_DIR"
    SB_PRIVATE_ROOTS+=("$SANDBOX_DIR")

    # The host's service manager stays out of reach: init scripts hand a start over to it
    # when its directory is there, and syslog() would write into the host's journal.
    if [ -d /run/systemd ]; then
        mount -t tmpfs -o mode=0755,ro sandbox-hidden /run/systemd ||
            sb_die "cannot hide /run/systemd"
    fi

    # /var/lock usually leads to /run/lock; its content here is the sandbox's own.
    if [ -d /run/lock ]; then sb_tmpfs /run/lock 1777 root:root; fi

    local made=("${SANDBOX_FIXED_PATHS[@]}" /run/mysqld "${SANDBOX_SERVICE_PATHS[@]}"
        "$SANDBOX_COURIER_CONF")
    local ancestors=()
    for p in "${made[@]}"; do
        [ -e "$p" ] && continue
        a=$(sb_nearest_existing "$p")
        sb_is_private "$a" && continue
        ancestors+=("$a")
    done
    # Outer ancestors first; an ancestor inside an overlaid one needs no overlay of its own.
    while IFS= read -r a; do
        [ -n "$a" ] || continue
        sb_is_private "$a" && continue
        sb_overlay "$a" "$SANDBOX_DIR/overlay/$(printf '%s' "$a" | tr / _)"
    done < <(printf '%s\n' "${ancestors[@]}" | sort -u)

    for p in "${made[@]}"; do
        if [ ! -e "$p" ]; then
            a=$(sb_nearest_existing "$p")
            sb_is_private "$a" || sb_die "no private parent for $p"
            mkdir -p "$p"
        fi
    done
    for p in "${SANDBOX_FIXED_PATHS[@]}" "${SANDBOX_SERVICE_PATHS[@]}"; do
        sb_tmpfs "$p" 0755 root:root
    done
    mount --bind /etc/courier-imap "$SANDBOX_COURIER_CONF" ||
        sb_die "cannot bind /etc/courier-imap on $SANDBOX_COURIER_CONF"
    sb_say "tmpfs on ${SANDBOX_FIXED_PATHS[*]} ${SANDBOX_SERVICE_PATHS[*]}"
}

# The network namespace's only interface, loopback, brought up: 127.0.0.1 and the rest of
# 127.0.0.0/8 (127.0.0.2 as a second client address) reach this namespace's listeners only.
sb_setup_network() {
    command -v ip >/dev/null || sb_die "ip (iproute2) is missing"
    ip link set lo up || sb_die "cannot bring up the loopback interface"
    ip -4 -o addr show dev lo | grep -q ' 127\.0\.0\.1/8 ' ||
        sb_die "loopback has no 127.0.0.1/8: $(ip -4 -o addr show dev lo)"
    sb_say "network: $(ip -o link show | cut -d' ' -f2 | tr -d '\n')"
}

# /etc/passwd and /etc/group with the mail user "popuser" (uid = gid, the first free one).
sb_add_popuser() {
    local stage=$SANDBOX_DIR/stage etc=$SANDBOX_DIR/etc id
    mkdir -p "$etc"
    cp -p "$stage/passwd" "$etc/passwd"
    cp -p "$stage/group" "$etc/group"
    if ! grep -q '^popuser:' "$etc/passwd"; then
        if ! grep -q '^popuser:' "$etc/group"; then
            for id in $(seq 500 999) none; do
                awk -F: -v id="$id" '$3 == id { found = 1 } END { exit !found }' \
                    "$etc/passwd" "$etc/group" || break
            done
            [ "$id" != none ] || sb_die "no free id for popuser"
            printf 'popuser:x:%s:\n' "$id" >>"$etc/group"
        fi
        id=$(awk -F: '$1 == "popuser" { print $3 }' "$etc/group")
        printf 'popuser:x:%s:%s:mail user:/var/qmail/mailnames:/usr/sbin/nologin\n' \
            "$id" "$id" >>"$etc/passwd"
    fi
    # Postfix's daemons keep their user's groups: in Courier's group, the chrooted smtpd
    # reaches the authentication daemon's socket for SMTP AUTH.
    if grep -q '^courier:' "$etc/group" && grep -q '^postfix:' "$etc/passwd"; then
        awk -F: -v OFS=: '$1 == "courier" && ("," $4 ",") !~ /,postfix,/ {
            $4 = ($4 == "" ? "postfix" : $4 ",postfix") } { print }' "$etc/group" >"$etc/group.new"
        chmod --reference="$etc/group" "$etc/group.new"
        mv "$etc/group.new" "$etc/group"
    fi
    mount --bind "$etc/passwd" /etc/passwd || sb_die "cannot bind /etc/passwd"
    mount --bind "$etc/group" /etc/group || sb_die "cannot bind /etc/group"
    sb_say "popuser is $(getent passwd popuser)"
}

# Queue directories as Postfix's own file list describes them.
sb_postfix_queue_dirs() {
    local files=/etc/postfix/postfix-files path owner group mode
    [ -f "$files" ] || sb_die "missing $files (is postfix installed?)"
    # shellcheck disable=SC2016 # the pattern matches the literal text "$queue_directory"
    grep '^\$queue_directory/[^:]*:d:' "$files" | while IFS=: read -r path _ owner group mode _; do
        path=/var/spool/postfix/${path#\$queue_directory/}
        owner=${owner/\$mail_owner/postfix}
        group=${group/\$setgid_group/postdrop}
        [ "$group" = - ] && group=root
        mkdir -p "$path"
        chown "$owner:$group" "$path"
        chmod "$mode" "$path"
    done
}

sb_setup_postfix() {
    local stage=$SANDBOX_DIR/stage/postfix lib=$1
    cp -a "$stage/." /etc/postfix/
    [ -f /usr/share/postfix/master.cf.dist ] || sb_die "missing /usr/share/postfix/master.cf.dist"
    cp /usr/share/postfix/master.cf.dist /etc/postfix/master.cf
    local uid gid
    uid=$(id -u popuser) || sb_die "popuser has no uid"
    gid=$(id -g popuser) || sb_die "popuser has no gid"
    sed -e "s|@SANDBOX_DIR@|$SANDBOX_DIR|g" -e "s|@POPUSER_UID@|$uid|g" \
        -e "s|@POPUSER_GID@|$gid|g" "$lib/sandbox-main.cf" >/etc/postfix/main.cf
    chmod 0644 /etc/postfix/main.cf /etc/postfix/master.cf
    # Postfix waits for a configuration file written within the current second to settle.
    touch -d '2 seconds ago' /etc/postfix/main.cf /etc/postfix/master.cf

    sb_postfix_queue_dirs
    mkdir -p /var/spool/postfix/pid /var/spool/postfix/zavik
    sb_setup_tables
    chown postfix:postfix /var/lib/postfix
    chmod 0700 /var/lib/postfix
    chown root:mail /var/mail
    chmod 2775 /var/mail
    # Files that chrooted Postfix daemons need, as the distribution copies them at start.
    if [ -x /usr/lib/postfix/configure-instance.sh ]; then
        local log=$SANDBOX_DIR/configure-instance.log
        /usr/lib/postfix/configure-instance.sh - >"$log" 2>&1 ||
            sb_die "configure-instance.sh failed: $(tail -n 5 "$log")"
    fi
    sb_say "postfix configured: $(postconf -h myhostname)"
}

# The lookup tables of the mail system, empty, as an installed host has them before the first
# domain is added (mailvane changes tables; it does not create missing ones).
sb_setup_tables() {
    local name path
    for name in virtual_domains virtual vmailbox aliases blacklists; do
        path=/var/spool/postfix/zavik/$name
        : >"$path"
        postmap "hash:$path" || sb_die "cannot build hash:$path"
        rm -f -- "$path"
    done
}

# The mail authentication database, with the owner and modes mailvane gives it in the spool.
sb_setup_auth_db() {
    local schema=$1 dir
    dir=$(dirname "$SANDBOX_AUTH_DB")
    sqlite3 "$SANDBOX_AUTH_DB" <"$schema" || sb_die "cannot create $SANDBOX_AUTH_DB"
    chown postfix:root "$dir" "$SANDBOX_AUTH_DB"
    chmod 0770 "$dir"
    chmod 0460 "$SANDBOX_AUTH_DB"
}

# The self-signed certificate of mail.sandbox.test (also localhost and 127.0.0.1) that
# Postfix's smtpd and Courier's TLS daemons present: $SANDBOX_DIR/tls/cert.pem, its key in
# key.pem, and both in courier.pem, the form Courier reads. Clients verify against cert.pem.
sb_make_tls() {
    local dir=$SANDBOX_DIR/tls log=$SANDBOX_DIR/tls/openssl.log
    mkdir -p "$dir"
    chmod 0755 "$dir"
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -days 30 -subj /CN=mail.sandbox.test \
        -addext subjectAltName=DNS:mail.sandbox.test,DNS:localhost,IP:127.0.0.1 \
        -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$log" 2>&1) ||
        sb_die "cannot make the TLS certificate: $(tail -n 5 "$log")"
    chmod 0644 "$dir/cert.pem"
    (umask 077 && cat "$dir/key.pem" "$dir/cert.pem" >"$dir/courier.pem")
    chmod 0640 "$dir/courier.pem"
    if getent group courier >/dev/null; then chgrp courier "$dir/courier.pem"; fi
}

# Sets NAME=VALUE in one of Courier's shell-syntax files, where the stock file has the line.
sb_courier_set() {
    local file=$1 name=$2 value=$3
    grep -q "^$name=" "$file" || sb_die "$file has no $name line"
    sed -i "s|^$name=.*|$name=$value|" "$file"
}

# Courier's files for the sandbox, from its packages' own: the authentication daemon uses only
# its SQLite module, on passwd.db, and the TLS daemons present the sandbox's certificate.
sb_prepare_courier() {
    local stage=$SANDBOX_DIR/stage/courier dir=$1 uid gid f
    [ -f "$stage/authsqliterc" ] || return 0
    cp -a "$stage/." "$dir/"
    sb_courier_set "$dir/authdaemonrc" authmodulelist '"authsqlite"'
    for f in imapd-ssl pop3d-ssl; do
        sb_courier_set "$dir/$f" TLS_CERTFILE "$SANDBOX_DIR/tls/courier.pem"
    done
    if ! uid=$(id -u popuser) || ! gid=$(id -g popuser); then
        sb_die "popuser has no ids"
    fi
    # An account logs in while neither it nor its domain is turned off; its mail is where
    # mailvane keeps it, below the mail-names root, as popuser. Courier keeps the stock file's
    # "##NAME:" sections and reads SQLITE_USER_TABLE even when the query is given whole.
    local home="'$SANDBOX_MAILNAMES/' || d.name || '/' || u.name"
    local select="SELECT u.name || '@' || d.name, u.cmusaslsecretPLAIN, '', $uid, $gid,"
    select+=" $home, $home || '/Maildir', '', u.name, ''"
    select+=" FROM users u JOIN domains d ON u.dom_id = d.id"
    select+=" WHERE u.status = 0 AND d.status = 0"
    select+=" AND u.name = lower('\$(local_part)') AND d.name = lower('\$(domain)')"
    awk -v db="$SANDBOX_AUTH_DB" -v select="$select" '
        /^SQLITE_DATABASE[ \t]/ { print "SQLITE_DATABASE\t\t" db; next }
        /^SQLITE_USER_TABLE[ \t]/ { print "SQLITE_USER_TABLE\tusers"; next }
        /^##NAME: SQLITE_ENUMERATE_CLAUSE:/ { print "SQLITE_SELECT_CLAUSE\t" select "\n" }
        { print }' "$stage/authsqliterc" >"$dir/authsqliterc"
    if ! grep -q '^SQLITE_SELECT_CLAUSE' "$dir/authsqliterc" ||
        ! grep -q "^SQLITE_DATABASE.*$SANDBOX_AUTH_DB\$" "$dir/authsqliterc"; then
        sb_die "cannot adapt Courier's authsqliterc"
    fi
}

# The init scripts and files of both kinds of services, kept in $SANDBOX_DIR/services:
# stand-in/ holds scripts that record their arguments in $1 (written in, since callers may run
# them with an empty environment) and succeed; real/ holds the sandbox's scripts for Postfix
# and for Courier, and Courier's files. sb_select_services installs one kind.
sb_prepare_services() {
    local log=$1 lib=$2 dir=$SANDBOX_DIR/services name
    mkdir -p "$dir/stand-in" "$dir/real/courier"
    : >"$log"
    chmod 0666 "$log"
    for name in postfix courier-imap; do
        cat >"$dir/stand-in/$name" <<EOF
#!/bin/sh
# Stand-in for the $name init script of a mailvane sandbox: records its arguments and succeeds.
printf '%s\n' "$name \$*" >>'$log'
case "\$1" in
status) echo "$name is running." ;;
esac
exit 0
EOF
        chmod 0755 "$dir/stand-in/$name"
    done
    cp "$lib/sandbox-postfix-init.sh" "$dir/real/postfix"
    chmod 0755 "$dir/real/postfix"
    sb_prepare_courier "$dir/real/courier"
    if [ -f "$dir/real/courier/authsqliterc" ]; then
        sed "s|@AUTHDAEMON_DIR@|$SANDBOX_AUTHDAEMON_DIR|g" "$lib/sandbox-courier-init.sh" \
            >"$dir/real/courier-imap"
        chmod 0755 "$dir/real/courier-imap"
    fi
}

# Postfix's services for mail clients, as the distribution's master.cf describes them and with
# the names mailvane gives them: submission (587, STARTTLS required) and smtps (465, TLS from
# the start), each relaying only for clients that authenticated with SMTP AUTH, which Cyrus SASL
# checks through Courier's authentication daemon. Services already in master.cf stay as they
# are.
sb_add_submission_services() {
    # shellcheck disable=SC2054 # the comma belongs to the Postfix restriction list
    local common=(smtpd_sasl_auth_enable=yes smtpd_reject_unlisted_recipient=no
        smtpd_relay_restrictions=permit_sasl_authenticated,reject
        milter_macro_daemon_name=ORIGINATING) service opts o
    for service in submission smtps; do
        [ -z "$(postconf -M "$service/inet" 2>/dev/null)" ] || continue
        postconf -M "$service/inet=$service inet n - y - - smtpd" ||
            sb_die "cannot add $service to master.cf"
        if [ "$service" = submission ]; then
            opts=(syslog_name=postfix/submission smtpd_tls_security_level=encrypt
                smtpd_tls_auth_only=yes "${common[@]}")
        else
            opts=(syslog_name=postfix/smtps smtpd_tls_wrappermode=yes "${common[@]}")
        fi
        for o in "${opts[@]}"; do
            postconf -P "$service/inet/$o" || sb_die "cannot set $o on $service in master.cf"
        done
    done
    # Postfix waits for a configuration file written within the current second to settle.
    touch -d '2 seconds ago' /etc/postfix/master.cf
}

# Cyrus SASL for Postfix's smtpd: plain-text mechanisms, checked by Courier's authentication
# daemon through its socket as the chrooted smtpd sees it.
sb_add_smtpd_sasl() {
    [ ! -e /etc/postfix/sasl/smtpd.conf ] || return 0
    mkdir -p /etc/postfix/sasl
    printf '%s\n' "pwcheck_method: authdaemond" \
        "authdaemond_path: ${SANDBOX_AUTHDAEMON_DIR#/var/spool/postfix}/socket" \
        "mech_list: PLAIN LOGIN" >/etc/postfix/sasl/smtpd.conf
}

# Installs the init scripts of one kind of services in /etc/init.d. "stand-in": the recording
# stand-ins. "real": the sandbox's /etc/init.d/postfix for its Postfix and
# /etc/init.d/courier-imap for Courier's daemons, Courier's files in /etc/courier-imap where
# mailvane has not written them, Cyrus SASL's smtpd.conf and, unless $2 is "no-submission", the
# submission and smtps services in master.cf. Nothing is started.
sb_select_services() {
    local mode=$1 submission=${2:-submission} dir=$SANDBOX_DIR/services f
    case $mode in
    stand-in)
        cp -p "$dir/stand-in/postfix" "$dir/stand-in/courier-imap" /etc/init.d/
        ;;
    real)
        [ -f "$dir/real/courier-imap" ] ||
            sb_die "Courier is not installed (scripts/install-deps installs it)"
        cp -p "$dir/real/postfix" "$dir/real/courier-imap" /etc/init.d/
        for f in "$dir/real/courier/"*; do
            if [ ! -e "/etc/courier-imap/${f##*/}" ]; then cp -a "$f" /etc/courier-imap/; fi
        done
        sb_add_smtpd_sasl
        if [ "$submission" != no-submission ]; then sb_add_submission_services; fi
        ;;
    *) sb_die "services must be 'real' or 'stand-in', not '$mode'" ;;
    esac
    sb_say "services: $mode"
}

sb_mysql_root() {
    mariadb --no-defaults --protocol=socket --socket="$SANDBOX_MYSQL_SOCKET" --user=root
}

# A private MariaDB server on /run/mysqld/mysqld.sock with the panel database and its admin
# account. Sets SB_MYSQL_PID. The server dies with this shell even if the shell is killed.
sb_start_mysql() {
    local lib=$1 dir=$SANDBOX_DIR/mysql opts password i
    mkdir -p "$dir/data" "$dir/run" "$dir/tmp"
    mount --bind "$dir/run" /run/mysqld || sb_die "cannot bind /run/mysqld"
    opts=(--no-defaults --user=root --basedir=/usr --datadir="$dir/data" --tmpdir="$dir/tmp"
        --socket="$SANDBOX_MYSQL_SOCKET" --pid-file=/run/mysqld/mysqld.pid --skip-networking
        --log-error="$dir/error.log" --lc-messages=en_US
        --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
        --innodb-buffer-pool-size=8M --innodb-log-file-size=4M
        --innodb-data-file-path=ibdata1:4M:autoextend --innodb-autoextend-increment=1
        --innodb-temp-data-file-path=ibtmp1:4M:autoextend
        --performance-schema=OFF --skip-log-bin)
    # System tables only: no help tables, no sys schema, root through the unix socket.
    {
        printf '%s\n' "CREATE DATABASE IF NOT EXISTS mysql;" "USE mysql;" \
            "SET @auth_root_socket='root';"
        cat /usr/share/mysql/mysql_system_tables.sql /usr/share/mysql/mysql_system_tables_data.sql
    } | mariadbd "${opts[@]}" --bootstrap >"$dir/bootstrap.log" 2>&1 ||
        sb_die "MariaDB bootstrap failed: $(tail -n 5 "$dir/bootstrap.log" "$dir/error.log")"
    setpriv --pdeathsig KILL -- mariadbd "${opts[@]}" </dev/null >>"$dir/error.log" 2>&1 &
    SB_MYSQL_PID=$!
    for i in $(seq 600); do
        [ -S "$SANDBOX_MYSQL_SOCKET" ] && break
        kill -0 "$SB_MYSQL_PID" 2>/dev/null ||
            sb_die "MariaDB did not start: $(tail -n 5 "$dir/error.log")"
        sleep 0.05
    done
    [ -S "$SANDBOX_MYSQL_SOCKET" ] || sb_die "MariaDB did not open its socket"
    sb_mysql_root <"$lib/panel-tables.sql" || sb_die "cannot create the panel tables"
    password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    (umask 077 && printf '%s\n' "$password" >/etc/vop/.vop.shadow)
    chmod 0600 /etc/vop/.vop.shadow
    printf "CREATE USER 'admin'@'localhost' IDENTIFIED BY '%s';
GRANT SELECT ON vop.* TO 'admin'@'localhost';\n" "$password" | sb_mysql_root ||
        sb_die "cannot create the panel account"
    sb_say "MariaDB $SB_MYSQL_PID on $SANDBOX_MYSQL_SOCKET"
}

# What every fixed path held once the host was built; tests restore it from here.
sb_save_pristine() {
    local p
    printf '%s\n' "${SANDBOX_FIXED_PATHS[@]}" >"$SANDBOX_DIR/fixed-paths"
    for p in "${SANDBOX_FIXED_PATHS[@]}"; do
        mkdir -p "$SANDBOX_DIR/pristine$p"
        cp -a "$p/." "$SANDBOX_DIR/pristine$p/"
    done
}

# Builds the whole host. $1: the repository root; $2: the services it starts with, "stand-in"
# or "real" (see sb_select_services).
sb_build_host() {
    local repo=$1 lib=$1/scripts/lib mode=$2
    case $mode in
    stand-in | real) ;;
    *) sb_die "MAILVANE_SANDBOX_SERVICES must be 'real' or 'stand-in' (the default), not '$mode'" ;;
    esac
    sb_mount_layout
    sb_setup_network
    sb_add_popuser
    sb_make_tls
    sb_setup_postfix "$lib"
    sb_setup_auth_db "$repo/src/mail/mail_auth_schema.sql"
    sb_prepare_services "$SANDBOX_DIR/initd.log" "$lib"
    sb_select_services "$mode"
    sb_start_mysql "$lib"
    sb_save_pristine
}

# Ends every process still in this mount namespace but the calling shell: the MariaDB
# server, a Postfix started inside, and whatever else the command left behind. All their
# state lives on file systems that vanish with the namespace, so none needs an orderly stop.
sb_stop_all() {
    local pid i alive
    if [ -n "${SB_MYSQL_PID:-}" ]; then
        kill -KILL "$SB_MYSQL_PID" 2>/dev/null || true
        wait "$SB_MYSQL_PID" 2>/dev/null || true
        SB_MYSQL_PID=
    fi
    # The scan itself forks nothing, so it never finds helpers of its own.
    for i in $(seq 100); do
        alive=()
        for pid in /proc/[0-9]*; do
            pid=${pid#/proc/}
            [ "$pid" = $$ ] && continue
            if [ /proc/"$pid"/ns/mnt -ef /proc/$$/ns/mnt ]; then alive+=("$pid"); fi
        done
        [ ${#alive[@]} -eq 0 ] && return 0
        kill -KILL "${alive[@]}" 2>/dev/null || true
        sleep 0.02
    done
    printf 'sandbox: processes survive in the namespace: %s\n' "${alive[*]}" >&2
}
