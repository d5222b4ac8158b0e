// The real server over a fresh database with an administrator, sheets made
// with our own XLSX writer, uploads the way the page sends them, and what a
// refused import must leave alone: every table an import touches and the
// backup folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/xlsx_writer.h"
#include "support/admin_api_test.h"

namespace mirvel::test {

using Rows = std::vector<std::vector<std::string>>;

// A one-sheet workbook: the header row, then text rows.
inline std::string sheet_xlsx(const std::vector<std::string>& header, const Rows& rows,
                              const std::string& name = "导入") {
    XlsxSheet sheet(name);
    sheet.add_header_row(header);
    for (const auto& row : rows) sheet.add_text_row(row);
    return sheet.build();
}

using Grid = std::vector<std::vector<std::string>>;

// CSV as RFC 4180 reads it, a byte-order mark skipped; empty fields at the
// end of a row are dropped (a spreadsheet program pads rows to the widest).
inline Grid parse_csv(const std::string& text) {
    Grid rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(field);
            field.clear();
            while (!row.empty() && row.back().empty()) row.pop_back();
            rows.push_back(row);
            row.clear();
        } else {
            field.push_back(c);
        }
    }
    return rows;
}

class ImportApiTest : public AdminApiTest {
protected:
    HttpResult upload(const std::string& path, const std::string& bytes, const std::string& file_name = "",
                      ApiClient* client = nullptr) {
        httplib::Headers headers;
        if (!file_name.empty()) headers.emplace("X-File-Name", file_name);
        return (client ? *client : admin())
            .send("POST", path, bytes, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", headers);
    }

    std::filesystem::path backup_dir() { return services().effective_backup_dir(); }

    // Backup files (*.db) in the backup directory.
    std::set<std::string> backups() {
        std::set<std::string> names;
        std::error_code ec;
        if (!std::filesystem::exists(backup_dir(), ec)) return names;
        for (const auto& entry : std::filesystem::directory_iterator(backup_dir(), ec)) {
            if (entry.path().extension() == ".db") names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Every row of the tables an import may write, as text.
    std::string tables() {
        std::string out;
        for (const char* table : {"item", "item_barcode", "customer", "supplier", "partner", "partner_legacy_map",
                                  "audit_log", "doc_header", "doc_line", "stock_ledger", "stock_balance",
                                  "ar_ap_entry", "fund_account"}) {
            db().read([&](sqlite3* conn) {
                Stmt probe(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?;");
                probe.bind(1, table);
                if (!probe.step() || probe.i64(0) == 0) return;
                Stmt s(conn, std::string("SELECT * FROM ") + table + " ORDER BY rowid;");
                out += std::string("[") + table + "]\n";
                while (s.step()) {
                    for (int c = 0; c < sqlite3_column_count(s.handle()); ++c) out += s.text(c) + "|";
                    out += "\n";
                }
            });
        }
        return out;
    }

    struct Unchanged {
        std::string tables;
        std::set<std::string> backups;
    };
    Unchanged state() { return {tables(), backups()}; }
    void expect_unchanged(const Unchanged& before, const std::string& what = "") {
        EXPECT_EQ(tables(), before.tables) << what;
        EXPECT_EQ(backups(), before.backups) << what;
    }

    // The import's audit rows, newest first: "<entity>|<entity_no>|<detail>".
    std::vector<std::string> import_audits() {
        std::vector<std::string> rows;
        db().read([&](sqlite3* conn) {
            Stmt s(conn, "SELECT entity, entity_no, detail FROM audit_log WHERE action = 'import' ORDER BY id DESC;");
            while (s.step()) rows.push_back(s.text(0) + "|" + s.text(1) + "|" + s.text(2));
        });
        return rows;
    }

    int64_t add_unit(const std::string& code, const std::string& name, int64_t decimals) {
        gen::UnitRow row;
        row.code = code;
        row.name = name;
        row.qty_decimals = decimals;
        return services().unit.create(row).id;
    }
};

} // namespace mirvel::test
