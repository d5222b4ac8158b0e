// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// 仓库 (table warehouse): record, data access and service.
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

struct WarehouseRow {
    int64_t id = 0;
    std::string code;  // warehouse code
    std::string name;  // warehouse name
    bool is_default = false;  // marked as the default; nothing keeps the mark on a single warehouse
    bool status = true;  // in use
    int64_t version = 0;  // raised by one with every change of the stored row (a trigger does it)
};

// Plain statements over the live rows; no checks and no audit rows: the
// callers do those. insert and update run on the caller's write connection.
class WarehouseDao {
public:
    explicit WarehouseDao(Db& db) : db_(db) {}
    std::vector<WarehouseRow> list() const;
    std::optional<WarehouseRow> find(int64_t id) const;
    // The live row as the caller's connection sees it (inside its transaction).
    std::optional<WarehouseRow> find(sqlite3* conn, int64_t id) const;
    // Gives the row a new id from next_id, whatever it carried.
    void insert(sqlite3* conn, WarehouseRow& row) const;
    // Overwrites every field of the live row; none there: NOT_FOUND.
    void update(sqlite3* conn, const WarehouseRow& row) const;
    void soft_delete(sqlite3* conn, int64_t id) const;

private:
    Db& db_;
};

// What the routes of 仓库 call: the service below, or a hand-written one
// built on it (src/masterdata/) that the composition root passes instead.
class WarehouseStore {
public:
    virtual ~WarehouseStore() = default;
    virtual std::vector<WarehouseRow> list() const = 0;
    virtual WarehouseRow create(WarehouseRow row) = 0;
    virtual WarehouseRow update(int64_t id, WarehouseRow row, std::optional<int64_t> expected_version) = 0;
    virtual void remove(int64_t id) = 0;
};

// Each write is one transaction: checks, the row and one audit row.
class WarehouseService : public WarehouseStore {
public:
    explicit WarehouseService(Db& db) : db_(db), dao_(db) {}
    std::vector<WarehouseRow> list() const override;
    // First broken rule: INVALID_INPUT. Touches no database.
    static void validate(const WarehouseRow& row);
    // First text over its limit or holding a refused character: INVALID_INPUT.
    // A value equal to the one in `stored` passes, whatever it holds.
    static void check_texts(const WarehouseRow& row, const WarehouseRow* stored);
    // Codes and barcodes lose the spaces and tabs at their ends, except a
    // value equal to the one in `stored`, which stays exactly as stored.
    static void trim_identifiers(WarehouseRow& row, const WarehouseRow* stored);
    WarehouseRow create(WarehouseRow row) override;
    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.
    WarehouseRow update(int64_t id, WarehouseRow row, std::optional<int64_t> expected_version = std::nullopt) override;
    void remove(int64_t id) override;

private:
    Db& db_;
    WarehouseDao dao_;
};

} // namespace mirvel::gen
