// An item's barcodes: the list in item_barcode (the first one primary) and
// the primary copied into item.barcode. A barcode belongs to one item only,
// soft-deleted items included. No audit row and no update stamp are written.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace mirvel {

class Db;

struct ItemBarcodeRow {
    std::string barcode;
    bool primary = false;
};

// Primary first, then by row id; empty for an item without barcodes or an
// unknown id.
std::vector<ItemBarcodeRow> item_barcodes(const Db& db, int64_t item_id);

// The repeat rule of one barcode list: barcodes are compared trimmed
// (trim_code), except that two kept as the item stores them repeat only byte
// for byte (both stay, as stored).
class BarcodeRepeats {
public:
    // False when `barcode` repeats one added before; `kept`: as stored.
    bool add(const std::string& barcode, bool kept);

private:
    struct Added {
        std::string barcode;
        std::string trimmed;
        bool kept;
    };
    std::vector<Added> added_;  // a list holds a few
};

// Trims each entry (trim_code: every Unicode White_Space character at its
// ends), drops the empty ones and keeps the order. An entry equal byte for
// byte to one of `held` (the item's stored barcodes) stays as stored. A
// repeat, compared trimmed (two stored entries only byte for byte), is
// refused with INVALID_INPUT "条码重复：<barcode>".
std::vector<std::string> normalize_barcodes(const std::vector<std::string>& barcodes,
                                            const std::unordered_set<std::string>& held = {});

// Replaces all barcodes of the item on the caller's transaction; the first
// cleaned barcode becomes primary. A barcode the item holds keeps its stored
// text; a new one may not equal, trimmed, one another item holds (deleted
// items too). Every check runs before the first write. `holders_checked`: the
// caller has already looked every barcode up against the other items in
// this same transaction (the import), so that look-up is not repeated.
void replace_item_barcodes(sqlite3* conn, int64_t item_id, const std::vector<std::string>& barcodes,
                           bool holders_checked = false);
// The same in a write transaction of its own: all or nothing.
void replace_item_barcodes(Db& db, int64_t item_id, const std::vector<std::string>& barcodes);

} // namespace mirvel
