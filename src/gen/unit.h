// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// 计量单位 (table unit): record, data access and service.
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

struct UnitRow {
    int64_t id = 0;
    std::string code;  // unit code
    std::string name;  // unit name, copied into the unit text of items
    int64_t qty_decimals = 0;  // most decimal places of a document quantity in this unit
    bool status = true;  // in use
    int64_t version = 0;  // raised by one with every change of the stored row (a trigger does it)
};

// Plain statements over the live rows; no checks and no audit rows: the
// callers do those. insert and update run on the caller's write connection.
class UnitDao {
public:
    explicit UnitDao(Db& db) : db_(db) {}
    std::vector<UnitRow> list() const;
    std::optional<UnitRow> find(int64_t id) const;
    // The live row as the caller's connection sees it (inside its transaction).
    std::optional<UnitRow> find(sqlite3* conn, int64_t id) const;
    // Gives the row a new id from next_id, whatever it carried.
    void insert(sqlite3* conn, UnitRow& row) const;
    // Overwrites every field of the live row; none there: NOT_FOUND.
    void update(sqlite3* conn, const UnitRow& row) const;
    void soft_delete(sqlite3* conn, int64_t id) const;

private:
    Db& db_;
};

// What the routes of 计量单位 call: the service below, or a hand-written one
// built on it (src/masterdata/) that the composition root passes instead.
class UnitStore {
public:
    virtual ~UnitStore() = default;
    virtual std::vector<UnitRow> list() const = 0;
    virtual UnitRow create(UnitRow row) = 0;
    virtual UnitRow update(int64_t id, UnitRow row, std::optional<int64_t> expected_version) = 0;
    virtual void remove(int64_t id) = 0;
};

// Each write is one transaction: checks, the row and one audit row.
class UnitService : public UnitStore {
public:
    explicit UnitService(Db& db) : db_(db), dao_(db) {}
    std::vector<UnitRow> list() const override;
    // First broken rule: INVALID_INPUT. Touches no database.
    static void validate(const UnitRow& row);
    // First text over its limit or holding a refused character: INVALID_INPUT.
    // A value equal to the one in `stored` passes, whatever it holds.
    static void check_texts(const UnitRow& row, const UnitRow* stored);
    // Codes and barcodes lose the spaces and tabs at their ends, except a
    // value equal to the one in `stored`, which stays exactly as stored.
    static void trim_identifiers(UnitRow& row, const UnitRow* stored);
    UnitRow create(UnitRow row) override;
    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.
    UnitRow update(int64_t id, UnitRow row, std::optional<int64_t> expected_version = std::nullopt) override;
    void remove(int64_t id) override;

private:
    Db& db_;
    UnitDao dao_;
};

} // namespace mirvel::gen
