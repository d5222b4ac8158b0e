/*
 * Serves the item list, the barcodes of an item and the category tree as JSON over HTTP. Each
 * handler is wrapped in guard with a permission name, turns the request into typed values, and
 * leaves the rules of the data to the barcode functions and ItemCategoryService. The item list is
 * built here: its filters add to one WHERE clause, and a reader then hands out one row per call.
 * Barcode and category writes, except deletion, answer with what a fresh read finds after the
 * write, so clients see the stored form.
 */
#include "masterdata/masterdata_routes.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/error.h"
#include "core/sql_where.h"
#include "http/http_json.h"
#include "http/json_input.h"
#include "http/paging.h"
#include "http/streamed_list.h"
#include "masterdata/item_barcodes.h"
#include "masterdata/item_categories.h"

namespace mirvel {

namespace {

using nlohmann::json;

// The first value of an integer query parameter; absent or empty: the
// default. Anything else that is not an integer is refused.
int64_t param_int(const httplib::Request& req, const char* name, int64_t fallback) {
    if (!req.has_param(name)) return fallback;
    return parse_query_int(name, req.get_param_value(name)).value_or(fallback);
}

// The result is pasted into SQL text rather than bound, which works because it consists of
// integers alone. Callers pass at least one id.
std::string join_ids(const std::vector<int64_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(ids[i]);
    }
    return out;
}

// "3,17,5": ids of at least 1, comma-separated; anything else is refused.
std::vector<int64_t> id_list(const std::string& text) {
    std::vector<int64_t> ids;
    size_t start = 0;
    // For "3,17,5" start moves from 0 to 2 to 5. After a trailing comma it equals the text's
    // length, which substr accepts and answers with an empty part.
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
        // The digit test keeps signs and blanks away from parse_query_int. An empty part, as in
        // "3,,5", passes the digit test but parses to no value, so it is refused just below.
        const std::optional<int64_t> id =
            part.find_first_not_of("0123456789") == std::string::npos ? parse_query_int("ids", part) : std::nullopt;
        if (!id || *id < 1) throw AppError("BAD_REQUEST", "参数 ids 不是有效的编号列表: " + text);
        ids.push_back(*id);
        if (comma == std::string::npos) return ids;
        start = comma + 1;
    }
}

// "%" + text with %, _ and \ escaped + "%", for LIKE ... ESCAPE '\'.
std::string like_pattern(const std::string& text) {
    // "50%" becomes "%50\%%", where the middle percent sign is literal. Empty text gives "%%",
    // which matches every value that is not NULL, so an empty q does not narrow by text.
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// The full name comes in separately because it depends on the row's ancestors, which a single row
// does not hold.
json category_json(const ItemCategoryRow& row, const std::string& full_name) {
    return json{{"id", row.id},         {"parent_id", row.parent_id},   {"name", row.name},
                {"full_name", full_name}, {"path", row.path},           {"sort_order", row.sort_order},
                {"status", row.status}, {"depth", row.depth},           {"item_count", row.item_count},
                {"version", row.version}};
}

// The values here stand until read_member assigns others. The stored row is not consulted, so a
// starting value left in place is what an update writes.
struct CategoryInput {
    int64_t parent_id = 0;
    std::string name;
    int64_t sort_order = 0;
    bool status = true;
};

CategoryInput category_input(const json& body) {
    const json& obj = require_object(body);
    CategoryInput in;
    read_member(obj, "parent_id", in.parent_id);
    read_member(obj, "name", in.name);
    read_member(obj, "sort_order", in.sort_order);
    read_member(obj, "status", in.status);
    return in;
}

// The category object of `id` as the tree now lists it; none: nullopt.
std::optional<json> listed_category(Db& db, int64_t id) {
    // Reads the whole tree, since the full name needs the ancestors and the item count comes with
    // the list. This is a read of its own after the write, so the category may be gone by then.
    const std::vector<ItemCategoryRow> rows = ItemCategoryService(db).list();
    const std::vector<std::string> names = category_full_names(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].id == id) return category_json(rows[i], names[i]);
    }
    return std::nullopt;
}

// A reader that has no rows.
JsonRowReader no_items() {
    return [](json&) { return false; };
}

// The items GET /api/items lists, by code, read on `conn`: the columns and
// the item's barcodes (primary first) as one object per row.
JsonRowReader item_rows(sqlite3* conn, const httplib::Request& req) {
    const RowWindow window = row_window(req);
    // Each filter below adds another AND, so filters given together narrow one another. Their
    // values must be added in the order of their placeholders.
    SqlWhere where(" WHERE i.is_deleted = 0");

    if (req.has_param("category_id")) {
        const int64_t category = param_int(req, "category_id", 0);
        const int64_t include_children = param_int(req, "include_children", 1);
        std::vector<int64_t> ids{category};
        // Ids below 1 have no subtree to look up and are compared with category_id as they stand.
        // include_children=0 likewise limits the list to items filed directly in the category.
        if (category >= 1 && include_children != 0) {
            ids = category_subtree_ids(conn, category);
            // An unknown or deleted category lists nothing; adding no condition instead would list
            // every item.
            if (ids.empty()) return no_items();
        }
        if (ids.size() == 1) {
            where.add(" AND i.category_id = " + std::to_string(ids.front()));
        } else {
            where.add(" AND i.category_id IN (" + join_ids(ids) + ")");
        }
    }
    if (req.has_param("barcode")) {
        const std::string barcode = req.get_param_value("barcode");
        // A filter given empty means no match here, not no filter. The same holds for exact and
        // ids below, but not for q.
        if (barcode.empty()) return no_items();
        // Two index look-ups: an OR of them would scan every item.
        where.add(" AND i.id IN (SELECT id FROM item WHERE barcode = ? AND barcode <> '' UNION ALL "
                  "SELECT item_id FROM item_barcode WHERE barcode = ?)",
                  {barcode, barcode});
    }
    // Code or any barcode equal to the text: what a scanner or a typed code names.
    if (req.has_param("exact")) {
        const std::string text = req.get_param_value("exact");
        // An item without a barcode can store an empty one, so empty text must not be looked up as
        // if it named something.
        if (text.empty()) return no_items();
        // Three index lookups: an OR of the three would scan every item.
        where.add(" AND i.id IN (SELECT id FROM item WHERE code = ? UNION ALL SELECT id FROM item WHERE barcode = ? "
                  "AND barcode <> '' UNION ALL SELECT item_id FROM item_barcode WHERE barcode = ?)",
                  {text, text, text});
    }
    if (req.has_param("ids")) {
        const std::string text = req.get_param_value("ids");
        // Has to come before id_list, which refuses empty text as a malformed list.
        if (text.empty()) return no_items();
        where.add(" AND i.id IN (" + join_ids(id_list(text)) + ")");
    }
    if (req.has_param("q")) {
        const std::string pattern = like_pattern(req.get_param_value("q"));
        where.add(" AND (i.code LIKE ? ESCAPE '\\' OR i.name LIKE ? ESCAPE '\\' OR i.barcode LIKE ? ESCAPE '\\' OR "
                  "EXISTS (SELECT 1 FROM item_barcode b WHERE b.item_id = i.id AND b.barcode LIKE ? ESCAPE '\\'))",
                  {pattern, pattern, pattern, pattern});
    }

    // Shared pointers keep both statements alive in the reader, which is called after this
    // function has returned. The LEFT JOIN keeps items whose category_id matches no category;
    // their category name becomes "".
    auto items = std::make_shared<Stmt>(
        conn,
        "SELECT i.id, i.code, i.name, i.spec, i.unit, i.unit_id, i.category_id, COALESCE(c.name, ''), "
        "i.tax_rate_bp, i.barcode, i.status, i.version FROM item i LEFT JOIN item_category c ON c.id = i.category_id" +
            where.sql() + " ORDER BY i.code" + window.sql() + ";");
    // The filters' placeholders come first in the SQL and the window's last, so the inner call
    // binds first and its result tells the window where to go on.
    window.bind_to(*items, where.bind_to(*items));
    // Prepared once and run again for each item. It is a separate statement, so stepping it leaves
    // the current item row readable.
    auto barcodes = std::make_shared<Stmt>(
        conn, "SELECT barcode FROM item_barcode WHERE item_id = ? ORDER BY is_primary DESC, id;");
    return [items, barcodes](json& row) {
        Stmt& s = *items;
        if (!s.step()) return false;
        json list = json::array();
        // SQLite refuses to bind to a statement that has been stepped and not reset, so this must
        // come before the bind.
        barcodes->reset();
        barcodes->bind(1, s.i64(0));
        while (barcodes->step()) list.push_back(barcodes->text(0));
        row = json{{"id", s.i64(0)},
                   {"code", s.text(1)},
                   {"name", s.text(2)},
                   {"spec", s.text(3)},
                   {"unit", s.text(4)},
                   {"unit_id", s.i64(5)},
                   {"category_id", s.i64(6)},
                   {"category_name", s.text(7)},
                   {"tax_rate_bp", s.i64(8)},
                   {"barcode", s.text(9)},
                   {"status", s.i64(10) != 0},
                   {"barcodes", std::move(list)},
                   {"version", s.i64(11)}};
        return true;
    };
}

// Checks only the shape of the body. Trimming, dropping empty entries and refusing repeats are
// left to replace_item_barcodes, and an empty array passes.
std::vector<std::string> barcode_input(const json& body) {
    // The order of the tests matters: operator[] on a const json object needs the key to exist, so
    // contains comes first.
    if (!body.is_object() || !body.contains("barcodes") || !body["barcodes"].is_array()) {
        throw AppError("INVALID_INPUT", "barcodes 应为条码数组");
    }
    std::vector<std::string> barcodes;
    for (const json& entry : body["barcodes"]) {
        if (!entry.is_string()) throw AppError("INVALID_INPUT", "barcodes 只能包含字符串");
        barcodes.push_back(entry.get<std::string>());
    }
    return barcodes;
}

// Reads the list back from the database, so the answer shows trimmed text and the primary first,
// not the strings as sent.
json barcode_answer(const Db& db, int64_t item_id) {
    json list = json::array();
    for (const ItemBarcodeRow& row : item_barcodes(db, item_id)) {
        list.push_back(json{{"barcode", row.barcode}, {"primary", row.primary}});
    }
    return json{{"barcodes", list}};
}

} // namespace

void register_masterdata_routes(httplib::Server& server, Db& db_ref) {
    // Handlers copy this pointer and run long after registration, so the Db must outlive the
    // server's use of them.
    Db* db = &db_ref;

    server.Get("/api/items", guard("item.read", [db](const httplib::Request& req, httplib::Response& res) {
        // req is captured by reference, so the reader has to be built while this handler is still
        // running.
        send_json_list(res, *db, [&req](sqlite3* conn) { return item_rows(conn, req); });
    }));

    server.Put(R"(/api/items/(\d+)/barcodes)",
               guard("item.write", [db](const httplib::Request& req, httplib::Response& res) {
                   const int64_t id = parse_path_id(req.matches[1].str());
                   // The body is parsed and checked before the call, so malformed input is refused
                   // before the write transaction starts.
                   replace_item_barcodes(*db, id, barcode_input(json_body(req)));
                   json_ok(res, barcode_answer(*db, id));
               }));

    server.Get("/api/item-categories", guard("item.read", [db](const httplib::Request&, httplib::Response& res) {
        const std::vector<ItemCategoryRow> rows = ItemCategoryService(*db).list();
        // Works on the list as returned: names match rows by index, and parents must come first.
        const std::vector<std::string> names = category_full_names(rows);
        json list = json::array();
        for (size_t i = 0; i < rows.size(); ++i) list.push_back(category_json(rows[i], names[i]));
        json_ok(res, list);
    }));

    server.Post("/api/item-categories", guard("item.write", [db](const httplib::Request& req, httplib::Response& res) {
        const CategoryInput in = category_input(json_body(req));
        const ItemCategoryRow created =
            ItemCategoryService(*db).create(in.parent_id, in.name, in.sort_order, in.status);
        // The row from create has neither its full name nor its stored version, so the tree is
        // read again. The fallback, used when the category is no longer listed, gives its own name
        // as the full name.
        std::optional<json> answer = listed_category(*db, created.id);
        json_ok(res, answer ? *answer : category_json(created, created.name));
    }));

    server.Put(R"(/api/item-categories/(\d+))",
               guard("item.write", [db](const httplib::Request& req, httplib::Response& res) {
                   const int64_t id = parse_path_id(req.matches[1].str());
                   // Kept in a variable because both the category fields and the expected version
                   // are taken from it.
                   const json body = json_body(req);
                   const CategoryInput in = category_input(body);
                   ItemCategoryService(*db).update(id, in.parent_id, in.name, in.sort_order, in.status,
                                                       read_version(body));
                   std::optional<json> answer = listed_category(*db, id);
                   // If the category is no longer listed after the update, the answer carries the
                   // id alone.
                   json_ok(res, answer ? *answer : json{{"id", id}});
               }));

    server.Delete(R"(/api/item-categories/(\d+))",
                  guard("item.write", [db](const httplib::Request& req, httplib::Response& res) {
                      // A category with live children or live items makes remove throw, so the ok
                      // answer is sent only after a deletion.
                      ItemCategoryService(*db).remove(parse_path_id(req.matches[1].str()));
                      json_ok(res, json{{"ok", true}});
                  }));
}

} // namespace mirvel
