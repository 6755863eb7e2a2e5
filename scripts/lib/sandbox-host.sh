# shellcheck shell=bash
# Builds the throwaway mail host of scripts/sandbox; sourced by it, never run on its own.
#
# Every function runs as root inside the sandbox's private mount namespace and changes only
# mounts of that namespace and files on the tmpfs and overlay file systems it mounts there:
# a path that does not exist on the host is created in an overlay of its nearest existing
# ancestor, never in that ancestor itself. A failing step ends the sandbox through sb_die.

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

SANDBOX_MYSQL_SOCKET=/run/mysqld/mysqld.sock
SANDBOX_AUTH_DB=/var/spool/postfix/zavik/passwd.db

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
    mkdir -p "$stage/postfix" "$stage/init.d"
    for f in dynamicmaps.cf dynamicmaps.cf.d postfix-files postfix-files.d post-install \
        postfix-script makedefs.out main.cf.proto master.cf.proto sasl; do
        if [ -e "/etc/postfix/$f" ] || [ -L "/etc/postfix/$f" ]; then
            cp -a "/etc/postfix/$f" "$stage/postfix/"
        fi
    done
    for f in postfix courier-imap; do
        if [ -f "/etc/init.d/$f" ]; then cp -a "/etc/init.d/$f" "$stage/init.d/"; fi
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

    # /var/lock usually leads to /run/lock; its content here is the sandbox's own.
    if [ -d /run/lock ]; then sb_tmpfs /run/lock 1777 root:root; fi

    local ancestors=()
    for p in "${SANDBOX_FIXED_PATHS[@]}" /run/mysqld; do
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

    for p in "${SANDBOX_FIXED_PATHS[@]}" /run/mysqld; do
        if [ ! -e "$p" ]; then
            a=$(sb_nearest_existing "$p")
            sb_is_private "$a" || sb_die "no private parent for $p"
            mkdir -p "$p"
        fi
    done
    for p in "${SANDBOX_FIXED_PATHS[@]}"; do
        sb_tmpfs "$p" 0755 root:root
    done
    sb_say "tmpfs on ${SANDBOX_FIXED_PATHS[*]}"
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

# Init scripts: recording stand-ins by default; with SANDBOX_INIT=real the host's own.
# A stand-in gets its log path written in, since callers may run it with an empty environment.
sb_setup_init_scripts() {
    local log=$1 mode=$2 name real
    : >"$log"
    chmod 0666 "$log"
    for name in postfix courier-imap; do
        real=$SANDBOX_DIR/stage/init.d/$name
        if [ "$mode" = real ] && [ -f "$real" ]; then
            cp -p "$real" "/etc/init.d/$name"
            sb_say "/etc/init.d/$name is the host's script"
            continue
        fi
        cat >"/etc/init.d/$name" <<EOF
#!/bin/sh
# Stand-in for the $name init script of a mailvane sandbox: records its arguments and succeeds.
printf '%s\n' "$name \$*" >>'$log'
case "\$1" in
status) echo "$name is running." ;;
esac
exit 0
EOF
        chmod 0755 "/etc/init.d/$name"
    done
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

# Builds the whole host. $1: the repository root.
sb_build_host() {
    local repo=$1 lib=$1/scripts/lib mode=${SANDBOX_INIT:-stand-in}
    case $mode in
    stand-in | real) ;;
    *) sb_die "SANDBOX_INIT must be 'real' or 'stand-in' (the default), not '$mode'" ;;
    esac
    sb_mount_layout
    sb_add_popuser
    sb_setup_postfix "$lib"
    sb_setup_auth_db "$repo/src/mail/mail_auth_schema.sql"
    sb_setup_init_scripts "$SANDBOX_DIR/initd.log" "$mode"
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
