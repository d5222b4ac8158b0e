/*
 * Keeps print templates in SQLite as one print_template row plus its print_template_column rows,
 * and turns them back into PrintTemplate values. Reads fill the template from its row first and
 * then load its columns on the same connection, so both come from one read transaction. create and
 * update validate a copy before opening the write transaction; inside it the code check, the
 * default flag, the template row, its columns and the audit row succeed or fail together. Deleted
 * templates stay as rows flagged is_deleted, which is why the queries filter on that flag, except
 * where codes are checked.
 */
#include "printing/print_template_service.h"

#include <optional>
#include <sqlite3.h>

#include "core/context.h"
#include "core/db.h"
#include "core/error.h"
#include "core/record_ops.h"

namespace mirvel {

namespace {

// template_from_row reads these by index, so the order here and the indexes there must change
// together. The trailing space lets callers append their WHERE directly.
constexpr const char* kColumns =
    "SELECT id, code, name, target_type, target_key, page_size, orientation, paper_width_mm, paper_height_mm, "
    "margin_mm, font_size_pt, header_text, footer_text, show_page_no, is_default, status, version, is_deleted, "
    "created_at, created_by, updated_at, updated_by, paper_kind, scale_mode FROM print_template ";

constexpr const char* kGone = "打印模板不存在或已删除";

int32_t i32(const Stmt& s, int col) { return static_cast<int32_t>(s.i64(col)); }

// Expects a row selected with kColumns. Index 17, is_deleted, is skipped because the queries have
// already filtered on it. The columns vector stays empty until load_columns runs.
PrintTemplate template_from_row(const Stmt& s) {
    PrintTemplate t;
    t.id = s.i64(0);
    t.code = s.text(1);
    t.name = s.text(2);
    t.target_type = s.text(3);
    t.target_key = s.text(4);
    t.page_size = s.text(5);
    t.orientation = s.text(6);
    t.paper_width_mm = i32(s, 7);
    t.paper_height_mm = i32(s, 8);
    t.margin_mm = i32(s, 9);
    t.font_size_pt = i32(s, 10);
    t.header_text = s.text(11);
    t.footer_text = s.text(12);
    t.show_page_no = s.i64(13) != 0;
    t.is_default = s.i64(14) != 0;
    t.active = s.i64(15) != 0;
    t.version = s.i64(16);
    t.created_at = s.text(18);
    t.created_by = s.text(19);
    t.updated_at = s.text(20);
    t.updated_by = s.text(21);
    t.paper_kind = s.text(22);
    t.scale_mode = s.text(23);
    // An empty stored value reads as the same default a new template starts with.
    if (t.paper_kind.empty()) t.paper_kind = "SHEET";
    if (t.scale_mode.empty()) t.scale_mode = "FIT_WIDTH";
    return t;
}

// Appends in print order, so t.id must be set and t.columns still empty; a second call on the same
// template would double its columns.
void load_columns(sqlite3* conn, PrintTemplate& t) {
    Stmt s(conn,
           "SELECT column_key, position, visible, width_mm, align, font_size_pt, bold FROM print_template_column "
           "WHERE template_id = ? ORDER BY position;");
    s.bind(1, t.id);
    while (s.step()) {
        PrintTemplateColumn c;
        c.column_key = s.text(0);
        c.position = i32(s, 1);
        c.visible = s.i64(2) != 0;
        c.width_mm = i32(s, 3);
        c.align = s.text(4);
        c.font_size_pt = i32(s, 5);
        c.bold = s.i64(6) != 0;
        t.columns.push_back(std::move(c));
    }
}

// Inactive templates are found too; only a missing or soft-deleted id gives nullopt.
std::optional<PrintTemplate> find_live(sqlite3* conn, int64_t id) {
    Stmt s(conn, std::string(kColumns) + "WHERE id = ? AND is_deleted = 0;");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    PrintTemplate t = template_from_row(s);
    load_columns(conn, t);
    return t;
}

// Looks at deleted rows as well, because a deleted template keeps its code; the flag only picks
// the message. update passes its own id so a template may keep its code, while create passes 0,
// the id of a template not yet stored.
void ensure_code_free(sqlite3* conn, const std::string& code, int64_t except_id) {
    Stmt s(conn, "SELECT is_deleted FROM print_template WHERE code = ? AND id <> ? LIMIT 1;");
    s.bind(1, code).bind(2, except_id);
    if (!s.step()) return;
    if (s.i64(0) != 0) throw AppError("DUPLICATE_CODE", "编码已被已删除的模板占用：" + code);
    throw AppError("DUPLICATE_CODE", "模板编码已存在：" + code);
}

// Only the flag moves: the other template keeps its version and stamps, so a
// client still holding it can save it (and take the default back).
void clear_default(sqlite3* conn, const std::string& type, const std::string& key, int64_t except_id) {
    Stmt s(conn,
           "UPDATE print_template SET is_default = 0 "
           "WHERE target_type = ? AND target_key = ? AND is_default = 1 AND id <> ?;");
    s.bind(1, type).bind(2, key).bind(3, except_id);
    s.run();
}

// Needs t.id to be the stored row's id, and that row to have no columns left. Positions are
// written as validate_template renumbered them.
void insert_columns(sqlite3* conn, const PrintTemplate& t) {
    for (const PrintTemplateColumn& c : t.columns) {
        Stmt s(conn,
               "INSERT INTO print_template_column "
               "(template_id, column_key, position, visible, width_mm, align, font_size_pt, bold) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?);");
        s.bind(1, t.id).bind(2, c.column_key).bind(3, c.position).bind(4, c.visible ? 1 : 0).bind(5, c.width_mm);
        s.bind(6, c.align).bind(7, c.font_size_pt).bind(8, c.bold ? 1 : 0);
        s.run();
    }
}

} // namespace

std::vector<PrintTemplate> PrintTemplateService::list(std::string_view target_type,
                                                      std::string_view target_key) const {
    std::vector<PrintTemplate> out;
    db_.read([&](sqlite3* conn) {
        std::string sql = std::string(kColumns) + "WHERE is_deleted = 0";
        if (!target_type.empty()) sql += " AND target_type = ?";
        if (!target_key.empty()) sql += " AND target_key = ?";
        sql += " ORDER BY target_type, target_key, is_default DESC, id;";
        Stmt s(conn, sql);
        // Counts the placeholders really present: with only a key given, the key is parameter 1,
        // not 2. The binds must follow the order in which the conditions were appended.
        int n = 0;
        if (!target_type.empty()) s.bind(++n, target_type);
        if (!target_key.empty()) s.bind(++n, target_key);
        while (s.step()) out.push_back(template_from_row(s));
        // Still inside the read, so a change made meanwhile cannot pair a template with another
        // state's columns.
        for (PrintTemplate& t : out) load_columns(conn, t);
    });
    return out;
}

PrintTemplate PrintTemplateService::get(int64_t id) const {
    std::optional<PrintTemplate> found;
    db_.read([&](sqlite3* conn) { found = find_live(conn, id); });
    if (!found) throw AppError("NOT_FOUND", kGone);
    return std::move(*found);
}

PrintTemplate PrintTemplateService::create(const PrintTemplate& input) {
    PrintTemplate t = input;
    validate_template(t);
    // One stamp serves both the created and updated fields, so they are equal on a new template.
    const AuditStamp stamp = audit_stamp();
    db_.write([&](sqlite3* conn) {
        ensure_code_free(conn, t.code, 0);
        if (t.is_default) clear_default(conn, t.target_type, t.target_key, 0);
        // Version 1 and is_deleted 0 are literals, so a version sent in the input has no effect;
        // 23 columns take 21 bound values.
        Stmt s(conn,
               "INSERT INTO print_template (code, name, target_type, target_key, page_size, orientation, "
               "paper_width_mm, paper_height_mm, margin_mm, font_size_pt, header_text, footer_text, show_page_no, "
               "is_default, status, version, is_deleted, created_at, created_by, updated_at, updated_by, "
               "paper_kind, scale_mode) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, ?, ?, ?, ?, ?, ?);");
        s.bind(1, t.code).bind(2, t.name).bind(3, t.target_type).bind(4, t.target_key).bind(5, t.page_size);
        s.bind(6, t.orientation).bind(7, t.paper_width_mm).bind(8, t.paper_height_mm).bind(9, t.margin_mm);
        s.bind(10, t.font_size_pt).bind(11, t.header_text).bind(12, t.footer_text).bind(13, t.show_page_no ? 1 : 0);
        s.bind(14, t.is_default ? 1 : 0).bind(15, t.active ? 1 : 0);
        s.bind(16, stamp.at).bind(17, stamp.user).bind(18, stamp.at).bind(19, stamp.user);
        s.bind(20, t.paper_kind).bind(21, t.scale_mode);
        s.run();
        // Must be read before insert_columns, whose own inserts would replace the last row id.
        t.id = sqlite3_last_insert_rowid(conn);
        t.version = 1;
        insert_columns(conn, t);
        audit_write(conn, "create", "print_template", t.id, t.code, "");
    });
    t.created_at = t.updated_at = stamp.at;
    t.created_by = t.updated_by = stamp.user;
    return t;
}

PrintTemplate PrintTemplateService::update(int64_t id, const PrintTemplate& input) {
    (void)get(id);
    PrintTemplate t = input;
    validate_template(t);
    // The id argument decides which row changes, whatever id the input carries.
    t.id = id;
    const AuditStamp stamp = audit_stamp();
    db_.write([&](sqlite3* conn) {
        ensure_code_free(conn, t.code, id);
        // Works on the new target when the template moves; the old target gets no replacement
        // default.
        if (t.is_default) clear_default(conn, t.target_type, t.target_key, id);
        // The version test sits in the WHERE, so check and change are one step. Two clients
        // holding version 4: the first save matches and stores 5, the second matches no row.
        Stmt s(conn,
               "UPDATE print_template SET code = ?, name = ?, target_type = ?, target_key = ?, page_size = ?, "
               "orientation = ?, paper_width_mm = ?, paper_height_mm = ?, margin_mm = ?, font_size_pt = ?, "
               "header_text = ?, footer_text = ?, show_page_no = ?, is_default = ?, status = ?, "
               "version = version + 1, updated_at = ?, updated_by = ?, paper_kind = ?, scale_mode = ? "
               "WHERE id = ? AND is_deleted = 0 AND version = ?;");
        s.bind(1, t.code).bind(2, t.name).bind(3, t.target_type).bind(4, t.target_key).bind(5, t.page_size);
        s.bind(6, t.orientation).bind(7, t.paper_width_mm).bind(8, t.paper_height_mm).bind(9, t.margin_mm);
        s.bind(10, t.font_size_pt).bind(11, t.header_text).bind(12, t.footer_text).bind(13, t.show_page_no ? 1 : 0);
        s.bind(14, t.is_default ? 1 : 0).bind(15, t.active ? 1 : 0).bind(16, stamp.at).bind(17, stamp.user);
        s.bind(18, t.paper_kind).bind(19, t.scale_mode).bind(20, id).bind(21, t.version);
        s.run();
        // No row matched: the probe tells a stale version from a deleted template. Throwing here
        // also undoes the clear_default above.
        if (sqlite3_changes(conn) == 0) {
            Stmt live(conn, "SELECT 1 FROM print_template WHERE id = ? AND is_deleted = 0;");
            live.bind(1, id);
            if (live.step()) throw AppError("VERSION_CONFLICT", "模板已被其他人修改，请刷新后重试");
            throw AppError("NOT_FOUND", kGone);
        }
        // Columns are replaced as a whole, so removed and reordered ones need no comparison with
        // the old rows.
        Stmt drop(conn, "DELETE FROM print_template_column WHERE template_id = ?;");
        drop.bind(1, id);
        drop.run();
        insert_columns(conn, t);
        audit_write(conn, "update", "print_template", id, t.code, "");
    });
    // Read back because the new version and the creation stamps are in the database, not in t.
    return get(id);
}

void PrintTemplateService::remove(int64_t id) {
    db_.write([&](sqlite3* conn) {
        std::string code;
        {
            // The code is fetched for the audit row; the inner block ends this statement before
            // the updates start.
            Stmt s(conn, "SELECT code FROM print_template WHERE id = ? AND is_deleted = 0;");
            s.bind(1, id);
            if (s.step()) code = s.text(0);
        }
        // Must come before soft_delete, since it matches live rows only. Without it the deleted
        // row would still carry the default flag.
        Stmt s(conn, "UPDATE print_template SET is_default = 0 WHERE id = ? AND is_deleted = 0;");
        s.bind(1, id);
        s.run();
        soft_delete(conn, "print_template", id);
        audit_write(conn, "delete", "print_template", id, code, "");
    });
}

PrintTemplate PrintTemplateService::set_default(int64_t id) {
    const PrintTemplate current = get(id);
    const AuditStamp stamp = audit_stamp();
    db_.write([&](sqlite3* conn) {
        clear_default(conn, current.target_type, current.target_key, id);
        // Raises the version, so a client holding the earlier copy of this template gets
        // VERSION_CONFLICT on its next save.
        Stmt s(conn,
               "UPDATE print_template SET is_default = 1, version = version + 1, updated_at = ?, updated_by = ? "
               "WHERE id = ? AND is_deleted = 0;");
        s.bind(1, stamp.at).bind(2, stamp.user).bind(3, id);
        s.run();
        // Removed since the read above: refuse inside the transaction, so the
        // other template keeps its default and no audit row is written.
        if (sqlite3_changes(conn) != 1) throw AppError("NOT_FOUND", kGone);
        audit_write(conn, "update", "print_template", id, current.code, "设为默认模板");
    });
    return get(id);
}

PrintTemplate PrintTemplateService::resolve(std::string_view target_type, std::string_view target_key,
                                            int64_t template_id) const {
    std::optional<PrintTemplate> found;
    db_.read([&](sqlite3* conn) {
        // An id of 0 or below means no particular template was asked for.
        if (template_id > 0) {
            // The target is part of the match: an id belonging to another target finds nothing
            // here and falls through to the default.
            Stmt s(conn, std::string(kColumns) +
                             "WHERE id = ? AND is_deleted = 0 AND status = 1 AND target_type = ? AND target_key = ?;");
            s.bind(1, template_id).bind(2, target_type).bind(3, target_key);
            if (s.step()) found = template_from_row(s);
        }
        if (!found) {
            // An inactive default is passed over. ORDER BY id makes the choice definite should
            // several rows carry the flag.
            Stmt s(conn, std::string(kColumns) +
                             "WHERE target_type = ? AND target_key = ? AND is_deleted = 0 AND status = 1 "
                             "AND is_default = 1 ORDER BY id LIMIT 1;");
            s.bind(1, target_type).bind(2, target_key);
            if (s.step()) found = template_from_row(s);
        }
        if (found) load_columns(conn, *found);
    });
    if (found) return std::move(*found);
    return builtin_print_template(target_type, target_key);
}

} // namespace mirvel
