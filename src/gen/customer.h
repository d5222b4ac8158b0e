// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// 客户 (table customer): record, data access and service.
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

struct CustomerRow {
    int64_t id = 0;
    std::string code;  // customer code
    std::string name;  // customer name
    std::string contact;  // contact person
    std::string phone;  // telephone
    std::string tax_no;  // tax registration number
    int64_t credit_limit_cents = 0;  // credit limit; the partner row holds the value that counts, this is its mirror
    std::string address;  // address
    bool status = true;  // in use
    int64_t version = 0;  // raised by one with every change of the stored row (a trigger does it)
};

// Plain statements over the live rows; no checks and no audit rows: the
// callers do those. insert and update run on the caller's write connection.
class CustomerDao {
public:
    explicit CustomerDao(Db& db) : db_(db) {}
    std::vector<CustomerRow> list() const;
    std::optional<CustomerRow> find(int64_t id) const;
    // The live row as the caller's connection sees it (inside its transaction).
    std::optional<CustomerRow> find(sqlite3* conn, int64_t id) const;
    // Gives the row a new id from next_id, whatever it carried.
    void insert(sqlite3* conn, CustomerRow& row) const;
    // Overwrites every field of the live row; none there: NOT_FOUND.
    void update(sqlite3* conn, const CustomerRow& row) const;
    void soft_delete(sqlite3* conn, int64_t id) const;

private:
    Db& db_;
};

// What the routes of 客户 call: the service below, or a hand-written one
// built on it (src/masterdata/) that the composition root passes instead.
class CustomerStore {
public:
    virtual ~CustomerStore() = default;
    virtual std::vector<CustomerRow> list() const = 0;
    virtual CustomerRow create(CustomerRow row) = 0;
    virtual CustomerRow update(int64_t id, CustomerRow row, std::optional<int64_t> expected_version) = 0;
    virtual void remove(int64_t id) = 0;
};

// Each write is one transaction: checks, the row and one audit row.
class CustomerService : public CustomerStore {
public:
    explicit CustomerService(Db& db) : db_(db), dao_(db) {}
    std::vector<CustomerRow> list() const override;
    // First broken rule: INVALID_INPUT. Touches no database.
    static void validate(const CustomerRow& row);
    // First text over its limit or holding a refused character: INVALID_INPUT.
    // A value equal to the one in `stored` passes, whatever it holds.
    static void check_texts(const CustomerRow& row, const CustomerRow* stored);
    // Codes and barcodes lose the spaces and tabs at their ends, except a
    // value equal to the one in `stored`, which stays exactly as stored.
    static void trim_identifiers(CustomerRow& row, const CustomerRow* stored);
    CustomerRow create(CustomerRow row) override;
    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.
    CustomerRow update(int64_t id, CustomerRow row, std::optional<int64_t> expected_version = std::nullopt) override;
    void remove(int64_t id) override;

private:
    Db& db_;
    CustomerDao dao_;
};

} // namespace mirvel::gen
