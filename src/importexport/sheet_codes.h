// How the code cell of an import row names a stored record: a cell equal
// byte for byte to a stored code names that record, even where stored codes
// are alike once trimmed (they are kept as stored); any other cell is
// trimmed (trim_code) and names the one record whose code is the same once
// trimmed, or a new record. Shared by the item, supplier and customer rows
// and by the rows of the opening balances.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text_rules.h"
#include "importexport/import_common.h"

namespace mirvel {

// Stored values by code, found as an import's code cell names them: a cell
// equal byte for byte to a stored code names that one; any other cell names
// every value whose code is the same once trimmed (none, one, or several
// alike once trimmed).
template <class T>
class CodeLookup {
public:
    void reserve(size_t n) {
        exact_.reserve(n);
        trimmed_.reserve(n);
    }
    void add(const std::string& code, T value) {
        exact_.emplace(code, value);
        trimmed_[trim_code(code)].push_back(std::move(value));
    }
    std::vector<T> named(const std::string& cell) const {
        if (const auto found = exact_.find(cell); found != exact_.end()) return {found->second};
        const auto found = trimmed_.find(trim_code(cell));
        return found == trimmed_.end() ? std::vector<T>{} : found->second;
    }

private:
    std::unordered_map<std::string, T> exact_;
    std::unordered_map<std::string, std::vector<T>> trimmed_;
};

// The loaded records (ItemRecord, PartnerRecord: id, code, is_deleted) by
// code. Points into `records`.
template <class Record>
class CodeIndex {
public:
    explicit CodeIndex(const std::vector<Record>& records) {
        codes_.reserve(records.size());
        for (const Record& r : records) codes_.add(r.code, &r);
    }

    // The records a cell names: one, none, or several alike once trimmed.
    std::vector<const Record*> named(const std::string& cell) const { return codes_.named(cell); }

private:
    CodeLookup<const Record*> codes_;
};

// The one live record an opening row's code cell names, or none with the
// row's problem: `missing` followed by the cell, or the cell naming several
// records alike once trimmed.
template <class T, class Problem>
std::optional<T> named_live(const CodeLookup<T>& codes, const std::string& cell, const std::string& missing,
                            Problem&& problem) {
    std::vector<T> found = codes.named(cell);
    if (found.size() == 1) return std::move(found.front());
    problem(found.empty() ? missing + cell : ambiguous_code_reason(trim_code(cell)));
    return std::nullopt;
}

// The code checks of one row, in their order: empty ("不能为空"), a record
// (or new code) named on an earlier row ("与第 N 行重复"; not looked up
// further, so the row counts as new), several records alike once trimmed,
// a deleted record. `code` becomes the cell trimmed, the code a new record
// takes; the live record named comes back, none for a new record or a
// problem. `seen` lives through the sheet; `planned_live` as for
// deleted_record_reason.
template <class Record>
const Record* check_sheet_code(const CodeIndex<Record>& index, const std::string& cell, int32_t row,
                               const char* column, std::string& code,
                               std::unordered_map<std::string, int32_t>& seen, std::vector<ImportIssue>& errors,
                               const std::unordered_set<int64_t>* planned_live) {
    code = trim_code(cell);
    const auto problem = [&](std::string reason) { errors.push_back(ImportIssue{row, column, std::move(reason)}); };
    if (code.empty()) {
        problem("不能为空");
        return nullptr;
    }
    const std::vector<const Record*> named = index.named(cell);
    // Rows naming one stored record repeat each other, whatever blanks
    // their cells carry; new codes repeat once trimmed. A record's key
    // starts with NUL, which no sheet cell holds.
    const std::string key = named.size() == 1 ? std::string(1, '\0') + std::to_string(named.front()->id) : code;
    if (const auto [earlier, first] = seen.emplace(key, row); !first) {
        problem("与第 " + std::to_string(earlier->second) + " 行重复");
        return nullptr;
    }
    if (named.size() > 1) {
        problem(ambiguous_code_reason(code));
        return nullptr;
    }
    if (named.empty()) return nullptr;
    if (named.front()->is_deleted) {
        problem(deleted_record_reason(planned_live, named.front()->id));
        return nullptr;
    }
    return named.front();
}

} // namespace mirvel
