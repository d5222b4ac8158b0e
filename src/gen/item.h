// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// 商品 (table item): record, data access and service.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace mirvel {
class Db;
}

namespace mirvel::gen {

struct ItemRow {
    int64_t id = 0;
    std::string code;  // item code
    std::string name;  // item name
    std::string spec;  // specification
    std::string barcode;  // primary barcode; the full list lives in item_barcode
    std::string unit{"件"};  // unit name as shown on documents, refreshed from unit_id on every save
    int64_t unit_id = 1;  // unit id; 1 is the built-in unit 件, 0 keeps the unit text as given
    int64_t category_id = 0;  // item category id, 0 for none
    int64_t tax_rate_bp = 0;  // tax rate in basis points
    bool status = true;  // in use
    int64_t version = 0;  // raised by one with every change of the stored row (a trigger does it)
};

// Plain statements over the live rows; no checks and no audit rows: the
// callers do those. insert and update run on the caller's write connection.
class ItemDao {
public:
    explicit ItemDao(Db& db) : db_(db) {}
    std::vector<ItemRow> list() const;
    std::optional<ItemRow> find(int64_t id) const;
    // The live row as the caller's connection sees it (inside its transaction).
    std::optional<ItemRow> find(sqlite3* conn, int64_t id) const;
    // Gives the row a new id from next_id, whatever it carried.
    void insert(sqlite3* conn, ItemRow& row) const;
    // Overwrites every field of the live row; none there: NOT_FOUND.
    void update(sqlite3* conn, const ItemRow& row) const;
    void soft_delete(sqlite3* conn, int64_t id) const;

private:
    Db& db_;
};

// What the routes of 商品 call: the service below, or a hand-written one
// built on it (src/masterdata/) that the composition root passes instead.
class ItemStore {
public:
    virtual ~ItemStore() = default;
    virtual std::vector<ItemRow> list() const = 0;
    virtual ItemRow create(ItemRow row) = 0;
    virtual ItemRow update(int64_t id, ItemRow row, std::optional<int64_t> expected_version) = 0;
    virtual void remove(int64_t id) = 0;
};

// Each write is one transaction: checks, the row and one audit row.
class ItemService : public ItemStore {
public:
    explicit ItemService(Db& db) : db_(db), dao_(db) {}
    std::vector<ItemRow> list() const override;
    // First broken rule: INVALID_INPUT. Touches no database.
    static void validate(const ItemRow& row);
    // First text over its limit or holding a refused character: INVALID_INPUT.
    // A value equal to the one in `stored` passes, whatever it holds.
    static void check_texts(const ItemRow& row, const ItemRow* stored);
    // Codes and barcodes lose the spaces and tabs at their ends, except a
    // value equal to the one in `stored`, which stays exactly as stored.
    static void trim_identifiers(ItemRow& row, const ItemRow* stored);
    ItemRow create(ItemRow row) override;
    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.
    ItemRow update(int64_t id, ItemRow row, std::optional<int64_t> expected_version = std::nullopt) override;
    void remove(int64_t id) override;

private:
    Db& db_;
    ItemDao dao_;
};

} // namespace mirvel::gen
