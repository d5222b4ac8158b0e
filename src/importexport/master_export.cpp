// See master_export.h.
#include "importexport/master_export.h"

#include <sqlite3.h>

#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/db.h"
#include "importexport/import_common.h"
#include "importexport/master_sheets.h"
#include "masterdata/customer_service.h"

namespace mirvel {

namespace {

using C = TableCell;

// The writers below pass their cells by position, so the order of the names here and the order of
// cells in each writer must stay in step.
void header(TableStream& out, const std::vector<std::string>& names) {
    std::vector<TableCell> cells;
    cells.reserve(names.size());
    for (const std::string& n : names) cells.push_back(C::plain(n));
    out.header_row(cells);
}

// An item's barcodes joined by "|", primary first, then by id; the item
// row's own field when it has none in the list.
class BarcodeText {
public:
    explicit BarcodeText(sqlite3* conn)
        : stmt_(conn, "SELECT barcode FROM item_barcode WHERE item_id = ? ORDER BY is_primary DESC, id;") {}

    // The returned reference is to text_, which the next call overwrites, so the caller must use
    // it before asking for another item.
    const std::string& of(int64_t item_id, std::string_view own) {
        text_.clear();
        // SQLite refuses to bind a statement that has been stepped and not reset, and this one is
        // reused for each item.
        sqlite3_reset(stmt_.handle());
        stmt_.bind(1, item_id);
        while (stmt_.step()) {
            if (!text_.empty()) text_.push_back('|');
            text_.append(stmt_.view(0));
        }
        if (text_.empty()) text_.assign(own);
        return text_;
    }

private:
    Stmt stmt_;
    std::string text_;
};

// The unit cell of an item, as the import reads it back to the same unit:
// the live unit's name, or its code where more than one live unit has that
// name; an item without a live unit keeps its own text.
class UnitText {
public:
    // Names are counted over all live units before any cell is chosen, since a later unit may
    // share the name of an earlier one.
    explicit UnitText(sqlite3* conn) {
        std::vector<std::tuple<int64_t, std::string, std::string>> units;
        std::unordered_map<std::string, int> named;
        Stmt s(conn, "SELECT id, code, name FROM unit WHERE is_deleted = 0;");
        while (s.step()) {
            units.emplace_back(s.i64(0), s.text(1), s.text(2));
            ++named[s.text(2)];
        }
        // Two units named "箱" with codes "X1" and "X2" get the cells "X1" and "X2", while a unit
        // alone in its name gets that name. check_unit resolves cells by the same distinction, so
        // the two must change together.
        for (auto& [id, code, name] : units) cell_.emplace(id, named[name] > 1 ? std::move(code) : std::move(name));
    }

    // The view points into cell_ or is the caller's own text, so it lasts only as long as
    // whichever it came from.
    std::string_view of(int64_t unit_id, std::string_view own) const {
        const auto found = cell_.find(unit_id);
        return found == cell_.end() ? own : std::string_view(found->second);
    }

private:
    std::unordered_map<int64_t, std::string> cell_;
};

// The barcode query is a separate statement, so running it for each item does not disturb the row
// the outer statement stands on.
void write_items(sqlite3* conn, const CategoryPaths& categories, TableStream& out) {
    BarcodeText barcodes(conn);
    const UnitText units(conn);
    Stmt s(conn,
           "SELECT id, code, name, spec, unit, category_id, barcode, tax_rate_bp, status, unit_id FROM item "
           "WHERE is_deleted = 0 ORDER BY code;");
    static const std::string kNone;
    while (s.step()) {
        const auto path = categories.find(s.i64(5));
        // Basis points print as a percentage with two decimals: 1300 becomes "13.00", which the
        // import parses back to 1300.
        const std::string tax = hundredths_text(s.i64(7));
        const std::string& codes = barcodes.of(s.i64(0), s.view(6));
        // SQLite keeps a row's column text valid only until the statement steps again, so the row
        // is handed over within the same pass of the loop.
        out.row({C::code(s.view(1)), C::text(s.view(2)), C::text(s.view(3)), C::text(units.of(s.i64(9), s.view(4))),
                 C::text(path == categories.end() ? kNone : path->second), C::code(codes), C::plain(tax),
                 C::plain(flag_text(s.i64(8) != 0))});
    }
}

void write_suppliers(sqlite3* conn, TableStream& out) {
    Stmt s(conn,
           "SELECT code, name, contact, phone, tax_no, address, status FROM supplier WHERE is_deleted = 0 "
           "ORDER BY code;");
    while (s.step()) {
        out.row({C::code(s.view(0)), C::text(s.view(1)), C::text(s.view(2)), C::code(s.view(3)),
                 C::code(s.view(4)), C::text(s.view(5)), C::plain(flag_text(s.i64(6) != 0))});
    }
}

void write_customers(sqlite3* conn, TableStream& out) {
    Stmt s(conn,
           "SELECT id, code, name, contact, phone, tax_no, address, status FROM customer WHERE is_deleted = 0 "
           "ORDER BY code;");
    while (s.step()) {
        // The limit that counts: the surviving partner's, merges followed.
        const std::string credit = hundredths_text(customer_credit_limit_cents(conn, s.i64(0)));
        out.row({C::code(s.view(1)), C::text(s.view(2)), C::text(s.view(3)), C::code(s.view(4)),
                 C::code(s.view(5)), C::plain(credit), C::text(s.view(6)), C::plain(flag_text(s.i64(7) != 0))});
    }
}

} // namespace

// The header goes out first, so a kind without live records still yields its column names. The
// stream is not finished here; that is left to the caller.
void write_master_export(sqlite3* conn, MasterKind kind, const CategoryPaths& categories, TableStream& out) {
    header(out, master_columns(kind));
    switch (kind) {
        case MasterKind::item: write_items(conn, categories, out); break;
        case MasterKind::supplier: write_suppliers(conn, out); break;
        case MasterKind::customer: write_customers(conn, out); break;
    }
}

std::string template_xlsx(const std::string& sheet_name, const std::vector<std::string>& columns,
                          std::vector<size_t> text_columns) {
    // Declared before the stream, whose callback appends to it by reference, so it is destroyed
    // after the stream.
    std::string bytes;
    TableStream out(
        TableFormat::xlsx, sheet_name,
        [&bytes](std::string_view chunk) {
            bytes.append(chunk);
            return true;
        },
        std::move(text_columns));
    header(out, columns);
    // An xlsx file is a zip archive with its directory at the end, so the bytes are not a complete
    // file until the stream is finished.
    out.finish();
    return bytes;
}

// Takes its columns from the same master_columns as the export, so a template and an export of one
// kind have the same header.
std::string master_template_xlsx(MasterKind kind) {
    return template_xlsx(master_label(kind), master_columns(kind), master_text_columns(kind));
}

} // namespace mirvel
