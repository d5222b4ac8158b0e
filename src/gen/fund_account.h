// generated — do not edit: produced by tools/codegen from schema/masterdata.json
// 资金账户 (table fund_account): record, data access and service.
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

struct FundAccountRow {
    int64_t id = 0;
    std::string code;  // account code
    std::string name;  // account name, unique like the code
    std::string kind{"CASH"};  // one of CASH, BANK, WECHAT, ALIPAY, OTHER
    std::string account_no;  // account number
    std::string bank_name;  // bank
    int64_t opening_cents = 0;  // opening balance; within what a document may carry
    int64_t sort_order = 0;  // position in account lists
    bool status = true;  // in use
    int64_t version = 0;  // raised by one with every change of the stored row (a trigger does it)
};

// Plain statements over the live rows; no checks and no audit rows: the
// callers do those. insert and update run on the caller's write connection.
class FundAccountDao {
public:
    explicit FundAccountDao(Db& db) : db_(db) {}
    std::vector<FundAccountRow> list() const;
    std::optional<FundAccountRow> find(int64_t id) const;
    // The live row as the caller's connection sees it (inside its transaction).
    std::optional<FundAccountRow> find(sqlite3* conn, int64_t id) const;
    // Gives the row a new id from next_id, whatever it carried.
    void insert(sqlite3* conn, FundAccountRow& row) const;
    // Overwrites every field of the live row; none there: NOT_FOUND.
    void update(sqlite3* conn, const FundAccountRow& row) const;
    void soft_delete(sqlite3* conn, int64_t id) const;

private:
    Db& db_;
};

// What the routes of 资金账户 call: the service below, or a hand-written one
// built on it (src/masterdata/) that the composition root passes instead.
class FundAccountStore {
public:
    virtual ~FundAccountStore() = default;
    virtual std::vector<FundAccountRow> list() const = 0;
    virtual FundAccountRow create(FundAccountRow row) = 0;
    virtual FundAccountRow update(int64_t id, FundAccountRow row, std::optional<int64_t> expected_version) = 0;
    virtual void remove(int64_t id) = 0;
};

// Each write is one transaction: checks, the row and one audit row.
class FundAccountService : public FundAccountStore {
public:
    explicit FundAccountService(Db& db) : db_(db), dao_(db) {}
    std::vector<FundAccountRow> list() const override;
    // First broken rule: INVALID_INPUT. Touches no database.
    static void validate(const FundAccountRow& row);
    // First text over its limit or holding a refused character: INVALID_INPUT.
    // A value equal to the one in `stored` passes, whatever it holds.
    static void check_texts(const FundAccountRow& row, const FundAccountRow* stored);
    // Codes and barcodes lose the spaces and tabs at their ends, except a
    // value equal to the one in `stored`, which stays exactly as stored.
    static void trim_identifiers(FundAccountRow& row, const FundAccountRow* stored);
    FundAccountRow create(FundAccountRow row) override;
    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.
    FundAccountRow update(int64_t id, FundAccountRow row, std::optional<int64_t> expected_version = std::nullopt) override;
    void remove(int64_t id) override;

private:
    Db& db_;
    FundAccountDao dao_;
};

} // namespace mirvel::gen
