/*
 * Starts a test server under a pinned clock and fills it through its own API. add posts a body and
 * keeps the returned id under a name such as "doc.si1"; document puts a warehouse and a request id
 * on top of that; expand goes the other way and puts the ids into paths. build runs in one fixed
 * order, since later requests use ids from earlier ones and a step moved or inserted shifts the
 * ids that follow. A refused POST throws, which ends the construction.
 */
#include "golden/golden_shop.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "core/clock.h"

namespace mirvel::test {

using nlohmann::json;

namespace {

// The quantity travels as text, so "12.5" reaches the server as written and not as a rounded
// binary fraction. Prices are whole cents: 1800 is 18.00.
json line(int64_t item, const std::string& qty, int64_t price_cents) {
    return json{{"item_id", item}, {"qty", qty}, {"price_cents", price_cents}};
}

// Carries the status and the body, because the thrown text is what the tests later show when the
// shop could not be built.
std::string refused(const std::string& what, const HttpResult& r) {
    return "building the golden shop: " + what + " answered " + std::to_string(r.status) + ": " + r.body;
}

} // namespace

GoldenShop::GoldenShop() {
    // Local time is UTC+8 whatever the machine's zone, and the clock stands
    // still from before the database exists.
    setenv("TZ", "CST-8", 1);
    // The sign in a POSIX TZ value counts westwards, so "CST-8" lies eight hours ahead of UTC.
    // tzset makes the C library take up the new value.
    tzset();
    using namespace std::chrono;
    // sys_days counts in UTC, so 02:00 here is 10:00 local time on the same day.
    pin_wall_clock(sys_days{year{2026} / April / 15} + hours{2});
    server_ = std::make_unique<TestServer>();
    admin_ = std::make_unique<ApiClient>(admin_client(*server_));
    // build creates neither of these two; it relies on a new database having them under id 1, and
    // some bodies below write that 1 directly.
    ids_["wh.main"] = 1;
    ids_["account.cash"] = 1;
    build();
}

GoldenShop::~GoldenShop() {
    // The client goes before the server it was made for, and the clock is released once the server
    // is gone.
    admin_.reset();
    server_.reset();
    unpin_wall_clock();
}

// With doc.po1 = 7, "/api/documents/{doc.po1}/export" is copied up to the brace, gets "7", and pos
// moves behind the closing brace; the last line adds "/export". Replaced text is not scanned
// again.
std::string GoldenShop::expand(const std::string& path) const {
    std::string out;
    size_t pos = 0;
    while (pos < path.size()) {
        const size_t open = path.find('{', pos);
        if (open == std::string::npos) break;
        const size_t close = path.find('}', open);
        // A brace that is not closed ends the loop, and the rest of the path is copied unchanged.
        if (close == std::string::npos) break;
        const std::string name = path.substr(open + 1, close - open - 1);
        const auto it = ids_.find(name);
        // Throwing makes a misspelt name stop the case, where a literal "{name}" would otherwise
        // go out in the request.
        if (it == ids_.end()) throw std::runtime_error("no id named " + name + " in " + path);
        out += path.substr(pos, open - pos) + std::to_string(it->second);
        pos = close + 1;
    }
    return out + path.substr(pos);
}

int64_t GoldenShop::add(const std::string& name, const std::string& path, const json& body) {
    const HttpResult r = admin_->post(path, body);
    // Success means exactly 200; another 2xx status would count as refused.
    if (r.status != 200) throw std::runtime_error(refused("POST " + path + " (" + name + ")", r));
    const json answer = r.json();
    // An answer with "doc_id" is read by that field first, others by "id". An answer with neither
    // makes at() throw.
    const int64_t id = answer.contains("doc_id") ? answer.at("doc_id").get<int64_t>() : answer.at("id").get<int64_t>();
    // A name used twice would keep the later id without notice.
    ids_[name] = id;
    return id;
}

// Every document carries its own request id; the date and the warehouse
// default to the main warehouse on the first of March.
int64_t GoldenShop::document(const std::string& name, json body) {
    // The body is a copy, so the caller's stays as it was. The test is for presence, not value: an
    // explicit 0, as in doc.adj1, is kept. The date is not filled in, and each call below gives
    // its own.
    if (!body.contains("warehouse_id")) body["warehouse_id"] = ids_.at("wh.main");
    // Numbers start at 1 for each shop and follow the order of calls, so doc.po1 has "golden-1".
    // Conversions go straight through add and use up no number.
    body["request_id"] = "golden-" + std::to_string(++requests_);
    return add(name, "/api/documents", body);
}

void GoldenShop::build() {
    ApiClient& api = *admin_;
    // The comma in the address, like the commas and quotes in some names below, is a character
    // that CSV has to quote.
    const HttpResult company =
        api.put("/api/settings", json{{"company", {{"name", "青柚商贸"}, {"phone", "021-5555 0101"},
                                                   {"address", "上海市徐汇区, 漕溪北路 1 号"}}}});
    if (company.status != 200) throw std::runtime_error(refused("PUT /api/settings", company));

    // ---- master data ----------------------------------------------------
    const int64_t jin = add("unit.jin", "/api/units", json{{"code", "JIN"}, {"name", "斤"}, {"qty_decimals", 1}});
    const int64_t south = add("wh.south", "/api/warehouses", json{{"code", "WH2"}, {"name", "南区仓"}});
    const int64_t apple = add("item.apple", "/api/items",
                              json{{"code", "A001"}, {"name", "苹果"}, {"spec", "红富士 80#"}, {"tax_rate_bp", 1300}});
    // Rice is kept in jin, whose one decimal place allows the 12.5 sold below. The rate is in
    // basis points: 900 is 9 %.
    const int64_t rice =
        add("item.rice", "/api/items", json{{"code", "R001"}, {"name", "大米"}, {"unit_id", jin}, {"tax_rate_bp", 900}});
    // Unit 3 is not made here; it has to exist in a new database. Pear is also the item given
    // without a tax rate.
    const int64_t pear = add("item.pear", "/api/items", json{{"code", "P001"}, {"name", "梨"}, {"unit_id", 3}});
    const int64_t tea = add("item.tea", "/api/items",
                            json{{"code", "T001"}, {"name", "茶叶 \"明前\""}, {"spec", "500g, 罐装"},
                                 {"tax_rate_bp", 1300}});
    const int64_t east = add("customer.east", "/api/customers",
                             json{{"code", "KH001"}, {"name", "华东商贸"}, {"credit_limit_cents", 10000000}});
    const int64_t south_shop =
        add("customer.south", "/api/customers", json{{"code", "KH002"}, {"name", "城南超市, 二店"}});
    const int64_t green = add("supplier.green", "/api/suppliers", json{{"code", "GYS001"}, {"name", "绿源果业"}});
    const int64_t north = add("supplier.north", "/api/suppliers", json{{"code", "GYS002"}, {"name", "北方粮油"}});
    const int64_t zhang = add("employee.zhang", "/api/employees", json{{"code", "E001"}, {"name", "张三"}});
    // The account opens with 100000 cents, that is 1000.00, before any settlement touches it.
    const int64_t bank = add("account.bank", "/api/fund-accounts",
                             json{{"code", "F1"}, {"name", "工商银行基本户"}, {"kind", "BANK"},
                                  {"opening_cents", 100000}});

    // ---- purchases --------------------------------------------------------
    const int64_t po1 = document("doc.po1", json{{"doc_type", "PUR_ORDER"}, {"doc_date", "2026-03-01"},
                                                 {"partner_id", green}, {"remark", "三月备货"},
                                                 {"lines", {line(apple, "20", 1000), line(rice, "50", 400)}}});
    // A conversion names the order's lines by their ids, which the detail answer gives. Index 0 is
    // taken for apple and 1 for rice, the order in which they were sent.
    const json order = api.get("/api/documents/" + std::to_string(po1)).json();
    // Takes 10 of the 20 apples and all 50 of the rice, so the order is left partly received.
    add("doc.pi1", "/api/documents/" + std::to_string(po1) + "/convert",
        json{{"doc_date", "2026-03-02"},
             {"lines", {{{"order_line_id", order.at("lines").at(0).at("id")}, {"qty", "10"}},
                        {{"order_line_id", order.at("lines").at(1).at("id")}, {"qty", "50"}}}}});
    // Changed after the call because line() has no tax flag. At 13 % the 8000 cents including tax
    // are about 7079.65 before it.
    json taxed = line(tea, "10", 8000);
    taxed["price_includes_tax"] = true;
    document("doc.pi2", json{{"doc_type", "PUR_IN"}, {"doc_date", "2026-03-03"}, {"partner_id", north},
                             {"remark", "含税, 到付"}, {"lines", {line(pear, "30", 500), taxed}}});
    // The same item at 1200 in the south warehouse, against 1000 in the main one, gives apple two
    // purchase prices.
    document("doc.pi3", json{{"doc_type", "PUR_IN"}, {"doc_date", "2026-03-04"}, {"partner_id", green},
                             {"warehouse_id", south}, {"lines", {line(apple, "5", 1200)}}});
    document("doc.pr1", json{{"doc_type", "PUR_RET"}, {"doc_date", "2026-03-11"}, {"partner_id", north},
                             {"lines", {line(pear, "2", 500)}}});
    document("doc.po2", json{{"doc_type", "PUR_ORDER"}, {"doc_date", "2026-04-03"}, {"partner_id", north},
                             {"save_as_draft", true}, {"lines", {line(tea, "5", 7800)}}});

    // ---- sales ------------------------------------------------------------
    const int64_t so1 = document("doc.so1", json{{"doc_type", "SAL_ORDER"}, {"doc_date", "2026-03-05"},
                                                 {"partner_id", east}, {"salesperson_id", zhang},
                                                 {"lines", {line(apple, "8", 1800)}}});
    const json sales_order = api.get("/api/documents/" + std::to_string(so1)).json();
    // Delivers 5 of the 8 apples ordered, leaving 3 open.
    add("doc.si1", "/api/documents/" + std::to_string(so1) + "/convert",
        json{{"doc_date", "2026-03-06"},
             {"lines", {{{"order_line_id", sales_order.at("lines").at(0).at("id")}, {"qty", "5"}}}}});
    document("doc.si2", json{{"doc_type", "SAL_OUT"}, {"doc_date", "2026-03-08"}, {"partner_id", south_shop},
                             {"salesperson_id", zhang}, {"lines", {line(rice, "12.5", 600), line(pear, "4", 900)}}});
    // Takes back one of the four pears from doc.si2 at the same price; the body holds no link to
    // that sale.
    document("doc.sr1", json{{"doc_type", "SAL_RET"}, {"doc_date", "2026-03-10"}, {"partner_id", south_shop},
                             {"lines", {line(pear, "1", 900)}}});
    // The id is kept because this sale is reversed further down.
    const int64_t si3 = document("doc.si3", json{{"doc_type", "SAL_OUT"}, {"doc_date", "2026-03-22"},
                                                 {"partner_id", east}, {"lines", {line(tea, "2", 12000)}}});
    // Dated on the pinned day itself, and so outside the March ranges the reports ask for.
    document("doc.si4", json{{"doc_type", "SAL_OUT"}, {"doc_date", "2026-04-15"}, {"partner_id", east},
                             {"salesperson_id", zhang}, {"lines", {line(pear, "3", 1000)}}});
    document("doc.draft1", json{{"doc_type", "SAL_OUT"}, {"doc_date", "2026-04-01"}, {"partner_id", south_shop},
                                {"save_as_draft", true}, {"remark", "待确认"}, {"lines", {line(apple, "1", 1900)}}});
    // Stays without a delivery and is closed further down.
    const int64_t so2 = document("doc.so2", json{{"doc_type", "SAL_ORDER"}, {"doc_date", "2026-04-02"},
                                                 {"partner_id", south_shop}, {"lines", {line(rice, "5", 650)}}});

    // ---- stock ------------------------------------------------------------
    document("doc.tr1", json{{"doc_type", "STK_TRF"}, {"doc_date", "2026-03-12"}, {"target_warehouse_id", south},
                             {"lines", {line(apple, "3", 0)}}});
    // Rice came in at 50 and 12.5 were sold, leaving 37.5, so a count of 37 is 0.5 short.
    document("doc.cnt1", json{{"doc_type", "STK_CNT"}, {"doc_date", "2026-03-15"}, {"lines", {line(rice, "37", 0)}}});
    document("doc.oi1", json{{"doc_type", "OTH_IN"}, {"doc_date", "2026-03-16"}, {"biz_category", "GIFT"},
                             {"lines", {line(pear, "2", 450)}}});
    document("doc.oo1", json{{"doc_type", "OTH_OUT"}, {"doc_date", "2026-03-18"}, {"biz_category", "USAGE"},
                             {"lines", {line(apple, "1", 0)}}});
    // The explicit 0 keeps document() from filling in the main warehouse; the line names its own
    // instead. The line is written out because line() has no adjustment fields.
    document("doc.adj1", json{{"doc_type", "CST_ADJ"}, {"doc_date", "2026-03-20"}, {"warehouse_id", 0},
                              {"lines", {{{"item_id", apple}, {"warehouse_id", 1}, {"adjust_cents", 300},
                                          {"adjust_reason", "补运费"}}}}});

    // ---- life cycle -------------------------------------------------------
    for (const std::string& path : {"/api/documents/" + std::to_string(si3) + "/reverse",
                                   "/api/documents/" + std::to_string(so2) + "/close"}) {
        // Posted directly and not through add, since no id from these answers is needed later.
        const HttpResult r = api.post(path);
        if (r.status != 200) throw std::runtime_error(refused("POST " + path, r));
    }

    // ---- settlements --------------------------------------------------------
    const auto entry_of = [&](const std::string& doc) {
        // The list is fetched anew on each call, and the first entry belonging to the document is
        // taken.
        const HttpResult r = api.get("/api/ar-ap");
        for (const json& e : r.json()) {
            if (e.at("doc_id").get<int64_t>() == ids_.at(doc)) return e.at("id").get<int64_t>();
        }
        throw std::runtime_error("building the golden shop: no receivable or payable of " + doc);
    };
    // Five apples at 1800 make 9000 cents before any tax, so 5000 settles only part of the sale. A
    // receipt has direction 1 and a "C:" key, the payment below -1 and "S:".
    add("settle.rc1", "/api/settlements",
        json{{"direction", 1}, {"partner_key", "C:" + std::to_string(east)}, {"amount_cents", 5000},
             {"account_id", bank}, {"method", "BANK"}, {"settled_on", "2026-03-25"}, {"note", "三月货款"},
             {"allocations", {{{"entry_id", entry_of("doc.si1")}, {"amount_cents", 5000}}}}});
    // The goods of doc.pi1 come to 10 x 1000 + 50 x 400 = 30000 cents, so this payment too is a
    // partial one.
    add("settle.pay1", "/api/settlements",
        json{{"direction", -1}, {"partner_key", "S:" + std::to_string(green)}, {"amount_cents", 8000},
             {"account_id", 1}, {"method", "CASH"}, {"settled_on", "2026-03-26"},
             {"allocations", {{{"entry_id", entry_of("doc.pi1")}, {"amount_cents", 8000}}}}});
    // The id is needed for the reversal that follows, which gives the shop a receipt that was
    // taken and undone.
    const int64_t rc2 =
        add("settle.rc2", "/api/settlements",
            json{{"direction", 1}, {"partner_key", "C:" + std::to_string(south_shop)}, {"amount_cents", 1000},
                 {"account_id", bank}, {"method", "BANK"}, {"settled_on", "2026-03-27"},
                 {"allocations", {{{"entry_id", entry_of("doc.si2")}, {"amount_cents", 1000}}}}});
    // json::object() sends "{}", where a default json would be null. The id in the answer is kept
    // under a name of its own.
    add("settle.rc2-reversal", "/api/settlements/" + std::to_string(rc2) + "/reverse", json::object());

    // ---- a print template of the user's own --------------------------------
    add("template.sale", "/api/print-templates",
        json{{"code", "SALE-A5"},
             {"name", "销售出库 A5"},
             {"target_type", "DOC"},
             {"target_key", "SAL_OUT"},
             {"page_size", "A5"},
             {"orientation", "LANDSCAPE"},
             {"header_text", "{company_name} {title} {doc_no}"},
             {"footer_text", "打印于 {printed_at}"},
             {"columns", {{{"column_key", "item_name"}, {"width_mm", 60}},
                          {{"column_key", "qty"}},
                          {{"column_key", "amount_cents"}, {"bold", true}}}}});
}

} // namespace mirvel::test
