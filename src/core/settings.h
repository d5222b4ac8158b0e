// The system settings users edit on the settings page, kept as text rows of
// app_setting. Reads fall back to defaults for missing or malformed values;
// saves validate first and audit every key whose stored text changes.
// The local sign-in keys of the same table belong to the HTTP server.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

namespace mirvel {

class Db;

struct CompanySettings {
    std::string name;
    std::string phone;
    std::string address;
};

struct SystemSettings {
    CompanySettings company;
    bool allow_negative_stock = false;     // stored "1" / "0"
    int32_t session_idle_minutes = 30;     // 1..1440
    int32_t session_absolute_hours = 12;   // 1..720
    std::string cost_basis = "INCLUSIVE";  // "INCLUSIVE" or "NET"
    std::string cost_basis_changed_at;     // local time of the last change, empty before any
};

struct SessionPolicy {
    int32_t idle_minutes = 30;
    int32_t absolute_hours = 12;
};

class SettingService {
public:
    explicit SettingService(Db& db) : db_(db) {}

    SystemSettings load() const;
    // Read on every request: kept in memory from the last read (this one or
    // load()) until any SettingService in the process saves settings, the
    // only writer of these keys while the program runs.
    SessionPolicy session_policy() const;
    CompanySettings company() const;
    // Validates (AppError "INVALID_INPUT"), saves changed keys with one audit
    // row each in one transaction, then returns a fresh load().
    SystemSettings update(const SystemSettings& next);

private:
    Db& db_;
    mutable std::mutex policy_mutex_;
    mutable SessionPolicy policy_;
    mutable uint64_t policy_generation_ = 0;  // 0: not read yet
};

} // namespace mirvel
