#include "support/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/db.h"
#include "support/calendar.h"

namespace mirvel::bench {

namespace {

constexpr int64_t U = 10000;
constexpr int kDays = 731;  // 2024-01-01 to 2025-12-31
constexpr int kMergedCustomers = 10;  // the last ten customers were merged into the first ten
constexpr int kAccounts = 3;

// Kinds in proportion: mostly sales issues and receipts.
struct KindShare {
    const char* code;
    const char* prefix;
    int weight;
    int sign;       // stock direction of its ledger rows
    int direction;  // 1 receivable, -1 payable, 0 none
};
constexpr KindShare kKinds[] = {{"SAL_OUT", "XSCK", 60, -1, 1}, {"PUR_IN", "CGRK", 20, +1, -1},
                                {"SAL_RET", "XSTH", 5, +1, 1},  {"OTH_OUT", "QTCK", 5, -1, 0},
                                {"OTH_IN", "QTRK", 5, +1, 0},   {"PUR_RET", "CGTH", 5, -1, -1}};
constexpr const char* kCategories[] = {"GIFT", "USAGE", "LOSS", "OTHER", "OPENING"};
constexpr const char* kMethods[] = {"CASH", "BANK", "WECHAT", "ALIPAY", "OTHER"};

struct Entry {
    int64_t id, direction, amount;
    std::string key, name, doc_date;
};

} // namespace

const char* history_date(int day, char (&out)[16]) {
    int y = 0, m = 0, d = 0;
    civil_from_days(days_from_civil(2024, 1, 1) + day, y, m, d);
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", y, m, d);
    return out;
}

HistoryCounts load_history(Db& db, int64_t target_rows) {
    std::mt19937_64 rng(7);
    auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>> balances;
    HistoryCounts counts;
    db.write([&](sqlite3* c) {
        for (int i = 2; i <= kWarehouses; ++i) {
            Stmt(c, "INSERT INTO warehouse (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, "WH" + std::to_string(i))
                .bind(3, "仓库" + std::to_string(i))
                .run();
        }
        for (int i = 1; i <= kItems; ++i) {
            Stmt(c, "INSERT INTO item (id, code, name, spec, created_at, updated_at) VALUES (?, ?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, "SP" + std::to_string(100000 + i))
                .bind(3, "商品" + std::to_string(i))
                .bind(4, "规格" + std::to_string(i % 10))
                .run();
        }
        for (int i = 1; i <= kCustomers; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "KH%04d", i);
            const std::string name = "客户" + std::to_string(i);
            Stmt(c, "INSERT INTO customer (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, code)
                .bind(3, name)
                .run();
            const int64_t merged_into = i > kCustomers - kMergedCustomers ? i - (kCustomers - kMergedCustomers) : 0;
            Stmt(c, "INSERT INTO partner (id, code, name, is_customer, merged_into, created_at, updated_at) "
                    "VALUES (?, ?, ?, 1, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, code)
                .bind(3, name)
                .bind(4, merged_into)
                .run();
        }
        for (int i = 1; i <= kSuppliers; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "GYS%04d", i);
            const std::string name = "供应商" + std::to_string(i);
            Stmt(c, "INSERT INTO supplier (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, code)
                .bind(3, name)
                .run();
            Stmt(c, "INSERT INTO partner (id, code, name, is_supplier, created_at, updated_at) "
                    "VALUES (?, ?, ?, 1, 'x', 'x');")
                .bind(1, kSupplierPartnerBase + i)
                .bind(2, std::string("P") + code)
                .bind(3, name)
                .run();
            Stmt(c, "INSERT INTO partner_legacy_map (side, legacy_id, partner_id, created_at) "
                    "VALUES ('supplier', ?, ?, 'x');")
                .bind(1, int64_t{i})
                .bind(2, kSupplierPartnerBase + i)
                .run();
        }
        for (int i = 1; i <= kSalespeople; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "YG%03d", i);
            Stmt(c, "INSERT INTO employee (id, code, name, created_at, updated_at) VALUES (?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, code)
                .bind(3, "业务员" + std::to_string(i))
                .run();
        }
        for (int i = 2; i <= kAccounts; ++i) {
            Stmt(c, "INSERT INTO fund_account (id, code, name, kind, opening_cents, sort_order, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, 'x', 'x');")
                .bind(1, int64_t{i})
                .bind(2, "ACC" + std::to_string(i))
                .bind(3, "账户" + std::to_string(i))
                .bind(4, kMethods[i % 5])
                .bind(5, int64_t{1000000} * i)
                .bind(6, int64_t{10} * (i + 1))
                .run();
        }

        int64_t rows = 0, doc_id = 0, line_id = 0;
        std::map<std::string, int64_t> seq;
        std::vector<Entry> entries;
        while (rows < target_rows) {
            int pick = static_cast<int>(uniform(1, 100));
            const KindShare* kind = &kKinds[0];
            for (const KindShare& k : kKinds) {
                if (pick <= k.weight) {
                    kind = &k;
                    break;
                }
                pick -= k.weight;
            }
            ++doc_id;
            char date[16];
            history_date(static_cast<int>(uniform(0, kDays - 1)), date);
            const std::string period = std::string(date, 4) + std::string(date + 5, 2) + std::string(date + 8, 2);
            const int64_t n = ++seq[std::string(kind->prefix) + period];
            char doc_no[40];
            std::snprintf(doc_no, sizeof doc_no, "%s%s-%04lld", kind->prefix, period.c_str(), static_cast<long long>(n));
            const int64_t status_roll = uniform(1, 100);
            const char* status = status_roll <= 3 ? "DRAFT" : status_roll <= 6 ? "VOIDED" : "APPROVED";
            const int64_t warehouse = uniform(1, kWarehouses);
            const int64_t lines = uniform(1, 9);
            struct Line {
                int64_t item, qty, price, amount;
            };
            std::vector<Line> doc_lines;
            int64_t total_qty = 0, total_amount = 0;
            for (int64_t l = 1; l <= lines; ++l) {
                const int64_t item = uniform(1, kItems), qty = uniform(1, 20) * U, price = uniform(100, 20000);
                doc_lines.push_back({item, qty, price, qty / U * price});
                total_qty += qty;
                total_amount += doc_lines.back().amount;
            }
            // The partner: a customer for sales, a supplier for purchases.
            const bool sale = kind->direction == 1;
            const bool purchase = kind->direction == -1;
            int64_t customer_id = 0, partner_id = 0, salesperson = 0;
            std::string partner_name, key, category;
            if (sale) {
                customer_id = uniform(1, kCustomers);
                partner_name = "客户" + std::to_string(customer_id);
                partner_id = customer_id > kCustomers - kMergedCustomers ? customer_id - (kCustomers - kMergedCustomers)
                                                                        : customer_id;
                // Most receivables are kept under the partner; older ones
                // under the customer's own key or a merged partner's.
                key = uniform(1, 10) == 1 ? "C:" + std::to_string(customer_id) : "P:" + std::to_string(customer_id);
                salesperson = uniform(0, kSalespeople);
            } else if (purchase) {
                const int64_t supplier = uniform(1, kSuppliers);
                partner_id = supplier;
                partner_name = "供应商" + std::to_string(supplier);
                key = uniform(1, 10) == 1 ? "S:" + std::to_string(supplier)
                                          : "P:" + std::to_string(kSupplierPartnerBase + supplier);
            } else {
                category = kCategories[uniform(0, 4)];
            }
            const std::string time = std::string(date) + " 10:00:00";
            auto h = Db::cached(c, "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, customer, "
                                   "status, total_qty, total_amount_cents, created_at, remark, version, partner_id, "
                                   "customer_id, salesperson_id, salesperson_name, biz_category) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?);");
            h->bind(1, doc_id).bind(2, doc_no).bind(3, kind->code).bind(4, date).bind(5, warehouse);
            h->bind(6, partner_name).bind(7, status).bind(8, total_qty);
            h->bind(9, total_amount).bind(10, time).bind(11, doc_id % 50 == 0 ? "加急" : "");
            h->bind(12, partner_id).bind(13, customer_id).bind(14, salesperson);
            h->bind(15, salesperson == 0 ? std::string() : "业务员" + std::to_string(salesperson));
            h->bind(16, category);
            h->run();
            // A receivable or payable, due in 30 days, for every sale and
            // purchase that is not a draft; returns owe the other way.
            if ((sale || purchase) && std::strcmp(status, "DRAFT") != 0) {
                const bool ret = kind->sign == (sale ? 1 : -1);
                const int64_t amount = ret ? -total_amount : total_amount;
                char due[16];
                int y = 0, m = 0, d = 0;
                std::sscanf(date, "%d-%d-%d", &y, &m, &d);
                civil_from_days(days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) + 30, y, m, d);
                std::snprintf(due, sizeof due, "%04d-%02d-%02d", y, m, d);
                const bool voided = std::strcmp(status, "VOIDED") == 0;
                auto e = Db::cached(c, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, "
                                       "partner_name, partner_key, biz_date, due_date, amount_cents, settled_cents, "
                                       "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?);");
                e->bind(1, doc_id).bind(2, doc_id).bind(3, doc_no).bind(4, kind->code).bind(5, int64_t{kind->direction});
                e->bind(6, partner_id).bind(7, partner_name).bind(8, key).bind(9, date).bind(10, due);
                e->bind(11, amount).bind(12, voided ? "VOIDED" : "OPEN").bind(13, time);
                e->run();
                ++counts.entries;
                if (!voided && amount > 0) entries.push_back({doc_id, kind->direction, amount, key, partner_name, date});
            }
            auto a = Db::cached(c, "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail) "
                                   "VALUES (?, 'admin', 'approve', 'document', ?, ?, '{}');");
            a->bind(1, time).bind(2, doc_id).bind(3, doc_no);
            a->run();
            int64_t line_no = 0;
            for (const Line& l : doc_lines) {
                ++line_id;
                auto dl = Db::cached(c, "INSERT INTO doc_line (id, doc_id, line_no, item_id, qty, price_cents, "
                                        "amount_cents, net_cents) VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
                dl->bind(1, line_id).bind(2, doc_id).bind(3, ++line_no).bind(4, l.item).bind(5, l.qty);
                dl->bind(6, l.price).bind(7, l.amount).bind(8, l.amount);
                dl->run();
                if (std::strcmp(status, "DRAFT") == 0) continue;
                // Issues go out at about 80 % of the price, receipts at it.
                const int64_t value = kind->sign < 0 ? l.amount * 4 / 5 : l.amount;
                auto sl = Db::cached(c, "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, "
                                        "warehouse_id, item_id, qty, amount_cents, created_at) "
                                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
                sl->bind(1, ++rows).bind(2, doc_id).bind(3, line_id).bind(4, kind->code).bind(5, time);
                sl->bind(6, warehouse).bind(7, l.item).bind(8, kind->sign * l.qty).bind(9, kind->sign * value);
                sl->bind(10, time);
                sl->run();
                auto& b = balances[{warehouse, l.item}];
                b.first += kind->sign * l.qty;
                b.second += kind->sign * value;
            }
        }
        counts.documents = doc_id;
        counts.ledger_rows = rows;

        // Settlements: a third of the open entries paid in full, a tenth of
        // the rest in part, within 60 days of their date; one in fifty of
        // the payments reversed a few days later.
        int64_t settle_id = 0, alloc_id = 0;
        std::map<std::string, int64_t> settle_seq;
        auto add_settlement = [&](const Entry& en, int64_t amount, const std::string& day, int64_t reverses,
                                  const std::string& reversed_no) {
            const std::string prefix = en.direction == 1 ? "SK" : "FK";
            const std::string period = day.substr(0, 4) + day.substr(5, 2) + day.substr(8, 2);
            char no[40];
            std::snprintf(no, sizeof no, "%s%s-%04lld", prefix.c_str(), period.c_str(),
                          static_cast<long long>(++settle_seq[prefix + period]));
            ++settle_id;
            const int64_t account = uniform(0, kAccounts);  // 0: no fund account
            auto s = Db::cached(c, "INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, "
                                   "amount_cents, settled_on, reverses_id, note, created_at, account_id, method, "
                                   "operator) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'admin');");
            s->bind(1, settle_id).bind(2, no).bind(3, en.direction).bind(4, en.key).bind(5, en.name);
            s->bind(6, amount).bind(7, day).bind(8, reverses).bind(9, reverses ? "撤销 " + reversed_no : "");
            s->bind(10, day + " 11:00:00").bind(11, account).bind(12, account == 0 ? "" : kMethods[account % 5]);
            s->run();
            auto al = Db::cached(c, "INSERT INTO settlement_allocation (id, settlement_id, entry_id, amount_cents, "
                                    "created_at) VALUES (?, ?, ?, ?, 'x');");
            al->bind(1, ++alloc_id).bind(2, settle_id).bind(3, en.id).bind(4, amount);
            al->run();
            ++counts.settlements;
            return std::string(no);
        };
        for (const Entry& en : entries) {
            const int64_t roll = uniform(1, 30);
            if (roll > 11) continue;
            const int64_t paid = roll <= 10 ? en.amount : en.amount / 2;
            int y = 0, m = 0, d = 0;
            std::sscanf(en.doc_date.c_str(), "%d-%d-%d", &y, &m, &d);
            const int64_t day0 = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
            char day[16];
            civil_from_days(day0 + uniform(0, 60), y, m, d);
            std::snprintf(day, sizeof day, "%04d-%02d-%02d", y, m, d);
            const int64_t first = settle_id + 1;
            const std::string no = add_settlement(en, paid, day, 0, "");
            int64_t settled = paid;
            if (uniform(1, 50) == 1) {
                civil_from_days(day0 + uniform(61, 70), y, m, d);
                std::snprintf(day, sizeof day, "%04d-%02d-%02d", y, m, d);
                add_settlement(en, -paid, day, first, no);
                settled = 0;
            }
            auto u = Db::cached(c, "UPDATE ar_ap_entry SET settled_cents = ?, status = ? WHERE id = ?;");
            u->bind(1, settled).bind(2, settled == 0 ? "OPEN" : settled == en.amount ? "SETTLED" : "PARTIAL");
            u->bind(3, en.id);
            u->run();
        }

        // Balances are the ledger's sums; the negative-stock guard is
        // lifted for the load, as a synthetic mix does not keep stock >= 0.
        exec_sql(c, "UPDATE app_setting SET value = '1' WHERE key = 'allow_negative_stock';");
        for (const auto& [key, b] : balances) {
            auto s = Db::cached(c, "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) "
                                   "VALUES (?, ?, ?, ?, 'x');");
            s->bind(1, key.first).bind(2, key.second).bind(3, b.first).bind(4, b.second);
            s->run();
        }
        exec_sql(c, "UPDATE app_setting SET value = '0' WHERE key = 'allow_negative_stock';");
    });
    return counts;
}

} // namespace mirvel::bench
