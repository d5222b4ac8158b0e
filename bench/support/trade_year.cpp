/*
 * Fills a new database with a year of invented trading, drawn from a seeded random source. After
 * the migration a generator writes the master data and then walks through the days in one
 * transaction, posting documents and working off queues of reversals and settlements due that day.
 * Balances held in memory follow each stock move and decide what can be sold, so no stock query is
 * needed. A bulk run drops the indexes and triggers of the loaded tables first and restores them
 * around a rebuild of the totals. Draws share one sequence, so an added draw changes what follows
 * it.
 */
#include "support/trade_year.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/db.h"
#include "documents/stock_totals.h"
#include "documents/trade_totals.h"
#include "core/migrations.h"
#include "documents/valuation.h"
#include "masterdata/partner_records.h"
#include "support/calendar.h"
#include "support/kept_totals.h"

namespace mirvel::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t U = 10000;  // quantities are kept in ten-thousandths

// The tables the documents fill: their indexes and triggers are dropped for
// a bulk load and built again afterwards.
constexpr const char* kLoadedTables[] = {"doc_header",  "doc_line",   "stock_ledger",          "stock_balance",
                                         "ar_ap_entry", "settlement", "settlement_allocation", "audit_log"};

// Documents of each kind per thousand.
struct KindShare {
    const char* code;
    int per_mille;
};
// The shares add up to 1000, the range pick_kind draws from. A new kind has to take its share from
// the others and needs a prefix in prefix_of as well as a branch in post_document and, if it moves
// stock, in post_line.
constexpr KindShare kKinds[] = {{"SAL_OUT", 620}, {"PUR_IN", 130}, {"SAL_RET", 40},   {"PUR_RET", 20},
                                {"OTH_IN", 20},   {"OTH_OUT", 30}, {"STK_TRF", 40},   {"STK_CNT", 10},
                                {"CST_ADJ", 5},   {"SAL_ORDER", 55}, {"PUR_ORDER", 30}};

const char* prefix_of(const std::string& kind) {
    static const std::map<std::string, const char*> kPrefix = {
        {"SAL_OUT", "XSCK"}, {"PUR_IN", "CGRK"}, {"PUR_RET", "CGTH"}, {"SAL_RET", "XSTH"},
        {"STK_TRF", "DBD"},  {"STK_CNT", "PDD"}, {"CST_ADJ", "CBTZ"}, {"SAL_ORDER", "XSDD"},
        {"PUR_ORDER", "CGDD"}, {"OTH_IN", "QTRK"}, {"OTH_OUT", "QTCK"}};
    // at() throws for a kind without an entry, so a missing prefix stops the run at the first such
    // document.
    return kPrefix.at(kind);
}

// The name lists are indexed with their lengths written out as numbers, such as i % 20 here and %
// 30 for kTrades. Shortening a list without changing those numbers would read past its end.
constexpr const char* kCities[] = {"杭州", "上海", "苏州", "南京", "宁波", "无锡", "合肥", "温州", "嘉兴", "绍兴",
                                   "常州", "南通", "金华", "台州", "扬州", "湖州", "徐州", "芜湖", "福州", "厦门"};
constexpr const char* kTrades[] = {"恒通", "华联", "永盛", "金源", "百汇", "鑫达", "宏远", "瑞丰", "嘉禾", "佳美",
                                   "新宇", "同创", "天成", "万家", "优品", "联众", "利民", "安泰", "富康", "盛世",
                                   "顺发", "长青", "明辉", "诚信", "德隆", "海纳", "晨光", "星河", "青禾", "和润"};
constexpr const char* kCustomerKinds[] = {"商贸有限公司", "便利店", "超市", "批发部", "百货商行"};
constexpr const char* kSupplierKinds[] = {"食品有限公司", "日化有限公司", "实业有限公司", "供应链有限公司"};
constexpr const char* kGoods[] = {"保温杯", "洗衣液", "纸巾", "矿泉水", "牛奶",   "饼干",   "方便面", "酱油",
                                  "食用油", "大米",   "牙膏", "洗发水", "毛巾", "垃圾袋", "电池",   "插线板",
                                  "文具盒", "笔记本", "拖把", "衣架",   "饮料", "坚果",   "咖啡",   "茶叶"};
constexpr const char* kBrands[] = {"优选", "家用", "加厚", "经典", "清香", "原味", "无糖", "特惠", "大包装", "精装"};
constexpr const char* kSurnames[] = {"王", "李", "张", "刘", "陈", "杨", "赵", "黄", "周", "吴"};
constexpr const char* kGivenNames[] = {"伟", "芳", "娜", "敏", "静", "强", "磊", "洋", "艳", "杰"};
// Picked with uniform(0, 7), so the eight entries and that range belong together.
constexpr const char* kRemarks[] = {"加急", "月结", "客户自提", "补发", "送货上门", "节前备货", "样品", "换货"};
constexpr const char* kOutCategories[] = {"GIFT", "USAGE", "LOSS", "OTHER"};
// Position n - 1 belongs to fund account n. load_master_data names the accounts by it and settle
// derives the payment method from it, so the order matters to both.
constexpr const char* kMethods[] = {"CASH", "BANK", "WECHAT", "ALIPAY"};

struct Null {};
// A text bound as NULL when absent.
struct MaybeText {
    // Points at a string owned by the caller, which has to live until run() has returned.
    const std::string* text = nullptr;
};

// A statement prepared once and run many times.
class Prepared {
public:
    Prepared(sqlite3* conn, const char* sql) : stmt_(conn, sql) {}
    // The comma fold binds from left to right, so argument n fills the nth question mark and the
    // call has to list its values in the order of the SQL. The reset makes the statement ready for
    // its next run, and clearing the bindings keeps one row's values from showing up in the next.
    template <typename... Args>
    void run(const Args&... args) {
        int64_t i = 0;
        (bind_one(++i, args), ...);
        stmt_.run();
        sqlite3_reset(stmt_.handle());
        sqlite3_clear_bindings(stmt_.handle());
    }

private:
    void bind_one(int64_t i, Null) { stmt_.bind_null(i); }
    void bind_one(int64_t i, MaybeText v) {
        if (v.text) {
            stmt_.bind(i, *v.text);
        } else {
            stmt_.bind_null(i);
        }
    }
    void bind_one(int64_t i, int64_t v) { stmt_.bind(i, v); }
    void bind_one(int64_t i, int v) { stmt_.bind(i, int64_t{v}); }
    void bind_one(int64_t i, const std::string& v) { stmt_.bind(i, v); }
    void bind_one(int64_t i, const char* v) { stmt_.bind(i, v); }
    Stmt stmt_;
};

// Ids as the engine makes them: milliseconds since 2020 shifted left by 12
// bits and a counter; every event takes a later millisecond than the one
// before, so ids follow the order of the writes.
class IdClock {
public:
    // Days are counted as in the calendar helpers, from 1970; kEpochDays moves them to the ids'
    // own start. For 2025 the first day is 1827 days after that start.
    explicit IdClock(int year) : year_start_(days_from_civil(year, 1, 1)) {}
    // Starts an event on `day` (of the year, from 0) at `second` of the day.
    void at(int day, int second) {
        const int64_t ms = ((year_start_ + day - kEpochDays) * 86400 + second) * 1000;
        // Two events at the same second, such as two reversals at 19:00:00, get milliseconds ms
        // and ms + 1. An event asked for at an earlier time than the last one is moved just behind
        // it, so ids never go back.
        ms_ = std::max(ms, ms_ + 1);
        // Can start from 0 again because ms_ has just moved past each millisecond used before.
        counter_ = 0;
        int y = 0, m = 0, d = 0;
        // The stamp is computed from ms_ and not from the arguments, so it agrees with the ids
        // even when the event was pushed later.
        const int64_t secs = ms_ / 1000;
        civil_from_days(kEpochDays + secs / 86400, y, m, d);
        const int64_t s = secs % 86400;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, static_cast<int>(s / 3600),
                      static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
        stamp_ = buf;
    }
    int64_t next() {
        // Twelve bits hold the counters 0 to 4095. The next id has to move to a new millisecond,
        // or the counter would spill into the time bits. The stamp keeps the event's start, so one
        // document carries one time.
        if (counter_ == 4096) {
            ++ms_;
            counter_ = 0;
        }
        return (ms_ << 12) | counter_++;
    }
    const std::string& stamp() const { return stamp_; }  // "YYYY-MM-DD HH:MM:SS" of the event
    // Counts from the first day of the generated year, independent of the current event;
    // post_document uses it to date documents back.
    std::string date(int day) const {
        int y = 0, m = 0, d = 0;
        civil_from_days(year_start_ + day, y, m, d);
        char buf[48];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
        return buf;
    }
    // Measures from one January 1st to the next, so a leap year gives 366.
    int days_in_year() const {
        int y = 0, m = 0, d = 0;
        civil_from_days(year_start_, y, m, d);
        return static_cast<int>(days_from_civil(y + 1, 1, 1) - year_start_);
    }

private:
    static constexpr int64_t kEpochDays = 18262;  // 2020-01-01
    int64_t year_start_;
    int64_t ms_ = 0;
    int counter_ = 0;
    std::string stamp_;
};

struct Item {
    int64_t id = 0;
    int64_t cost = 0;  // cents per unit, what purchases pay about
    int64_t rate_bp = 0;
};

// Quantity on hand in ten-thousandths and its value in cents. The two change together, since the
// average cost is derived from both.
struct Balance {
    int64_t qty = 0, amount = 0;
};

struct Party {
    int64_t id = 0;  // customer or supplier id
    // The key is "P:" followed by the partner id, which partner_id() cuts out again; the id field
    // holds the customer's or supplier's own number instead.
    std::string key, name;
};

struct Line {
    int64_t id = 0, item = 0, qty = 0, price = 0, amount = 0, rate = 0, net = 0, tax = 0;
    // An adjustment carries its own warehouse and a signed change in cents, with quantity and
    // price left at 0. Other lines leave both fields at 0.
    int64_t warehouse = 0, adjust = 0;  // cost adjustments
};

// One change of a balance, signed: negative quantity and amount take stock out. It becomes one
// ledger row unless both are 0.
struct Move {
    int64_t line_id = 0, warehouse = 0, item = 0, qty = 0, amount = 0;
    std::string type;
};

// Keeps a copy of the moves as posted, so the reversal takes back exactly those amounts even if
// the average cost has changed in the days between.
struct PendingReversal {
    int64_t doc_id = 0, entry_id = 0;
    std::string doc_no, kind;
    std::vector<Move> moves;
};

struct PendingSettlement {
    // The payment and the full claim are both kept, because comparing them decides between SETTLED
    // and PARTIAL.
    int64_t entry_id = 0, amount = 0, entry_amount = 0;
    int direction = 0;
    std::string key, name;
    // Set when the settlement itself is made: what its reversal takes back.
    int64_t settlement_id = 0;
    std::string settle_no;
};

// Call load_master_data once and then run_year once; the second picks from the lists that the
// first fills. The object keeps the options by reference and the connection as a plain pointer, so
// both have to outlive it. Members are set up in the order of their declaration, and days_ needs
// clock_ before it just as the queues need days_.
class Generator {
public:
    // Warehouses and items count from 1, so the balance grid has an unused row and column 0: 3
    // warehouses and 100 items take 4 * 101 = 404 cells. The queues hold one list per day of the
    // year and one spare.
    Generator(sqlite3* conn, const TradeYearOptions& o)
        : o_(o), conn_(conn), rng_(o.seed), clock_(o.year), days_(clock_.days_in_year()),
          balances_(static_cast<size_t>((o.warehouses + 1) * (o.items + 1))),
          reversals_(static_cast<size_t>(days_ + 1)), settlements_(static_cast<size_t>(days_ + 1)),
          settlement_reversals_(static_cast<size_t>(days_ + 1)),
          header_(conn, "INSERT INTO doc_header (id, doc_no, doc_type, doc_date, warehouse_id, target_warehouse_id, "
                        "partner_id, customer_id, customer, biz_category, salesperson_id, salesperson_name, status, "
                        "order_status, total_qty, total_amount_cents, created_at, created_by, approved_at, "
                        "approved_by, request_id, remark, version) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);"),
          line_(conn, "INSERT INTO doc_line (id, doc_id, line_no, item_id, qty, price_cents, amount_cents, "
                      "source_order_line_id, warehouse_id, adjust_cents, adjust_reason, tax_rate_bp, "
                      "price_includes_tax, net_cents, tax_cents, from_cost_check) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, 0, ?, ?, 0);"),
          ledger_(conn, "INSERT INTO stock_ledger (id, doc_id, doc_line_id, biz_type, biz_time, warehouse_id, "
                        "item_id, qty, amount_cents, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);"),
          balance_(conn, "INSERT INTO stock_balance (warehouse_id, item_id, qty, amount_cents, updated_at) "
                         "VALUES (?, ?, ?, ?, ?) ON CONFLICT (warehouse_id, item_id) DO UPDATE SET "
                         "qty = excluded.qty, amount_cents = excluded.amount_cents, updated_at = excluded.updated_at;"),
          entry_(conn, "INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_id, partner_name, "
                       "partner_key, biz_date, due_date, amount_cents, settled_cents, status, created_at, "
                       "created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 'admin');"),
          entry_settled_(conn, "UPDATE ar_ap_entry SET settled_cents = ?, status = ? WHERE id = ?;"),
          entry_voided_(conn, "UPDATE ar_ap_entry SET status = 'VOIDED' WHERE id = ?;"),
          voided_(conn, "UPDATE doc_header SET status = 'VOIDED', version = version + 1 WHERE id = ?;"),
          settlement_(conn, "INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, "
                            "amount_cents, settled_on, reverses_id, note, created_at, created_by, account_id, "
                            "method, operator, request_id) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'admin', ?, ?, 'admin', ?);"),
          allocation_(conn, "INSERT INTO settlement_allocation (id, settlement_id, entry_id, amount_cents, "
                            "created_at) VALUES (?, ?, ?, ?, ?);"),
          audit_(conn, "INSERT INTO audit_log (at, actor, action, entity, entity_id, entity_no, detail, client_ip, "
                       "request_id) VALUES (?, 'admin', ?, ?, ?, ?, ?, '127.0.0.1', ?);") {}

    void load_master_data() {
        Prepared wh(conn_, "INSERT INTO warehouse (id, code, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?);");
        // Starts at 2, while documents are drawn for warehouses from 1 on, so the first one is
        // relied on to be in the migrated database already.
        for (int i = 2; i <= o_.warehouses; ++i) {
            wh.run(int64_t{i}, "WH" + std::to_string(i), std::string(kCities[i % 20]) + "仓", kSetUp, kSetUp);
        }
        // Ten categories of two levels.
        Prepared cat(conn_, "INSERT INTO item_category (id, parent_id, name, path, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?);");
        std::vector<int64_t> leaves;
        for (int top = 1; top <= 5; ++top) {
            // The top category 3 gets id 300 and its children 301 and 302, with paths such as
            // "/300/301/". Two children per hundred leave no chance of a clash.
            const int64_t id = top * 100;
            cat.run(id, int64_t{0}, std::string(kGoods[top]) + "类", "/" + std::to_string(id) + "/", kSetUp, kSetUp);
            for (int sub = 1; sub <= 2; ++sub) {
                const int64_t leaf = id + sub;
                cat.run(leaf, id, std::string(kBrands[sub]) + kGoods[top], "/" + std::to_string(id) + "/" +
                        std::to_string(leaf) + "/", kSetUp, kSetUp);
                // Only the lower level is collected, so items are never filed directly under a top
                // category.
                leaves.push_back(leaf);
            }
        }
        Prepared item(conn_, "INSERT INTO item (id, code, name, spec, unit, unit_id, category_id, tax_rate_bp, "
                             "barcode, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
        Prepared barcode(conn_, "INSERT INTO item_barcode (item_id, barcode, is_primary, created_at) "
                                "VALUES (?, ?, ?, ?);");
        static constexpr const char* kUnits[] = {"件", "瓶", "个", "箱", "包"};
        // An empty entry at 0 lets item ids serve as indexes into items_.
        items_.push_back({});
        for (int i = 1; i <= o_.items; ++i) {
            Item it;
            it.id = i;
            it.cost = uniform(50, 20000);
            const int64_t roll = uniform(1, 10);
            // Six rolls in ten give 1300, one gives 900 and three give 0.
            it.rate_bp = roll <= 6 ? 1300 : roll == 7 ? 900 : 0;
            items_.push_back(it);
            char code[16], code2[20];
            // Item 1 gets "69" and 20000007 padded to eleven digits, "6900020000007". The second
            // series starts 70,000,000 higher, so the two meet only beyond ten million items.
            std::snprintf(code, sizeof code, "69%011d", 20000000 + i * 7);
            std::snprintf(code2, sizeof code2, "69%011d", 90000000 + i * 7);
            const int unit = static_cast<int>(uniform(1, 5));
            item.run(it.id, "SP" + std::to_string(100000 + i),
                     std::string(kBrands[i % 10]) + kGoods[(i / 10) % 24] + std::to_string(i),
                     std::to_string(100 * (1 + i % 9)) + "g", kUnits[unit - 1], int64_t{unit},
                     leaves[static_cast<size_t>(i) % leaves.size()], it.rate_bp, std::string(code), kSetUp, kSetUp);
            barcode.run(it.id, std::string(code), int64_t{1}, kSetUp);
            // Each fifth item has a second barcode that is not the primary one, so lookups by
            // barcode meet items with more than one.
            if (i % 5 == 0) barcode.run(it.id, std::string(code2), int64_t{0}, kSetUp);
        }
        Prepared customer(conn_, "INSERT INTO customer (id, code, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?);");
        for (int i = 1; i <= o_.customers; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "KH%05d", i);
            // Twenty cities, thirty trade names and five kinds give 3000 different names: the city
            // changes with each i, the trade every 20 and the kind every 600. From 3001 on the
            // names would repeat, so the number is added.
            const std::string name = std::string(kCities[i % 20]) + kTrades[(i / 20) % 30] +
                                     kCustomerKinds[(i / 600) % 5] + (i > 3000 ? std::to_string(i) : "");
            customer.run(int64_t{i}, std::string(code), name, kSetUp, kSetUp);
            const int64_t partner = ensure_partner_for_archive(conn_, PartnerSide::customer, i);
            // Customer i sits at index i - 1, which is why post_document draws from 0 to customers
            // - 1.
            customers_.push_back({i, "P:" + std::to_string(partner), name});
        }
        Prepared supplier(conn_, "INSERT INTO supplier (id, code, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?);");
        Prepared supplier_partner(conn_, "INSERT INTO partner (id, code, name, is_customer, is_supplier, origin, "
                                         "created_at, updated_at) VALUES (?, ?, ?, 0, 1, 'AUTO_ARCHIVE', ?, ?);");
        Prepared supplier_map(conn_, "INSERT INTO partner_legacy_map (side, legacy_id, partner_id, legacy_code, "
                                     "partner_code, created_at) VALUES ('supplier', ?, ?, ?, ?, ?);");
        for (int i = 1; i <= o_.suppliers; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "GYS%04d", i);
            const std::string name = std::string(kCities[(i * 7) % 20]) + kTrades[(i * 3) % 30] +
                                     kSupplierKinds[(i / 150) % 4] + (i > 600 ? std::to_string(i) : "");
            supplier.run(int64_t{i}, std::string(code), name, kSetUp, kSetUp);
            // The partner row the program would make on first use, with a
            // fixed id in place of one from the clock, so a seed gives one database.
            supplier_partner.run(kSupplierPartnerBase + i, std::string(code), name, kSetUp, kSetUp);
            supplier_map.run(int64_t{i}, kSupplierPartnerBase + i, std::string(code), std::string(code), kSetUp);
            // Runs after the partner and its map row are written, so that the lookup can come back
            // with the fixed id.
            const int64_t partner = ensure_partner_for_archive(conn_, PartnerSide::supplier, i);
            suppliers_.push_back({i, "P:" + std::to_string(partner), name});
        }
        Prepared employee(conn_, "INSERT INTO employee (id, code, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?);");
        for (int i = 1; i <= o_.salespeople; ++i) {
            char code[16];
            std::snprintf(code, sizeof code, "YG%03d", i);
            // The given name moves on by one with each block of ten: 1 and 11 share a surname but
            // take given names 1 and 2. The first hundred people therefore have different names.
            const std::string name = std::string(kSurnames[i % 10]) + kGivenNames[(i / 10 + i) % 10];
            employee.run(int64_t{i}, std::string(code), name, kSetUp, kSetUp);
            salespeople_.push_back(name);
        }
        Prepared account(conn_, "INSERT INTO fund_account (id, code, name, kind, opening_cents, sort_order, "
                                "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
        // Accounts 2 to 4 are made here, while settle also draws account 1, which is relied on to
        // be there. Account 2 opens with 10,000,000 cents.
        for (int i = 2; i <= 4; ++i) {
            account.run(int64_t{i}, "ACC" + std::to_string(i), std::string(kMethods[i - 1]) + "账户", kMethods[i - 1],
                        int64_t{5'000'000} * i, int64_t{10} * (i + 1), kSetUp, kSetUp);
        }
    }

    // A day first posts its documents between 8:00 and 19:00 and then works off its queues:
    // reversals at 19:00, settlements at 19:30, reversed settlements at 20:00. The evening steps
    // only add to lists of later days, so the list being walked does not change underneath the
    // loop.
    void run_year() {
        const auto start = Clock::now();
        open_the_year();
        // A first guess for the opening day; from then on the ratio measured at the end of each
        // day replaces it.
        double rows_per_doc = 7.0;
        for (int day = 0; day < days_; ++day) {
            const int64_t left = o_.ledger_rows - counts_.ledger_rows;
            // Spreads the rows still missing over the days still left, so a day that fell short is
            // made up later. With 70,000 rows to go, 100 days left and 7 rows per document this
            // asks for 100 documents.
            const double wanted = left > 0 ? static_cast<double>(left) / (days_ - day) / rows_per_doc : 0;
            // Fewer documents at weekends; never none on a working day.
            const double weekday = (day + 3) % 7 >= 5 ? 0.6 : 1.12;
            // At least one document is tried even when the wanted number of ledger rows has been
            // reached, so the total can end somewhat above the option.
            const int docs = std::max(1, static_cast<int>(wanted * weekday * uniform(90, 110) / 100.0));
            for (int k = 0; k < docs; ++k) {
                // Places the documents evenly over eleven hours: the second of four starts at 8:00
                // plus 9900 seconds, 10:45. The product is taken in 64 bits because k * 39600
                // would leave the int range at large counts.
                clock_.at(day, 8 * 3600 + static_cast<int>(int64_t{k} * 11 * 3600 / docs));
                post_document(day);
            }
            for (PendingReversal& r : reversals_[static_cast<size_t>(day)]) {
                clock_.at(day, 19 * 3600);
                reverse_document(r);
            }
            for (PendingSettlement& s : settlements_[static_cast<size_t>(day)]) {
                clock_.at(day, 19 * 3600 + 1800);
                settle(day, s);
            }
            for (PendingSettlement& s : settlement_reversals_[static_cast<size_t>(day)]) {
                clock_.at(day, 20 * 3600);
                reverse_settlement(day, s);
            }
            if (counts_.documents > 0) {
                // The count includes drafts and orders, which write no ledger rows, so the ratio
                // already allows for them. The lower bound keeps the division above from asking
                // for an absurd number of documents.
                rows_per_doc = std::max(1.0, static_cast<double>(counts_.ledger_rows) / counts_.documents);
            }
            if (o_.progress && (day + 1) % 30 == 0) {
                std::fprintf(stderr, "  %s: %lld documents, %lld ledger rows (%.0f s)\n", clock_.date(day).c_str(),
                             static_cast<long long>(counts_.documents), static_cast<long long>(counts_.ledger_rows),
                             std::chrono::duration<double>(Clock::now() - start).count());
            }
        }
        Prepared seq(conn_, "INSERT INTO doc_seq (doc_type, period_key, next_val) VALUES (?, ?, ?);");
        // Numbers are counted in memory during the run and stored here in one go, one row per
        // prefix and day.
        for (const auto& [key, next] : seq_) seq.run(key.first, key.second, next);
    }

    const TradeYearCounts& counts() const { return counts_; }

private:
    static constexpr const char* kSetUp = "2024-12-20 09:00:00";
    // Supplier i becomes partner 1,000,000 + i.
    static constexpr int64_t kSupplierPartnerBase = 1'000'000;

    // Both ends are included, and lo must not be greater than hi. The standard leaves the method
    // of this distribution to the library, so a seed gives the same data only with the same
    // standard library.
    int64_t uniform(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
    // chance(20) is true in 2 percent of the draws.
    bool chance(int per_mille) { return uniform(1, 1000) <= per_mille; }
    // Popular items sell more: a skew towards the low ids.
    int64_t pick_item() {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
        // Squaring pulls the draw towards 0: half of the values of u lie below 0.5 and land in the
        // first quarter of the ids. With 1000 items, u = 0.5 gives item 251. The min guards the
        // upper end.
        return 1 + std::min<int64_t>(o_.items - 1, static_cast<int64_t>(u * u * o_.items));
    }
    // Warehouse 1 gets 40 percent outright and its even share of the rest: with three warehouses
    // 0.4 + 0.6 / 3, or 60 percent in total.
    int64_t pick_warehouse() { return chance(400) ? 1 : uniform(1, o_.warehouses); }
    Balance& balance(int64_t wh, int64_t item) {
        // One flat vector, row by warehouse. It is never resized after construction, so references
        // into it stay valid while other cells change.
        return balances_[static_cast<size_t>(wh * (o_.items + 1) + item)];
    }
    std::string hex_id() {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out(32, '0');
        // Draws from the seeded source and not from the system, so request ids repeat with the
        // seed as well.
        for (char& c : out) c = kHex[uniform(0, 15)];
        return out;
    }

    // "XSCK" and "2025-03-07" give "XSCK20250307-0001", then 0002 and so on. Each pair of prefix
    // and date has its own counter; a number above 9999 simply gets wider.
    std::string number(const char* prefix, const std::string& date) {
        std::string period;
        for (char c : date) {
            if (c != '-') period += c;
        }
        const int64_t n = ++seq_[{prefix, period}];
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s%s-%04lld", prefix, period.c_str(), static_cast<long long>(n));
        return buf;
    }

    // Stock at the start of the year: most items in every warehouse, as
    // approved other receipts of the category OPENING of 500 lines each.
    void open_the_year() {
        for (int64_t wh = 1; wh <= o_.warehouses; ++wh) {
            std::vector<Line> lines;
            for (int64_t i = 1; i <= o_.items; ++i) {
                // Leaves out about three items in ten, so some pairs of warehouse and item start
                // without stock.
                if (!chance(700)) continue;
                lines.push_back(priced(i, uniform(100, 400) * U, items_[static_cast<size_t>(i)].cost));
                // A document is written when it is full or at the last item. If the last item
                // itself was skipped above, this test is not reached, and the block after the loop
                // writes what is left.
                if (lines.size() == 500 || i == o_.items) {
                    clock_.at(0, 7 * 3600);
                    // Goes through write_document like the daily documents, so the opening stock
                    // enters the balances and the ledger by the same path.
                    write_document("OTH_IN", clock_.date(0), wh, 0, {}, "OPENING", 0, "APPROVED", lines);
                    lines.clear();
                }
            }
            if (!lines.empty()) {
                clock_.at(0, 7 * 3600);
                write_document("OTH_IN", clock_.date(0), wh, 0, {}, "OPENING", 0, "APPROVED", lines);
            }
        }
    }

    // Works out the amounts once, at the item's own rate. The line's id stays 0 until
    // write_document assigns it.
    Line priced(int64_t item, int64_t qty, int64_t price) {
        Line l;
        l.item = item;
        l.qty = qty;
        l.price = price;
        const LineAmounts a = line_amounts(qty, price, items_[static_cast<size_t>(item)].rate_bp, false);
        l.amount = a.amount_cents;
        l.net = a.net_cents;
        l.tax = a.tax_cents;
        l.rate = items_[static_cast<size_t>(item)].rate_bp;
        return l;
    }

    const char* pick_kind() {
        // The shares are taken off one by one: a roll of 700 is above 620, leaves 80, and 80 is
        // within the 130 of PUR_IN. The return after the loop is reached only if the shares add up
        // to less than 1000.
        int64_t roll = uniform(1, 1000);
        for (const KindShare& k : kKinds) {
            if (roll <= k.per_mille) return k.code;
            roll -= k.per_mille;
        }
        return "SAL_OUT";
    }

    // Whether `qty` of the item can leave the warehouse, counting what the
    // lines before it in the same document take.
    bool available(int64_t wh, int64_t item, int64_t qty, const std::vector<Line>& lines) {
        // The balances change only when the finished document is posted, so earlier lines have to
        // be counted here. With 10 on hand and 8 on an earlier line, 2 are left and a further 3
        // are refused.
        int64_t taken = 0;
        for (const Line& l : lines) {
            if (l.item == item) taken += l.qty;
        }
        return balance(wh, item).qty - taken >= qty;
    }

    // Draws the kind first and then date, parties and lines to suit it. A line that fails its
    // check is dropped and not drawn again, so a document may end up shorter than planned; with no
    // line left, nothing is written and no number is used.
    void post_document(int day) {
        const std::string kind = pick_kind();
        const int back = chance(50) ? static_cast<int>(uniform(1, 3)) : 0;
        // One document in twenty is dated one to three days back, but never before the first day
        // of the year.
        const std::string date = clock_.date(std::max(0, day - back));
        int64_t wh = pick_warehouse(), target = 0;
        std::vector<Line> lines;
        const Party* party = nullptr;
        std::string category;
        int64_t salesperson = 0;
        if (kind == "SAL_OUT" || kind == "SAL_ORDER" || kind == "SAL_RET") {
            party = &customers_[static_cast<size_t>(uniform(0, o_.customers - 1))];
            // 0 stands for no salesperson; the names sit at id - 1.
            salesperson = chance(800) ? uniform(1, o_.salespeople) : 0;
        } else if (kind == "PUR_IN" || kind == "PUR_ORDER" || kind == "PUR_RET") {
            party = &suppliers_[static_cast<size_t>(uniform(0, o_.suppliers - 1))];
        }
        // Read only in the branch shared by sales and sales orders, where it lets an order ask for
        // more than is in stock. The other kinds make their own check.
        const bool stock_checked = kind == "SAL_OUT" || kind == "PUR_RET" || kind == "OTH_OUT" || kind == "STK_TRF";
        int64_t n = 0;
        if (kind == "SAL_OUT" || kind == "SAL_ORDER") {
            // The sum of two draws ranges from 1 to 15 and gathers around 8, where a single draw
            // would make each length equally likely.
            n = std::min<int64_t>(15, 1 + uniform(0, 7) + uniform(0, 7));
        } else if (kind == "PUR_IN" || kind == "PUR_ORDER") {
            n = uniform(5, 25);
        } else if (kind == "STK_CNT") {
            n = uniform(5, 30);
        } else if (kind == "STK_TRF") {
            n = uniform(1, 8);
            // Moves on by 1 to warehouses - 1 places, so the target is never the source: from
            // warehouse 2 of 3 the draws 0 and 1 lead to 3 and 1. Needs at least two warehouses,
            // as the draw ends at warehouses - 2.
            target = 1 + (wh + uniform(0, o_.warehouses - 2)) % o_.warehouses;
        } else {
            n = uniform(1, 4);
        }
        if (kind == "OTH_OUT") category = kOutCategories[uniform(0, 3)];
        if (kind == "OTH_IN") category = chance(500) ? "GIFT" : "OTHER";
        for (int64_t k = 0; k < n; ++k) {
            const int64_t item = pick_item();
            const int64_t cost = items_[static_cast<size_t>(item)].cost;
            const Balance& bal = balance(wh, item);
            if (kind == "SAL_OUT" || kind == "SAL_ORDER") {
                const int64_t qty = uniform(1, 12) * U;
                if (stock_checked && !available(wh, item, qty, lines)) continue;
                // Sells at 20 to 60 percent above the item's cost; purchases below stay within 10
                // percent of it.
                lines.push_back(priced(item, qty, cost * uniform(120, 160) / 100));
            } else if (kind == "PUR_IN" || kind == "PUR_ORDER") {
                lines.push_back(priced(item, uniform(20, 200) * U, cost * uniform(90, 110) / 100));
            } else if (kind == "SAL_RET") {
                lines.push_back(priced(item, uniform(1, 3) * U, cost * uniform(120, 160) / 100));
            } else if (kind == "PUR_RET") {
                // Back at a price the balance can give: below its average.
                const int64_t qty = uniform(1, 5) * U;
                // At least one whole unit has to be on hand, which also rules out a division by 0
                // in the average.
                if (!available(wh, item, qty, lines) || bal.qty < U || bal.amount < 1) continue;
                // Cents per whole unit: 5000 cents for 10 units, stored as 100,000, give 5000 *
                // 10,000 / 100,000 = 500.
                const int64_t average = bal.amount * U / bal.qty;
                // The line is priced one cent below the average, so an average under 2 would leave
                // a price of 0 or less.
                if (average < 2) continue;
                Line l = priced(item, qty, average - 1);
                if (l.amount > bal.amount) continue;
                lines.push_back(l);
            } else if (kind == "OTH_IN") {
                lines.push_back(priced(item, uniform(1, 50) * U, cost));
            } else if (kind == "OTH_OUT") {
                const int64_t qty = uniform(1, 5) * U;
                if (!available(wh, item, qty, lines)) continue;
                // Carries no price, because post_line takes the value out at the average cost of
                // that moment.
                lines.push_back(priced(item, qty, 0));
            } else if (kind == "STK_TRF") {
                const int64_t qty = uniform(1, 20) * U;
                if (!available(wh, item, qty, lines)) continue;
                lines.push_back(priced(item, qty, 0));
            } else if (kind == "STK_CNT") {
                // A count line states the quantity found, not a change. A second line for the same
                // item would be measured against the balance as the first had left it and would
                // move it again.
                if (std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.item == item; })) continue;
                // Most lines find exactly the expected quantity and cause no move; the others are
                // off by up to three units.
                const int64_t delta = chance(600) ? 0 : uniform(-3, 3) * U;
                lines.push_back(priced(item, std::max<int64_t>(0, bal.qty + delta), cost));
            } else if (kind == "CST_ADJ") {
                const int64_t at = pick_warehouse();
                const Balance& b = balance(at, item);
                // With at least 100 cents a change of one percent is at least 1 cent, so the
                // rounding below cannot turn a drawn percentage into 0.
                if (b.qty < U || b.amount < 100) continue;
                if (std::any_of(lines.begin(), lines.end(),
                                [&](const Line& l) { return l.item == item && l.warehouse == at; })) {
                    continue;
                }
                Line l;
                l.item = item;
                l.warehouse = at;
                l.adjust = b.amount * uniform(-5, 5) / 100;
                // Only a drawn percentage of 0 ends here; one cent keeps the line from being
                // empty.
                if (l.adjust == 0) l.adjust = 1;
                lines.push_back(l);
            }
        }
        if (lines.empty()) return;
        const bool order = kind == "SAL_ORDER" || kind == "PUR_ORDER";
        // Orders skip this draw and are always approved; of the other documents about 2 percent
        // stay drafts.
        const char* status = !order && chance(20) ? "DRAFT" : "APPROVED";
        const std::string remark = chance(30) ? kRemarks[uniform(0, 7)] : "";
        write_document(kind, date, wh, target, party ? *party : Party{}, category, salesperson, status, lines, remark);
    }

    // Writes header and lines first; drafts and orders then end with their audit row and touch
    // neither stock nor claims. Other documents go on to moves, ledger rows, the entry and its
    // audit row. Needs at least one line, since the header of an adjustment takes its warehouse
    // from the first.
    void write_document(const std::string& kind, const std::string& date, int64_t wh, int64_t target,
                        const Party& party, const std::string& category, int64_t salesperson, const char* status,
                        std::vector<Line>& lines, const std::string& remark = "") {
        const bool approved = std::string(status) == "APPROVED";
        const bool order = kind == "SAL_ORDER" || kind == "PUR_ORDER";
        const bool sale = kind == "SAL_OUT" || kind == "SAL_RET" || kind == "SAL_ORDER";
        // 1 marks a claim on a customer, -1 a debt to a supplier, and 0 means that no entry is
        // written.
        const int direction = order ? 0 : sale ? 1 : (kind == "PUR_IN" || kind == "PUR_RET") ? -1 : 0;
        const bool is_return = kind == "SAL_RET" || kind == "PUR_RET";
        const int64_t doc_id = clock_.next();
        const std::string doc_no = number(prefix_of(kind), date);
        // Refers to the clock's own string. Only at() changes it, and nothing below calls that, so
        // the whole document shares one time.
        const std::string& now = clock_.stamp();
        // Joins the document's date to the event's time of day: position 10 of the stamp is the
        // blank before the hours. For a document dated back, biz_time and created_at therefore
        // differ.
        const std::string biz_time = date + now.substr(10);
        int64_t total_qty = 0, total_amount = 0, owed = 0;
        for (Line& l : lines) {
            l.id = clock_.next();
            total_qty += l.qty;
            total_amount += kind == "CST_ADJ" ? l.adjust : l.amount;
            owed += l.net + l.tax;
        }
        // Opening documents get an empty request id and skip the draw.
        const std::string request = kind == "OTH_IN" && category == "OPENING" ? "" : hex_id();
        // A customer's document names its partner; a supplier's keeps the supplier's id.
        static const std::string kAdmin = "admin";
        // Lines of an adjustment may lie in several warehouses; the header can name only the first
        // one.
        header_.run(doc_id, doc_no, kind, date, kind == "CST_ADJ" ? lines.front().warehouse : wh, target,
                    sale ? partner_id(party) : party.id, sale ? party.id : int64_t{0}, party.name, category,
                    salesperson,
                    salesperson == 0 ? std::string() : salespeople_[static_cast<size_t>(salesperson - 1)], status,
                    order ? "CONFIRMED" : "", total_qty, total_amount, now, "admin",
                    MaybeText{approved ? &now : nullptr}, MaybeText{approved ? &kAdmin : nullptr}, request, remark,
                    int64_t{1});
        int64_t line_no = 0;
        for (const Line& l : lines) {
            line_.run(l.id, doc_id, ++line_no, l.item, l.qty, l.price, kind == "CST_ADJ" ? int64_t{0} : l.amount,
                      l.warehouse, l.adjust, kind == "CST_ADJ" ? "调价" : "", l.rate, l.net, l.tax);
        }
        counts_.lines += static_cast<int64_t>(lines.size());
        ++counts_.documents;
        const std::string detail = "{\"doc_type\":\"" + kind + "\",\"qty\":\"" + std::to_string(total_qty / U) +
                                   "\",\"amount_cents\":" + std::to_string(total_amount) + "}";
        if (!approved || order) {
            audit_.run(now, approved ? "approve" : "save_draft", "document", doc_id, doc_no, detail, request);
            return;
        }
        std::vector<Move> moves;
        // Applies all lines to the balances before the first ledger row is written. Outside a bulk
        // load the stock_balance rows therefore show the state after the whole document, even when
        // an item appears twice.
        for (const Line& l : lines) post_line(kind, wh, target, l, moves);
        for (const Move& m : moves) write_move(doc_id, m, biz_time);
        // As the posting does; a bulk load rebuilds the kept totals instead.
        if (!o_.bulk) {
            add_stock_totals(conn_, doc_id);
            add_trade_totals(conn_, doc_id);
        }
        int64_t entry_id = 0;
        if (direction != 0) {
            entry_id = clock_.next();
            // A return enters with the opposite sign and reduces what the partner owes or is owed.
            const int64_t amount = is_return ? -owed : owed;
            entry_.run(entry_id, doc_id, doc_no, kind, int64_t{direction}, party.id, party.name, party.key, date, date,
                       amount, amount == 0 ? "SETTLED" : "OPEN", now);
            ++counts_.entries;
            // Only positive claims that are not returns get a payment; the others stay as they
            // were written. Time runs from the document's date, not from the day it was entered.
            if (!is_return && amount > 0) schedule_settlement(date_day(date), entry_id, direction, party, amount);
        }
        audit_.run(now, "approve", "document", doc_id, doc_no, detail, request);
        // Some postings are taken back a few days later (none with a payment against them).
        const bool reversible = kind == "SAL_OUT" || kind == "PUR_IN" || kind == "OTH_IN" || kind == "OTH_OUT";
        if (reversible && category != "OPENING" && chance(15)) {
            const size_t on = static_cast<size_t>(std::min(days_ - 1, date_day(date) + static_cast<int>(uniform(1, 5))));
            // Withdraws the planned payment right away and not on the day of the reversal, so that
            // settle finds no mark and leaves the entry alone.
            if (entry_id != 0) pending_settlement_of_.erase(entry_id);
            reversals_[on].push_back({doc_id, entry_id, doc_no, kind, moves});
        }
    }

    // Turns "P:123" into 123. An empty key would make stoll throw, so it is called only for sales
    // kinds, which have a customer.
    int64_t partner_id(const Party& party) const { return std::stoll(party.key.substr(2)); }

    // The reverse of the clock's date(): the first of January gives 0.
    int date_day(const std::string& date) const {
        int y = 0, m = 0, d = 0;
        std::sscanf(date.c_str(), "%d-%d-%d", &y, &m, &d);
        return static_cast<int>(days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) -
                                days_from_civil(o_.year, 1, 1));
    }

    // The moves of one line at the balances as they stand, applied to them.
    void post_line(const std::string& kind, int64_t wh, int64_t target, const Line& l, std::vector<Move>& moves) {
        // A reference to the live cell, so after the first add() it shows the new figures. Costs
        // are therefore worked out before the move they belong to.
        Balance& bal = balance(wh, l.item);
        // Changes the balance and records the move in one step, which keeps the sum of the moves
        // equal to the balance.
        auto add = [&](const std::string& type, int64_t at, int64_t qty, int64_t amount) {
            Balance& b = balance(at, l.item);
            b.qty += qty;
            b.amount += amount;
            moves.push_back({l.id, at, l.item, qty, amount, type});
        };
        if (kind == "SAL_OUT" || kind == "OTH_OUT") {
            // Stock leaves at its average cost; the selling price stays on the document line and
            // does not enter the ledger.
            add(kind, wh, -l.qty, -moving_average_cost(l.qty, bal.qty, bal.amount, Flow::out));
        } else if (kind == "PUR_IN" || kind == "OTH_IN") {
            add(kind, wh, l.qty, price_amount_cents(l.qty, l.price));
        } else if (kind == "PUR_RET") {
            add(kind, wh, -l.qty, -price_amount_cents(l.qty, l.price));
        } else if (kind == "SAL_RET") {
            add(kind, wh, l.qty, moving_average_cost(l.qty, bal.qty, bal.amount, Flow::in));
        } else if (kind == "STK_TRF") {
            // Worked out once and used for both sides, so a transfer neither creates nor loses
            // value. A second calculation after the first add() would start from a changed
            // balance.
            const int64_t value = moving_average_cost(l.qty, bal.qty, bal.amount, Flow::out);
            add(kind, wh, -l.qty, -value);
            add(kind + "_IN", target, l.qty, value);
        } else if (kind == "STK_CNT") {
            // Counting 12 with 10 on hand books 2 in, counting 7 books 3 out, and an exact match
            // books nothing.
            const int64_t diff = l.qty - bal.qty;
            if (diff > 0) {
                add(kind + "_IN", wh, diff,
                    bal.qty < 1 ? price_amount_cents(diff, l.price)
                                : moving_average_cost(diff, bal.qty, bal.amount, Flow::in));
            } else if (diff < 0) {
                add(kind + "_OUT", wh, diff, -moving_average_cost(-diff, bal.qty, bal.amount, Flow::out));
            }
        } else if (kind == "CST_ADJ") {
            const Balance& b = balance(l.warehouse, l.item);
            // Skips an adjustment that would push the value of the stock below 0; the line stays
            // on the document without a move.
            if (b.amount + l.adjust >= 0) add(kind, l.warehouse, 0, l.adjust);
        }
    }

    void write_move(int64_t doc_id, const Move& m, const std::string& biz_time) {
        // An empty move gets no row and uses up no id.
        if (m.qty == 0 && m.amount == 0) return;
        ledger_.run(clock_.next(), doc_id, m.line_id, m.type, biz_time, m.warehouse, m.item, m.qty, m.amount,
                    clock_.stamp());
        ++counts_.ledger_rows;
        // A bulk load leaves the table alone here, as the rebuild later sums it up from the
        // ledger.
        if (!o_.bulk) {
            const Balance& b = balance(m.warehouse, m.item);
            balance_.run(m.warehouse, m.item, b.qty, b.amount, clock_.stamp());
        }
    }

    void reverse_document(const PendingReversal& r) {
        // Taken back only while the stock it brought in is still there.
        std::map<std::pair<int64_t, int64_t>, Balance> after;
        // A trial run on copies. Returning early leaves the real balances untouched and the
        // document approved.
        for (const Move& m : r.moves) {
            // try_emplace copies the live balance only at the first move of a cell; later moves of
            // the same cell continue from the reduced copy, so they are tested together.
            Balance& b = after.try_emplace({m.warehouse, m.item}, balance(m.warehouse, m.item)).first->second;
            b.qty -= m.qty;
            b.amount -= m.amount;
            if (b.qty < 0 || b.amount < 0) {
                if (r.entry_id != 0) pending_settlement_of_.erase(r.entry_id);
                return;
            }
        }
        const std::string now = clock_.stamp();
        for (const Move& m : r.moves) {
            Balance& b = balance(m.warehouse, m.item);
            b.qty -= m.qty;
            b.amount -= m.amount;
            Move back = m;
            back.qty = -m.qty;
            back.amount = -m.amount;
            // A SAL_OUT move comes back as REVERSE. Since that differs from the document's type,
            // the view behind the trade totals does not join these rows.
            back.type = m.type == r.kind ? "REVERSE" : m.type + "_REVERSE";
            // Dated at the time of the reversal and not on the document's date, so the original
            // row and its counterpart may fall on different days.
            write_move(r.doc_id, back, now);
        }
        if (!o_.bulk) add_reversal_stock_totals(conn_, r.doc_id);
        if (r.entry_id != 0) entry_voided_.run(r.entry_id);
        voided_.run(r.doc_id);
        audit_.run(now, "reverse", "document", r.doc_id, r.doc_no, "", "");
    }

    void schedule_settlement(int day, int64_t entry_id, int direction, const Party& party, int64_t amount) {
        const int64_t roll = uniform(1, 100);
        // Of 100 claims about 65 are paid in full, 10 in half and 25 not at all.
        if (roll > 75) return;  // still open
        const int64_t paid = roll <= 65 ? amount : amount / 2;
        const int on = day + static_cast<int>(uniform(0, 45));
        // Payments falling after the end of the year are left out, and so is half of a single
        // cent, which rounds to 0.
        if (on >= days_ || paid == 0) return;
        // The mark is what makes the queued payment valid; erasing it cancels the payment without
        // searching the day's list.
        pending_settlement_of_[entry_id] = on;
        PendingSettlement s;
        s.entry_id = entry_id;
        s.amount = paid;
        s.entry_amount = amount;
        s.direction = direction;
        s.key = party.key;
        s.name = party.name;
        settlements_[static_cast<size_t>(on)].push_back(std::move(s));
    }

    void settle(int day, PendingSettlement& s) {
        const auto it = pending_settlement_of_.find(s.entry_id);
        if (it == pending_settlement_of_.end()) return;  // the document was reversed
        pending_settlement_of_.erase(it);
        const std::string date = clock_.date(day);
        s.settlement_id = clock_.next();
        s.settle_no = number(s.direction == 1 ? "SK" : "FK", date);
        // One draw fixes both account and method: account 3 goes with the third entry of kMethods.
        const int64_t account = uniform(1, 4);
        settlement_.run(s.settlement_id, s.settle_no, int64_t{s.direction}, s.key, s.name, s.amount, date, int64_t{0},
                        "", clock_.stamp(), account, kMethods[account - 1], hex_id());
        allocation_.run(clock_.next(), s.settlement_id, s.entry_id, s.amount, clock_.stamp());
        // Sets the settled amount and does not add to it, which is enough because an entry is
        // scheduled for one payment at most.
        entry_settled_.run(s.amount, s.amount == s.entry_amount ? "SETTLED" : "PARTIAL", s.entry_id);
        audit_.run(clock_.stamp(), "create", "settlement", s.settlement_id, s.settle_no,
                   "{\"direction\":" + std::to_string(s.direction) + ",\"amount_cents\":" + std::to_string(s.amount) +
                       ",\"account_id\":" + std::to_string(account) + "}",
                   "");
        ++counts_.settlements;
        if (chance(20)) {
            const int on = day + static_cast<int>(uniform(1, 10));
            // Queues a copy made after the settlement's id and number were filled in, which the
            // reversal needs to refer back to it.
            if (on < days_) settlement_reversals_[static_cast<size_t>(on)].push_back(s);
        }
    }

    void reverse_settlement(int day, const PendingSettlement& s) {
        const std::string date = clock_.date(day);
        const int64_t id = clock_.next();
        const std::string no = number(s.direction == 1 ? "SK" : "FK", date);
        // The original row stays; a second one with the negative amount points to it through
        // reverses_id, so the two add up to 0.
        settlement_.run(id, no, int64_t{s.direction}, s.key, s.name, -s.amount, date, s.settlement_id,
                        "撤销 " + s.settle_no, clock_.stamp(), int64_t{0}, "", "");
        allocation_.run(clock_.next(), id, s.entry_id, -s.amount, clock_.stamp());
        // Goes back to nothing settled, whether the payment was full or half, because it was the
        // only one.
        entry_settled_.run(int64_t{0}, "OPEN", s.entry_id);
        audit_.run(clock_.stamp(), "reverse", "settlement", id, no, "{\"reverses\":\"" + s.settle_no + "\"}", "");
        ++counts_.settlements;
    }

    const TradeYearOptions& o_;
    sqlite3* conn_;
    std::mt19937_64 rng_;
    IdClock clock_;
    int days_;
    std::vector<Item> items_;
    std::vector<Balance> balances_;
    std::vector<Party> customers_, suppliers_;
    std::vector<std::string> salespeople_;
    std::map<std::pair<std::string, std::string>, int64_t> seq_;
    std::vector<std::vector<PendingReversal>> reversals_;
    std::vector<std::vector<PendingSettlement>> settlements_;
    std::vector<std::vector<PendingSettlement>> settlement_reversals_;
    // An entry missing here has no payment waiting: it was never scheduled, has been paid, or was
    // withdrawn with its document.
    std::map<int64_t, int> pending_settlement_of_;  // entry id -> day of its settlement
    TradeYearCounts counts_;
    Prepared header_, line_, ledger_, balance_, entry_, entry_settled_, entry_voided_, voided_, settlement_,
        allocation_, audit_;
};

struct SchemaObject {
    std::string type, name, sql;
};

// Saves the CREATE statements before anything is dropped, as sqlite_master forgets them with the
// object. Indexes that SQLite makes for UNIQUE and PRIMARY KEY have no text and cannot be dropped,
// so the NULL test leaves them out.
std::vector<SchemaObject> indexes_and_triggers(sqlite3* conn) {
    std::string in;
    // Builds a quoted list such as 'doc_header', 'doc_line' for the IN clause.
    for (const char* t : kLoadedTables) in += std::string(in.empty() ? "'" : ", '") + t + "'";
    Stmt s(conn, "SELECT type, name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL "
                 "AND tbl_name IN (" + in + ") ORDER BY type, name;");
    std::vector<SchemaObject> out;
    while (s.step()) out.push_back({s.text(0), s.text(1), s.text(2)});
    return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

} // namespace

TradeYearCounts generate_trade_year(const std::filesystem::path& db_path, const TradeYearOptions& options) {
    if (std::filesystem::exists(db_path)) throw std::runtime_error("database exists already: " + db_path.string());
    {
        // The inner block closes this connection after the migration, before the file is opened
        // again with other settings.
        Db db(db_path, 1);
        migrate(db);
    }
    sqlite3* conn = nullptr;
    if (sqlite3_open(db_path.c_str(), &conn) != SQLITE_OK) throw std::runtime_error("cannot open " + db_path.string());
    // Closes the connection on each way out, exceptions included. It is declared before the
    // generator, so the generator's prepared statements are finalized first; sqlite3_close refuses
    // while statements are still open.
    struct Close {
        sqlite3* c;
        ~Close() { sqlite3_close(c); }
    } close{conn};
    // Nobody else has the file open: no journal, no syncs, a large cache.
    exec_sql(conn, "PRAGMA journal_mode=DELETE; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                   "PRAGMA cache_size=-524288; PRAGMA foreign_keys=OFF;");
    exec_sql(conn, "BEGIN;");
    Generator gen(conn, options);
    gen.load_master_data();
    std::vector<SchemaObject> dropped;
    if (options.bulk) {
        // Taken after the master data is loaded, so those rows are still written with indexes and
        // triggers in place.
        dropped = indexes_and_triggers(conn);
        for (const SchemaObject& o : dropped) exec_sql(conn, "DROP " + o.type + " " + o.name + ";");
    }
    auto t = Clock::now();
    gen.run_year();
    TradeYearCounts counts = gen.counts();
    counts.load_seconds = seconds_since(t);
    if (options.bulk) {
        t = Clock::now();
        // Indexes return first, built in one pass over the finished rows and ready for the joins
        // of the rebuild. Triggers return last; during the rebuild they would fire on its own
        // writes.
        for (const SchemaObject& o : dropped) {
            if (o.type == "index") exec_sql(conn, o.sql + ";");
        }
        counts.index_seconds = seconds_since(t);
        t = Clock::now();
        rebuild_kept_totals(conn);
        counts.totals_seconds = seconds_since(t);
        for (const SchemaObject& o : dropped) {
            if (o.type == "trigger") exec_sql(conn, o.sql + ";");
        }
    }
    exec_sql(conn, "COMMIT;");
    // The journal mode cannot be switched to WAL inside a transaction, so this waits for the
    // commit. The setting is stored in the file and holds for later connections.
    exec_sql(conn, "PRAGMA journal_mode=WAL;");
    return counts;
}

} // namespace mirvel::bench
