// See master_import.h. Reading and checking, then the writers: the item
// writer and the partner writer each turn the plans into complete rows (the
// stored record as read inside the write transaction, or a new row's
// defaults, with the planned fields laid over it) inside the one write
// transaction, and end with one audit row.
#include "importexport/master_import.h"

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/money.h"
#include "gen/customer.h"
#include "gen/item.h"
#include "gen/supplier.h"
#include "importexport/import_backup.h"
#include "importexport/item_rows.h"
#include "importexport/master_records.h"
#include "importexport/master_sheets.h"
#include "importexport/sheet_codes.h"
#include "masterdata/customer_service.h"
#include "masterdata/item_barcodes.h"
#include "masterdata/partner_archive.h"
#include "masterdata/partner_records.h"

namespace mirvel {

namespace {

constexpr const char* kFlagReason = "应为 是/否、1/0、TRUE/FALSE 或 启用/停用";

// What one supplier or customer row will write; see ItemPlan.
struct PartnerPlan {
    int32_t row = 0;
    std::string code;
    const PartnerRecord* existing = nullptr;
    std::optional<std::string> name;
    std::optional<std::string> contact;
    std::optional<std::string> phone;
    std::optional<std::string> tax_no;
    std::optional<int64_t> credit_limit_cents;
    std::optional<std::string> address;
    std::optional<bool> status;
};

// `planned_live` as for validate_items.
std::vector<PartnerPlan> validate_partners(const SheetTable& sheet, const ColumnMap& columns,
                                           const std::vector<PartnerRecord>& records, MasterKind kind,
                                           std::vector<ImportIssue>& errors,
                                           const std::unordered_set<int64_t>* planned_live) {
    const std::string label = master_label(kind);
    const CodeIndex<PartnerRecord> codes(records);
    std::unordered_map<std::string, int32_t> codes_seen;
    const auto problem = [&](int32_t row, const char* column, std::string reason) {
        errors.push_back(ImportIssue{row, column, std::move(reason)});
    };

    std::vector<PartnerPlan> plans;
    plans.reserve(sheet.rows.size());
    for (const SheetRow& row : sheet.rows) {
        PartnerPlan plan;
        plan.row = row.row;
        long_number_problems(row, columns, {"编码", "电话", "税号"}, errors);
        plan.existing = check_sheet_code(codes, columns.raw_cell(row, "编码"), plan.row, "编码", plan.code, codes_seen,
                                         errors, planned_live);

        const PartnerRecord* stored = plan.existing;
        // The code names the record: a stored one is never refused here.
        const auto check_text = [&](const char* column, const std::string& value, const std::string* current,
                                    TextRule rule) {
            if (std::optional<std::string> reason = cell_text_problem(value, current, rule)) {
                problem(plan.row, column, std::move(*reason));
            }
        };
        if (!plan.code.empty() && !stored) check_text("编码", plan.code, nullptr, TextRule::code);

        // A filled cell that changes the stored text is checked and planned.
        const auto take = [&](std::optional<std::string>& field, const char* column, const std::string* current,
                              TextRule rule) {
            std::string cell = columns.cell(row, column);
            if (cell.empty() || !cell_changes(cell, current)) return;
            check_text(column, cell, nullptr, rule);
            field = std::move(cell);
        };
        if (!plan.existing && columns.cell(row, "名称").empty()) {
            problem(plan.row, "名称", "新增" + label + "时不能为空");
        }
        take(plan.name, "名称", stored ? &stored->name : nullptr, TextRule::name);
        take(plan.contact, "联系人", stored ? &stored->contact : nullptr, TextRule::short_text);
        take(plan.phone, "电话", stored ? &stored->phone : nullptr, TextRule::short_text);
        take(plan.tax_no, "税号", stored ? &stored->tax_no : nullptr, TextRule::short_text);
        const std::string credit = columns.cell(row, "信用额度（元）");
        if (!credit.empty()) {
            int64_t cents = 0;
            if (!parse_scaled_decimal(credit, cents)) {
                problem(plan.row, "信用额度（元）", "应为不小于 0 的金额，最多两位小数");
            } else if (cents > kMaxAmountCents && !(plan.existing && plan.existing->counted_limit_cents == cents)) {
                problem(plan.row, "信用额度（元）", kAmountOutOfRange);
            } else {
                plan.credit_limit_cents = cents;
            }
        }
        take(plan.address, "地址", stored ? &stored->address : nullptr, TextRule::long_text);
        switch (parse_bool(columns.cell(row, "启用"))) {
            case CellFlag::absent: break;
            case CellFlag::yes: plan.status = true; break;
            case CellFlag::no: plan.status = false; break;
            case CellFlag::refused: problem(plan.row, "启用", kFlagReason); break;
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

// The row the writer made holds the record's stored values.
bool same_item(const gen::ItemRow& row, const ItemRecord& e) {
    return row.code == e.code && row.name == e.name && row.spec == e.spec && row.barcode == e.barcode &&
           row.unit == e.unit && row.unit_id == e.unit_id && row.category_id == e.category_id &&
           row.tax_rate_bp == e.tax_rate_bp && row.status == e.status;
}

bool same_partner(const gen::SupplierRow& row, const PartnerRecord& e) {
    return row.code == e.code && row.name == e.name && row.contact == e.contact && row.phone == e.phone &&
           row.tax_no == e.tax_no && row.address == e.address && row.status == e.status;
}

std::string import_detail(const ImportReport& report) {
    return "批量导入新增 " + std::to_string(report.inserted) + " 条，更新 " + std::to_string(report.updated) + " 条";
}

void write_items(Db& db, sqlite3* conn, const std::vector<ItemPlan>& plans, ImportReport& report,
                 const std::string& file_name) {
    const gen::ItemDao dao(db);
    for (const ItemPlan& plan : plans) {
        gen::ItemRow row;
        if (const ItemRecord* e = plan.existing) {
            row.id = e->id;
            row.name = e->name;
            row.spec = e->spec;
            row.barcode = e->barcode;
            row.unit = e->unit;
            row.unit_id = e->unit_id;
            row.category_id = e->category_id;
            row.tax_rate_bp = e->tax_rate_bp;
            row.status = e->status;
        } else {
            row.status = true;
        }
        // The code names the record and is never changed by the sheet, which
        // may write it without the blanks it is stored with.
        row.code = plan.existing ? plan.existing->code : plan.code;
        if (plan.name) row.name = *plan.name;
        if (plan.spec) row.spec = *plan.spec;
        if (plan.unit_id) {
            row.unit_id = *plan.unit_id;
            row.unit = *plan.unit_name;
        }
        if (plan.category_id) row.category_id = *plan.category_id;
        if (plan.barcodes) row.barcode = plan.barcodes->front();
        if (plan.tax_rate_bp) row.tax_rate_bp = *plan.tax_rate_bp;
        if (plan.status) row.status = *plan.status;

        if (plan.existing) {
            // A row that changes nothing is not written: its version and
            // stamps stay. It still counts as matched.
            if (!same_item(row, *plan.existing)) dao.update(conn, row);
            ++report.updated;
        } else {
            dao.insert(conn, row);
            ++report.inserted;
        }
        // The check just made in this transaction looked every barcode of
        // the sheet up against every item holding it.
        if (plan.barcodes) replace_item_barcodes(conn, row.id, *plan.barcodes, true);
    }
    audit_write(conn, "import", "item", 0, file_name, import_detail(report));
}

void write_partners(Db& db, sqlite3* conn, MasterKind kind, const std::vector<PartnerPlan>& plans,
                    ImportReport& report, const std::string& file_name) {
    const bool customers = kind == MasterKind::customer;
    const gen::SupplierDao suppliers(db);
    const gen::CustomerDao customer_rows(db);
    for (const PartnerPlan& plan : plans) {
        gen::SupplierRow row;
        if (const PartnerRecord* e = plan.existing) {
            row.id = e->id;
            row.name = e->name;
            row.contact = e->contact;
            row.phone = e->phone;
            row.tax_no = e->tax_no;
            row.address = e->address;
            row.status = e->status;
        } else {
            row.status = true;
        }
        row.code = plan.existing ? plan.existing->code : plan.code;
        if (plan.name) row.name = *plan.name;
        if (plan.contact) row.contact = *plan.contact;
        if (plan.phone) row.phone = *plan.phone;
        if (plan.tax_no) row.tax_no = *plan.tax_no;
        if (plan.address) row.address = *plan.address;
        if (plan.status) row.status = *plan.status;

        const bool unchanged = plan.existing && same_partner(row, *plan.existing);
        if (!customers) {
            if (plan.existing) {
                if (!unchanged) {
                    suppliers.update(conn, row);
                    rename_partner_of_archive(conn, PartnerSide::supplier, row.id, row.name);
                }
                ++report.updated;
            } else {
                suppliers.insert(conn, row);
                // A new supplier gets its partner row at once, as one made
                // on the supplier page does, so it can be merged before its
                // first posting.
                ensure_partner_for_archive(conn, PartnerSide::supplier, row.id);
                ++report.inserted;
            }
            continue;
        }

        gen::CustomerRow customer;
        customer.id = row.id;
        customer.code = row.code;
        customer.name = row.name;
        customer.contact = row.contact;
        customer.phone = row.phone;
        customer.tax_no = row.tax_no;
        customer.address = row.address;
        customer.status = row.status;
        // The customer row's column is only the mirror: an empty cell leaves
        // it and the partner's limit as they are. Writing the stored mirror
        // back through the partner would hand a merged-away customer's old
        // figure to the survivor.
        // A cell equal to the limit that counts (a merged customer's is the
        // survivor's) changes nothing either: an export imported back leaves
        // every row as it was.
        std::optional<int64_t> new_limit = plan.credit_limit_cents;
        if (new_limit && plan.existing && *new_limit == customer_credit_limit_cents(conn, customer.id)) {
            new_limit.reset();
        }
        customer.credit_limit_cents =
            plan.existing && !new_limit ? plan.existing->credit_limit_cents : new_limit.value_or(0);
        if (plan.existing) {
            if (!unchanged) {
                customer_rows.update(conn, customer);
                rename_partner_of_archive(conn, PartnerSide::customer, customer.id, customer.name);
            }
            if (new_limit) set_customer_credit_limit(conn, customer.id, *new_limit);
            ++report.updated;
        } else {
            customer_rows.insert(conn, customer);
            // Also makes the new customer's partner row.
            set_customer_credit_limit(conn, customer.id, customer.credit_limit_cents);
            ++report.inserted;
        }
    }
    audit_write(conn, "import", customers ? "customer" : "supplier", 0, file_name, import_detail(report));
}

std::mutex& gap_hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& gap_hook() {
    static std::function<void()> hook;
    return hook;
}

void run_import_gap_hook() {
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> lock(gap_hook_mutex());
        hook = gap_hook();
    }
    if (hook) hook();
}

ImportReport refused(std::vector<ImportIssue> errors) {
    ImportReport report;
    report.errors = std::move(errors);
    return report;
}

} // namespace

void set_import_gap_hook(std::function<void()> hook) {
    const std::lock_guard<std::mutex> lock(gap_hook_mutex());
    gap_hook() = std::move(hook);
}

ImportReport import_master(Db& db, MasterKind kind, std::string_view body, std::string_view file_name,
                           const std::filesystem::path& backup_dir, const ImportLimits& limits,
                           ImportTimings* timings) {
    ImportTurn turn;
    ImportPhases phases(master_key(kind), timings);
    SheetTable sheet = read_import_sheet(body, limits);
    strip_formula_guards(sheet);
    phases.rows(sheet.rows.size());
    const ColumnMap columns = map_columns(sheet.header, master_columns(kind), master_required_columns(kind));
    phases.read();
    // A sheet without data rows changes nothing: no backup, no audit row.
    if (sheet.rows.empty()) {
        phases.outcome("没有数据行，未写入");
        return ImportReport{};
    }
    const std::string audit_name = master_audit_file_name(file_name);
    std::vector<ImportIssue> errors;
    ImportReport report;

    // The rows are checked against what is stored now, before the backup,
    // and checked again inside the write transaction against what is stored
    // then, should anything have been committed in between, so an edit or
    // delete made by someone else meanwhile is neither undone nor written
    // over; each row lays only its own cells over the record as it then
    // stands. With nothing committed since, the first check still stands.
    const uint64_t commits_before_check = db.commit_count();
    const auto changed_since_check = [&] { return db.commit_count() != commits_before_check; };
    if (kind == MasterKind::item) {
        const SheetKeys keys = item_sheet_keys(sheet, columns);
        std::vector<ItemRecord> items;  // the plans point into them
        std::vector<ItemPlan> plans;
        const auto check = [&](sqlite3* conn, const std::unordered_set<int64_t>* live) {
            plans.clear();
            items = load_items(conn, keys.codes, keys.barcodes);
            const UnitLookup units = load_units(conn);
            const CategoryLookup categories = load_categories(conn);
            plans = validate_items(sheet, columns, items, units, categories, errors, live);
        };
        db.read([&](sqlite3* conn) { check(conn, nullptr); });
        phases.checked();
        if (!errors.empty()) {
            phases.outcome(std::to_string(errors.size()) + " 处问题，未写入");
            return refused(std::move(errors));
        }
        std::unordered_set<int64_t> live;
        for (const ItemPlan& plan : plans) {
            if (plan.existing) live.insert(plan.existing->id);
        }
        report.backup = path_to_utf8(backup_before_import(db, kind, backup_dir).path.filename());
        phases.backed_up();
        run_import_gap_hook();
        db.write([&](sqlite3* conn) {
            if (changed_since_check()) check(conn, &live);
            if (!errors.empty()) return;
            report.inserted = report.updated = 0;
            write_items(db, conn, plans, report, audit_name);
        });
    } else {
        const std::string table = kind == MasterKind::customer ? "customer" : "supplier";
        const std::vector<std::string> codes = partner_sheet_codes(sheet, columns);
        std::vector<PartnerRecord> records;  // the plans point into them
        std::vector<PartnerPlan> plans;
        const auto check = [&](sqlite3* conn, const std::unordered_set<int64_t>* live) {
            plans.clear();
            records = load_partners(conn, table, codes);
            plans = validate_partners(sheet, columns, records, kind, errors, live);
        };
        db.read([&](sqlite3* conn) { check(conn, nullptr); });
        phases.checked();
        if (!errors.empty()) {
            phases.outcome(std::to_string(errors.size()) + " 处问题，未写入");
            return refused(std::move(errors));
        }
        std::unordered_set<int64_t> live;
        for (const PartnerPlan& plan : plans) {
            if (plan.existing) live.insert(plan.existing->id);
        }
        report.backup = path_to_utf8(backup_before_import(db, kind, backup_dir).path.filename());
        phases.backed_up();
        run_import_gap_hook();
        db.write([&](sqlite3* conn) {
            if (changed_since_check()) check(conn, &live);
            if (!errors.empty()) return;
            report.inserted = report.updated = 0;
            write_partners(db, conn, kind, plans, report, audit_name);
        });
    }
    if (!errors.empty()) {
        // Nothing was written; the backup just taken stays in its folder.
        phases.outcome(std::to_string(errors.size()) + " 处问题，未写入");
        return refused(std::move(errors));
    }
    phases.written();
    phases.outcome("新增 " + std::to_string(report.inserted) + "，更新 " + std::to_string(report.updated));
    return report;
}

} // namespace mirvel
