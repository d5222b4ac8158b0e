// An item's barcodes: the list in item_barcode (the first one primary) and
// the primary copied into item.barcode. A barcode belongs to one item only,
// soft-deleted items included. No audit row and no update stamp are written.
#pragma once
#include <cstdint>
#include <string>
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

// Trims space, tab, CR and LF from both ends of each entry, drops the empty
// ones and keeps the order. A repeat (byte for byte after trimming) is refused
// with INVALID_INPUT "条码重复：<barcode>".
std::vector<std::string> normalize_barcodes(const std::vector<std::string>& barcodes);

// Replaces all barcodes of the item on the caller's transaction; the first
// cleaned barcode becomes primary. Every check runs before the first write.
void replace_item_barcodes(sqlite3* conn, int64_t item_id, const std::vector<std::string>& barcodes);
// The same in a write transaction of its own: all or nothing.
void replace_item_barcodes(Db& db, int64_t item_id, const std::vector<std::string>& barcodes);

} // namespace mirvel
