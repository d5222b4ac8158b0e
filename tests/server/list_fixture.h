// Rows written straight into the item, receivable, settlement and stock
// tables, with the texts a JSON writer can get wrong: quotes, backslashes,
// control characters, Chinese, emoji and bytes that are not UTF-8. The same
// call gives the same rows, so the lists built from them have fixed bytes.
#pragma once
#include <cstdint>
#include <string>

#include <sqlite3.h>

#include "core/db.h"

namespace mirvel::test {

// `copies` repeats every row with its own ids and codes (1 for the small
// lists; enough copies pass 1 MiB an answer).
inline void load_list_rows(Db& db, int copies) {
    // The index n of a name also decides other values of its row, so adding or reordering names
    // changes the lists. Index 3 holds bytes that cannot occur in UTF-8; index 4 stops after two
    // bytes of a three-byte character.
    static const char* const kNames[] = {
        "青柚 \"精选\" 礼盒",
        "back\\slash\ttab\nline",
        "ctrl\x01\x1f end",
        "bad\xff\xfe bytes",
        "cut \xe4\xb8",
        "橙子🍊 </script>",
    };
    constexpr int kNameCount = sizeof kNames / sizeof kNames[0];
    db.write([&](sqlite3* conn) {
        // The rows below refer to categories and warehouses 901 and 902. Time stamps are the fixed
        // text 't', which keeps the clock out of the data.
        exec_sql(conn,
                 "INSERT INTO item_category (id, parent_id, name, path, created_at, updated_at) VALUES "
                 "(901, 0, '水果', '/901/', 't', 't'), (902, 901, '柑橘\"类', '/901/902/', 't', 't');"
                 "INSERT INTO warehouse (id, code, name, created_at, updated_at) VALUES "
                 "(901, 'W9', '北仓\\库', 't', 't'), (902, 'W8', '南仓', 't', 't');");
        Stmt item(conn,
                  "INSERT INTO item (id, code, name, spec, unit, unit_id, category_id, tax_rate_bp, barcode, status, "
                  "is_deleted, created_at, updated_at) VALUES (?, ?, ?, ?, '箱', 0, ?, ?, ?, ?, ?, 't', 't');");
        Stmt barcode(conn, "INSERT INTO item_barcode (item_id, barcode, is_primary, created_at) VALUES (?, ?, ?, 't');");
        Stmt balance(conn,
                     "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) "
                     "VALUES (?, ?, ?, ?, 't');");
        Stmt entry(conn,
                   "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, partner_name, "
                   "partner_key, biz_date, due_date, amount_cents, settled_cents, status, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 't');");
        Stmt settlement(conn,
                        "INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, "
                        "settled_on, reverses_id, note, account_id, method, operator, created_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 't');");
        // A statement is reset before it is bound again.
        const auto run_once = [](Stmt& s) {
            s.run();
            // SQLite refuses to bind to a statement that has run and was not reset. A reset keeps
            // the old bindings, so each row binds all its parameters again.
            sqlite3_reset(s.handle());
        };
        // Picked by n % 4, which the settled amount follows: remainder 1 is PARTIAL with a third
        // of the amount, 2 is SETTLED with all of it, the others have 0.
        static const char* const kStatuses[] = {"OPEN", "PARTIAL", "SETTLED", "VOIDED"};
        for (int copy = 0; copy < copies; ++copy) {
            for (int n = 0; n < kNameCount; ++n) {
                // Numbers rows without gaps across copies: copy 2 with n 3 gives 2 * 6 + 3 = 15,
                // hence id 1015 and code C100015.
                const int64_t row = int64_t{copy} * kNameCount + n;
                const int64_t id = 1000 + row;
                const std::string name = kNames[n];
                const std::string code = "C" + std::to_string(100000 + row);
                // The conditions spread the special cases: n 0 and 3 get category 0, n 1 and 4 an
                // empty barcode, n 4 status 0. Only odd copies mark n 5 as deleted, so loading one
                // copy gives no deleted item.
                item.bind(1, id)
                    .bind(2, code)
                    .bind(3, name)
                    .bind(4, n % 2 == 0 ? std::string("500g×12") : name)
                    .bind(5, int64_t{n % 3 == 0 ? 0 : 901 + n % 2})
                    .bind(6, int64_t{n * 100})
                    .bind(7, n % 3 == 1 ? std::string() : "69" + std::to_string(1000000 + row))
                    .bind(8, int64_t{n == 4 ? 0 : 1})
                    .bind(9, int64_t{n == 5 && copy % 2 == 1 ? 1 : 0});
                run_once(item);
                // Gives n % 3 barcodes: none, one or two. The primary mark goes to b == 1, so of
                // two the later one is primary, and a single one is not.
                for (int b = 0; b < n % 3; ++b) {
                    barcode.bind(1, id).bind(2, "B" + std::to_string(row) + "-" + std::to_string(b) + name);
                    barcode.bind(3, int64_t{b == 1 ? 1 : 0});
                    run_once(barcode);
                }
                balance.bind(1, int64_t{901 + n % 2}).bind(2, id).bind(3, int64_t{12345 * n + copy});
                balance.bind(4, int64_t{n * 777 + copy});
                run_once(balance);
                const int direction = n % 2 == 0 ? 1 : -1;
                // Integer division drops the remainders: row 1 has 10037 cents, a third of which
                // is 3345 and half 5018.
                const int64_t amount = 10000 + row * 37;
                // The partner fields depend on n alone, so more copies add entries to the same six
                // partners. n 3 has document id 0 and n 2 an empty due date.
                entry.bind(1, id)
                    .bind(2, int64_t{n == 3 ? 0 : 500 + row})
                    .bind(3, "SO-" + std::to_string(row) + name)
                    .bind(4, n % 2 == 0 ? "SALE_ISSUE" : "PURCHASE_RECEIPT")
                    .bind(5, int64_t{direction})
                    .bind(6, int64_t{300 + n})
                    .bind(7, name)
                    .bind(8, "key-" + std::to_string(n) + name)
                    .bind(9, "2025-0" + std::to_string(1 + n) + "-1" + std::to_string(copy % 10))
                    .bind(10, n == 2 ? std::string() : "2025-09-30")
                    .bind(11, amount)
                    .bind(12, n % 4 == 1 ? amount / 3 : (n % 4 == 2 ? amount : 0))
                    .bind(13, kStatuses[n % 4]);
                run_once(entry);
                // Shares its partner keys with the entries above. n 5 reverses the row inserted
                // just before it, so id 1005 points to 1004; the others have 0 there.
                settlement.bind(1, id)
                    .bind(2, "ST-" + std::to_string(row))
                    .bind(3, int64_t{direction})
                    .bind(4, "key-" + std::to_string(n) + name)
                    .bind(5, name)
                    .bind(6, amount / 2)
                    .bind(7, "2025-1" + std::to_string(n % 3) + "-0" + std::to_string(1 + copy % 9))
                    .bind(8, int64_t{n == 5 ? id - 1 : 0})
                    .bind(9, n % 2 == 0 ? name : std::string())
                    .bind(10, int64_t{n})
                    .bind(11, n % 2 == 0 ? "现金" : "bank\"x")
                    .bind(12, name);
                run_once(settlement);
            }
        }
    });
}

} // namespace mirvel::test
