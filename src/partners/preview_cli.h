// The command-line preview: the schema check and the chosen rendering.
#pragma once
#include <string>

namespace mirvel {

class Db;

// The rendering of the preview in `format` ("json", "csv", else text).
// Refuses with "MIGRATION_REQUIRED" a database older than the partner
// tables, before any statement could fail on a missing column.
std::string partner_preview_for_cli(const Db& db, const std::string& format);

} // namespace mirvel
