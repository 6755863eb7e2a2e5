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

step "The sandboxed mail host mailvane works on: Postfix delivers through the system's tables"
show postconf -h mail_version
show postconf virtual_mailbox_domains virtual_mailbox_maps virtual_alias_maps \
    virtual_mailbox_base virtual_uid_maps
show ls -l /var/spool/postfix/zavik
show sqlite3 /var/spool/postfix/zavik/passwd.db '.tables'

# What an installed host has besides: the mail handler tree and the program that refreshes it.
mkdir -p /opt/vop/handlers/info /opt/vop/bin
printf '#!/bin/sh\nexit 0\n' >/usr/lib/zavik-9.0/handlers-tmpfs && chmod 755 /usr/lib/zavik-9.0/handlers-tmpfs

# The main job: what the panel runs when an administrator creates a mail domain and a mailbox.
# The panel keeps its own rows in its database; mailvane reads them (domain aliases, quotas).
domain=example.com name=john
mariadb --no-defaults -u root vop -e "
    INSERT INTO domains (name) VALUES ('$domain');
    INSERT INTO mail (mail_name, dom_id) SELECT '$name', id FROM domains WHERE name = '$domain';"

step "The administrator adds the mail domain $domain"
show "$mv" --add-domain --domain-name=$domain
show postmap -s hash:/var/spool/postfix/zavik/virtual_domains

step "... a mail name $name with a mailbox and a password (given in VOP_PASSWORD)"
show "$mv" --add-mailname --domain-name=$domain --mailname=$name
VOP_PASSWORD='Correct-Horse-7' show "$mv" --add-mailbox --domain-name=$domain --mailname=$name
show postmap -s hash:/var/spool/postfix/zavik/vmailbox
show find /var/qmail/mailnames -printf '%M %u:%g %p\n'

step "... the alias info@$domain and a 10 MB quota for the mailbox"
mariadb --no-defaults -u root vop -e "
    INSERT INTO mail_aliases (alias, mn_id) SELECT 'info', id FROM mail WHERE mail_name = '$name';
    UPDATE mail SET mbox_quota = 10485760 WHERE mail_name = '$name';"
show "$mv" --add-alias --domain-name=$domain --mailname=$name --alias=info
show "$mv" --set-mailbox-disk-quota --domain-name=$domain --mailname=$name --disk-quota=10485760
show postmap -s hash:/var/spool/postfix/zavik/virtual
show cat /var/qmail/mailnames/$domain/$name/Maildir/maildirsize

step "The accounts the IMAP/POP3/SMTP login reads: a salted hash, never the clear password"
show sqlite3 -header -column /var/spool/postfix/zavik/passwd.db \
    'SELECT d.name AS domain, u.name, u.cmusaslsecretPLAIN AS password, u.userPassword
     FROM users u JOIN domains d ON d.id = u.dom_id ORDER BY 1, 2'

step "Postfix delivers a message to info@$domain into $name's mailbox"
show postfix start
printf 'From: root@mail.sandbox.test\nTo: info@%s\nSubject: Welcome\n\nYour mailbox works.\n' \
    "$domain" | show /usr/sbin/sendmail -i -f root@mail.sandbox.test info@$domain
new=/var/qmail/mailnames/$domain/$name/Maildir/new
for _ in $(seq 600); do
    [ -n "$(ls -A "$new")" ] && break
    sleep 0.1
done
show ls -ln "$new"
for message in "$new"/*; do show cat "$message"; done
show grep -E 'to=<|removed' "$MAILVANE_SANDBOX/maillog"

# wait_for FILE_COUNT DIR: until DIR holds that many files (mail is delivered in the background).
wait_for() {
    for _ in $(seq 600); do
        [ "$(find "$2" -type f | wc -l)" -ge "$1" ] && return 0
        sleep 0.1
    done
}

alias=$domain.example
step "A domain alias $alias: mail for $name@$alias lands in $name's mailbox"
mariadb --no-defaults -u root vop -e "
    INSERT INTO domainaliases (name, dom_id) SELECT '$alias', id FROM domains WHERE name = '$domain';"
show "$mv" --add-domain-alias --domain-name=$domain --domain-alias-name=$alias --set-reject
show postmap -s hash:/var/spool/postfix/zavik/virtual
show sqlite3 /var/spool/postfix/zavik/passwd.db \
    'SELECT u.name || "@" || d.name FROM users u JOIN domains d ON d.id = u.dom_id ORDER BY 1'
# The address-rewriting daemon learns of the new alias domain at once.
postfix reload >/dev/null 2>&1
printf 'Subject: via the alias\n\nHello.\n' | show /usr/sbin/sendmail -i $name@$alias
wait_for 2 "$new"

step "A catch-all: mail for names $domain does not have goes to $name"
show "$mv" --set-catchall --domain-name=$domain --email=$name@$domain
show postmap -q @$domain hash:/var/spool/postfix/zavik/virtual
sleep 1 # Postfix notices a changed table by its modification time, in whole seconds.
printf 'Subject: for nobody\n\nHello.\n' | show /usr/sbin/sendmail -i nobody@$domain
wait_for 3 "$new"
show ls -ln "$new"
show grep -E 'to=<(nobody|'"$name"')@' "$MAILVANE_SANDBOX/maillog"
show postfix stop

step "A mail handler: a spam filter run before local delivery for one recipient"
printf '#!/bin/sh\nexec cat\n' >/opt/vop/bin/spamfilter && chmod 755 /opt/vop/bin/spamfilter
show "$mv" --add-handler --handler-name=spam --handler-type=recipient \
    --handler-type-name=john@example.com --executable=/opt/vop/bin/spamfilter --context=demo \
    --hook=before-local --priority=10
show "$mv" --check-handler --handler-name=spam --handler-type=recipient \
    --handler-type-name=john@example.com --hook=before-local
show find /opt/vop/handlers -printf '%y %p %l\n'
show "$mv" --disable-handler --handler-name=spam --handler-type=recipient \
    --handler-type-name=john@example.com --hook=before-local
show find /opt/vop/handlers/before-local -printf '%y %p\n'

step "An attachment for $name's autoresponder, added from an upload and listed"
printf 'Price list, valid until further notice.\n' >/tmp/prices.txt
show "$mv" --add-attachment --domain-name=$domain --mailname=$name --file-name=/tmp/prices.txt \
    --attachment-file-name=prices.txt
show "$mv" --list-attachments --domain-name=$domain --mailname=$name
show "$mv" --list-attachments --domain-name=$domain --mail-all --in-blocks --fullname

# greeting PORT: the first line a TLS client reads on 127.0.0.1:PORT, or why there is none.
greeting() {
    local line
    line=$(timeout 10 openssl s_client -quiet -connect "127.0.0.1:$1" \
        -CAfile "$MAILVANE_SANDBOX/tls/cert.pem" </dev/null 2>/dev/null | head -n 1 || true)
    echo "${line:-nothing listens on port $1}"
}

step "The mail services: real Postfix and Courier daemons, the SMTPS listener switched on and off"
show sandbox-services real --no-submission
show "$mv" --start-service --mail-component=mta --mail-component=imap
show greeting 465
show "$mv" --start-service --mail-component=smtps
show postconf -M smtps/inet
show greeting 465
show "$mv" --status-service
show "$mv" --stop-service --mail-component=smtps
show greeting 465
show "$mv" --status-service --mail-component=smtps --mail-component=imap
show "$mv" --stop-service --mail-component=mta --mail-component=imap
show "$mv" --status-service --mail-component=mta

# relay_try [SWAKS OPTIONS...]: mail from 127.0.0.2 (a client outside mynetworks) to a host
# elsewhere, showing the server's answer to the recipient and to the message.
relay_try() {
    swaks --server 127.0.0.1 --local-interface 127.0.0.2 --from $name@$domain \
        --to friend@elsewhere.test --timeout 30 "$@" 2>&1 |
        grep -E '^<[-~*]* +(235|250 2\.1\.5|250 2\.0\.0|[45][0-9][0-9] )|^\*\*\*' || true
}

step "Relaying: refused to a client outside the trusted networks, allowed once it logs in"
show "$mv" --start-service --mail-component=mta --mail-component=imap
show "$mv" --set-mail-params
show postconf smtpd_recipient_restrictions smtpd_sasl_auth_enable
show relay_try
show "$mv" --set-mail-params --smtpauth
show postconf smtpd_recipient_restrictions smtpd_sasl_auth_enable
show relay_try --tls --auth PLAIN --auth-user $name@$domain --auth-password 'Correct-Horse-7'
show relay_try --tls --auth PLAIN --auth-user $name@$domain --auth-password 'wrong'
show "$mv" --stop-service --mail-component=mta --mail-component=imap

step "Drift made by hand, found by mailvane-doctor and repaired"
doctor=$(dirname -- "$mv")/mailvane-doctor
show "$doctor" check
show postmap -d "$name@$alias" hash:/var/spool/postfix/zavik/virtual
show rm -r "/var/qmail/mailnames/$domain/$name/Maildir/.Spam"
show "$doctor" check
show "$doctor" check --format=json
show "$doctor" repair --dry-run
show "$doctor" repair
show "$doctor" check
show "$doctor" list --format=tsv
