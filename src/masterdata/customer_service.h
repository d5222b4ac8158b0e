// Customers: the generated family with one difference. The credit limit that
// counts lives on the customer's partner row (where the document credit check
// reads it); the customer row keeps a mirror. Every write here updates both.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "gen/customer.h"

struct sqlite3;

namespace mirvel {

class Db;

class CustomerService : public gen::CustomerStore {
public:
    explicit CustomerService(Db& db) : db_(db), generated_(db) {}

    // Live customers by code, each credit limit taken from its (surviving)
    // partner; a customer without partner shows its own column.
    std::vector<gen::CustomerRow> list() const override;
    // The partner's limit, else the live customer's own column, else 0.
    int64_t credit_limit_cents(int64_t customer_id) const;
    static void validate(const gen::CustomerRow& row);
    // A credit limit lies within 0..kMaxAmountCents; an update may send the
    // limit that counts back unchanged whatever it is.
    gen::CustomerRow create(gen::CustomerRow row) override;
    // `expected_version`, when given, must be the stored row's: VERSION_CONFLICT.
    gen::CustomerRow update(int64_t id, gen::CustomerRow row,
                          std::optional<int64_t> expected_version = std::nullopt) override;
    // Soft-deletes the customer and retires its partner row with it
    // (retire_partner_of_archive). Renaming renames the partner row too.
    void remove(int64_t id) override;

private:
    Db& db_;
    gen::CustomerService generated_;
};

// The limit that counts for a customer, read on the caller's connection:
// its surviving partner's (merges followed), else the live customer's own
// column, else 0. CustomerService::credit_limit_cents in a transaction of its own.
int64_t customer_credit_limit_cents(sqlite3* conn, int64_t customer_id);

// The one writer of the mirror: the limit goes to the customer's surviving
// partner (created from the customer row when missing) and to the customer
// row. Customer id <= 0: INVALID_INPUT; no customer: NOT_FOUND.
void set_customer_credit_limit(sqlite3* conn, int64_t customer_id, int64_t limit_cents);

// Start-up repair: live customers whose own unmerged partner still has limit 0
// while the customer row has one get the customer's value. Returns the count.
int64_t repair_customer_credit_mirror(sqlite3* conn);

} // namespace mirvel
