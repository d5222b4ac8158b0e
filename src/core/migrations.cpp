// The list of schema migrations, the one place that names every migration.
// The released scripts live in migrations_sql.cpp; applying and verifying
// them in migrate.cpp.
#include "core/migrations.h"

#include <string_view>
#include <vector>

#include "core/migrations_sql.h"

namespace mirvel {

namespace {

// HOW TO ADD A MIGRATION: append one record with the next version at the end
// of kMigrations, its name "v<version>_what_it_does" and its script as one
// raw string literal starting with a line feed, e.g.
//     {41, "v41_doc_header_partner_index", R"sql(
//     CREATE INDEX ...;
//     )sql"},
// Never edit, reorder or remove a record once it has been committed: every
// database that applied it (a colleague's data-dev included) stores the
// checksum of its exact bytes and will refuse to start ("MIGRATION_CHECKSUM");
// a further index or change goes into a new record. The test
// MigrationList.ReleasedScriptsAreFrozen pins the committed checksums. Table rebuilds follow the pattern
// of migration 40 (new table, copy, drop, rename, indexes and triggers).
const std::vector<Migration>& migration_list() {
    namespace s = migration_sql;
    static const std::vector<Migration> kMigrations = {
        {1, "v1_initial_schema", s::kV1InitialSchema},
        {2, "v2_user_and_role", s::kV2UserAndRole},
        {3, "v3_supplier", s::kV3Supplier},
        {4, "v4_unit", s::kV4Unit},
        {5, "v5_audit_log", s::kV5AuditLog},
        {6, "v6_transfer_stocktake", s::kV6TransferStocktake},
        {7, "v7_customer_finance", s::kV7CustomerFinance},
        {8, "v8_print_template", s::kV8PrintTemplate},
        {9, "v9_sales_order", s::kV9SalesOrder},
        {10, "v10_session", s::kV10Session},
        {11, "v11_decimal_qty", s::kV11DecimalQty},
        {12, "v12_fund_account", s::kV12FundAccount},
        {13, "v13_cost_adjust", s::kV13CostAdjust},
        {14, "v14_stock_balance_non_negative", s::kV14StockBalanceNonNegative},
        {15, "v15_stocktake_ledger_direction", s::kV15StocktakeLedgerDirection},
        {16, "v16_document_biz_category", s::kV16DocumentBizCategory},
        {17, "v17_item_category_barcode_tax", s::kV17ItemCategoryBarcodeTax},
        {18, "v18_employee_salesperson", s::kV18EmployeeSalesperson},
        {19, "v19_partner_tax_no_credit_limit", s::kV19PartnerTaxNoCreditLimit},
        {20, "v20_ar_ap_opening", s::kV20ArApOpening},
        {21, "v21_item_barcode_multi", s::kV21ItemBarcodeMulti},
        {22, "v22_app_setting", s::kV22AppSetting},
        {23, "v23_allow_negative_stock", s::kV23AllowNegativeStock},
        {24, "v24_session_timeout", s::kV24SessionTimeout},
        {25, "v25_item_barcode_backfill", s::kV25ItemBarcodeBackfill},
        {26, "v26_doc_line_tax", s::kV26DocLineTax},
        {27, "v27_print_scale_paper", s::kV27PrintScalePaper},
        {28, "v28_partner_table_1to1", s::kV28PartnerTable1to1},
        {29, "v29_partner_origin", s::kV29PartnerOrigin},
        {30, "v30_partner_merge_log", s::kV30PartnerMergeLog},
        {31, "v31_doc_request_version", s::kV31DocRequestVersion},
        {32, "v32_user_login_lock", s::kV32UserLoginLock},
        {33, "v33_cost_basis", s::kV33CostBasis},
        {34, "v34_audit_client_ip_request", s::kV34AuditClientIpRequest},
        {35, "v35_doc_line_stock_ledger_batch_seam", s::kV35DocLineStockLedgerBatchSeam},
        {36, "v36_doc_header_partner_id_backfill", s::kV36DocHeaderPartnerIdBackfill},
        {37, "v37_doc_header_list_index", s::kV37DocHeaderListIndex},
        {38, "v38_doc_header_remark", s::kV38DocHeaderRemark},
        {39, "v39_local_remember_token", s::kV39LocalRememberToken},
        {40, "v40_stock_ledger_zero_amount", s::kV40StockLedgerZeroAmount},
        {41, "v41_partner_merged_into_index", s::kV41PartnerMergedIntoIndex},
        {42, "v42_document_list_indexes", s::kV42DocumentListIndexes},
        {43, "v43_doc_header_date_amount_index", s::kV43DocHeaderDateAmountIndex},
        {44, "v44_settlement_request_id", s::kV44SettlementRequestId},
        {45, "v45_doc_line_cost_check_mark", s::kV45DocLineCostCheckMark},
        {46, "v46_lean_list_indexes", s::kV46LeanListIndexes},
        {47, "v47_document_search", s::kV47DocumentSearch},
        {48, "v48_document_list_totals", s::kV48DocumentListTotals},
        {49, "v49_stock_ledger_report_indexes", s::kV49StockLedgerReportIndexes},
        {50, "v50_partner_open_balance", s::kV50PartnerOpenBalance},
        {51, "v51_posting_write_indexes", s::kV51PostingWriteIndexes},
        {52, "v52_report_indexes", s::kV52ReportIndexes},
        {53, "v53_trade_day_totals", s::kV53TradeDayTotals},
        {54, "v54_stock_ledger_day_id_range", R"sql(
-- The smallest and largest id among the movements of each day, warehouse and
-- direction: ids follow the time of writing, so a period's movements lie
-- within the ids its days give, and a page of the ledger newest first walks
-- that range of the table backwards instead of sorting every id of the
-- period. A movement moved to another day or deleted leaves the range it
-- had: a range only needs to hold its day's ids.
ALTER TABLE stock_ledger_day_total ADD COLUMN min_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE stock_ledger_day_total ADD COLUMN max_id INTEGER NOT NULL DEFAULT 0;
DELETE FROM stock_ledger_day_total;
INSERT INTO stock_ledger_day_total (biz_date, warehouse_id, direction, row_count, qty, amount_cents, min_id, max_id)
SELECT substr(biz_time, 1, 10), warehouse_id, (qty > 0) - (qty < 0), COUNT(*), SUM(qty), SUM(amount_cents), MIN(id),
  MAX(id)
FROM stock_ledger GROUP BY 1, 2, 3;
DROP TRIGGER trg_stock_ledger_day_total_insert;
DROP TRIGGER trg_stock_ledger_day_total_update;
CREATE TRIGGER trg_stock_ledger_day_total_insert AFTER INSERT ON stock_ledger BEGIN
  INSERT INTO stock_ledger_day_total (biz_date, warehouse_id, direction, row_count, qty, amount_cents, min_id, max_id)
  VALUES (substr(NEW.biz_time, 1, 10), NEW.warehouse_id, (NEW.qty > 0) - (NEW.qty < 0), 1, NEW.qty, NEW.amount_cents,
    NEW.id, NEW.id)
  ON CONFLICT (biz_date, warehouse_id, direction) DO UPDATE
  SET row_count = row_count + 1, qty = qty + excluded.qty, amount_cents = amount_cents + excluded.amount_cents,
    min_id = MIN(min_id, excluded.min_id), max_id = MAX(max_id, excluded.max_id);
END;
CREATE TRIGGER trg_stock_ledger_day_total_update
AFTER UPDATE OF biz_time, warehouse_id, qty, amount_cents ON stock_ledger BEGIN
  UPDATE stock_ledger_day_total
  SET row_count = row_count - 1, qty = qty - OLD.qty, amount_cents = amount_cents - OLD.amount_cents
  WHERE biz_date = substr(OLD.biz_time, 1, 10) AND warehouse_id = OLD.warehouse_id
    AND direction = (OLD.qty > 0) - (OLD.qty < 0);
  INSERT INTO stock_ledger_day_total (biz_date, warehouse_id, direction, row_count, qty, amount_cents, min_id, max_id)
  VALUES (substr(NEW.biz_time, 1, 10), NEW.warehouse_id, (NEW.qty > 0) - (NEW.qty < 0), 1, NEW.qty, NEW.amount_cents,
    NEW.id, NEW.id)
  ON CONFLICT (biz_date, warehouse_id, direction) DO UPDATE
  SET row_count = row_count + 1, qty = qty + excluded.qty, amount_cents = amount_cents + excluded.amount_cents,
    min_id = MIN(min_id, excluded.min_id), max_id = MAX(max_id, excluded.max_id);
END;
)sql"},
        {55, "v55_trade_day_totals_per_document", R"sql(
-- A document born approved is added to the kept trade totals once, by the
-- posting after its lines and movements are written, with one statement per
-- table, instead of by a trigger on each line and each movement: a ten-line
-- posting ran some hundred statements for them. Approval of a draft, a
-- reversal and a line changed in place keep their triggers.
DROP TRIGGER trg_trade_day_total_doc_insert;
DROP TRIGGER trg_trade_day_total_line_insert;
DROP TRIGGER trg_trade_day_total_ledger_insert;
)sql"},
        {56, "v56_open_entry_aging_index", R"sql(
-- The open receivables and payables with what the ageing reads of them, so
-- it sums them from this index instead of fetching each entry; it leads
-- with the direction, as the index it replaces did.
DROP INDEX IF EXISTS idx_ar_ap_open_direction;
CREATE INDEX idx_ar_ap_open_aging ON ar_ap_entry (direction, partner_key, due_date, biz_date, amount_cents, partner_name)
WHERE status IN ('OPEN', 'PARTIAL');
)sql"},
        {57, "v57_record_versions", R"sql(
-- Every master-data row, item category and user carries a version that each
-- statement changing the row raises by one, whoever runs it (the API, an
-- import, a merge, a start-up repair): an edit made on a stale copy is then
-- refused instead of overwriting what another wrote meanwhile. A change is
-- one of the columns listed in the row's trigger (the update stamps alone,
-- and the sign-in counters of app_user, are none); a statement that sets the
-- version itself is left alone. A migration adding a column to one of these
-- tables recreates its trigger with the column.
ALTER TABLE item ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE warehouse ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE supplier ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE customer ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE unit ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE employee ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE fund_account ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE item_category ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE app_user ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER trg_item_version AFTER UPDATE ON item FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.code IS NOT OLD.code OR NEW.name IS NOT OLD.name OR NEW.spec IS NOT OLD.spec
  OR NEW.unit IS NOT OLD.unit OR NEW.status IS NOT OLD.status
  OR NEW.is_deleted IS NOT OLD.is_deleted OR NEW.unit_id IS NOT OLD.unit_id
  OR NEW.category_id IS NOT OLD.category_id OR NEW.tax_rate_bp IS NOT OLD.tax_rate_bp
  OR NEW.barcode IS NOT OLD.barcode)
BEGIN UPDATE item SET version = OLD.version + 1 WHERE id = NEW.id; END;
CREATE TRIGGER trg_warehouse_version AFTER UPDATE ON warehouse FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.code IS NOT OLD.code OR NEW.name IS NOT OLD.name OR NEW.is_default IS NOT OLD.is_default
  OR NEW.status IS NOT OLD.status OR NEW.is_deleted IS NOT OLD.is_deleted)
BEGIN UPDATE warehouse SET version = OLD.version + 1 WHERE id = NEW.id; END;
CREATE TRIGGER trg_supplier_version AFTER UPDATE ON supplier FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.code IS NOT OLD.code OR NEW.name IS NOT OLD.name OR NEW.contact IS NOT OLD.contact
  OR NEW.phone IS NOT OLD.phone OR NEW.address IS NOT OLD.address OR NEW.status IS NOT OLD.status
  OR NEW.is_deleted IS NOT OLD.is_deleted OR NEW.tax_no IS NOT OLD.tax_no)
BEGIN UPDATE supplier SET version = OLD.version + 1 WHERE id = NEW.id; END;
CREATE TRIGGER trg_customer_version AFTER UPDATE ON customer FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.code IS NOT OLD.code OR NEW.name IS NOT OLD.name OR NEW.contact IS NOT OLD.contact
  OR NEW.phone IS NOT OLD.phone OR NEW.address IS NOT OLD.address OR NEW.status IS NOT OLD.status
  OR NEW.is_deleted IS NOT OLD.is_deleted OR NEW.tax_no IS NOT OLD.tax_no
  OR NEW.credit_limit_cents IS NOT OLD.credit_limit_cents)
BEGIN UPDATE customer SET version = OLD.version + 1 WHERE id = NEW.id; END;
CREATE TRIGGER trg_unit_version AFTER UPDATE ON unit FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.code IS NOT OLD.code OR NEW.name IS NOT OLD.name OR NEW.status IS NOT OLD.status
  OR NEW.is_deleted IS NOT OLD.is_deleted OR NEW.qty_decimals IS NOT OLD.qty_decimals)
BEGIN UPDATE unit SET version = OLD.version + 1 WHERE id = NEW.id; END;
CREATE TRIGGER trg_employee_version AFTER UPDATE ON employee FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.code IS NOT OLD.code OR NEW.name IS NOT OLD.name OR NEW.phone IS NOT OLD.phone
  OR NEW.department IS NOT OLD.department OR NEW.position IS NOT OLD.position
  OR NEW.user_id IS NOT OLD.user_id OR NEW.status IS NOT OLD.status
  OR NEW.is_deleted IS NOT OLD.is_deleted)
BEGIN UPDATE employee SET version = OLD.version + 1 WHERE id = NEW.id; END;
CREATE TRIGGER trg_fund_account_version AFTER UPDATE ON fund_account FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.code IS NOT OLD.code OR NEW.name IS NOT OLD.name OR NEW.kind IS NOT OLD.kind
  OR NEW.account_no IS NOT OLD.account_no OR NEW.bank_name IS NOT OLD.bank_name
  OR NEW.opening_cents IS NOT OLD.opening_cents OR NEW.sort_order IS NOT OLD.sort_order
  OR NEW.status IS NOT OLD.status OR NEW.is_deleted IS NOT OLD.is_deleted)
BEGIN UPDATE fund_account SET version = OLD.version + 1 WHERE id = NEW.id; END;
CREATE TRIGGER trg_item_category_version AFTER UPDATE ON item_category FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.parent_id IS NOT OLD.parent_id OR NEW.name IS NOT OLD.name OR NEW.path IS NOT OLD.path
  OR NEW.sort_order IS NOT OLD.sort_order OR NEW.status IS NOT OLD.status
  OR NEW.is_deleted IS NOT OLD.is_deleted)
BEGIN UPDATE item_category SET version = OLD.version + 1 WHERE id = NEW.id; END;
CREATE TRIGGER trg_app_user_version AFTER UPDATE ON app_user FOR EACH ROW
WHEN NEW.version = OLD.version AND (
  NEW.username IS NOT OLD.username OR NEW.display_name IS NOT OLD.display_name
  OR NEW.role_id IS NOT OLD.role_id OR NEW.password_hash IS NOT OLD.password_hash
  OR NEW.status IS NOT OLD.status OR NEW.is_deleted IS NOT OLD.is_deleted
  OR NEW.must_change_password IS NOT OLD.must_change_password)
BEGIN UPDATE app_user SET version = OLD.version + 1 WHERE id = NEW.id; END;
)sql"},
        {58, "v58_login_guard", R"sql(
-- Sign-in failures and locks by name and client address, so that strangers
-- guessing a password do not lock its rightful user out. Times are Unix
-- seconds; a name is what was typed, an account's or not; an IPv6 address
-- counts by its /64. The failure counter and lock of app_user stay unused.
-- The failures of the last 15 minutes.
CREATE TABLE login_failure (
  id        INTEGER PRIMARY KEY,
  name      TEXT NOT NULL,
  address   TEXT NOT NULL,
  failed_at INTEGER NOT NULL
);
CREATE INDEX idx_login_failure_name ON login_failure (name, failed_at);
CREATE INDEX idx_login_failure_address ON login_failure (address, failed_at);
CREATE INDEX idx_login_failure_at ON login_failure (failed_at);
-- One name from one address: failures in a row since its last success, and
-- the lock the fifth of them set.
CREATE TABLE login_pair_lock (
  name           TEXT NOT NULL,
  address        TEXT NOT NULL,
  failed_count   INTEGER NOT NULL,
  locked_until   INTEGER NOT NULL,
  last_failed_at INTEGER NOT NULL,
  PRIMARY KEY (name, address)
) WITHOUT ROWID;
CREATE INDEX idx_login_pair_lock_last ON login_pair_lock (last_failed_at);
-- One name locked for every address but its own, until 15 minutes pass
-- without a failure.
CREATE TABLE login_account_lock (
  name         TEXT PRIMARY KEY,
  locked_until INTEGER NOT NULL
) WITHOUT ROWID;
-- Where an account last signed in successfully, and when.
CREATE TABLE login_trusted_address (
  user_id      INTEGER NOT NULL,
  address      TEXT NOT NULL,
  signed_in_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, address)
) WITHOUT ROWID;
)sql"},
        {59, "v59_stock_month_totals", R"sql(
-- Stock movements summed per item, warehouse and month of their time, by the
-- sign of their quantity, and the movements of approved other receipts and
-- issues per business category, warehouse and month: the inventory summary,
-- the goods flow and the other-flow summary read whole months here and only
-- the days at a period's edges from the rows. The transactions that post and
-- reverse write them after their movements; nothing else writes the ledger.
CREATE TABLE stock_month_total (
  item_id             INTEGER NOT NULL,
  warehouse_id        INTEGER NOT NULL,
  month               TEXT NOT NULL,     -- substr(biz_time, 1, 7)
  in_qty              INTEGER NOT NULL,  -- quantity above 0
  in_amount_cents     INTEGER NOT NULL,
  out_qty             INTEGER NOT NULL,  -- quantity below 0, as a positive figure
  out_amount_cents    INTEGER NOT NULL,
  adjust_amount_cents INTEGER NOT NULL,  -- quantity 0: a change of value only
  PRIMARY KEY (item_id, warehouse_id, month)
) WITHOUT ROWID;
INSERT INTO stock_month_total
SELECT item_id, warehouse_id, substr(biz_time, 1, 7), SUM(CASE WHEN qty > 0 THEN qty ELSE 0 END),
       SUM(CASE WHEN qty > 0 THEN amount_cents ELSE 0 END), SUM(CASE WHEN qty < 0 THEN -qty ELSE 0 END),
       SUM(CASE WHEN qty < 0 THEN -amount_cents ELSE 0 END), SUM(CASE WHEN qty = 0 THEN amount_cents ELSE 0 END)
FROM stock_ledger GROUP BY 1, 2, 3;
-- row_count tells a category with movements summing to 0 from one without.
CREATE TABLE other_flow_month_total (
  biz_category     TEXT NOT NULL,
  warehouse_id     INTEGER NOT NULL,
  month            TEXT NOT NULL,
  row_count        INTEGER NOT NULL,
  in_qty           INTEGER NOT NULL,
  in_amount_cents  INTEGER NOT NULL,
  out_qty          INTEGER NOT NULL,
  out_amount_cents INTEGER NOT NULL,
  PRIMARY KEY (biz_category, warehouse_id, month)
) WITHOUT ROWID;
INSERT INTO other_flow_month_total
SELECT h.biz_category, l.warehouse_id, substr(l.biz_time, 1, 7), COUNT(*), SUM(CASE WHEN l.qty > 0 THEN l.qty ELSE 0 END),
       SUM(CASE WHEN l.qty > 0 THEN l.amount_cents ELSE 0 END), SUM(CASE WHEN l.qty < 0 THEN -l.qty ELSE 0 END),
       SUM(CASE WHEN l.qty < 0 THEN -l.amount_cents ELSE 0 END)
FROM doc_header h JOIN stock_ledger l ON l.doc_id = h.id
WHERE h.doc_type IN ('OTH_IN', 'OTH_OUT') AND h.status = 'APPROVED' GROUP BY 1, 2, 3;
)sql"},
        {60, "v60_document_text_index", R"sql(
-- A keyword that its three-character sequences do not narrow to a few
-- documents is checked on every document of the kind: this index holds the
-- four texts the list looks in, with the date, status and amount it filters
-- and sums, so that pass reads the index alone and no rows.
CREATE INDEX idx_doc_header_type_texts
  ON doc_header (doc_type, doc_no, customer, salesperson_name, remark, doc_date, status, total_amount_cents);
)sql"},
        {61, "v61_filtered_trade_totals", R"sql(
-- The trade summaries narrowed to one warehouse read kept totals too: sales
-- per warehouse, day, kind, salesperson and customer (with the texts the
-- documents carry), purchases per warehouse, day, kind and supplier, and
-- purchase lines per warehouse, item, kind and day. They are written as
-- trade_*_day_total are (the posting adds a document born approved; the
-- triggers below follow approvals, reversals and lines changed in place).
CREATE TABLE trade_warehouse_sales_day_total (
  warehouse_id INTEGER NOT NULL, biz_date TEXT NOT NULL, doc_type TEXT NOT NULL,
  salesperson_id INTEGER NOT NULL, salesperson_name TEXT NOT NULL, customer_id INTEGER NOT NULL, customer TEXT NOT NULL,
  doc_count INTEGER NOT NULL, line_count INTEGER NOT NULL, qty INTEGER NOT NULL,
  amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (warehouse_id, biz_date, doc_type, salesperson_id, salesperson_name, customer_id, customer)
) WITHOUT ROWID;
CREATE TABLE trade_warehouse_supplier_day_total (
  warehouse_id INTEGER NOT NULL, biz_date TEXT NOT NULL, doc_type TEXT NOT NULL,
  partner_id INTEGER NOT NULL, partner_text TEXT NOT NULL,
  doc_count INTEGER NOT NULL, line_count INTEGER NOT NULL, qty INTEGER NOT NULL,
  amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (warehouse_id, biz_date, doc_type, partner_id, partner_text)
) WITHOUT ROWID;
CREATE TABLE trade_warehouse_item_day_total (
  warehouse_id INTEGER NOT NULL, item_id INTEGER NOT NULL, doc_type TEXT NOT NULL, biz_date TEXT NOT NULL,
  line_count INTEGER NOT NULL, qty INTEGER NOT NULL, amount_cents INTEGER NOT NULL, ledger_cents INTEGER NOT NULL,
  PRIMARY KEY (warehouse_id, item_id, doc_type, biz_date)
) WITHOUT ROWID;
CREATE TEMP VIEW trade_line AS
SELECT h.id AS doc_id, h.doc_date, h.doc_type, h.customer_id, h.customer, h.partner_id, h.warehouse_id,
  h.salesperson_id, h.salesperson_name, l.id AS line_id, l.item_id, COALESCE(l.qty, 0) AS qty,
  COALESCE(l.amount_cents, 0) AS amount_cents, COALESCE(s.amount_cents, 0) AS ledger_cents
FROM doc_header h LEFT JOIN doc_line l ON l.doc_id = h.id
LEFT JOIN stock_ledger s ON s.doc_id = h.id AND s.doc_line_id = l.id AND s.biz_type = h.doc_type
WHERE h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET');
INSERT INTO trade_warehouse_sales_day_total
SELECT warehouse_id, doc_date, doc_type, salesperson_id, salesperson_name, customer_id, customer,
  COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty), SUM(amount_cents), SUM(ledger_cents)
FROM trade_line WHERE doc_type IN ('SAL_OUT', 'SAL_RET') GROUP BY 1, 2, 3, 4, 5, 6, 7;
INSERT INTO trade_warehouse_supplier_day_total
SELECT warehouse_id, doc_date, doc_type, partner_id, customer, COUNT(DISTINCT doc_id), COUNT(line_id), SUM(qty),
  SUM(amount_cents), SUM(ledger_cents)
FROM trade_line WHERE doc_type IN ('PUR_IN', 'PUR_RET') GROUP BY 1, 2, 3, 4, 5;
INSERT INTO trade_warehouse_item_day_total
SELECT warehouse_id, item_id, doc_type, doc_date, COUNT(*), SUM(qty), SUM(amount_cents), SUM(ledger_cents)
FROM trade_line WHERE doc_type IN ('PUR_IN', 'PUR_RET') AND line_id IS NOT NULL GROUP BY 1, 2, 3, 4;
DROP VIEW trade_line;
CREATE TRIGGER trg_trade_warehouse_totals_doc_update AFTER UPDATE OF doc_type, status, doc_date, warehouse_id,
  partner_id, customer_id, customer, salesperson_id, salesperson_name ON doc_header
WHEN (OLD.status = 'APPROVED' AND OLD.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')
    OR NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET'))
  AND (OLD.doc_type IS NOT NEW.doc_type OR OLD.status IS NOT NEW.status OR OLD.doc_date IS NOT NEW.doc_date
    OR OLD.warehouse_id IS NOT NEW.warehouse_id OR OLD.partner_id IS NOT NEW.partner_id
    OR OLD.customer_id IS NOT NEW.customer_id OR OLD.customer IS NOT NEW.customer
    OR OLD.salesperson_id IS NOT NEW.salesperson_id OR OLD.salesperson_name IS NOT NEW.salesperson_name) BEGIN
  INSERT INTO trade_warehouse_sales_day_total
  SELECT k.warehouse_id, k.doc_date, k.doc_type, k.salesperson_id, k.salesperson_name, k.customer_id, k.customer, k.sign, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.warehouse_id AS warehouse_id, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type, OLD.salesperson_id AS salesperson_id, OLD.salesperson_name AS salesperson_name, OLD.customer_id AS customer_id, OLD.customer AS customer WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('SAL_OUT', 'SAL_RET')
    UNION ALL SELECT 1, NEW.warehouse_id, NEW.doc_date, NEW.doc_type, NEW.salesperson_id, NEW.salesperson_name, NEW.customer_id, NEW.customer WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('SAL_OUT', 'SAL_RET')) k
  LEFT JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign
  ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_supplier_day_total
  SELECT k.warehouse_id, k.doc_date, k.doc_type, k.partner_id, k.customer, k.sign, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.warehouse_id AS warehouse_id, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type, OLD.partner_id AS partner_id, OLD.customer AS customer WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('PUR_IN', 'PUR_RET')
    UNION ALL SELECT 1, NEW.warehouse_id, NEW.doc_date, NEW.doc_type, NEW.partner_id, NEW.customer WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('PUR_IN', 'PUR_RET')) k
  LEFT JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign
  ON CONFLICT DO UPDATE SET doc_count = doc_count + excluded.doc_count, line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_item_day_total
  SELECT k.warehouse_id, l.item_id, k.doc_type, k.doc_date, k.sign * COUNT(l.id), k.sign * COALESCE(SUM(l.qty), 0), k.sign * COALESCE(SUM(l.amount_cents), 0), k.sign * COALESCE(SUM(s.amount_cents), 0)
  FROM (SELECT -1 AS sign, OLD.warehouse_id AS warehouse_id, OLD.doc_date AS doc_date, OLD.doc_type AS doc_type WHERE OLD.status = 'APPROVED' AND OLD.doc_type IN ('PUR_IN', 'PUR_RET')
    UNION ALL SELECT 1, NEW.warehouse_id, NEW.doc_date, NEW.doc_type WHERE NEW.status = 'APPROVED' AND NEW.doc_type IN ('PUR_IN', 'PUR_RET')) k
  JOIN doc_line l ON l.doc_id = NEW.id
  LEFT JOIN stock_ledger s ON s.doc_id = NEW.id AND s.doc_line_id = l.id AND s.biz_type = k.doc_type
  WHERE true GROUP BY k.sign, l.item_id
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
END;
CREATE TRIGGER trg_trade_warehouse_totals_line_update AFTER UPDATE OF doc_id, item_id, qty, amount_cents ON doc_line
WHEN EXISTS (SELECT 1 FROM doc_header WHERE id IN (OLD.doc_id, NEW.doc_id) AND status = 'APPROVED'
  AND doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')) BEGIN
  INSERT INTO trade_warehouse_sales_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_supplier_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, h.partner_id, h.customer, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_item_day_total SELECT h.warehouse_id, OLD.item_id, h.doc_type, h.doc_date, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_sales_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, 0, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_supplier_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, h.partner_id, h.customer, 0, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_item_day_total SELECT h.warehouse_id, NEW.item_id, h.doc_type, h.doc_date, 1, NEW.qty, NEW.amount_cents, COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = NEW.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = NEW.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
END;
CREATE TRIGGER trg_trade_warehouse_totals_line_delete AFTER DELETE ON doc_line
WHEN EXISTS (SELECT 1 FROM doc_header WHERE id = OLD.doc_id AND status = 'APPROVED'
  AND doc_type IN ('SAL_OUT', 'SAL_RET', 'PUR_IN', 'PUR_RET')) BEGIN
  INSERT INTO trade_warehouse_sales_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, h.salesperson_id, h.salesperson_name, h.customer_id, h.customer, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('SAL_OUT', 'SAL_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_supplier_day_total SELECT h.warehouse_id, h.doc_date, h.doc_type, h.partner_id, h.customer, 0, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
  INSERT INTO trade_warehouse_item_day_total SELECT h.warehouse_id, OLD.item_id, h.doc_type, h.doc_date, -1, -OLD.qty, -OLD.amount_cents, -COALESCE((SELECT s.amount_cents FROM stock_ledger s WHERE s.doc_line_id = OLD.id
      AND s.biz_type = h.doc_type AND s.doc_id = h.id), 0)
  FROM doc_header h WHERE h.id = OLD.doc_id AND h.status = 'APPROVED' AND h.doc_type IN ('PUR_IN', 'PUR_RET')
  ON CONFLICT DO UPDATE SET line_count = line_count + excluded.line_count, qty = qty + excluded.qty,
    amount_cents = amount_cents + excluded.amount_cents, ledger_cents = ledger_cents + excluded.ledger_cents;
END;
-- The documents of one customer or supplier in report order, for the pages
-- and summaries narrowed to it.
CREATE INDEX idx_doc_header_customer_status_date_no ON doc_header (customer_id, status, doc_date, doc_no);
CREATE INDEX idx_doc_header_partner_status_date_no ON doc_header (partner_id, status, doc_date, doc_no);
-- The movements by time with what the stock summaries sum of them: the days
-- at a period's edges are read from this index alone.
DROP INDEX IF EXISTS idx_stock_ledger_time;
CREATE INDEX idx_stock_ledger_time_values ON stock_ledger (biz_time, warehouse_id, item_id, qty, amount_cents, doc_id);
-- The open entries with what they have been settled by: the ageing at a
-- cut-off no settlement is dated after sums them from this index alone.
DROP INDEX IF EXISTS idx_ar_ap_open_aging;
CREATE INDEX idx_ar_ap_open_aging ON ar_ap_entry (direction, partner_key, due_date, biz_date, amount_cents, settled_cents,
  partner_name, status) WHERE status IN ('OPEN', 'PARTIAL');
)sql"},
        {62, "v62_trimmed_code_indexes", R"sql(
-- Codes and barcodes are compared without the Unicode White_Space characters
-- at their ends (trimmed_code_sql in text_rules.cpp makes this expression).
-- A value equal to its trim is found through the code's own index; these
-- hold the others, values stored before writes trimmed them, so a look-up
-- reads a few index entries instead of every row and a new trimmed value
-- costs its write only the test. Not unique: stored values alike once
-- trimmed both stay. Built-in functions only, so any connection and any
-- SQLite program can still write these tables.
CREATE INDEX idx_item_code_trimmed ON item (trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE code <> trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
CREATE INDEX idx_customer_code_trimmed ON customer (trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE code <> trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
CREATE INDEX idx_supplier_code_trimmed ON supplier (trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE code <> trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
CREATE INDEX idx_warehouse_code_trimmed ON warehouse (trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE code <> trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
CREATE INDEX idx_unit_code_trimmed ON unit (trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE code <> trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
CREATE INDEX idx_employee_code_trimmed ON employee (trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE code <> trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
CREATE INDEX idx_fund_account_code_trimmed ON fund_account (trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE code <> trim(code, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
CREATE INDEX idx_item_barcode_trimmed ON item (trim(barcode, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE barcode <> trim(barcode, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
CREATE INDEX idx_item_barcode_list_trimmed ON item_barcode (trim(barcode, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))
  WHERE barcode <> trim(barcode, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288));
)sql"},
        // Append new migrations here.
    };
    // The vector is built at the first call, which the language makes safe between threads, and
    // lives until the program exits. Callers may therefore keep the reference or pointers to its
    // records, and a call made during the start-up of another source file still finds the list
    // filled.
    return kMigrations;
}

} // namespace

// Gives migrate and target_schema_version the same list, so the version that counts as newest and
// the scripts that get applied cannot drift apart. A record appended above raises the supported
// version by itself; there is no separate number to update.
const std::vector<Migration>& all_migrations() { return migration_list(); }

// Returns the very script that record 36 applies, so the backfill can be run again without a
// second copy of its SQL. The text is bound by that record's checksum: adapting it for a caller
// here would make databases that already applied version 36 fail with MIGRATION_CHECKSUM. A caller
// that needs different statements needs a script of its own.
std::string_view partner_id_backfill_sql() { return migration_sql::kV36DocHeaderPartnerIdBackfill; }

} // namespace mirvel
