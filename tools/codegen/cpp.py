"""C++ output: one record, data-access class and service per family
(src/gen/<key>.h, .cpp), one route module per family (<key>_routes.cpp), and
routes.h / families.h that name them all.

Every file starts with the line HEADER. The output depends on the schema only,
so regenerating an unchanged schema reproduces the files byte for byte.
"""

HEADER = "// generated — do not edit: produced by tools/codegen from schema/masterdata.json"

CPP_TYPES = {"string": "std::string", "int": "int64_t", "bool": "bool"}

TEXT_RULES = {"code": "TextRule::code", "barcode": "TextRule::barcode", "name": "TextRule::name",
              "short_text": "TextRule::short_text", "long_text": "TextRule::long_text"}


def cpp_str(text):
    """A C++ string literal holding text (UTF-8 kept as is)."""
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            out.append("\\x%02x\"\"" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def default_init(field):
    t = field["type"]
    d = field["default"]
    if t == "string":
        return "" if d == "" else "{%s}" % cpp_str(d)
    if t == "int":
        return " = %d" % d
    return " = %s" % ("true" if d else "false")


def columns(fam):
    return [f["key"] for f in fam["fields"]]


def identifier_fields(fam):
    """The string fields a write trims at both ends: codes and barcodes."""
    return [f for f in fam["fields"] if f["type"] == "string" and f.get("text") in ("code", "barcode")]


def bind_value(field, expr):
    if field["type"] == "bool":
        return "%s ? int64_t{1} : int64_t{0}" % expr
    return expr


def read_value(field, index):
    if field["type"] == "string":
        return "s.text(%d)" % index
    if field["type"] == "int":
        return "s.i64(%d)" % index
    return "s.i64(%d) != 0" % index


# ---------------------------------------------------------------- header

def family_header(fam):
    t = fam["type"]
    lines = [HEADER,
             "// %s (table %s): record, data access and service." % (fam["title"], fam["table"]),
             "#pragma once",
             "#include <cstdint>",
             "#include <optional>",
             "#include <string>",
             "#include <vector>",
             "",
             "struct sqlite3;",
             "",
             "namespace mirvel {",
             "class Db;",
             "}",
             "",
             "namespace mirvel::gen {",
             "",
             "struct %sRow {" % t,
             "    int64_t id = 0;"]
    for f in fam["fields"]:
        lines.append("    %s %s%s;  // %s" % (CPP_TYPES[f["type"]], f["key"], default_init(f), f.get("comment", f["label"])))
    lines += ["    int64_t version = 0;  // raised by one with every change of the stored row (a trigger does it)",
              "};",
              "",
              "// Plain statements over the live rows; no checks and no audit rows: the",
              "// callers do those. insert and update run on the caller's write connection.",
              "class %sDao {" % t,
              "public:",
              "    explicit %sDao(Db& db) : db_(db) {}" % t,
              "    std::vector<%sRow> list() const;" % t,
              "    std::optional<%sRow> find(int64_t id) const;" % t,
              "    // The live row as the caller's connection sees it (inside its transaction).",
              "    std::optional<%sRow> find(sqlite3* conn, int64_t id) const;" % t,
              "    // Gives the row a new id from next_id, whatever it carried.",
              "    void insert(sqlite3* conn, %sRow& row) const;" % t,
              "    // Overwrites every field of the live row; none there: NOT_FOUND.",
              "    void update(sqlite3* conn, const %sRow& row) const;" % t,
              "    void soft_delete(sqlite3* conn, int64_t id) const;",
              "",
              "private:",
              "    Db& db_;",
              "};",
              "",
              "// What the routes of %s call: the service below, or a hand-written one" % fam["title"],
              "// built on it (src/masterdata/) that the composition root passes instead.",
              "class %sStore {" % t,
              "public:",
              "    virtual ~%sStore() = default;" % t,
              "    virtual std::vector<%sRow> list() const = 0;" % t,
              "    virtual %sRow create(%sRow row) = 0;" % (t, t),
              "    virtual %sRow update(int64_t id, %sRow row, std::optional<int64_t> expected_version) = 0;" % (t, t),
              "    virtual void remove(int64_t id) = 0;",
              "};",
              "",
              "// Each write is one transaction: checks, the row and one audit row.",
              "class %sService : public %sStore {" % (t, t),
              "public:",
              "    explicit %sService(Db& db) : db_(db), dao_(db) {}" % t,
              "    std::vector<%sRow> list() const override;" % t,
              "    // First broken rule: INVALID_INPUT. Touches no database.",
              "    static void validate(const %sRow& row);" % t,
              "    // First text over its limit or holding a refused character: INVALID_INPUT.",
              "    // A value equal to the one in `stored` passes, whatever it holds.",
              "    static void check_texts(const %sRow& row, const %sRow* stored);" % (t, t),
              "    // Codes and barcodes lose the spaces and tabs at their ends, except a",
              "    // value equal to the one in `stored`, which stays exactly as stored.",
              "    static void trim_identifiers(%sRow& row, const %sRow* stored);" % (t, t),
              "    %sRow create(%sRow row) override;" % (t, t),
              "    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.",
              "    %sRow update(int64_t id, %sRow row, std::optional<int64_t> expected_version = std::nullopt) override;" % (t, t),
              "    void remove(int64_t id) override;",
              "",
              "private:",
              "    Db& db_;",
              "    %sDao dao_;" % t,
              "};",
              "",
              "} // namespace mirvel::gen",
              ""]
    return "\n".join(lines)


# ---------------------------------------------------------------- source

def copies_of(fam, schema):
    """The references of other families that copy a column of this one (the
    unit name an item shows), as (table, fill column, reference field, column)."""
    found = []
    for other in schema["families"]:
        for r in other.get("references", []):
            if r["table"] == fam["table"] and r.get("fill"):
                found.append((other["table"], r["fill"], r["field"], r["column"]))
    return found


def family_source(fam, copies=()):
    t = fam["type"]
    table = fam["table"]
    fields = fam["fields"]
    by_key = {f["key"]: f for f in fields}
    cols = columns(fam)
    select = "SELECT id, %s, version FROM %s WHERE is_deleted = 0" % (", ".join(cols), table)
    order = ", ".join(fam["list_order"])
    insert_cols = ["id"] + cols + ["is_deleted", "created_at", "created_by", "updated_at", "updated_by"]
    insert_vals = ["?"] * (1 + len(cols)) + ["0", "?", "?", "?", "?"]
    insert_sql = "INSERT INTO %s (%s) VALUES (%s);" % (table, ", ".join(insert_cols), ", ".join(insert_vals))
    update_sql = "UPDATE %s SET %s, updated_at = ?, updated_by = ? WHERE id = ? AND is_deleted = 0;" % (
        table, ", ".join("%s = ?" % c for c in cols))

    out = [HEADER,
           '#include "gen/%s.h"' % fam["key"],
           "",
           "#include <sqlite3.h>",
           "",
           '#include "core/context.h"',
           '#include "core/db.h"',
           '#include "core/error.h"',
           '#include "core/ids.h"',
           '#include "core/text_rules.h"',
           '#include "core/record_ops.h"',
           "",
           "namespace mirvel::gen {",
           "",
           "namespace {",
           "",
           "%sRow read_row(const Stmt& s) {" % t,
           "    %sRow row;" % t,
           "    row.id = s.i64(0);"]
    for i, f in enumerate(fields, start=1):
        out.append("    row.%s = %s;" % (f["key"], read_value(f, i)))
    out += ["    row.version = s.i64(%d);" % (len(fields) + 1), "    return row;", "}", ""]

    refs = fam.get("references", [])
    if refs:
        out += ["// Replaces `text` with the referenced row's column. Reference 0 keeps the",
                "// text as it came; a missing or deleted row is refused; a disabled one is not.",
                "void sync_reference(sqlite3* conn, int64_t ref_id, const char* table, const char* column,",
                "                    std::string& text, const char* label) {",
                "    if (ref_id == 0) return;",
                "    std::string sql = \"SELECT \";",
                "    sql.append(column).append(\" FROM \").append(table).append(\" WHERE id = ? AND is_deleted = 0;\");",
                "    Stmt s(conn, sql);",
                "    s.bind(1, ref_id);",
                "    if (!s.step()) throw AppError(\"NOT_FOUND\", std::string(label) + \"不存在\");",
                "    text = s.text(0);",
                "}",
                ""]
    bounded = [f for f in fields if "bounds" in f]
    if bounded:
        out += ["// Values past their bounds are refused, except one sent back exactly as",
                "// stored (id 0: a new row, nothing stored).",
                "void check_bounds(sqlite3* conn, const %sRow& row, int64_t id) {" % t]
        for f in bounded:
            k = f["key"]
            low, high = f["bounds"]
            out += ["    if ((row.%s < %dLL || row.%s > %dLL) &&" % (k, low, k, high),
                    "        !stored_value_is(conn, %s, %s, id, row.%s)) {" % (cpp_str(table), cpp_str(k), k),
                    "        throw AppError(\"INVALID_INPUT\", %s);" % cpp_str(f["bounds_message"]),
                    "    }"]
        out += ["}", ""]
    out += ["} // namespace", ""]

    # Dao
    out += ["std::vector<%sRow> %sDao::list() const {" % (t, t),
            "    std::vector<%sRow> rows;" % t,
            "    db_.read([&](sqlite3* conn) {",
            "        Stmt s(conn, %s);" % cpp_str(select + " ORDER BY %s;" % order),
            "        while (s.step()) rows.push_back(read_row(s));",
            "    });",
            "    return rows;",
            "}",
            "",
            "std::optional<%sRow> %sDao::find(int64_t id) const {" % (t, t),
            "    std::optional<%sRow> found;" % t,
            "    db_.read([&](sqlite3* conn) {",
            "        Stmt s(conn, %s);" % cpp_str(select + " AND id = ?;"),
            "        s.bind(1, id);",
            "        if (s.step()) found = read_row(s);",
            "    });",
            "    return found;",
            "}",
            "",
            "std::optional<%sRow> %sDao::find(sqlite3* conn, int64_t id) const {" % (t, t),
            "    CachedStmt s = Db::cached(conn, %s);" % cpp_str(select + " AND id = ?;"),
            "    s->bind(1, id);",
            "    if (!s->step()) return std::nullopt;",
            "    return read_row(*s);",
            "}",
            "",
            "void %sDao::insert(sqlite3* conn, %sRow& row) const {" % (t, t),
            "    row.id = next_id();",
            "    row.version = 0;",
            "    const AuditStamp stamp = audit_stamp();",
            "    // Prepared once per run on the writer: imports insert thousands of rows.",
            "    CachedStmt handle = Db::cached(conn, %s);" % cpp_str(insert_sql),
            "    Stmt& s = *handle;",
            "    s.bind(1, row.id);"]
    for i, f in enumerate(fields, start=2):
        out.append("    s.bind(%d, %s);" % (i, bind_value(f, "row." + f["key"])))
    n = len(fields) + 2
    out += ["    s.bind(%d, stamp.at).bind(%d, stamp.user).bind(%d, stamp.at).bind(%d, stamp.user);" % (n, n + 1, n + 2, n + 3),
            "    s.run();",
            "}",
            "",
            "void %sDao::update(sqlite3* conn, const %sRow& row) const {" % (t, t),
            "    const AuditStamp stamp = audit_stamp();",
            "    CachedStmt handle = Db::cached(conn, %s);" % cpp_str(update_sql),
            "    Stmt& s = *handle;"]
    for i, f in enumerate(fields, start=1):
        out.append("    s.bind(%d, %s);" % (i, bind_value(f, "row." + f["key"])))
    n = len(fields) + 1
    out += ["    s.bind(%d, stamp.at).bind(%d, stamp.user).bind(%d, row.id);" % (n, n + 1, n + 2),
            "    s.run();",
            "    if (sqlite3_changes(conn) == 0) throw AppError(\"NOT_FOUND\", \"记录不存在或已删除\");",
            "}",
            "",
            "void %sDao::soft_delete(sqlite3* conn, int64_t id) const { mirvel::soft_delete(conn, %s, id); }" % (t, cpp_str(table)),
            ""]

    # Service
    out += ["std::vector<%sRow> %sService::list() const { return dao_.list(); }" % (t, t),
            "",
            "void %sService::validate(const %sRow& row) {" % (t, t)]
    for f in fields:
        k = f["key"]
        if f.get("required"):
            out.append("    if (row.%s.empty()) throw AppError(\"INVALID_INPUT\", %s);" % (k, cpp_str(f["required_message"])))
        if "check_message" in f:
            out.append("    if (row.%s < %d || row.%s > %d) throw AppError(\"INVALID_INPUT\", %s);" % (
                k, f["min"], k, f["max"], cpp_str(f["check_message"])))
        if "min_message" in f:
            out.append("    if (row.%s < %d) throw AppError(\"INVALID_INPUT\", %s);" % (
                k, f["min"], cpp_str(f["min_message"])))
        if "values" in f:
            cond = " && ".join("row.%s != %s" % (k, cpp_str(v)) for v in f["values"])
            out.append("    if (%s) {" % cond)
            out.append("        throw AppError(\"INVALID_INPUT\", %s);" % cpp_str(f["values_message"]))
            out.append("    }")
    out += ["}", ""]

    out.append("void %sService::check_texts(const %sRow& row, const %sRow* stored) {" % (t, t, t))
    for f in fields:
        if f["type"] == "string" and "text" in f:
            k = f["key"]
            out.append("    check_changed_text(row.%s, stored ? &stored->%s : nullptr, %s, %s);" % (
                k, k, cpp_str(f["label"]), TEXT_RULES[f["text"]]))
    out += ["}", ""]

    out.append("void %sService::trim_identifiers(%sRow& row, const %sRow* stored) {" % (t, t, t))
    for f in identifier_fields(fam):
        k = f["key"]
        out.append("    trim_changed_identifier(row.%s, stored ? &stored->%s : nullptr);" % (k, k))
    out += ["}", ""]

    def write_checks(exclude):
        body = []
        for u in fam.get("unique", []):
            col = u["column"]
            # Codes and barcodes are compared trimmed when new or changed.
            identifier = by_key[col].get("text") in ("code", "barcode")
            stored = "nullptr" if exclude == "0" else "stored ? &stored->%s : nullptr" % col
            if identifier:
                call = "ensure_unique_code(conn, %s, %s, row.%s, %s, %s, %s);" % (
                    cpp_str(table), cpp_str(col), col, exclude, cpp_str(u["label"]), stored)
            else:
                call = "ensure_unique(conn, %s, %s, row.%s, %s, %s);" % (cpp_str(table), cpp_str(col), col, exclude, cpp_str(u["label"]))
            also = u.get("also_in")
            extra = None
            if also:
                if not identifier:
                    raise SystemExit("%s.%s: also_in needs a code or barcode column" % (table, col))
                extra = "ensure_unique_owned_code(conn, %s, %s, %s, row.%s, %s, %s, %s);" % (
                    cpp_str(also["table"]), cpp_str(also["column"]), cpp_str(also["owner"]), col, exclude,
                    cpp_str(u["label"]), stored)
            if u.get("skip_empty"):
                body.append("        if (!row.%s.empty()) {" % col)
                body.append("            " + call)
                if extra:
                    body.append("            " + extra)
                body.append("        }")
            else:
                body.append("        " + call)
                if extra:
                    body.append("        " + extra)
        return body

    # create and update: validate, the checks, the row and its audit row in one
    # write. References are synced before the texts are checked, so a filled
    # text is checked as it will be stored.
    def refresh_copies():
        body = []
        for table, fill, field, column in copies:
            body.append("        // Live %s rows show this row's %s: they follow it in the same write." % (table, column))
            body.append("        refresh_copied_text(conn, %s, %s, %s, id, row.%s);" % (
                cpp_str(table), cpp_str(fill), cpp_str(field), column))
        return body

    def primary_lists(owner):
        body = []
        for u in fam.get("unique", []):
            also = u.get("also_in")
            if also and also.get("primary"):
                body.append("        // The list's primary row follows the field in the same write.")
                body.append("        set_listed_primary(conn, %s, %s, %s, %s, row.%s);" % (
                    cpp_str(also["table"]), cpp_str(also["column"]), cpp_str(also["owner"]), owner, u["column"]))
        return body

    def ref_syncs():
        return ["        sync_reference(conn, row.%s, %s, %s, row.%s, %s);" % (
            r["field"], cpp_str(r["table"]), cpp_str(r["column"]), r["fill"], cpp_str(r["label"])) for r in refs]

    def bounds_check(exclude):
        return ["        check_bounds(conn, row, %s);" % exclude] if bounded else []

    out += (["%sRow %sService::create(%sRow row) {" % (t, t, t),
             "    trim_identifiers(row, nullptr);",
             "    validate(row);",
             "    db_.write([&](sqlite3* conn) {"]
            + bounds_check("0")
            + ref_syncs()
            + ["        check_texts(row, nullptr);"]
            + write_checks("0")
            + ["        dao_.insert(conn, row);"]
            + primary_lists("row.id")
            + [
               "        audit_write(conn, \"create\", %s, row.id, row.code, \"\");" % cpp_str(table),
               "    });",
               "    return row;",
               "}",
               ""])
    out += (["%sRow %sService::update(int64_t id, %sRow row, std::optional<int64_t> expected_version) {" % (t, t, t),
             "    validate(row);",
             "    row.id = id;",
             "    db_.write([&](sqlite3* conn) {",
             "        ensure_version(conn, %s, id, expected_version);" % cpp_str(table)]
            + bounds_check("id")
            + ref_syncs()
            + ["        const std::optional<%sRow> stored = dao_.find(conn, id);" % t,
               "        trim_identifiers(row, stored ? &*stored : nullptr);",
               "        validate(row);  // a code of blanks alone is empty once trimmed",
               "        check_texts(row, stored ? &*stored : nullptr);"]
            + write_checks("id")
            + ["        dao_.update(conn, row);"]
            + primary_lists("id")
            + refresh_copies()
            + ["        audit_write(conn, \"update\", %s, id, row.code, \"\");" % cpp_str(table),
               "        row.version = row_version(conn, %s, id);" % cpp_str(table),
               "    });",
               "    return row;",
               "}",
               ""])
    out += ["void %sService::remove(int64_t id) {" % t,
            "    db_.write([&](sqlite3* conn) {"]
    guards = fam.get("delete_guards", [])
    if guards:
        out += ["        // The code of the row whatever its state, for the audit row.",
                "        std::string code;",
                "        bool live = false;",
                "        {",
                "            Stmt s(conn, %s);" % cpp_str("SELECT code, is_deleted FROM %s WHERE id = ?;" % table),
                "            s.bind(1, id);",
                "            if (s.step()) {",
                "                code = s.text(0);",
                "                live = s.i64(1) == 0;",
                "            }",
                "        }",
                "        // Refused with its own answer while records still use it."]
    else:
        out += ["        const std::string code = stored_code(conn, %s);" % (cpp_str(table) + ", id")]
    for g in guards:
        # "live": only rows not deleted hold the record (items of a unit).
        where = "%s = ?%s" % (g["column"], " AND is_deleted = 0" if g.get("live") else "")
        out += ["        if (live) {",
                "            Stmt s(conn, %s);" % cpp_str("SELECT 1 FROM %s WHERE %s LIMIT 1;" % (g["table"], where)),
                "            s.bind(1, id);",
                "            if (s.step()) throw AppError(%s, %s);" % (cpp_str(g["code"]), cpp_str(g["message"])),
                "        }"]
    out += ["        dao_.soft_delete(conn, id);",
            "        audit_write(conn, \"delete\", %s, id, code, \"\");" % cpp_str(table),
            "    });",
            "}",
            "",
            "} // namespace mirvel::gen",
            ""]
    return "\n".join(out)


# ---------------------------------------------------------------- routes

def routes_source(fam):
    t = fam["type"]
    key = fam["key"]
    api = fam["api"]
    perms = fam["permissions"]
    routes = fam.get("routes", {})
    out = [HEADER,
           "// Routes of %s: %s and %s/(\\d+)." % (fam["title"], api, api),
           '#include "gen/routes.h"',
           "",
           "#include <httplib.h>",
           "",
           "#include <nlohmann/json.hpp>",
           "",
           '#include "gen/%s.h"' % key,
           '#include "http/http_json.h"',
           '#include "http/json_input.h"',
           "",
           "namespace mirvel::gen {",
           "",
           "namespace {",
           "",
           "nlohmann::json to_json(const %sRow& row) {" % t,
           "    nlohmann::json j = nlohmann::json::object();",
           "    j[\"id\"] = row.id;"]
    for f in fam["fields"]:
        out.append("    j[%s] = row.%s;" % (cpp_str(f["key"]), f["key"]))
    out += ["    j[\"version\"] = row.version;",
            "    return j;",
            "}",
            "",
            "// Starts from the record's defaults; members present replace them. The",
            "// body's id, its version (see read_version) and unknown members are not",
            "// read. A member of the wrong type or a number outside 64 bits is refused",
            "// with BAD_REQUEST.",
            "%sRow from_json(const nlohmann::json& body) {" % t,
            "    const nlohmann::json& obj = require_object(body);",
            "    %sRow row;" % t]
    for f in fam["fields"]:
        out.append("    read_member(obj, %s, row.%s);" % (cpp_str(f["key"]), f["key"]))
    out += ["    return row;",
            "}",
            "",
            "} // namespace",
            "",
            "void register_%s_routes(httplib::Server& server, %sStore& store) {" % (key, t),
            "    %sStore* svc = &store;" % t]
    if routes.get("list", True):
        out += ["    server.Get(%s, guard(%s, [svc](const httplib::Request&, httplib::Response& res) {" % (cpp_str(api), cpp_str(perms["read"])),
                "        nlohmann::json list = nlohmann::json::array();",
                "        for (const %sRow& row : svc->list()) list.push_back(to_json(row));" % t,
                "        json_ok(res, list);",
                "    }));"]
    if routes.get("create", True):
        out += ["    server.Post(%s, guard(%s, [svc](const httplib::Request& req, httplib::Response& res) {" % (cpp_str(api), cpp_str(perms["write"])),
                "        json_ok(res, to_json(svc->create(from_json(json_body(req)))));",
                "    }));"]
    id_path = 'R"(%s/(\\d+))"' % api
    if routes.get("update", True):
        out += ["    server.Put(%s, guard(%s, [svc](const httplib::Request& req, httplib::Response& res) {" % (id_path, cpp_str(perms["write"])),
                "        const int64_t id = parse_path_id(req.matches[1].str());",
                "        const nlohmann::json body = json_body(req);",
                "        %sRow row = from_json(body);" % t,
                "        json_ok(res, to_json(svc->update(id, std::move(row), read_version(body))));",
                "    }));"]
    if routes.get("delete", True):
        out += ["    server.Delete(%s, guard(%s, [svc](const httplib::Request& req, httplib::Response& res) {" % (id_path, cpp_str(perms["write"])),
                "        svc->remove(parse_path_id(req.matches[1].str()));",
                "        json_ok(res, nlohmann::json{{\"ok\", true}});",
                "    }));"]
    out += ["}", "", "} // namespace mirvel::gen", ""]
    return "\n".join(out)


def routes_header(schema):
    out = [HEADER,
           "// Registrars of the generated master-data route modules, called by",
           "// register_all_routes in this order before the hand-written modules. Each",
           "// takes the store its routes call (see <family>.h).",
           "#pragma once",
           "",
           "namespace httplib {",
           "class Server;",
           "}",
           "",
           "namespace mirvel::gen {",
           ""]
    for fam in schema["families"]:
        out.append("class %sStore;" % fam["type"])
    out.append("")
    for fam in schema["families"]:
        out.append("void register_%s_routes(httplib::Server& server, %sStore& store);" % (fam["key"], fam["type"]))
    out += ["", "} // namespace mirvel::gen", ""]
    return "\n".join(out)


def families_header(schema):
    out = [HEADER, "// Every generated master-data family.", "#pragma once", ""]
    for fam in schema["families"]:
        out.append('#include "gen/%s.h"' % fam["key"])
    out.append("")
    return "\n".join(out)


def generate(schema):
    """Maps each path under src/gen to its text."""
    files = {}
    for fam in schema["families"]:
        files["src/gen/%s.h" % fam["key"]] = family_header(fam)
        files["src/gen/%s.cpp" % fam["key"]] = family_source(fam, copies_of(fam, schema))
        files["src/gen/%s_routes.cpp" % fam["key"]] = routes_source(fam)
    files["src/gen/routes.h"] = routes_header(schema)
    files["src/gen/families.h"] = families_header(schema)
    return files
