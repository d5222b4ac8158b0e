// Suppliers: the generated family with one difference. Every live supplier
// has its partner row (and the map row that leads to it), made in the same
// transaction as the supplier, so it can be listed and merged before its
// first posting.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "gen/supplier.h"

struct sqlite3;

namespace mirvel {

class Db;

class SupplierService : public gen::SupplierStore {
public:
    explicit SupplierService(Db& db) : db_(db), generated_(db) {}

    std::vector<gen::SupplierRow> list() const override { return generated_.list(); }
    static void validate(const gen::SupplierRow& row) { gen::SupplierService::validate(row); }
    gen::SupplierRow create(gen::SupplierRow row) override;
    // Renaming renames the supplier's partner row too. `expected_version`,
    // when given, must be the stored row's: VERSION_CONFLICT.
    gen::SupplierRow update(int64_t id, gen::SupplierRow row,
                          std::optional<int64_t> expected_version = std::nullopt) override;
    // Soft-deletes the supplier and retires its partner row with it
    // (retire_partner_of_archive).
    void remove(int64_t id) override;

private:
    Db& db_;
    gen::SupplierService generated_;
};

// Start-up repair: a partner row for every live supplier that has no map row
// yet (suppliers made before partner rows came with them). Running it again
// changes nothing. Returns the number of partner rows made.
int64_t backfill_supplier_partners(sqlite3* conn);

} // namespace mirvel
