// Users' print templates in print_template and print_template_column: list,
// read, create, change under a version check, soft-delete, mark as the
// target's one default, and resolve which template prints a target now.
// Each read is one read transaction; each change one write transaction with
// its audit row.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "printing/print_template.h"

namespace mirvel {

class Db;

class PrintTemplateService {
public:
    explicit PrintTemplateService(Db& db) : db_(db) {}

    // Live templates (inactive ones too); an empty filter does not filter.
    // By kind, key, the default first, then id.
    std::vector<PrintTemplate> list(std::string_view target_type, std::string_view target_key) const;
    // NOT_FOUND "打印模板不存在或已删除" for a missing or deleted id.
    PrintTemplate get(int64_t id) const;
    PrintTemplate create(const PrintTemplate& input);
    // The version must be the stored one ("VERSION_CONFLICT"). May move the
    // template to another target.
    PrintTemplate update(int64_t id, const PrintTemplate& input);
    // Soft delete; the code stays taken. NOT_FOUND "记录不存在或已删除".
    void remove(int64_t id);
    // No version check: makes the template its target's only default.
    PrintTemplate set_default(int64_t id);
    // The active, live template `template_id` of this very target, else the
    // target's active default, else the built-in template (id 0). Never fails
    // for a missing template.
    PrintTemplate resolve(std::string_view target_type, std::string_view target_key, int64_t template_id) const;

private:
    Db& db_;
};

} // namespace mirvel
