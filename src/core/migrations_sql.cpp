// The scripts of the released migrations 1 to 40. Every database that applied
// one stores the checksum of its exact bytes: never edit a script here, not
// even white space or a comment. A schema change is a new migration appended
// to the list in migrations.cpp.
#include "core/migrations_sql.h"

namespace mirvel::migration_sql {

// Referenced tables come before the tables that point at them: item and warehouse, then
// doc_header, then doc_line. The ledger's doc_id and doc_line_id have no REFERENCES clause, which
// is what later lets v11 and v13 drop and rebuild doc_line. Money is whole cents. One document
// line can have several movements only under different biz_type values, because (doc_line_id,
// biz_type) is unique, and a warehouse and item pair has a single balance row. The code indexes
// also cover rows with is_deleted 1, so a deleted item keeps its code taken. The newline after the
// opening parenthesis is part of the checksummed bytes.
const char kV1InitialSchema[] = R"sql(
CREATE TABLE item (
  id          INTEGER PRIMARY KEY,
  code        TEXT NOT NULL,
  name        TEXT NOT NULL,
  spec        TEXT NOT NULL DEFAULT '',
  unit        TEXT NOT NULL DEFAULT '件',
  status      INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted  INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at  TEXT NOT NULL,
  created_by  TEXT NOT NULL DEFAULT 'system',
  updated_at  TEXT NOT NULL,
  updated_by  TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_item_code ON item (code);

CREATE TABLE warehouse (
  id          INTEGER PRIMARY KEY,
  code        TEXT NOT NULL,
  name        TEXT NOT NULL,
  is_default  INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  status      INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted  INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at  TEXT NOT NULL,
  created_by  TEXT NOT NULL DEFAULT 'system',
  updated_at  TEXT NOT NULL,
  updated_by  TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_warehouse_code ON warehouse (code);

CREATE TABLE doc_header (
  id                  INTEGER PRIMARY KEY,
  doc_no              TEXT NOT NULL,
  doc_type            TEXT NOT NULL,
  doc_date            TEXT NOT NULL,
  warehouse_id        INTEGER NOT NULL REFERENCES warehouse(id),
  customer            TEXT NOT NULL DEFAULT '',
  status              TEXT NOT NULL CHECK (status IN ('DRAFT', 'APPROVED', 'VOIDED')),
  total_qty           INTEGER NOT NULL DEFAULT 0,
  total_amount_cents  INTEGER NOT NULL DEFAULT 0,
  created_at          TEXT NOT NULL,
  created_by          TEXT NOT NULL DEFAULT 'system',
  approved_at         TEXT,
  approved_by         TEXT
);
CREATE UNIQUE INDEX uk_doc_header_no ON doc_header (doc_no);
CREATE INDEX idx_doc_header_type_date ON doc_header (doc_type, doc_date);
CREATE INDEX idx_doc_header_warehouse ON doc_header (warehouse_id, doc_date);

CREATE TABLE doc_line (
  id            INTEGER PRIMARY KEY,
  doc_id        INTEGER NOT NULL REFERENCES doc_header(id),
  line_no       INTEGER NOT NULL,
  item_id       INTEGER NOT NULL REFERENCES item(id),
  qty           INTEGER NOT NULL CHECK (qty > 0),
  price_cents   INTEGER NOT NULL CHECK (price_cents >= 0),
  amount_cents  INTEGER NOT NULL CHECK (amount_cents >= 0)
);
CREATE UNIQUE INDEX uk_doc_line_no ON doc_line (doc_id, line_no);
CREATE INDEX idx_doc_line_item ON doc_line (item_id);

CREATE TABLE stock_ledger (
  id            INTEGER PRIMARY KEY,
  doc_id        INTEGER NOT NULL,
  doc_line_id   INTEGER NOT NULL,
  biz_type      TEXT NOT NULL,
  biz_time      TEXT NOT NULL,
  warehouse_id  INTEGER NOT NULL REFERENCES warehouse(id),
  item_id       INTEGER NOT NULL REFERENCES item(id),
  qty           INTEGER NOT NULL CHECK (qty <> 0),
  amount_cents  INTEGER NOT NULL,
  created_at    TEXT NOT NULL
);
CREATE INDEX idx_stock_ledger_doc ON stock_ledger (doc_id);
CREATE INDEX idx_stock_ledger_item_wh_time ON stock_ledger (item_id, warehouse_id, biz_time, id);
CREATE UNIQUE INDEX uk_stock_ledger_doc_line ON stock_ledger (doc_line_id, biz_type);

CREATE TABLE stock_balance (
  warehouse_id  INTEGER NOT NULL REFERENCES warehouse(id),
  item_id       INTEGER NOT NULL REFERENCES item(id),
  qty           INTEGER NOT NULL DEFAULT 0,
  amount_cents  INTEGER NOT NULL DEFAULT 0,
  updated_at    TEXT NOT NULL,
  PRIMARY KEY (warehouse_id, item_id)
);
CREATE INDEX idx_stock_balance_item ON stock_balance (item_id);

CREATE TABLE doc_seq (
  doc_type    TEXT NOT NULL,
  period_key  TEXT NOT NULL,
  next_val    INTEGER NOT NULL,
  PRIMARY KEY (doc_type, period_key)
);

INSERT INTO warehouse (id, code, name, is_default, status, is_deleted,
                       created_at, created_by, updated_at, updated_by)
VALUES (1, 'MAIN', '主仓库', 1, 1, 0,
        datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system');
)sql";

// Role ids 1, 2 and 3 are written as literals here and in the grants of later migrations, so they
// must keep their meaning. Roles are inserted before the grants and the user, since both refer to
// app_role and would fail with foreign keys enforced. The primary key (role_id, permission) lets a
// role hold a permission once, and it is the conflict that the later INSERT OR IGNORE grants rely
// on. A username stays taken after its user is marked deleted, because uk_app_user_username does
// not look at is_deleted.
const char kV2UserAndRole[] = R"sql(
CREATE TABLE app_role (
  id          INTEGER PRIMARY KEY,
  code        TEXT NOT NULL,
  name        TEXT NOT NULL,
  is_builtin  INTEGER NOT NULL DEFAULT 0 CHECK (is_builtin IN (0, 1)),
  created_at  TEXT NOT NULL,
  updated_at  TEXT NOT NULL
);
CREATE UNIQUE INDEX uk_app_role_code ON app_role (code);

-- Grants are data written only here and by later migrations; the running
-- program loads them once at start-up and never writes them.
CREATE TABLE app_role_permission (
  role_id     INTEGER NOT NULL REFERENCES app_role(id),
  permission  TEXT NOT NULL,
  PRIMARY KEY (role_id, permission)
);

CREATE TABLE app_user (
  id             INTEGER PRIMARY KEY,
  username       TEXT NOT NULL,
  display_name   TEXT NOT NULL DEFAULT '',
  role_id        INTEGER NOT NULL REFERENCES app_role(id),
  password_hash  TEXT NOT NULL DEFAULT '',
  status         INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted     INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at     TEXT NOT NULL,
  created_by     TEXT NOT NULL DEFAULT 'system',
  updated_at     TEXT NOT NULL,
  updated_by     TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_app_user_username ON app_user (username);

INSERT INTO app_role (id, code, name, is_builtin, created_at, updated_at) VALUES
  (1, 'admin',    '管理员', 1, datetime('now', 'localtime'), datetime('now', 'localtime')),
  (2, 'operator', '操作员', 1, datetime('now', 'localtime'), datetime('now', 'localtime')),
  (3, 'viewer',   '只读',   1, datetime('now', 'localtime'), datetime('now', 'localtime'));

-- The wildcard covers names added later, so later migrations grant new
-- names to operator and viewer only.
INSERT INTO app_role_permission (role_id, permission) VALUES
  (1, '*'),
  (2, 'item.read'), (2, 'item.write'),
  (2, 'warehouse.read'), (2, 'warehouse.write'),
  (2, 'document.read'), (2, 'document.write'),
  (2, 'stock.read'),
  (3, 'item.read'), (3, 'warehouse.read'), (3, 'document.read'), (3, 'stock.read');

INSERT INTO app_user (id, username, display_name, role_id, password_hash, status, is_deleted,
                      created_at, created_by, updated_at, updated_by)
VALUES (1, 'admin', '管理员', 1, '', 1, 0,
        datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system');
)sql";

// SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not null, so existing
// documents read partner_id 0. The column has no REFERENCES clause: 0 names no row, and with
// foreign keys on SQLite refuses to add a referencing column whose default is not NULL. The
// backfill in v36 later picks its documents by this same 0. Grants use OR IGNORE so that a pair
// already present does not fail the script, and role 1 needs none because its '*' covers new
// names.
const char kV3Supplier[] = R"sql(
CREATE TABLE supplier (
  id          INTEGER PRIMARY KEY,
  code        TEXT NOT NULL,
  name        TEXT NOT NULL,
  contact     TEXT NOT NULL DEFAULT '',
  phone       TEXT NOT NULL DEFAULT '',
  address     TEXT NOT NULL DEFAULT '',
  status      INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted  INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at  TEXT NOT NULL,
  created_by  TEXT NOT NULL DEFAULT 'system',
  updated_at  TEXT NOT NULL,
  updated_by  TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_supplier_code ON supplier (code);

-- 0 = no master record (older documents and sales documents).
ALTER TABLE doc_header ADD COLUMN partner_id INTEGER NOT NULL DEFAULT 0;

INSERT OR IGNORE INTO app_role_permission (role_id, permission) VALUES
  (2, 'supplier.read'), (2, 'supplier.write'),
  (3, 'supplier.read');
)sql";

// Existing items read unit_id 0 and keep the free text in item.unit; this script adds the unit
// list beside that text and links nothing by itself. The codes matter beyond this script, because
// v11 finds the units that get decimals by the codes 'MI' and 'KG', not by id. The seven seeded
// rows take ids 1 to 7, so a unit added later without an explicit id starts at 8. A deleted unit
// still holds its code, since uk_unit_code covers all rows.
const char kV4Unit[] = R"sql(
CREATE TABLE unit (
  id          INTEGER PRIMARY KEY,
  code        TEXT NOT NULL,
  name        TEXT NOT NULL,
  status      INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted  INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at  TEXT NOT NULL,
  created_by  TEXT NOT NULL DEFAULT 'system',
  updated_at  TEXT NOT NULL,
  updated_by  TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_unit_code ON unit (code);

ALTER TABLE item ADD COLUMN unit_id INTEGER NOT NULL DEFAULT 0;

INSERT INTO unit (id, code, name, status, is_deleted, created_at, created_by, updated_at, updated_by) VALUES
  (1, 'JIAN',  '件',   1, 0, datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system'),
  (2, 'PING',  '瓶',   1, 0, datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system'),
  (3, 'GE',    '个',   1, 0, datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system'),
  (4, 'XIANG', '箱',   1, 0, datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system'),
  (5, 'BAO',   '包',   1, 0, datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system'),
  (6, 'MI',    '米',   1, 0, datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system'),
  (7, 'KG',    '千克', 1, 0, datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system');

INSERT OR IGNORE INTO app_role_permission (role_id, permission) VALUES
  (2, 'unit.read'), (2, 'unit.write'),
  (3, 'unit.read');
)sql";

// An entry names its subject by the pair entity and entity_id, with no foreign key, so the log
// neither blocks the removal of a row nor loses entries with it. An action without a single
// subject row can leave entity_id at 0 and entity_no empty. One index serves searches by time, the
// other the history of one row. Within one entity the second index is ordered by entity_id and not
// by age, which is why v46 adds (entity, id) for a newest-first list.
const char kV5AuditLog[] = R"sql(
CREATE TABLE audit_log (
  id         INTEGER PRIMARY KEY,
  at         TEXT NOT NULL,
  actor      TEXT NOT NULL,
  action     TEXT NOT NULL,
  entity     TEXT NOT NULL,
  entity_id  INTEGER NOT NULL DEFAULT 0,
  entity_no  TEXT NOT NULL DEFAULT '',
  detail     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_audit_at ON audit_log (at);
CREATE INDEX idx_audit_entity ON audit_log (entity, entity_id);
)sql";

// Existing documents all read 0. There is no REFERENCES clause, because 0 is not a warehouse id
// and would break a foreign key, so the database does not check that another value names a real
// warehouse. That check rests with the code that writes the column.
const char kV6TransferStocktake[] = R"sql(
-- Destination of a transfer; 0 = none.
ALTER TABLE doc_header ADD COLUMN target_warehouse_id INTEGER NOT NULL DEFAULT 0;
)sql";

// Order matters: the customer_id column must exist before the backfill selects on it, and
// customers are inserted before documents are linked. With an empty customer table, MAX(id) is
// NULL and counts as 0, so the names A and B become KH0001 and KH0002, with ids 1 and 2 because
// the insert follows the same order. From 10000 on, %04d simply widens the code. Names are not
// unique, so linking takes the lowest id of equal names. In the finance tables a document has one
// entry, and a settlement has one allocation row per entry.
const char kV7CustomerFinance[] = R"sql(
CREATE TABLE customer (
  id          INTEGER PRIMARY KEY,
  code        TEXT NOT NULL,
  name        TEXT NOT NULL,
  contact     TEXT NOT NULL DEFAULT '',
  phone       TEXT NOT NULL DEFAULT '',
  address     TEXT NOT NULL DEFAULT '',
  status      INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted  INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at  TEXT NOT NULL,
  created_by  TEXT NOT NULL DEFAULT 'system',
  updated_at  TEXT NOT NULL,
  updated_by  TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_customer_code ON customer (code);
CREATE INDEX idx_customer_name ON customer (name);

ALTER TABLE doc_header ADD COLUMN customer_id INTEGER NOT NULL DEFAULT 0;

-- Documents carried only a free-text customer name: give every such name
-- not yet known a customer (code KH + four digits), then link by exact name.
-- Running this again creates no duplicates.
INSERT INTO customer (code, name, contact, phone, address, status, is_deleted,
                      created_at, created_by, updated_at, updated_by)
SELECT printf('KH%04d', COALESCE((SELECT MAX(id) FROM customer), 0)
                        + ROW_NUMBER() OVER (ORDER BY n.name)),
       n.name, '', '', '', 1, 0,
       datetime('now', 'localtime'), 'system', datetime('now', 'localtime'), 'system'
FROM (SELECT DISTINCT customer AS name
      FROM doc_header
      WHERE customer_id = 0 AND customer <> ''
        AND customer NOT IN (SELECT name FROM customer)) AS n
ORDER BY n.name;

UPDATE doc_header
SET customer_id = (SELECT MIN(c.id) FROM customer c WHERE c.name = doc_header.customer)
WHERE customer_id = 0 AND customer <> ''
  AND EXISTS (SELECT 1 FROM customer c WHERE c.name = doc_header.customer);

CREATE TABLE ar_ap_entry (
  id             INTEGER PRIMARY KEY,
  doc_id         INTEGER NOT NULL,
  doc_no         TEXT NOT NULL,
  doc_type       TEXT NOT NULL,
  direction      INTEGER NOT NULL CHECK (direction IN (1, -1)),
  partner_id     INTEGER NOT NULL DEFAULT 0,
  partner_name   TEXT NOT NULL,
  partner_key    TEXT NOT NULL,
  biz_date       TEXT NOT NULL,
  due_date       TEXT NOT NULL DEFAULT '',
  amount_cents   INTEGER NOT NULL,
  settled_cents  INTEGER NOT NULL DEFAULT 0,
  status         TEXT NOT NULL DEFAULT 'OPEN' CHECK (status IN ('OPEN', 'PARTIAL', 'SETTLED', 'VOIDED')),
  created_at     TEXT NOT NULL,
  created_by     TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_ar_ap_doc ON ar_ap_entry (doc_id);
CREATE INDEX idx_ar_ap_partner ON ar_ap_entry (partner_key, direction, status);
CREATE INDEX idx_ar_ap_biz_date ON ar_ap_entry (biz_date);

-- Rows are only added; a reversal is a new row pointing at the reversed one.
CREATE TABLE settlement (
  id            INTEGER PRIMARY KEY,
  settle_no     TEXT NOT NULL,
  direction     INTEGER NOT NULL CHECK (direction IN (1, -1)),
  partner_key   TEXT NOT NULL,
  partner_name  TEXT NOT NULL,
  amount_cents  INTEGER NOT NULL,
  settled_on    TEXT NOT NULL,
  reverses_id   INTEGER NOT NULL DEFAULT 0,
  note          TEXT NOT NULL DEFAULT '',
  created_at    TEXT NOT NULL,
  created_by    TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_settlement_no ON settlement (settle_no);
CREATE INDEX idx_settlement_partner ON settlement (partner_key, direction, settled_on);

CREATE TABLE settlement_allocation (
  id             INTEGER PRIMARY KEY,
  settlement_id  INTEGER NOT NULL,
  entry_id       INTEGER NOT NULL,
  amount_cents   INTEGER NOT NULL,
  created_at     TEXT NOT NULL
);
CREATE UNIQUE INDEX uk_settlement_alloc ON settlement_allocation (settlement_id, entry_id);
CREATE INDEX idx_settlement_alloc_entry ON settlement_allocation (entry_id);

INSERT OR IGNORE INTO app_role_permission (role_id, permission) VALUES
  (2, 'customer.read'), (2, 'customer.write'),
  (2, 'finance.read'), (2, 'finance.write'),
  (3, 'customer.read'), (3, 'finance.read');
)sql";

// SQLite checks unique indexes row by row, not at the end of a statement or transaction. A change
// of default must therefore clear the old template before setting the new one, and two columns
// that swap places need a spare position in between, itself above 0 because of the CHECK. A custom
// page needs both sizes, so 'CUSTOM' with 210 by 0 is refused, while A4 may leave both at 0. A
// column's font size is either 0 or from 6 to 24. length() counts characters, not bytes, so 500
// Chinese characters fit in a header.
const char kV8PrintTemplate[] = R"sql(
CREATE TABLE print_template (
  id               INTEGER PRIMARY KEY,
  code             TEXT NOT NULL,
  name             TEXT NOT NULL,
  target_type      TEXT NOT NULL CHECK (target_type IN ('DOC', 'REPORT')),
  target_key       TEXT NOT NULL,
  page_size        TEXT NOT NULL DEFAULT 'A4' CHECK (page_size IN ('A4', 'A5', 'CUSTOM')),
  orientation      TEXT NOT NULL DEFAULT 'PORTRAIT' CHECK (orientation IN ('PORTRAIT', 'LANDSCAPE')),
  paper_width_mm   INTEGER NOT NULL DEFAULT 0 CHECK (paper_width_mm BETWEEN 0 AND 1000),
  paper_height_mm  INTEGER NOT NULL DEFAULT 0 CHECK (paper_height_mm BETWEEN 0 AND 1000),
  margin_mm        INTEGER NOT NULL DEFAULT 12 CHECK (margin_mm BETWEEN 0 AND 50),
  font_size_pt     INTEGER NOT NULL DEFAULT 10 CHECK (font_size_pt BETWEEN 6 AND 24),
  header_text      TEXT NOT NULL DEFAULT '' CHECK (length(header_text) <= 500),
  footer_text      TEXT NOT NULL DEFAULT '' CHECK (length(footer_text) <= 500),
  show_page_no     INTEGER NOT NULL DEFAULT 1 CHECK (show_page_no IN (0, 1)),
  is_default       INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  status           INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  version          INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
  is_deleted       INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at       TEXT NOT NULL,
  created_by       TEXT NOT NULL DEFAULT 'system',
  updated_at       TEXT NOT NULL,
  updated_by       TEXT NOT NULL DEFAULT 'system',
  CHECK (page_size <> 'CUSTOM' OR (paper_width_mm > 0 AND paper_height_mm > 0))
);
CREATE UNIQUE INDEX uk_print_template_code ON print_template (code);
CREATE INDEX idx_print_template_target ON print_template (target_type, target_key);
-- One live default per target; soft-deleting the default frees the place.
CREATE UNIQUE INDEX uk_print_template_default ON print_template (target_type, target_key)
  WHERE is_default = 1 AND is_deleted = 0;

CREATE TABLE print_template_column (
  id            INTEGER PRIMARY KEY,
  template_id   INTEGER NOT NULL REFERENCES print_template(id),
  column_key    TEXT NOT NULL,
  position      INTEGER NOT NULL CHECK (position > 0),
  visible       INTEGER NOT NULL DEFAULT 1 CHECK (visible IN (0, 1)),
  width_mm      INTEGER NOT NULL DEFAULT 0 CHECK (width_mm BETWEEN 0 AND 500),
  align         TEXT NOT NULL DEFAULT 'LEFT' CHECK (align IN ('LEFT', 'CENTER', 'RIGHT')),
  font_size_pt  INTEGER NOT NULL DEFAULT 0,
  bold          INTEGER NOT NULL DEFAULT 0 CHECK (bold IN (0, 1)),
  CHECK (font_size_pt = 0 OR font_size_pt BETWEEN 6 AND 24)
);
CREATE UNIQUE INDEX uk_print_template_column_key ON print_template_column (template_id, column_key);
CREATE UNIQUE INDEX uk_print_template_column_pos ON print_template_column (template_id, position);

INSERT OR IGNORE INTO app_role_permission (role_id, permission) VALUES
  (2, 'print.template.read'), (2, 'print.template.write'),
  (3, 'print.template.read');
)sql";

// Existing lines read 0 in both new columns, so they have no converted quantity and no source
// line. converted_qty is in the same scale as qty, and v11 multiplies both together to keep that
// true. source_order_line_id points from one document line to another without a REFERENCES clause;
// with one, doc_line would refer to itself and could not be dropped and rebuilt so simply in v11
// and v13. The index finds the lines made from a given order line without reading the whole table.
const char kV9SalesOrder[] = R"sql(
ALTER TABLE doc_header ADD COLUMN order_status TEXT NOT NULL DEFAULT '';
ALTER TABLE doc_line ADD COLUMN converted_qty INTEGER NOT NULL DEFAULT 0;
ALTER TABLE doc_line ADD COLUMN source_order_line_id INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_doc_line_source_order ON doc_line (source_order_line_id);
)sql";

// The token_hash is the primary key, so one lookup by key finds a session and a second row with
// the same hash is refused. With foreign keys on, a user row that still has sessions cannot be
// deleted outright; app_user marks deletion with is_deleted instead. Sessions can be reached by
// user and by expiry time through the two indexes, without a scan. Last use and expiry are
// separate columns, so recording a use does not by itself move the expiry.
const char kV10Session[] = R"sql(
CREATE TABLE app_session (
  token_hash    TEXT PRIMARY KEY,
  user_id       INTEGER NOT NULL REFERENCES app_user(id),
  csrf          TEXT NOT NULL,
  created_at    TEXT NOT NULL,
  last_seen_at  TEXT NOT NULL,
  expires_at    TEXT NOT NULL
);
CREATE INDEX idx_app_session_user ON app_session (user_id);
CREATE INDEX idx_app_session_expires ON app_session (expires_at);
)sql";

// A stored 5 becomes 50000, and a converted 3 becomes 30000; prices and amounts are left alone, so
// a price stays per whole unit. All stored quantities must be scaled in this one transaction,
// since lines, balances and ledger are compared with each other. The rebuild copies each line with
// its id, because stock_ledger.doc_line_id and source_order_line_id hold those ids without a
// constraint to catch a change. DROP TABLE removes the indexes too, so they are recreated, and
// only after the drop, because index names are unique in the database.
const char kV11DecimalQty[] = R"sql(
ALTER TABLE unit ADD COLUMN qty_decimals INTEGER NOT NULL DEFAULT 0 CHECK (qty_decimals BETWEEN 0 AND 4);
UPDATE unit SET qty_decimals = 2 WHERE code = 'MI';
UPDATE unit SET qty_decimals = 3 WHERE code = 'KG';

-- Quantities become fixed point with four decimals: 10000 is one unit.
UPDATE doc_header SET total_qty = total_qty * 10000;
UPDATE doc_line SET qty = qty * 10000, converted_qty = converted_qty * 10000;
UPDATE stock_balance SET qty = qty * 10000;
UPDATE stock_ledger SET qty = qty * 10000;

-- Rebuild doc_line so that a line of quantity 0 is allowed. No table
-- references doc_line, so dropping it is safe with foreign keys on.
CREATE TABLE doc_line_v11 (
  id                    INTEGER PRIMARY KEY,
  doc_id                INTEGER NOT NULL REFERENCES doc_header(id),
  line_no               INTEGER NOT NULL,
  item_id               INTEGER NOT NULL REFERENCES item(id),
  qty                   INTEGER NOT NULL CHECK (qty >= 0),
  price_cents           INTEGER NOT NULL CHECK (price_cents >= 0),
  amount_cents          INTEGER NOT NULL CHECK (amount_cents >= 0),
  converted_qty         INTEGER NOT NULL DEFAULT 0,
  source_order_line_id  INTEGER NOT NULL DEFAULT 0
);
INSERT INTO doc_line_v11 (id, doc_id, line_no, item_id, qty, price_cents, amount_cents,
                          converted_qty, source_order_line_id)
SELECT id, doc_id, line_no, item_id, qty, price_cents, amount_cents,
       converted_qty, source_order_line_id
FROM doc_line ORDER BY id;
DROP TABLE doc_line;
ALTER TABLE doc_line_v11 RENAME TO doc_line;
CREATE UNIQUE INDEX uk_doc_line_no ON doc_line (doc_id, line_no);
CREATE INDEX idx_doc_line_item ON doc_line (item_id);
CREATE INDEX idx_doc_line_source_order ON doc_line (source_order_line_id);
)sql";

// The guard acts only when is_deleted goes from 0 to 1, and RAISE(ABORT) undoes that one statement
// while the transaction stays open for the caller to roll back. Its WHEN clause reads
// settlement.account_id, which is added further down; that works because SQLite looks up a
// trigger's names when a statement that may fire it is prepared, not when the trigger is created.
// A later rebuild of settlement has to reckon with this trigger. Existing settlements read
// account_id 0, so they protect no account. The last index gives one account's settlements by
// date, with id deciding ties.
const char kV12FundAccount[] = R"sql(
CREATE TABLE fund_account (
  id             INTEGER PRIMARY KEY,
  code           TEXT NOT NULL,
  name           TEXT NOT NULL,
  kind           TEXT NOT NULL CHECK (kind IN ('CASH', 'BANK', 'WECHAT', 'ALIPAY', 'OTHER')),
  account_no     TEXT NOT NULL DEFAULT '',
  bank_name      TEXT NOT NULL DEFAULT '',
  opening_cents  INTEGER NOT NULL DEFAULT 0,
  sort_order     INTEGER NOT NULL DEFAULT 0,
  status         INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted     INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at     TEXT NOT NULL,
  created_by     TEXT NOT NULL DEFAULT 'system',
  updated_at     TEXT NOT NULL,
  updated_by     TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_fund_account_code ON fund_account (code);
CREATE UNIQUE INDEX uk_fund_account_name ON fund_account (name);
CREATE INDEX idx_fund_account_sort ON fund_account (sort_order, id);

-- An account that a settlement names may be disabled but not deleted.
CREATE TRIGGER trg_fund_account_delete_guard BEFORE UPDATE OF is_deleted ON fund_account WHEN NEW.is_deleted = 1 AND OLD.is_deleted = 0 AND EXISTS (SELECT 1 FROM settlement WHERE account_id = OLD.id) BEGIN SELECT RAISE(ABORT, '账户已被收付款单引用，只能停用'); END;

ALTER TABLE settlement ADD COLUMN account_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE settlement ADD COLUMN method TEXT NOT NULL DEFAULT '';
ALTER TABLE settlement ADD COLUMN operator TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_settlement_account_date ON settlement (account_id, settled_on, id);
)sql";

// Both tables are copied because SQLite cannot alter a CHECK in place. Ids are kept, so ledger
// rows still point at their lines. Existing lines get warehouse_id 0, adjust_cents 0 and an empty
// reason from the literals in the SELECT, whose order must match the column list of the INSERT.
// After this script a ledger row with quantity 0 and amount -500 is accepted; v40 widens the rule
// once more. The old indexes vanish with the dropped tables, and their names are free again only
// then, hence the CREATE INDEX statements at the end.
const char kV13CostAdjust[] = R"sql(
-- doc_line gains the per-line warehouse and the cost adjustment columns.
CREATE TABLE doc_line_v13 (
  id                    INTEGER PRIMARY KEY,
  doc_id                INTEGER NOT NULL REFERENCES doc_header(id),
  line_no               INTEGER NOT NULL,
  item_id               INTEGER NOT NULL REFERENCES item(id),
  qty                   INTEGER NOT NULL CHECK (qty >= 0),
  price_cents           INTEGER NOT NULL CHECK (price_cents >= 0),
  amount_cents          INTEGER NOT NULL CHECK (amount_cents >= 0),
  converted_qty         INTEGER NOT NULL DEFAULT 0,
  source_order_line_id  INTEGER NOT NULL DEFAULT 0,
  warehouse_id          INTEGER NOT NULL DEFAULT 0 CHECK (warehouse_id >= 0),
  adjust_cents          INTEGER NOT NULL DEFAULT 0,
  adjust_reason         TEXT NOT NULL DEFAULT ''
);
INSERT INTO doc_line_v13 (id, doc_id, line_no, item_id, qty, price_cents, amount_cents,
                          converted_qty, source_order_line_id,
                          warehouse_id, adjust_cents, adjust_reason)
SELECT id, doc_id, line_no, item_id, qty, price_cents, amount_cents,
       converted_qty, source_order_line_id, 0, 0, ''
FROM doc_line ORDER BY id;
DROP TABLE doc_line;
ALTER TABLE doc_line_v13 RENAME TO doc_line;
CREATE UNIQUE INDEX uk_doc_line_no ON doc_line (doc_id, line_no);
CREATE INDEX idx_doc_line_item ON doc_line (item_id);
CREATE INDEX idx_doc_line_source_order ON doc_line (source_order_line_id);

-- A cost adjustment moves value without quantity: the ledger check moves
-- from the quantity to the amount. No table references stock_ledger.
CREATE TABLE stock_ledger_v13 (
  id            INTEGER PRIMARY KEY,
  doc_id        INTEGER NOT NULL,
  doc_line_id   INTEGER NOT NULL,
  biz_type      TEXT NOT NULL,
  biz_time      TEXT NOT NULL,
  warehouse_id  INTEGER NOT NULL REFERENCES warehouse(id),
  item_id       INTEGER NOT NULL REFERENCES item(id),
  qty           INTEGER NOT NULL,
  amount_cents  INTEGER NOT NULL CHECK (amount_cents <> 0),
  created_at    TEXT NOT NULL
);
INSERT INTO stock_ledger_v13 (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id,
                              item_id, qty, amount_cents, created_at)
SELECT id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id,
       item_id, qty, amount_cents, created_at
FROM stock_ledger ORDER BY id;
DROP TABLE stock_ledger;
ALTER TABLE stock_ledger_v13 RENAME TO stock_ledger;
CREATE INDEX idx_stock_ledger_doc ON stock_ledger (doc_id);
CREATE INDEX idx_stock_ledger_item_wh_time ON stock_ledger (item_id, warehouse_id, biz_time, id);
CREATE UNIQUE INDEX uk_stock_ledger_doc_line ON stock_ledger (doc_line_id, biz_type);
)sql";

// Triggers do here what a CHECK would do, since SQLite cannot add a CHECK to an existing table
// without rebuilding it. A balance of 30000 reduced by 40000 would become -10000, and the
// statement is aborted before the row changes. The test is on the new values only, so rows already
// stored are not examined until a statement sets qty or amount_cents. An upsert runs the BEFORE
// INSERT trigger on its proposed row even when it ends as an update, so a negative difference
// cannot be passed in as the inserted value.
const char kV14StockBalanceNonNegative[] = R"sql(
CREATE TRIGGER trg_stock_balance_non_negative_insert
BEFORE INSERT ON stock_balance
WHEN NEW.qty < 0 OR NEW.amount_cents < 0
BEGIN
  SELECT RAISE(ABORT, '结存数量和金额不能为负');
END;

CREATE TRIGGER trg_stock_balance_non_negative_update
BEFORE UPDATE OF qty, amount_cents ON stock_balance
WHEN NEW.qty < 0 OR NEW.amount_cents < 0
BEGIN
  SELECT RAISE(ABORT, '结存数量和金额不能为负');
END;
)sql";

// A count movement of 20000 becomes STK_CNT_IN and one of -5000 becomes STK_CNT_OUT. Its reversal
// has the opposite sign, so -20000 becomes STK_CNT_IN_REVERSE and 5000 becomes
// STK_CNT_OUT_REVERSE. Reversals of other kinds of document keep 'REVERSE', which is why the
// second statement looks up doc_type. Rows of quantity 0, possible since v13, have no direction
// and are left as they are; without that test the ELSE branch would label them. The unique index
// holds, because a line had at most one row of each old label.
const char kV15StocktakeLedgerDirection[] = R"sql(
-- Stock-count movements are labelled by direction.
UPDATE stock_ledger
SET biz_type = CASE WHEN qty > 0 THEN 'STK_CNT_IN' ELSE 'STK_CNT_OUT' END
WHERE biz_type = 'STK_CNT' AND qty <> 0;

-- Reversals of stock counts: a negative reversal undoes an increase.
UPDATE stock_ledger
SET biz_type = CASE WHEN qty < 0 THEN 'STK_CNT_IN_REVERSE' ELSE 'STK_CNT_OUT_REVERSE' END
WHERE biz_type = 'REVERSE' AND qty <> 0
  AND doc_id IN (SELECT id FROM doc_header WHERE doc_type = 'STK_CNT');
)sql";

// Existing documents of the two kinds get 'OTHER', while the rest keep the empty default. The
// partial index of v49 holds just the documents whose category is not empty, so writing a category
// on other kinds of document would make that index grow beyond its few rows. The database does not
// restrict the values; there is no CHECK on the column.
const char kV16DocumentBizCategory[] = R"sql(
ALTER TABLE doc_header ADD COLUMN biz_category TEXT NOT NULL DEFAULT '';
UPDATE doc_header SET biz_category = 'OTHER' WHERE doc_type IN ('OTH_IN', 'OTH_OUT');
)sql";

// Both parent_id and path are stored, and nothing in the schema keeps them in step, so moving a
// category means writing both. Restoring a deleted category fails if a live sibling has taken its
// name, because the partial index then sees two live rows. Items without a barcode share the empty
// value, which uk_item_barcode leaves out. Barcodes now live in two tables, and each unique index
// sees its own table only, so a code held by one item in item and by another in item_barcode
// passes both. At this version an item can have one item_barcode row.
const char kV17ItemCategoryBarcodeTax[] = R"sql(
CREATE TABLE item_category (
  id          INTEGER PRIMARY KEY,
  parent_id   INTEGER NOT NULL DEFAULT 0,
  name        TEXT NOT NULL,
  path        TEXT NOT NULL,
  sort_order  INTEGER NOT NULL DEFAULT 0,
  status      INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted  INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at  TEXT NOT NULL,
  created_by  TEXT NOT NULL DEFAULT 'system',
  updated_at  TEXT NOT NULL,
  updated_by  TEXT NOT NULL DEFAULT 'system'
);
CREATE INDEX idx_item_category_path ON item_category (path);
-- A deleted category frees its name among its siblings.
CREATE UNIQUE INDEX uk_item_category_sibling ON item_category (parent_id, name)
  WHERE is_deleted = 0;

ALTER TABLE item ADD COLUMN category_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE item ADD COLUMN tax_rate_bp INTEGER NOT NULL DEFAULT 0;
ALTER TABLE item ADD COLUMN barcode TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX uk_item_barcode ON item (barcode) WHERE barcode <> '';

CREATE TABLE item_barcode (
  id          INTEGER PRIMARY KEY,
  item_id     INTEGER NOT NULL REFERENCES item(id),
  barcode     TEXT NOT NULL,
  is_primary  INTEGER NOT NULL DEFAULT 1 CHECK (is_primary IN (0, 1)),
  created_at  TEXT NOT NULL
);
CREATE UNIQUE INDEX uk_item_barcode_code ON item_barcode (barcode);
CREATE UNIQUE INDEX uk_item_barcode_item ON item_barcode (item_id);
)sql";

// A document stores the salesperson's name beside the id, so a later rename of the employee does
// not reach documents already written, and a report that groups by both can show two names for one
// id. Neither salesperson_id nor employee.user_id is a foreign key: 0 stands for none, and the
// database does not check other values. The index puts salesperson_id first and doc_date second,
// which suits one salesperson's documents over a period; a period across all salespeople cannot
// start from it.
const char kV18EmployeeSalesperson[] = R"sql(
CREATE TABLE employee (
  id          INTEGER PRIMARY KEY,
  code        TEXT NOT NULL,
  name        TEXT NOT NULL,
  phone       TEXT NOT NULL DEFAULT '',
  department  TEXT NOT NULL DEFAULT '',
  position    TEXT NOT NULL DEFAULT '',
  user_id     INTEGER NOT NULL DEFAULT 0,
  status      INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted  INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at  TEXT NOT NULL,
  created_by  TEXT NOT NULL DEFAULT 'system',
  updated_at  TEXT NOT NULL,
  updated_by  TEXT NOT NULL DEFAULT 'system'
);
CREATE UNIQUE INDEX uk_employee_code ON employee (code);

ALTER TABLE doc_header ADD COLUMN salesperson_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE doc_header ADD COLUMN salesperson_name TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_doc_header_salesperson ON doc_header (salesperson_id, doc_date);

INSERT OR IGNORE INTO app_role_permission (role_id, permission) VALUES
  (2, 'employee.read'), (2, 'employee.write'),
  (3, 'employee.read');
)sql";

// Neither tax number index is unique, so two customers or two suppliers may carry the same number
// and the database accepts it. Both are partial, and SQLite uses a partial index only when the
// query's own WHERE clause implies the index condition, so a lookup by tax_no should also state
// tax_no <> ''. Without that term the result is the same but the table is read through. v28 copies
// these columns into partner, where the credit limit is taken over for customers only.
const char kV19PartnerTaxNoCreditLimit[] = R"sql(
ALTER TABLE customer ADD COLUMN tax_no TEXT NOT NULL DEFAULT '';
ALTER TABLE customer ADD COLUMN credit_limit_cents INTEGER NOT NULL DEFAULT 0;
ALTER TABLE supplier ADD COLUMN tax_no TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_customer_tax_no ON customer (tax_no) WHERE tax_no <> '';
CREATE INDEX idx_supplier_tax_no ON supplier (tax_no) WHERE tax_no <> '';
)sql";

// Under the old index a second opening balance would clash with the first, since both have doc_id
// 0; with the condition, rows with 0 are left out and document 17 can still have only one entry.
// The old index must go first because the new one reuses its name. Existing entries read opening 0
// and so stay out of idx_ar_ap_opening. An upsert that names doc_id as its conflict target must
// now repeat WHERE doc_id > 0, or SQLite finds no matching index. The new permission goes to role
// 2 only.
const char kV20ArApOpening[] = R"sql(
-- Opening balances are entries without a document (doc_id 0, opening 1),
-- so the one-entry-per-document rule covers positive ids only.
ALTER TABLE ar_ap_entry ADD COLUMN opening INTEGER NOT NULL DEFAULT 0;
DROP INDEX uk_ar_ap_doc;
CREATE UNIQUE INDEX uk_ar_ap_doc ON ar_ap_entry (doc_id) WHERE doc_id > 0;
CREATE INDEX idx_ar_ap_opening ON ar_ap_entry (opening) WHERE opening = 1;

INSERT OR IGNORE INTO app_role_permission (role_id, permission) VALUES
  (2, 'opening.write');
)sql";

// The plain index takes over lookups by item from the unique one, so finding an item's barcodes
// still needs no scan. Uniqueness of the barcode itself stays with uk_item_barcode_code from v17.
// With several rows per item, is_primary now tells the main barcode from the others; no index
// limits an item to one primary row, so the code that sets the flag has to clear the previous one.
// v25 relies on the flag when it decides which items lack a primary row.
const char kV21ItemBarcodeMulti[] = R"sql(
-- Several barcodes per item; a barcode still belongs to one row only.
DROP INDEX uk_item_barcode_item;
CREATE INDEX idx_item_barcode_item ON item_barcode (item_id);
)sql";

// Settings are text, whatever they mean: later scripts store a flag as '0' and a number of minutes
// as '30', so readers convert them. A key with an empty value and a missing key are different
// cases, and a reader has to handle both, as the triggers of v23 do with COALESCE. OR IGNORE on
// the primary key means that a key already present keeps its value. This table is also read inside
// those triggers, so renaming it or its columns would affect writes to stock_balance.
const char kV22AppSetting[] = R"sql(
CREATE TABLE app_setting (
  key         TEXT PRIMARY KEY,
  value       TEXT NOT NULL DEFAULT '',
  updated_at  TEXT NOT NULL,
  updated_by  TEXT NOT NULL DEFAULT 'system'
);

INSERT OR IGNORE INTO app_setting (key, value, updated_at, updated_by) VALUES
  ('company_name',    '', datetime('now', 'localtime'), 'system'),
  ('company_phone',   '', datetime('now', 'localtime'), 'system'),
  ('company_address', '', datetime('now', 'localtime'), 'system');

INSERT OR IGNORE INTO app_role_permission (role_id, permission) VALUES
  (2, 'setting.read'), (2, 'setting.write'),
  (3, 'setting.read');
)sql";

// The setting is read while the write runs, so a change takes effect at the next statement,
// without a restart. A balance going to -10000 is aborted with '0', with 'true' and with no
// setting at all, and passes only with '1'. Switching back to '0' does not touch balances that are
// already negative, but the next write must then leave both figures at 0 or more: raising -30000
// by 10000 gives -20000 and is refused. The old triggers are dropped first because the names are
// reused and the v14 versions would go on refusing.
const char kV23AllowNegativeStock[] = R"sql(
INSERT OR IGNORE INTO app_setting (key, value, updated_at, updated_by)
VALUES ('allow_negative_stock', '0', datetime('now', 'localtime'), 'system');

-- Negative balances are refused unless the setting holds exactly '1'; a
-- missing setting counts as '0'.
DROP TRIGGER IF EXISTS trg_stock_balance_non_negative_insert;
DROP TRIGGER IF EXISTS trg_stock_balance_non_negative_update;

CREATE TRIGGER trg_stock_balance_non_negative_insert
BEFORE INSERT ON stock_balance
WHEN (NEW.qty < 0 OR NEW.amount_cents < 0)
 AND COALESCE((SELECT value FROM app_setting WHERE key = 'allow_negative_stock'), '0') <> '1'
BEGIN
  SELECT RAISE(ABORT, '结存数量和金额不能为负');
END;

CREATE TRIGGER trg_stock_balance_non_negative_update
BEFORE UPDATE OF qty, amount_cents ON stock_balance
WHEN (NEW.qty < 0 OR NEW.amount_cents < 0)
 AND COALESCE((SELECT value FROM app_setting WHERE key = 'allow_negative_stock'), '0') <> '1'
BEGIN
  SELECT RAISE(ABORT, '结存数量和金额不能为负');
END;
)sql";

// The unit of each number is given only by its key: 30 is in minutes and 12 in hours. Because of
// OR IGNORE, a key already present keeps its value. New defaults later would need an UPDATE in a
// new migration, and that UPDATE should test for the old value so as not to overwrite one that
// somebody chose.
const char kV24SessionTimeout[] = R"sql(
INSERT OR IGNORE INTO app_setting (key, value, updated_at, updated_by) VALUES
  ('session_idle_minutes',   '30', datetime('now', 'localtime'), 'system'),
  ('session_absolute_hours', '12', datetime('now', 'localtime'), 'system');
)sql";

// Suppose item 5 has barcode '111'. It gets a primary row unless it already has some primary row,
// even one with another code, or '111' already stands in item_barcode under this or any other
// item. An item with only non-primary rows of other codes does get one. The conditions need not
// see rows added by the same statement, because uk_item_barcode already rules out two items with
// the same code that is not empty. item.barcode itself is not changed, so for a skipped item the
// two tables may differ.
const char kV25ItemBarcodeBackfill[] = R"sql(
-- An item's primary barcode also becomes a row of item_barcode when the item
-- has no primary row there yet. A barcode that another row already holds is
-- left alone rather than failing the whole migration on the unique index.
INSERT INTO item_barcode (item_id, barcode, is_primary, created_at)
SELECT i.id, i.barcode, 1, datetime('now', 'localtime')
FROM item i
WHERE i.barcode <> ''
  AND NOT EXISTS (SELECT 1 FROM item_barcode b WHERE b.item_id = i.id AND b.is_primary = 1)
  AND NOT EXISTS (SELECT 1 FROM item_barcode b WHERE b.barcode = i.barcode)
ORDER BY i.id;
)sql";

// A line of amount_cents 1130 ends with net_cents 1130 and tax_cents 0. Without the UPDATE, older
// lines would read net 0 and fall out of any sum over net_cents. The default of 0 is the same for
// lines written later, so the code that writes a line must set net and tax itself; the database
// neither derives them nor checks that they add up to the amount. A later rebuild of doc_line has
// to copy these four columns as well.
const char kV26DocLineTax[] = R"sql(
ALTER TABLE doc_line ADD COLUMN tax_rate_bp INTEGER NOT NULL DEFAULT 0;
ALTER TABLE doc_line ADD COLUMN price_includes_tax INTEGER NOT NULL DEFAULT 0;
ALTER TABLE doc_line ADD COLUMN net_cents INTEGER NOT NULL DEFAULT 0;
ALTER TABLE doc_line ADD COLUMN tax_cents INTEGER NOT NULL DEFAULT 0;
-- Lines written before taxes existed carry no tax: net equals amount.
UPDATE doc_line SET net_cents = amount_cents;
)sql";

// Existing templates read 'SHEET' and 'FIT_WIDTH'. Unlike page_size and orientation, the two
// columns have no CHECK, so the database accepts other values and the code that writes templates
// keeps the list of allowed ones. Adding a value later therefore needs no rebuild of
// print_template.
const char kV27PrintScalePaper[] = R"sql(
ALTER TABLE print_template ADD COLUMN paper_kind TEXT NOT NULL DEFAULT 'SHEET';
ALTER TABLE print_template ADD COLUMN scale_mode TEXT NOT NULL DEFAULT 'FIT_WIDTH';
)sql";

// With customer ids up to 40, suppliers 3 and 7 become partners 41 and 42, and partner_legacy_map
// records the change. Keeping customer ids matters later, since v36 looks partners up by
// customer_id. If a customer holds the code A01, supplier 3 becomes A01-S3. Should supplier 9
// already be called A01-S3, the second pass turns it into A01-S3-S9. Supplier codes are unique, so
// such clashes arise only from the suffixes. A clash left after the last pass fails on
// uk_partner_code and rolls back the migration. The old tables remain, and the first DROP clears a
// stage table left on this connection.
const char kV28PartnerTable1to1[] = R"sql(
CREATE TABLE partner (
  id                  INTEGER PRIMARY KEY,
  code                TEXT NOT NULL,
  name                TEXT NOT NULL,
  contact             TEXT NOT NULL DEFAULT '',
  phone               TEXT NOT NULL DEFAULT '',
  address             TEXT NOT NULL DEFAULT '',
  tax_no              TEXT NOT NULL DEFAULT '',
  is_customer         INTEGER NOT NULL DEFAULT 0 CHECK (is_customer IN (0, 1)),
  is_supplier         INTEGER NOT NULL DEFAULT 0 CHECK (is_supplier IN (0, 1)),
  credit_limit_cents  INTEGER NOT NULL DEFAULT 0,
  credit_days         INTEGER NOT NULL DEFAULT 0,
  merged_into         INTEGER NOT NULL DEFAULT 0,
  status              INTEGER NOT NULL DEFAULT 1 CHECK (status IN (0, 1)),
  is_deleted          INTEGER NOT NULL DEFAULT 0 CHECK (is_deleted IN (0, 1)),
  created_at          TEXT NOT NULL,
  created_by          TEXT NOT NULL DEFAULT 'system',
  updated_at          TEXT NOT NULL,
  updated_by          TEXT NOT NULL DEFAULT 'system',
  CHECK (is_customer = 1 OR is_supplier = 1)
);
CREATE UNIQUE INDEX uk_partner_code ON partner (code);
CREATE INDEX idx_partner_name ON partner (name);
CREATE INDEX idx_partner_tax_no ON partner (tax_no) WHERE tax_no <> '';

CREATE TABLE partner_legacy_map (
  side          TEXT NOT NULL,
  legacy_id     INTEGER NOT NULL,
  partner_id    INTEGER NOT NULL,
  legacy_code   TEXT NOT NULL DEFAULT '',
  partner_code  TEXT NOT NULL DEFAULT '',
  created_at    TEXT NOT NULL,
  PRIMARY KEY (side, legacy_id)
);
CREATE INDEX idx_partner_legacy_partner ON partner_legacy_map (partner_id);

-- Customers keep their ids as partner ids.
INSERT INTO partner (id, code, name, contact, phone, address, tax_no,
                     is_customer, is_supplier, credit_limit_cents, credit_days, merged_into,
                     status, is_deleted, created_at, created_by, updated_at, updated_by)
SELECT id, code, name, contact, phone, address, tax_no,
       1, 0, credit_limit_cents, 0, 0,
       status, is_deleted, created_at, created_by, updated_at, updated_by
FROM customer ORDER BY id;

INSERT INTO partner_legacy_map (side, legacy_id, partner_id, legacy_code, partner_code, created_at)
SELECT 'customer', id, id, code, code, datetime('now', 'localtime')
FROM customer ORDER BY id;

-- Suppliers are numbered after the highest customer id, in supplier id
-- order; a code that a customer holds gets '-S' and the supplier id.
DROP TABLE IF EXISTS temp._partner_supplier_stage;
CREATE TEMP TABLE _partner_supplier_stage (
  supplier_id  INTEGER PRIMARY KEY,
  partner_id   INTEGER NOT NULL,
  code         TEXT NOT NULL
);
INSERT INTO temp._partner_supplier_stage (supplier_id, partner_id, code)
SELECT s.id,
       COALESCE((SELECT MAX(id) FROM customer), 0) + ROW_NUMBER() OVER (ORDER BY s.id),
       CASE WHEN EXISTS (SELECT 1 FROM customer c WHERE c.code = s.code)
            THEN s.code || '-S' || s.id
            ELSE s.code END
FROM supplier s ORDER BY s.id;

-- Suppliers that now share a code: all but the first in id order.
UPDATE temp._partner_supplier_stage
SET code = code || '-S' || supplier_id
WHERE supplier_id IN (
  SELECT supplier_id FROM (
    SELECT supplier_id,
           ROW_NUMBER() OVER (PARTITION BY code ORDER BY supplier_id) AS rank_in_code
    FROM temp._partner_supplier_stage)
  WHERE rank_in_code > 1);

-- Once more against customer codes; uk_partner_code guards what remains.
UPDATE temp._partner_supplier_stage
SET code = code || '-S' || supplier_id
WHERE code IN (SELECT code FROM customer);

INSERT INTO partner (id, code, name, contact, phone, address, tax_no,
                     is_customer, is_supplier, credit_limit_cents, credit_days, merged_into,
                     status, is_deleted, created_at, created_by, updated_at, updated_by)
SELECT st.partner_id, st.code, s.name, s.contact, s.phone, s.address, s.tax_no,
       0, 1, 0, 0, 0,
       s.status, s.is_deleted, s.created_at, s.created_by, s.updated_at, s.updated_by
FROM supplier s JOIN temp._partner_supplier_stage st ON st.supplier_id = s.id
ORDER BY s.id;

INSERT INTO partner_legacy_map (side, legacy_id, partner_id, legacy_code, partner_code, created_at)
SELECT 'supplier', s.id, st.partner_id, s.code, st.code, datetime('now', 'localtime')
FROM supplier s JOIN temp._partner_supplier_stage st ON st.supplier_id = s.id
ORDER BY s.id;

DROP TABLE temp._partner_supplier_stage;
)sql";

// ADD COLUMN gives existing rows the default, so the partners that v28 copied from customers and
// suppliers read 'MANUAL' just like those entered since. The column therefore cannot tell copied
// partners apart; partner_legacy_map can. No CHECK limits the values.
const char kV29PartnerOrigin[] = R"sql(
ALTER TABLE partner ADD COLUMN origin TEXT NOT NULL DEFAULT 'MANUAL';
)sql";

// The defaults show the form of the text columns: a JSON object for the target's snapshot, JSON
// arrays for the sources and moved entries. SQLite stores them as plain text and does not check
// that they are valid JSON. The target's code and name are stored in the row, so the log still
// reads correctly after the partner is renamed. An undo is recorded in the same row through
// undone_at and undone_by, so the row must be kept after it. The indexes find merges by target and
// by time; sources lie inside the JSON text and have no index.
const char kV30PartnerMergeLog[] = R"sql(
CREATE TABLE partner_merge_log (
  id                  INTEGER PRIMARY KEY,
  target_partner_id   INTEGER NOT NULL,
  target_code         TEXT NOT NULL DEFAULT '',
  target_name         TEXT NOT NULL DEFAULT '',
  target_is_customer  INTEGER NOT NULL DEFAULT 0,
  target_is_supplier  INTEGER NOT NULL DEFAULT 0,
  target_snapshot     TEXT NOT NULL DEFAULT '{}',
  source_ids          TEXT NOT NULL DEFAULT '[]',
  sources_snapshot    TEXT NOT NULL DEFAULT '[]',
  moved_maps          TEXT NOT NULL DEFAULT '[]',
  source_keys         TEXT NOT NULL DEFAULT '[]',
  ledger_mark         INTEGER NOT NULL DEFAULT 0,
  settlement_mark     INTEGER NOT NULL DEFAULT 0,
  actor               TEXT NOT NULL,
  created_at          TEXT NOT NULL,
  can_undo            INTEGER NOT NULL DEFAULT 1 CHECK (can_undo IN (0, 1)),
  undo_reason         TEXT NOT NULL DEFAULT '',
  undone_at           TEXT NOT NULL DEFAULT '',
  undone_by           TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_partner_merge_target ON partner_merge_log (target_partner_id);
CREATE INDEX idx_partner_merge_created ON partner_merge_log (created_at);
)sql";

// Documents without a request id share the empty value, and the partial index leaves them out; a
// full unique index would allow only one such document and would fail on existing data. The index
// also settles the race in which two copies of one request arrive together: both may find no
// earlier document, but the second insert fails and its caller can then read the first result. The
// id is unique over all kinds of document, not per kind. Existing documents start at version 0.
const char kV31DocRequestVersion[] = R"sql(
-- The client's request id makes a repeated save return the first result.
ALTER TABLE doc_header ADD COLUMN request_id TEXT NOT NULL DEFAULT '';
ALTER TABLE doc_header ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX uk_doc_header_request ON doc_header (request_id) WHERE request_id <> '';
)sql";

// Existing users start with no forced password change, a count of 0 and no lock time. The database
// only stores these values: it does not raise the count, lock an account or clear a lock, so the
// login code has to write all three. Since the figures are in app_user and not in memory, they
// survive a restart of the program.
const char kV32UserLoginLock[] = R"sql(
ALTER TABLE app_user ADD COLUMN must_change_password INTEGER NOT NULL DEFAULT 0;
ALTER TABLE app_user ADD COLUMN failed_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE app_user ADD COLUMN locked_until TEXT NOT NULL DEFAULT '';
)sql";

// Both keys exist after this script, so code that later changes the basis can use a plain UPDATE
// by key; on a missing key an UPDATE changes no row and raises no error. A change of basis should
// write both rows in one transaction, or the time would describe another value than the one
// stored. A key that is already present keeps its value because of OR IGNORE.
const char kV33CostBasis[] = R"sql(
INSERT OR IGNORE INTO app_setting (key, value, updated_at, updated_by) VALUES
  ('cost_basis',            'INCLUSIVE', datetime('now', 'localtime'), 'system'),
  ('cost_basis_changed_at', '',          datetime('now', 'localtime'), 'system');
)sql";

// Unlike doc_header.request_id, this request_id has no unique index, so one request can leave
// several audit entries with the same id. There is no plain index either, and a search by request
// id alone reads the whole log; narrowing it by time first lets idx_audit_at help. Entries written
// before this version keep both columns empty.
const char kV34AuditClientIpRequest[] = R"sql(
ALTER TABLE audit_log ADD COLUMN client_ip TEXT NOT NULL DEFAULT '';
ALTER TABLE audit_log ADD COLUMN request_id TEXT NOT NULL DEFAULT '';
)sql";

// Batch and expiry date are noted on lines and movements, but stock_balance gets no such columns
// and stays one row per warehouse and item. A quantity per batch can therefore come only from
// summing the ledger. The values are not checked or indexed. From here on, a rebuild of either
// table must list these columns in its copy, as v40 does for stock_ledger; left out, they would
// fall back to empty without an error.
const char kV35DocLineStockLedgerBatchSeam[] = R"sql(
ALTER TABLE doc_line ADD COLUMN batch_no TEXT NOT NULL DEFAULT '';
ALTER TABLE doc_line ADD COLUMN expiry_date TEXT NOT NULL DEFAULT '';
ALTER TABLE stock_ledger ADD COLUMN batch_no TEXT NOT NULL DEFAULT '';
ALTER TABLE stock_ledger ADD COLUMN expiry_date TEXT NOT NULL DEFAULT '';
)sql";

// If partner 5 was merged into 8 and 8 stands alone, the walk from 5 yields 5 at step 0 and 8 at
// step 1; the row with most steps wins, so a document of customer 5 gets partner 8. A pointer to a
// missing partner ends the walk at the last one found. Comparing customer_id with partner ids
// rests on v28, which kept customer ids. Only documents with partner_id 0 are touched, so a repeat
// leaves linked ones alone, and the leading DROP allows that repeat on a connection where the temp
// table remained.
const char kV36DocHeaderPartnerIdBackfill[] = R"sql(
-- Customer documents take the partner id of their customer's surviving
-- partner: follow merged_into to a partner that stands by itself. The walk
-- stops after 32 steps so that a cycle cannot hang it.
DROP TABLE IF EXISTS temp._partner_root;
CREATE TEMP TABLE _partner_root (
  partner_id  INTEGER PRIMARY KEY,
  root_id     INTEGER NOT NULL
);
WITH RECURSIVE chain (start_id, cur_id, next_id, steps) AS (
  SELECT id, id, merged_into, 0 FROM partner WHERE is_customer = 1
  UNION ALL
  SELECT c.start_id, p.id, p.merged_into, c.steps + 1
  FROM chain c JOIN partner p ON p.id = c.next_id
  WHERE c.next_id > 0 AND c.next_id <> c.cur_id AND c.steps < 32
)
INSERT INTO temp._partner_root (partner_id, root_id)
SELECT start_id, cur_id FROM (
  SELECT start_id, cur_id,
         ROW_NUMBER() OVER (PARTITION BY start_id ORDER BY steps DESC) AS pick
  FROM chain)
WHERE pick = 1;

UPDATE doc_header
SET partner_id = (SELECT r.root_id FROM temp._partner_root r WHERE r.partner_id = doc_header.customer_id)
WHERE partner_id = 0 AND customer_id > 0
  AND customer_id IN (SELECT partner_id FROM temp._partner_root);

DROP TABLE temp._partner_root;
)sql";

// The index of v1 has the same name, so it must be dropped first; CREATE INDEX IF NOT EXISTS would
// have kept the old shape without a word. Equality on doc_type comes first, then the sort order of
// the list, so a page can be read straight from the index. The second index narrows by kind and
// status but gives no date order. Both are dropped again in v46, once wider indexes begin with the
// same columns.
const char kV37DocHeaderListIndex[] = R"sql(
-- The document list pages newest first within a kind.
DROP INDEX IF EXISTS idx_doc_header_type_date;
CREATE INDEX idx_doc_header_type_date ON doc_header (doc_type, doc_date DESC, id DESC);
CREATE INDEX idx_doc_header_type_status ON doc_header (doc_type, status);
)sql";

// SQLite adds the column by changing the stored table definition and does not rewrite the rows, so
// the step is quick even with many documents; old rows simply read the default. From v47 on,
// remark is also part of the keyword search, and a change to it updates doc_header_search through
// a trigger.
const char kV38DocHeaderRemark[] = R"sql(
ALTER TABLE doc_header ADD COLUMN remark TEXT NOT NULL DEFAULT '';
)sql";

// Unlike app_session, this table has no user_id, so a row by itself does not say whose token it
// is. The unique index serves the lookup by hash and refuses a second row with the same one. There
// is no index on expires_at, so clearing out old rows reads the table. Expiry is only stored: a
// row past its time stays until the program deletes it, and the reader must compare expires_at
// itself.
const char kV39LocalRememberToken[] = R"sql(
CREATE TABLE local_remember_token (
  id            INTEGER PRIMARY KEY,
  token_hash    TEXT NOT NULL,
  issued_at     TEXT NOT NULL,
  expires_at    TEXT NOT NULL,
  last_used_at  TEXT NOT NULL
);
CREATE UNIQUE INDEX uk_local_remember_token_hash ON local_remember_token (token_hash);
)sql";

// Accepted now are quantity 50000 with amount 0, and quantity 0 with amount -300; 0 with 0 is
// refused. The copy cannot fail on the new CHECK, because v13 already demanded an amount other
// than 0. The column lists include batch_no and expiry_date from v35, which would otherwise be
// lost without an error. This script cannot serve unchanged as a pattern for a later rebuild: from
// v49 on stock_ledger has triggers of its own, which vanish with the table, and from v53 on
// triggers of doc_header and doc_line read it.
const char kV40StockLedgerZeroAmount[] = R"sql(
-- A movement with quantity may carry no value (a receipt at price 0, a
-- return into a warehouse without stock value, an issue from a zero-valued
-- balance); only a row that moves neither quantity nor value is refused.
-- SQLite cannot change a CHECK in place: build the new table, copy every row
-- with its id, drop the old one, rename, and recreate the indexes. No table
-- references stock_ledger and no trigger or view reads it, so dropping it
-- inside this transaction is safe with foreign keys on.
CREATE TABLE stock_ledger_v40 (
  id            INTEGER PRIMARY KEY,
  doc_id        INTEGER NOT NULL,
  doc_line_id   INTEGER NOT NULL,
  biz_type      TEXT NOT NULL,
  biz_time      TEXT NOT NULL,
  warehouse_id  INTEGER NOT NULL REFERENCES warehouse(id),
  item_id       INTEGER NOT NULL REFERENCES item(id),
  qty           INTEGER NOT NULL,
  amount_cents  INTEGER NOT NULL,
  created_at    TEXT NOT NULL,
  batch_no      TEXT NOT NULL DEFAULT '',
  expiry_date   TEXT NOT NULL DEFAULT '',
  CHECK (qty <> 0 OR amount_cents <> 0)
);
INSERT INTO stock_ledger_v40 (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id,
                              item_id, qty, amount_cents, created_at, batch_no, expiry_date)
SELECT id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id,
       item_id, qty, amount_cents, created_at, batch_no, expiry_date
FROM stock_ledger ORDER BY id;
DROP TABLE stock_ledger;
ALTER TABLE stock_ledger_v40 RENAME TO stock_ledger;
CREATE INDEX idx_stock_ledger_doc ON stock_ledger (doc_id);
CREATE INDEX idx_stock_ledger_item_wh_time ON stock_ledger (item_id, warehouse_id, biz_time, id);
CREATE UNIQUE INDEX uk_stock_ledger_doc_line ON stock_ledger (doc_line_id, biz_type);
)sql";

// One lookup finds the partners merged directly into a survivor: with 5 merged into 8 and 3 merged
// into 5, asking for 8 gives 5, and a second lookup for 5 gives 3. A walk over a chain therefore
// needs one lookup per partner reached. The index entry also holds the row id, which is
// partner.id, so the walk itself need not open the table. Partners that stand alone are indexed
// too, under merged_into 0.
const char kV41PartnerMergedIntoIndex[] = R"sql(
-- Posting folds a customer's merged partners into its credit exposure, and
-- every partner-key reader walks merges from the survivor: find the partners
-- merged into one without reading the whole table.
CREATE INDEX idx_partner_merged_into ON partner (merged_into);
)sql";

// Column order follows the query: the columns tested for equality come first, then id for the page
// order, then the amount, which is there only so that it can be summed without opening the table.
// For a list of one status, status has to stand before id, or the entries would not come in id
// order for that status; hence two indexes. SQLite can walk an index backwards, so newest first
// needs no DESC. All three are replaced later, the ledger one in v46 and the others in v51.
const char kV42DocumentListIndexes[] = R"sql(
-- Lists page newest first: documents within a kind (optionally of one
-- status) and the stock ledger of one item. With these a page reads only
-- the rows it shows, and the count and sum of a kind's list are read from
-- the index alone.
CREATE INDEX idx_doc_header_type_id_amount ON doc_header (doc_type, id, total_amount_cents);
CREATE INDEX idx_doc_header_type_status_id_amount ON doc_header (doc_type, status, id, total_amount_cents);
CREATE INDEX idx_stock_ledger_item_id ON stock_ledger (item_id, id);
)sql";

// Kind and date range bound the part of the index that is walked; status and amount stand after
// the range column, so they cannot narrow it further but can be checked in each entry without
// opening the table. For kind SAL_OUT over one week with status APPROVED, the walk covers that
// week's entries of the kind and skips those with another status. Within one date the entries are
// ordered by status and amount, not by id, so a list that breaks ties by id needs a sort for that
// part.
const char kV43DocHeaderDateAmountIndex[] = R"sql(
-- A document list filtered by a date range (and optionally status or
-- amount) finds its page and its count and sum in this index without
-- reading the table.
CREATE INDEX idx_doc_header_type_date_amount ON doc_header (doc_type, doc_date, status, total_amount_cents);
)sql";

// Settlements without an id, among them those made before this version, share the empty value and
// stay out of the partial index. If two copies of a request run at once, the lookup may find
// nothing for either; the unique index then makes the second insert fail, so the payment is not
// booked twice. A reversal is a row of its own and so needs its own request id, not that of the
// settlement it reverses.
const char kV44SettlementRequestId[] = R"sql(
-- A settlement keeps the client's request id, so that a request sent again
-- after a lost answer finds the settlement it already made.
ALTER TABLE settlement ADD COLUMN request_id TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX uk_settlement_request ON settlement (request_id) WHERE request_id <> '';
)sql";

// Suppose the book value is 1000 and the replay of the movements gives 1200. The line adds 200,
// posts, and records 1200. A later replay sets the value to 1200 at this line; adding the 200
// again would give 1400 and show a new difference. Readers must test from_cost_check and not
// whether book_after_cents is 0, because 0 is both the default and a possible balance. Lines from
// before this version read 0 in both columns and so count as unmarked.
const char kV45DocLineCostCheckMark[] = R"sql(
-- A cost-adjustment line made from the cost check is marked, and when it
-- posts it records the balance value it left. The check replays such a line
-- at that value (so the difference it was made for is closed) instead of
-- adding its amount to the replay a second time.
ALTER TABLE doc_line ADD COLUMN from_cost_check INTEGER NOT NULL DEFAULT 0;
ALTER TABLE doc_line ADD COLUMN book_after_cents INTEGER NOT NULL DEFAULT 0;
)sql";

// An index is covered when another one starts with the same columns, or holds what the query needs
// within a narrow range. For the newest ledger rows of an item, the remaining index is not in id
// order, so the ids in the item's range have to be compared, which costs more for an item with
// many movements. The older audit index (entity, entity_id) cannot give newest first, since it
// orders by entity_id inside each entity. IF EXISTS lets the script pass when an index is already
// gone.
const char kV46LeanListIndexes[] = R"sql(
-- Every index of a table costs each posting a page write. These three are
-- covered by others: (doc_type, status) leads (doc_type, status, id,
-- total_amount_cents); a kind's documents by date are read from (doc_type,
-- doc_date, status, total_amount_cents), in either direction; the newest
-- ledger rows of one item come from the item's range of (item_id,
-- warehouse_id, biz_time, id), which holds each row's id.
DROP INDEX IF EXISTS idx_doc_header_type_status;
DROP INDEX IF EXISTS idx_doc_header_type_date;
DROP INDEX IF EXISTS idx_stock_ledger_item_id;
-- The audit list of one kind of entity, newest first, without sorting
-- every row of that kind.
CREATE INDEX idx_audit_entity_recent ON audit_log (entity, id);
)sql";

// The index stores no text of its own, so its 'delete' command must be given exactly the values
// that were indexed; hence OLD, and the delete before the insert on an update. Wrong values would
// leave stale entries behind. 'ABCD' is looked up as ABC and BCD, which a text like 'ABC-BCD' also
// holds, so the exact check afterwards is needed. A keyword of fewer than three characters has no
// sequence to look up. 'rebuild' indexes the existing documents before the triggers take over. IS
// NOT compares nulls too, and the WHEN clause spares the index when the texts stay the same.
const char kV47DocumentSearch[] = R"sql(
-- Keyword search of the document list: every three-character sequence of
-- the number, partner, salesperson and remark, kept by the transactions
-- that write doc_header (the triggers below). Only which documents hold
-- which sequences is stored (detail=none): the list narrows to those
-- documents and then checks each keyword exactly. A migration that rebuilds
-- doc_header must recreate these triggers.
CREATE VIRTUAL TABLE doc_header_search USING fts5(
  doc_no, customer, salesperson_name, remark,
  content='doc_header', content_rowid='id', tokenize='trigram', detail='none', columnsize=0);
INSERT INTO doc_header_search (doc_header_search) VALUES ('rebuild');
CREATE TRIGGER trg_doc_header_search_insert AFTER INSERT ON doc_header BEGIN
  INSERT INTO doc_header_search (rowid, doc_no, customer, salesperson_name, remark)
  VALUES (NEW.id, NEW.doc_no, NEW.customer, NEW.salesperson_name, NEW.remark);
END;
CREATE TRIGGER trg_doc_header_search_delete AFTER DELETE ON doc_header BEGIN
  INSERT INTO doc_header_search (doc_header_search, rowid, doc_no, customer, salesperson_name, remark)
  VALUES ('delete', OLD.id, OLD.doc_no, OLD.customer, OLD.salesperson_name, OLD.remark);
END;
CREATE TRIGGER trg_doc_header_search_update AFTER UPDATE OF doc_no, customer, salesperson_name, remark ON doc_header
WHEN OLD.doc_no IS NOT NEW.doc_no OR OLD.customer IS NOT NEW.customer
  OR OLD.salesperson_name IS NOT NEW.salesperson_name OR OLD.remark IS NOT NEW.remark BEGIN
  INSERT INTO doc_header_search (doc_header_search, rowid, doc_no, customer, salesperson_name, remark)
  VALUES ('delete', OLD.id, OLD.doc_no, OLD.customer, OLD.salesperson_name, OLD.remark);
  INSERT INTO doc_header_search (rowid, doc_no, customer, salesperson_name, remark)
  VALUES (NEW.id, NEW.doc_no, NEW.customer, NEW.salesperson_name, NEW.remark);
END;
)sql";

// Approving a draft of 500 takes 1 and 500 from the kind's DRAFT row and adds them to its APPROVED
// row; changing the amount from 500 to 700 does both steps on one row and leaves 200 more. Rows
// stay when their count falls to 0, and a pair never used has no row, so a reader must treat both
// as nothing. Existing documents are summed before the triggers exist, in the same transaction, so
// none is counted twice. Dropping doc_header drops these triggers, and a rebuild must create them
// again.
const char kV48DocumentListTotals[] = R"sql(
-- Count and amount of the documents of each kind and status, kept by the
-- transactions that write doc_header, so a list's total without further
-- filters is read, not counted.
CREATE TABLE doc_list_total (
  doc_type      TEXT NOT NULL,
  status        TEXT NOT NULL,
  doc_count     INTEGER NOT NULL,
  amount_cents  INTEGER NOT NULL,
  PRIMARY KEY (doc_type, status)
) WITHOUT ROWID;
INSERT INTO doc_list_total (doc_type, status, doc_count, amount_cents)
SELECT doc_type, status, COUNT(*), SUM(total_amount_cents) FROM doc_header GROUP BY doc_type, status;
CREATE TRIGGER trg_doc_list_total_insert AFTER INSERT ON doc_header BEGIN
  INSERT INTO doc_list_total (doc_type, status, doc_count, amount_cents)
  VALUES (NEW.doc_type, NEW.status, 1, NEW.total_amount_cents)
  ON CONFLICT (doc_type, status) DO UPDATE
  SET doc_count = doc_count + 1, amount_cents = amount_cents + excluded.amount_cents;
END;
CREATE TRIGGER trg_doc_list_total_delete AFTER DELETE ON doc_header BEGIN
  UPDATE doc_list_total SET doc_count = doc_count - 1, amount_cents = amount_cents - OLD.total_amount_cents
  WHERE doc_type = OLD.doc_type AND status = OLD.status;
END;
CREATE TRIGGER trg_doc_list_total_update AFTER UPDATE OF doc_type, status, total_amount_cents ON doc_header
WHEN OLD.doc_type IS NOT NEW.doc_type OR OLD.status IS NOT NEW.status
  OR OLD.total_amount_cents IS NOT NEW.total_amount_cents BEGIN
  UPDATE doc_list_total SET doc_count = doc_count - 1, amount_cents = amount_cents - OLD.total_amount_cents
  WHERE doc_type = OLD.doc_type AND status = OLD.status;
  INSERT INTO doc_list_total (doc_type, status, doc_count, amount_cents)
  VALUES (NEW.doc_type, NEW.status, 1, NEW.total_amount_cents)
  ON CONFLICT (doc_type, status) DO UPDATE
  SET doc_count = doc_count + 1, amount_cents = amount_cents + excluded.amount_cents;
END;
)sql";

// The expression (qty > 0) - (qty < 0) gives 1 for 30000, -1 for -5000 and 0 for 0. If a movement
// changes from -5000 to 5000, the update trigger takes it from the day's -1 row and adds it to the
// 1 row. It has no WHEN clause, and an update that changes nothing cancels itself out. The day is
// the first ten characters of biz_time, so readers must cut dates the same way. In the new item
// index, movements of equal time are ordered by quantity and amount before id; a reader that needs
// id order must sort for it.
const char kV49StockLedgerReportIndexes[] = R"sql(
-- The stock reports read the ledger by item, by time and in total. The
-- item's index carries quantity and value, so one item's movements are
-- summed from the index alone (every index entry holds its row's id, so the
-- old index's id column added nothing); the time gets an index of its own
-- for a period's movements.
DROP INDEX IF EXISTS idx_stock_ledger_item_wh_time;
CREATE INDEX idx_stock_ledger_item_wh_time_value ON stock_ledger (item_id, warehouse_id, biz_time, qty, amount_cents);
CREATE INDEX idx_stock_ledger_time ON stock_ledger (biz_time);
-- Only other receipts and issues carry a business category: the ledger of
-- one category starts from its few documents.
CREATE INDEX idx_doc_header_category ON doc_header (biz_category) WHERE biz_category <> '';
-- Count, quantity and value of the movements of each day, warehouse and
-- direction (1 in, -1 out, 0 value only), kept by the transactions that
-- write stock_ledger (the triggers below), so the ledger's totals over a
-- period or a warehouse are read here instead of from every movement. A
-- migration that rebuilds stock_ledger must recreate these triggers.
CREATE TABLE stock_ledger_day_total (
  biz_date      TEXT NOT NULL,
  warehouse_id  INTEGER NOT NULL,
  direction     INTEGER NOT NULL,
  row_count     INTEGER NOT NULL,
  qty           INTEGER NOT NULL,
  amount_cents  INTEGER NOT NULL,
  PRIMARY KEY (biz_date, warehouse_id, direction)
) WITHOUT ROWID;
INSERT INTO stock_ledger_day_total (biz_date, warehouse_id, direction, row_count, qty, amount_cents)
SELECT substr(biz_time, 1, 10), warehouse_id, (qty > 0) - (qty < 0), COUNT(*), SUM(qty), SUM(amount_cents)
FROM stock_ledger GROUP BY 1, 2, 3;
CREATE TRIGGER trg_stock_ledger_day_total_insert AFTER INSERT ON stock_ledger BEGIN
  INSERT INTO stock_ledger_day_total (biz_date, warehouse_id, direction, row_count, qty, amount_cents)
  VALUES (substr(NEW.biz_time, 1, 10), NEW.warehouse_id, (NEW.qty > 0) - (NEW.qty < 0), 1, NEW.qty, NEW.amount_cents)
  ON CONFLICT (biz_date, warehouse_id, direction) DO UPDATE
  SET row_count = row_count + 1, qty = qty + excluded.qty, amount_cents = amount_cents + excluded.amount_cents;
END;
CREATE TRIGGER trg_stock_ledger_day_total_delete AFTER DELETE ON stock_ledger BEGIN
  UPDATE stock_ledger_day_total
  SET row_count = row_count - 1, qty = qty - OLD.qty, amount_cents = amount_cents - OLD.amount_cents
  WHERE biz_date = substr(OLD.biz_time, 1, 10) AND warehouse_id = OLD.warehouse_id
    AND direction = (OLD.qty > 0) - (OLD.qty < 0);
END;
CREATE TRIGGER trg_stock_ledger_day_total_update
AFTER UPDATE OF biz_time, warehouse_id, qty, amount_cents ON stock_ledger BEGIN
  UPDATE stock_ledger_day_total
  SET row_count = row_count - 1, qty = qty - OLD.qty, amount_cents = amount_cents - OLD.amount_cents
  WHERE biz_date = substr(OLD.biz_time, 1, 10) AND warehouse_id = OLD.warehouse_id
    AND direction = (OLD.qty > 0) - (OLD.qty < 0);
  INSERT INTO stock_ledger_day_total (biz_date, warehouse_id, direction, row_count, qty, amount_cents)
  VALUES (substr(NEW.biz_time, 1, 10), NEW.warehouse_id, (NEW.qty > 0) - (NEW.qty < 0), 1, NEW.qty, NEW.amount_cents)
  ON CONFLICT (biz_date, warehouse_id, direction) DO UPDATE
  SET row_count = row_count + 1, qty = qty + excluded.qty, amount_cents = amount_cents + excluded.amount_cents;
END;
)sql";

// An entry of 1000 with 300 settled and status PARTIAL counts 700. When it becomes SETTLED, the
// update trigger subtracts the 700 computed from the old row and its second statement adds
// nothing, because the new status is not open. Undoing the settlement takes the other path:
// nothing to subtract, the open rest added. A changed partner_key moves the rest from one key to
// the other. A row may stand at 0 and a key may have no row; both mean nothing is open. Changes
// between two closed states skip the trigger.
const char kV50PartnerOpenBalance[] = R"sql(
-- What each partner key still owes (direction 1) or is owed (-1): the sum of
-- amount_cents - settled_cents over its OPEN and PARTIAL entries, kept by
-- the transactions that write ar_ap_entry (the triggers below), so the
-- credit check reads one row per key instead of every open entry.
CREATE TABLE partner_open_balance (
  partner_key  TEXT NOT NULL,
  direction    INTEGER NOT NULL,
  open_cents   INTEGER NOT NULL,
  PRIMARY KEY (partner_key, direction)
) WITHOUT ROWID;
INSERT INTO partner_open_balance (partner_key, direction, open_cents)
SELECT partner_key, direction, SUM(amount_cents - settled_cents) FROM ar_ap_entry
WHERE status IN ('OPEN', 'PARTIAL') GROUP BY partner_key, direction;
CREATE TRIGGER trg_partner_open_balance_insert AFTER INSERT ON ar_ap_entry
WHEN NEW.status IN ('OPEN', 'PARTIAL') BEGIN
  INSERT INTO partner_open_balance (partner_key, direction, open_cents)
  VALUES (NEW.partner_key, NEW.direction, NEW.amount_cents - NEW.settled_cents)
  ON CONFLICT (partner_key, direction) DO UPDATE SET open_cents = open_cents + excluded.open_cents;
END;
CREATE TRIGGER trg_partner_open_balance_delete AFTER DELETE ON ar_ap_entry
WHEN OLD.status IN ('OPEN', 'PARTIAL') BEGIN
  UPDATE partner_open_balance SET open_cents = open_cents - (OLD.amount_cents - OLD.settled_cents)
  WHERE partner_key = OLD.partner_key AND direction = OLD.direction;
END;
CREATE TRIGGER trg_partner_open_balance_update
AFTER UPDATE OF partner_key, direction, amount_cents, settled_cents, status ON ar_ap_entry
WHEN OLD.status IN ('OPEN', 'PARTIAL') OR NEW.status IN ('OPEN', 'PARTIAL') BEGIN
  UPDATE partner_open_balance SET open_cents = open_cents - (OLD.amount_cents - OLD.settled_cents)
  WHERE OLD.status IN ('OPEN', 'PARTIAL') AND partner_key = OLD.partner_key AND direction = OLD.direction;
  INSERT INTO partner_open_balance (partner_key, direction, open_cents)
  SELECT NEW.partner_key, NEW.direction, NEW.amount_cents - NEW.settled_cents
  WHERE NEW.status IN ('OPEN', 'PARTIAL')
  ON CONFLICT (partner_key, direction) DO UPDATE SET open_cents = open_cents + excluded.open_cents;
END;
)sql";

// A filter on a rare status now walks the kind's entries from the newest until the page is full,
// passing over the others in the index; the dropped index went straight to them. Lists with a date
// range still use (doc_type, doc_date, status, total_amount_cents) from v43. A document's lines
// are found through uk_doc_line_no, which starts with doc_id. A new query that selects doc_line by
// item_id alone would read the whole table, so it should come through documents or the ledger, or
// bring an index with it.
const char kV51PostingWriteIndexes[] = R"sql(
-- Fewer indexes for each posting to write. A kind's list pages newest first
-- from (doc_type, id, status, total_amount_cents): a status filter is
-- checked in the index while it walks, the amount bounds too, and the
-- totals without filters are kept in doc_list_total; it replaces the two
-- list indexes by kind and by kind and status. No reader looks document
-- lines up by item (reports reach lines through their documents, stock
-- questions through the ledger), so that index goes: it cost every posting
-- one page per line.
DROP INDEX IF EXISTS idx_doc_header_type_id_amount;
DROP INDEX IF EXISTS idx_doc_header_type_status_id_amount;
DROP INDEX IF EXISTS idx_doc_line_item;
CREATE INDEX idx_doc_header_type_id_status_amount ON doc_header (doc_type, id, status, total_amount_cents);
)sql";

// With status fixed, entries come sorted by doc_date and doc_no, and a backward walk gives the
// newest first. The second index is partial: SQLite uses it only if the query states the same
// status condition, so a query must keep status IN ('OPEN', 'PARTIAL') for it to help. The
// existing index on settlement starts with account_id and gives date order only inside one
// account, so a ledger over all accounts needs one that starts with settled_on.
const char kV52ReportIndexes[] = R"sql(
-- The sales and purchase lines are listed by date and number among the
-- approved documents: this index gives them in that order, so a page stops
-- after its rows instead of sorting every line.
CREATE INDEX idx_doc_header_status_date_no ON doc_header (status, doc_date, doc_no);
-- Open receivables and payables, for the dashboard's debtors.
CREATE INDEX idx_ar_ap_open_direction ON ar_ap_entry (direction) WHERE status IN ('OPEN', 'PARTIAL');
-- The fund ledger of all accounts, by date.
CREATE INDEX idx_settlement_date ON settlement (settled_on, id);
)sql";

// An issue with lines of 600 and 400, whose movements of -350 and -250 are stored before it
// becomes APPROVED, adds 1 document, 2 lines, amount 1000 and ledger -600 in one step; voiding it
// adds the same with sign -1. LEFT JOIN lets a document without lines count, with zeros. Movements
// whose biz_type differs from the document's kind, such as reversals, stay out. WHERE true keeps
// SQLite from reading ON CONFLICT as a join condition. A figure added to one trigger must be added
// to all, or totals drift. The helper view is dropped before the triggers are created.
const char kV53TradeDayTotals[] = R"sql(
-- The lines of approved sales issues and returns and purchase receipts and
-- returns, summed per document date and kind: alone, per customer (with the
-- name each document carries), supplier (likewise), item, warehouse and
-- salesperson (with the customer, so a period's customers can be counted).
-- Each row holds the documents, lines, quantity and amount as stored
-- (returns positive) and the value the approval wrote to the stock ledger
-- (negative for an issue). A document counts while it is APPROVED: lines and
-- movements written to it then count at once, the rest when it becomes
-- APPROVED, and all of it leaves when it stops being APPROVED (the triggers
-- below), so report totals over a period with at most one filter are read
-- here instead of from every line. A migration that rebuilds doc_header,
-- doc_line or stock_ledger must recreate these triggers.
CREATE TABLE trade_day_total (
  biz_date TEXT NOT NULL, doc_type TEXT NOT NULL,
  doc_count INTEGER NOT NULL, line_count INTEGER NOT NULL, qty INTEGER NOT NULL,
  amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (biz_date, doc_type)
) WITHOUT ROWID;
CREATE TABLE trade_customer_day_total (
  customer_id INTEGER NOT NULL, customer TEXT NOT NULL, biz_date TEXT NOT NULL, doc_type TEXT NOT NULL,
  doc_count INTEGER NOT NULL, line_count INTEGER NOT NULL, qty INTEGER NOT NULL,
  amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (customer_id, customer, biz_date, doc_type)
) WITHOUT ROWID;
CREATE TABLE trade_supplier_day_total (
  partner_id INTEGER NOT NULL, partner_text TEXT NOT NULL, biz_date TEXT NOT NULL, doc_type TEXT NOT NULL,
  doc_count INTEGER NOT NULL, line_count INTEGER NOT NULL, qty INTEGER NOT NULL,
  amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (partner_id, partner_text, biz_date, doc_type)
) WITHOUT ROWID;
CREATE TABLE trade_item_day_total (
  item_id INTEGER NOT NULL, biz_date TEXT NOT NULL, doc_type TEXT NOT NULL,
  line_count INTEGER NOT NULL, qty INTEGER NOT NULL, amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (item_id, doc_type, biz_date)
) WITHOUT ROWID;
CREATE TABLE trade_warehouse_day_total (
  warehouse_id INTEGER NOT NULL, biz_date TEXT NOT NULL, doc_type TEXT NOT NULL,
  doc_count INTEGER NOT NULL, line_count INTEGER NOT NULL, qty INTEGER NOT NULL,
  amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (warehouse_id, doc_type, biz_date)
) WITHOUT ROWID;
CREATE TABLE trade_salesperson_day_total (
  salesperson_id INTEGER NOT NULL, salesperson_name TEXT NOT NULL, customer_id INTEGER NOT NULL,
  customer TEXT NOT NULL, biz_date TEXT NOT NULL, doc_type TEXT NOT NULL,
  doc_count INTEGER NOT NULL, line_count INTEGER NOT NULL, qty INTEGER NOT NULL,
  amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (salesperson_id, salesperson_name, customer_id, customer, biz_date, doc_type)
) WITHOUT ROWID;
-- Every approved document with its lines (none: zeros) and the approval's
-- movements, in one pass per table.
CREATE TEMP VIEW trade_line AS
SELECT h.id AS doc_id, h.doc_date, h.doc_type, h.customer_id, h.customer, h.partner_id, h.warehouse_id,
  h.salesperson_id, h.salesperson_name, l.id AS line_id, l.item_id, COALESCE(l.qty, 0) AS qty,
  COALESCE(l.amount_cents, 0) AS amount_cents, COALESCE(s.amount_cents, 0) AS ledger_cents
FROM doc_header h LEFT JOIN doc_line l ON l.doc_id = h.id
LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = h.doc_type
WHERE h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET');
INSERT INTO trade_day_total
SELECT doc_date, doc_type, COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty), SUM(amount_cents), SUM(ledger_cents)
FROM trade_line GROUP BY 1, 2;
INSERT INTO trade_customer_day_total
SELECT customer_id, customer, doc_date, doc_type, COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty),
  SUM(amount_cents), SUM(ledger_cents)
FROM trade_line WHERE doc_type IN ('SAL_OUT', 'SAL_RET') GROUP BY 1, 2, 3, 4;
INSERT INTO trade_supplier_day_total
SELECT partner_id, customer, doc_date, doc_type, COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty),
  SUM(amount_cents), SUM(ledger_cents)
FROM trade_line WHERE doc_type IN ('PUR_IN', 'PUR_RET') GROUP BY 1, 2, 3, 4;
INSERT INTO trade_item_day_total
SELECT item_id, doc_date, doc_type, COUNT(*), SUM(qty), SUM(amount_cents), SUM(ledger_cents)
FROM trade_line WHERE line_id IS NOT NULL GROUP BY 1, 2, 3;
INSERT INTO trade_warehouse_day_total
SELECT warehouse_id, doc_date, doc_type, COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty), SUM(amount_cents),
  SUM(ledger_cents)
FROM trade_line GROUP BY 1, 2, 3;
INSERT INTO trade_salesperson_day_total
SELECT salesperson_id, salesperson_name, customer_id, customer, doc_date, doc_type, COUNT(DISTINCT doc_id),
  COUNT(line_id), SUM(qty), SUM(amount_cents), SUM(ledger_cents)
FROM trade_line WHERE doc_type IN ('SAL_OUT', 'SAL_RET') GROUP BY 1, 2, 3, 4, 5, 6;
DROP VIEW trade_line;
CREATE TRIGGER trg_trade_day_total_doc_insert AFTER INSERT ON doc_header
WHEN NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET') BEGIN
  INSERT INTO trade_day_total SELECT NEW.doc_date, NEW.doc_type, 1, 0, 0, 0, 0 WHERE true
  ON CONFLICT DO UPDATE SET doc_count = doc_count + 1;
  INSERT INTO trade_customer_day_total SELECT NEW.customer_id, NEW.customer, NEW.doc_date, NEW.doc_type, 1, 0, 0, 0, 0 WHERE NEW.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET doc_count = doc_count + 1;
  INSERT INTO trade_supplier_day_total SELECT NEW.partner_id, NEW.customer, NEW.doc_date, NEW.doc_type, 1, 0, 0, 0, 0 WHERE NEW.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET doc_count = doc_count + 1;
  INSERT INTO trade_warehouse_day_total SELECT NEW.warehouse_id, NEW.doc_date, NEW.doc_type, 1, 0, 0, 0, 0 WHERE true
  ON CONFLICT DO UPDATE SET doc_count = doc_count + 1;
  INSERT INTO trade_salesperson_day_total SELECT NEW.salesperson_id, NEW.salesperson_name, NEW.customer_id, NEW.customer, NEW.doc_date, NEW.doc_type, 1, 0, 0, 0, 0 WHERE NEW.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET doc_count = doc_count + 1;
END;
-- Leaves with the old values, comes back with the new ones.
CREATE TRIGGER trg_trade_day_total_doc_update AFTER UPDATE OF doc_type, status, doc_date, warehouse_id, partner_id,
  customer_id, customer, salesperson_id, salesperson_name ON doc_header
WHEN (OLD.status = 'APPROVED' AND OLD.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
    OR NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET'))
  AND (OLD.doc_type IS NOT NEW.doc_type OR OLD.status IS NOT NEW.status OR OLD.doc_date IS NOT NEW.doc_date
    OR OLD.warehouse_id IS NOT NEW.warehouse_id OR OLD.partner_id IS NOT NEW.partner_id
    OR OLD.customer_id IS NOT NEW.customer_id OR OLD.customer IS NOT NEW.customer
    OR OLD.salesperson_id IS NOT NEW.salesperson_id OR OLD.salesperson_name IS NOT NEW.salesperson_name) BEGIN
  INSERT INTO trade_day_total
  SELECT k.doc_date, k.doc_type, k.sign, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
    UNION ALL SELECT 1, NEW.doc_date, NEW.doc_type WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')) k
  LEFT JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign
  ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_customer_day_total
  SELECT k.customer_id, k.customer, k.doc_date, k.doc_type, k.sign, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.customer_id AS customer_id, OLD.customer AS customer, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('SAL_OUT', 'SAL_RET')
    UNION ALL SELECT 1, NEW.customer_id, NEW.customer, NEW.doc_date, NEW.doc_type WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET')) k
  LEFT JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign
  ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_supplier_day_total
  SELECT k.partner_id, k.customer, k.doc_date, k.doc_type, k.sign, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.partner_id AS partner_id, OLD.customer AS customer, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('PUR_IN', 'PUR_RET')
    UNION ALL SELECT 1, NEW.partner_id, NEW.customer, NEW.doc_date, NEW.doc_type WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('PUR_IN', 'PUR_RET')) k
  LEFT JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign
  ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_item_day_total
  SELECT l.item_id, k.doc_date, k.doc_type, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
    UNION ALL SELECT 1, NEW.doc_date, NEW.doc_type WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')) k
  JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign, l.item_id
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_day_total
  SELECT k.warehouse_id, k.doc_date, k.doc_type, k.sign, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.warehouse_id AS warehouse_id, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
    UNION ALL SELECT 1, NEW.warehouse_id, NEW.doc_date, NEW.doc_type WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')) k
  LEFT JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign
  ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_salesperson_day_total
  SELECT k.salesperson_id, k.salesperson_name, k.customer_id, k.customer, k.doc_date, k.doc_type, k.sign, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.salesperson_id AS salesperson_id, OLD.salesperson_name AS salesperson_name, OLD.customer_id AS customer_id, OLD.customer AS customer, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('SAL_OUT', 'SAL_RET')
    UNION ALL SELECT 1, NEW.salesperson_id, NEW.salesperson_name, NEW.customer_id, NEW.customer, NEW.doc_date, NEW.doc_type WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET')) k
  LEFT JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign
  ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
END;
-- A line written to a document that already counts.
CREATE TRIGGER trg_trade_day_total_line_insert AFTER INSERT ON doc_line
WHEN EXISTS (SELECT 1 FROM doc_header WHERE id = NEW.doc_id AND status = 'APPROVED'
  AND doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')) BEGIN
  INSERT INTO trade_day_total SELECT doc_date, doc_type, 0, 1, NEW.qty, NEW.amount_cents, 0 FROM doc_header WHERE id = NEW.doc_id
  ON CONFLICT DO UPDATE SET line_count = line_count + 1, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents;
  INSERT INTO trade_customer_day_total SELECT customer_id, customer, doc_date, doc_type, 0, 1, NEW.qty, NEW.amount_cents, 0 FROM doc_header WHERE id = NEW.doc_id AND doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + 1, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents;
  INSERT INTO trade_supplier_day_total SELECT partner_id, customer, doc_date, doc_type, 0, 1, NEW.qty, NEW.amount_cents, 0 FROM doc_header WHERE id = NEW.doc_id AND doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + 1, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents;
  INSERT INTO trade_item_day_total SELECT NEW.item_id, doc_date, doc_type, 1, NEW.qty, NEW.amount_cents, 0 FROM doc_header WHERE id = NEW.doc_id
  ON CONFLICT DO UPDATE SET line_count = line_count + 1, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents;
  INSERT INTO trade_warehouse_day_total SELECT warehouse_id, doc_date, doc_type, 0, 1, NEW.qty, NEW.amount_cents, 0 FROM doc_header WHERE id = NEW.doc_id
  ON CONFLICT DO UPDATE SET line_count = line_count + 1, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents;
  INSERT INTO trade_salesperson_day_total SELECT salesperson_id, salesperson_name, customer_id, customer, doc_date, doc_type, 0, 1, NEW.qty, NEW.amount_cents, 0 FROM doc_header WHERE id = NEW.doc_id AND doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + 1, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents;
END;
-- A document's own movement of one of its lines, written while it counts.
CREATE TRIGGER trg_trade_day_total_ledger_insert AFTER INSERT ON stock_ledger
WHEN NEW.biz_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET') AND EXISTS (SELECT 1 FROM doc_header h JOIN doc_line l ON l.id = NEW.doc_line_id
  AND l.doc_id = h.id WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type = NEW.biz_type) BEGIN
  INSERT INTO trade_day_total SELECT h.doc_date, h.doc_type, 0, 0, 0, 0, NEW.amount_cents
  FROM doc_header h JOIN doc_line l ON l.id = NEW.doc_line_id WHERE h.id = NEW.doc_id
  ON CONFLICT DO UPDATE SET ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_customer_day_total SELECT h.customer_id, h.customer, h.doc_date, h.doc_type, 0, 0, 0, 0, NEW.amount_cents
  FROM doc_header h JOIN doc_line l ON l.id = NEW.doc_line_id WHERE h.id = NEW.doc_id AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_supplier_day_total SELECT h.partner_id, h.customer, h.doc_date, h.doc_type, 0, 0, 0, 0, NEW.amount_cents
  FROM doc_header h JOIN doc_line l ON l.id = NEW.doc_line_id WHERE h.id = NEW.doc_id AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_item_day_total SELECT l.item_id, h.doc_date, h.doc_type, 0, 0, 0, NEW.amount_cents
  FROM doc_header h JOIN doc_line l ON l.id = NEW.doc_line_id WHERE h.id = NEW.doc_id
  ON CONFLICT DO UPDATE SET ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, 0, 0, 0, 0, NEW.amount_cents
  FROM doc_header h JOIN doc_line l ON l.id = NEW.doc_line_id WHERE h.id = NEW.doc_id
  ON CONFLICT DO UPDATE SET ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_salesperson_day_total SELECT h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, h.doc_date, h.doc_type, 0, 0, 0, 0, NEW.amount_cents
  FROM doc_header h JOIN doc_line l ON l.id = NEW.doc_line_id WHERE h.id = NEW.doc_id AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET ledger_cents = ledger_cents + excluded.ledger_cents;
END;
-- A line of a document that counts, changed or deleted in place: it leaves
-- with its old figures (and its movement's value) and comes back with the new.
CREATE TRIGGER trg_trade_day_total_line_update AFTER UPDATE OF doc_id, item_id, qty, amount_cents ON doc_line
WHEN EXISTS (SELECT 1 FROM doc_header WHERE id IN (OLD.doc_id, NEW.doc_id) AND status = 'APPROVED'
  AND doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')) BEGIN
  INSERT INTO trade_day_total SELECT h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_customer_day_total SELECT h.customer_id, h.customer, h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_supplier_day_total SELECT h.partner_id, h.customer, h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_item_day_total SELECT OLD.item_id, h.doc_date, h.doc_type, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_salesperson_day_total SELECT h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_day_total SELECT h.doc_date, h.doc_type, 0, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_customer_day_total SELECT h.customer_id, h.customer, h.doc_date, h.doc_type, 0, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_supplier_day_total SELECT h.partner_id, h.customer, h.doc_date, h.doc_type, 0, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_item_day_total SELECT NEW.item_id, h.doc_date, h.doc_type, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, 0, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_salesperson_day_total SELECT h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, h.doc_date, h.doc_type, 0, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
END;
CREATE TRIGGER trg_trade_day_total_line_delete AFTER DELETE ON doc_line
WHEN EXISTS (SELECT 1 FROM doc_header WHERE id = OLD.doc_id AND status = 'APPROVED'
  AND doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')) BEGIN
  INSERT INTO trade_day_total SELECT h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_customer_day_total SELECT h.customer_id, h.customer, h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_supplier_day_total SELECT h.partner_id, h.customer, h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_item_day_total SELECT OLD.item_id, h.doc_date, h.doc_type, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_salesperson_day_total SELECT h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, h.doc_date, h.doc_type, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
END;
)sql";

} // namespace mirvel::migration_sql
