// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// 职员 (table employee): record, data access and service.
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

struct EmployeeRow {
    int64_t id = 0;
    std::string code;  // employee number
    std::string name;  // employee name
    std::string phone;  // telephone
    std::string department;  // department
    std::string position;  // position
    int64_t user_id = 0;  // id of the employee's user account, stored and answered unchanged
    bool status = true;  // employed
    int64_t version = 0;  // raised by one with every change of the stored row (a trigger does it)
};

// Plain statements over the live rows; no checks and no audit rows: the
// callers do those. insert and update run on the caller's write connection.
class EmployeeDao {
public:
    explicit EmployeeDao(Db& db) : db_(db) {}
    std::vector<EmployeeRow> list() const;
    std::optional<EmployeeRow> find(int64_t id) const;
    // The live row as the caller's connection sees it (inside its transaction).
    std::optional<EmployeeRow> find(sqlite3* conn, int64_t id) const;
    // Gives the row a new id from next_id, whatever it carried.
    void insert(sqlite3* conn, EmployeeRow& row) const;
    // Overwrites every field of the live row; none there: NOT_FOUND.
    void update(sqlite3* conn, const EmployeeRow& row) const;
    void soft_delete(sqlite3* conn, int64_t id) const;

private:
    Db& db_;
};

// What the routes of 职员 call: the service below, or a hand-written one
// built on it (src/masterdata/) that the composition root passes instead.
class EmployeeStore {
public:
    virtual ~EmployeeStore() = default;
    virtual std::vector<EmployeeRow> list() const = 0;
    virtual EmployeeRow create(EmployeeRow row) = 0;
    virtual EmployeeRow update(int64_t id, EmployeeRow row, std::optional<int64_t> expected_version) = 0;
    virtual void remove(int64_t id) = 0;
};

// Each write is one transaction: checks, the row and one audit row.
class EmployeeService : public EmployeeStore {
public:
    explicit EmployeeService(Db& db) : db_(db), dao_(db) {}
    std::vector<EmployeeRow> list() const override;
    // First broken rule: INVALID_INPUT. Touches no database.
    static void validate(const EmployeeRow& row);
    // First text over its limit or holding a refused character: INVALID_INPUT.
    // A value equal to the one in `stored` passes, whatever it holds.
    static void check_texts(const EmployeeRow& row, const EmployeeRow* stored);
    // Codes and barcodes lose the spaces and tabs at their ends, except a
    // value equal to the one in `stored`, which stays exactly as stored.
    static void trim_identifiers(EmployeeRow& row, const EmployeeRow* stored);
    EmployeeRow create(EmployeeRow row) override;
    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.
    EmployeeRow update(int64_t id, EmployeeRow row, std::optional<int64_t> expected_version = std::nullopt) override;
    void remove(int64_t id) override;

private:
    Db& db_;
    EmployeeDao dao_;
};

} // namespace mirvel::gen
