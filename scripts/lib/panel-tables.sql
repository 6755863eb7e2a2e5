-- The panel database "vop" of the sandbox host: the tables and columns mailvane reads, with the
-- types and keys a panel would give them. Name columns accept NULL and there are no foreign
-- keys, so tests can also store the odd rows a damaged panel database may hold.
CREATE DATABASE vop CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
USE vop;

-- One row per hosted domain; name in ASCII (IDNA) form. limits_id selects rows of Limits.
CREATE TABLE domains (
    id        INT UNSIGNED NOT NULL AUTO_INCREMENT,
    name      VARCHAR(255) NULL,
    limits_id INT UNSIGNED NULL,
    PRIMARY KEY (id),
    UNIQUE KEY domains_name (name)
) ENGINE=InnoDB;

-- One row per domain alias; dom_id is the id of the domain it belongs to.
CREATE TABLE domainaliases (
    id     INT UNSIGNED NOT NULL AUTO_INCREMENT,
    name   VARCHAR(255) NULL,
    dom_id INT UNSIGNED NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY domainaliases_name (name),
    KEY domainaliases_dom_id (dom_id)
) ENGINE=InnoDB;

-- One row per mail name of a domain. mbox_quota is the mailbox's own limit in bytes; -1 (and
-- NULL) mean that the domain's default limit applies.
CREATE TABLE mail (
    id         INT UNSIGNED NOT NULL AUTO_INCREMENT,
    mail_name  VARCHAR(245) NULL,
    dom_id     INT UNSIGNED NOT NULL,
    mbox_quota BIGINT       NULL DEFAULT -1,
    PRIMARY KEY (id),
    UNIQUE KEY mail_dom_id_mail_name (dom_id, mail_name)
) ENGINE=InnoDB;

-- One row per alias of a mail name; mn_id is the id of the mail row.
CREATE TABLE mail_aliases (
    id    INT UNSIGNED NOT NULL AUTO_INCREMENT,
    alias VARCHAR(245) NULL,
    mn_id INT UNSIGNED NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY mail_aliases_mn_id_alias (mn_id, alias)
) ENGINE=InnoDB;

-- Named limits; all rows with the same id form the limit set of the domains pointing at it.
-- The limit "mbox_quota" is the domain's default mailbox limit in bytes.
CREATE TABLE Limits (
    id         INT UNSIGNED NOT NULL,
    limit_name VARCHAR(255) NOT NULL,
    value      VARCHAR(255) NULL,
    PRIMARY KEY (id, limit_name)
) ENGINE=InnoDB;

-- Panel-wide parameters as text; a boolean parameter is true exactly when val is "true".
CREATE TABLE misc (
    param VARCHAR(255) NOT NULL,
    val   VARCHAR(255) NULL,
    PRIMARY KEY (param)
) ENGINE=InnoDB;
