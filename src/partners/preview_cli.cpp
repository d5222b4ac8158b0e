/*
 * Checks the schema version, runs the duplicate analysis once and hands the finished report to one
 * of three renderers, so the choice of format changes only the text and not the findings.
 */
#include "partners/preview_cli.h"

#include "core/db.h"
#include "core/error.h"
#include "partners/partner_preview.h"
#include "partners/preview_format.h"

namespace mirvel {

namespace {

constexpr int kTaxNumberSchema = 19;  // customer.tax_no, supplier.tax_no
constexpr int kPartnerSchema = 29;    // partner with merged_into and origin

} // namespace

std::string partner_preview_for_cli(const Db& db, const std::string& format) {
    const int version = db.schema_version();
    // The older schema is tested first to give the more specific message: v18 lacks the tax
    // number, v28 has it but stops at the second test, v29 passes.
    if (version < kTaxNumberSchema) {
        throw AppError("MIGRATION_REQUIRED", "数据库版本低于 v19，缺少税号字段；请先正常启动一次完成迁移");
    }
    if (version < kPartnerSchema) {
        throw AppError("MIGRATION_REQUIRED", "数据库版本为 v" + std::to_string(version) +
                                                 "，尚无往来单位档案（需 v29 及以上）；请先正常启动一次完成迁移");
    }
    const PartnerPreviewReport report = partner_merge_preview(db);
    if (format == "json") return partner_preview_json(report);
    if (format == "csv") return partner_preview_csv(report);
    return partner_preview_text(report);
}

} // namespace mirvel
