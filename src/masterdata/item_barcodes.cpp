/*
 * Replaces an item's barcode list as a whole and keeps the item's own barcode column equal to the
 * first entry. The new list is cleaned, checked for repeats, text rules and other holders, and
 * only then are the old rows deleted and the new ones inserted. Barcodes the item already holds
 * are kept as stored and compared more loosely than new ones, so old data that differs only in
 * blanks can still be saved.
 */
#include "masterdata/item_barcodes.h"

#include <optional>
#include <unordered_set>

#include "core/db.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/record_ops.h"
#include "core/text_rules.h"

namespace mirvel {

namespace {

// Code of another item holding the barcode, first in the barcode list and
// then in the items' own column; deleted and disabled items still hold theirs.
// A barcode the item itself holds (`kept`) is compared byte for byte, a new
// one trimmed.
std::optional<std::string> other_holder(sqlite3* conn, int64_t item_id, const std::string& barcode, bool kept) {
    // Gives the code of the first holder that is not this item. A holder whose item row is gone
    // yields an empty string, which still counts as taken; only nullopt means free.
    const auto code_of = [&](const std::vector<int64_t>& holders) -> std::optional<std::string> {
        for (const int64_t holder : holders) {
            if (holder == item_id) continue;
            CachedStmt s = Db::cached(conn, "SELECT code FROM item WHERE id = ?;");
            s->bind(1, holder);
            return s->step() ? s->text(0) : std::string();
        }
        return std::nullopt;
    };
    if (!kept) {
        // Built once and reused by later calls, since the table and column names never change.
        static const TrimmedLookup listed("item_barcode", "barcode", "item_id");
        static const TrimmedLookup held("item", "barcode");
        if (auto code = code_of(listed.find(conn, barcode))) return code;
        return code_of(held.find(conn, barcode));
    }
    {
        // The LEFT JOIN keeps a barcode row whose item no longer exists, and COALESCE turns its
        // code into '', so such a row still blocks the barcode.
        CachedStmt s = Db::cached(conn,
                                  "SELECT COALESCE(i.code, '') FROM item_barcode b LEFT JOIN item i ON i.id = b.item_id "
                                  "WHERE b.barcode = ? AND b.item_id <> ? LIMIT 1;");
        s->bind(1, barcode).bind(2, item_id);
        if (s->step()) return s->text(0);
    }
    // "barcode <> ''" lets the partial unique index answer; without it every
    // item is scanned (a barcode here is never empty).
    CachedStmt s = Db::cached(conn, "SELECT code FROM item WHERE barcode = ? AND barcode <> '' AND id <> ? LIMIT 1;");
    s->bind(1, barcode).bind(2, item_id);
    if (s->step()) return s->text(0);
    return std::nullopt;
}

} // namespace

std::vector<ItemBarcodeRow> item_barcodes(const Db& db, int64_t item_id) {
    std::vector<ItemBarcodeRow> rows;
    db.read([&](sqlite3* conn) {
        Stmt s(conn, "SELECT barcode, is_primary FROM item_barcode WHERE item_id = ? ORDER BY is_primary DESC, id;");
        s.bind(1, item_id);
        while (s.step()) rows.push_back({s.text(0), s.i64(1) != 0});
    });
    return rows;
}

// Two kept barcodes clash only when equal byte for byte; if either is new, equal trimmed forms
// clash as well. Kept "A1" and "A1 " may stand together, but a new "A1" beside "A1 " returns
// false. A new barcode must arrive trimmed, as it serves as its own trimmed form.
bool BarcodeRepeats::add(const std::string& barcode, bool kept) {
    std::string trimmed = kept ? trim_code(barcode) : barcode;
    for (const Added& a : added_) {
        if (a.barcode == barcode || (a.trimmed == trimmed && !(a.kept && kept))) return false;
    }
    added_.push_back(Added{barcode, std::move(trimmed), kept});
    return true;
}

std::vector<std::string> normalize_barcodes(const std::vector<std::string>& barcodes,
                                            const std::unordered_set<std::string>& held) {
    std::vector<std::string> cleaned;
    BarcodeRepeats repeats;
    for (const std::string& entry : barcodes) {
        // Looked up with the raw entry, before trimming: "A1 " counts as kept only if stored with
        // that blank.
        const bool kept = held.count(entry) != 0;
        std::string barcode = kept ? entry : trim_code(entry);
        // Blank entries are dropped without an error, so the first entry left becomes the primary.
        if (barcode.empty()) continue;
        if (!repeats.add(barcode, kept)) throw AppError("INVALID_INPUT", "条码重复：" + barcode);
        cleaned.push_back(std::move(barcode));
    }
    return cleaned;
}

void replace_item_barcodes(sqlite3* conn, int64_t item_id, const std::vector<std::string>& barcodes,
                           bool holders_checked) {
    std::string field;  // the item's own barcode column
    {
        CachedStmt s = Db::cached(conn, "SELECT code, barcode FROM item WHERE id = ?;");
        s->bind(1, item_id);
        // An item with an empty code is treated as missing.
        if (!s->step() || s->text(0).empty()) throw AppError("NOT_FOUND", "商品不存在");
        field = s->text(1);
    }
    // Must be read before the DELETE below, since it decides which barcodes count as kept.
    std::unordered_set<std::string> stored;
    {
        CachedStmt s = Db::cached(conn, "SELECT barcode FROM item_barcode WHERE item_id = ?;");
        s->bind(1, item_id);
        while (s->step()) stored.insert(s->text(0));
    }
    const std::vector<std::string> cleaned = normalize_barcodes(barcodes, stored);
    for (const std::string& barcode : cleaned) {
        // Stored barcodes skip the text rule, so an old one that breaks it does not block the
        // save.
        if (stored.count(barcode) == 0) check_text(barcode, "条码", TextRule::barcode);
    }
    for (const std::string& barcode : cleaned) {
        // With `holders_checked` set, the caller answers for no other item holding these barcodes.
        if (holders_checked) break;
        const bool kept = stored.count(barcode) != 0;
        if (const std::optional<std::string> holder = other_holder(conn, item_id, barcode, kept)) {
            throw AppError("DUPLICATE_BARCODE", "条码已被商品占用：" + barcode + "（" + *holder + "）");
        }
    }
    {
        // Every refusal above comes before this first change. Kept barcodes are deleted too and
        // return with a new id and creation time.
        CachedStmt s = Db::cached(conn, "DELETE FROM item_barcode WHERE item_id = ?;");
        s->bind(1, item_id);
        s->run();
    }
    const std::string now = now_text();
    for (size_t i = 0; i < cleaned.size(); ++i) {
        CachedStmt s = Db::cached(
            conn, "INSERT INTO item_barcode (id, item_id, barcode, is_primary, created_at) VALUES (?, ?, ?, ?, ?);");
        s->bind(1, next_id()).bind(2, item_id).bind(3, cleaned[i]).bind(4, int64_t{i == 0 ? 1 : 0}).bind(5, now);
        s->run();
    }
    // Only a new primary changes the item row (and its version).
    const std::string primary = cleaned.empty() ? std::string() : cleaned.front();
    // An empty list gives an empty primary, which clears a filled column; reordering the list
    // behind the same first barcode leaves the item row alone.
    if (primary == field) return;
    CachedStmt s = Db::cached(conn, "UPDATE item SET barcode = ? WHERE id = ?;");
    s->bind(1, primary).bind(2, item_id);
    s->run();
}

void replace_item_barcodes(Db& db, int64_t item_id, const std::vector<std::string>& barcodes) {
    db.write([&](sqlite3* conn) { replace_item_barcodes(conn, item_id, barcodes); });
}

} // namespace mirvel
