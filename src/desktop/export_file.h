// Files the shell writes for the page (exports, PDFs): proposed names, the
// page's export body, and writing beside the target then renaming, so a
// failed write never leaves a half file under the chosen name.
#pragma once
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mirvel::desktop {

// The last path component of a proposed name; `fallback` when that is
// empty, "." or "..".
std::string proposed_file_name(const std::string& name, const std::string& fallback);

struct ExportPayload {
    std::string file_name;  // proposed, "report.csv" when absent
    std::string bytes;      // decoded contentBase64 when valid, else content as UTF-8
};
// Reads {filename, content, contentBase64}; a member of another kind counts
// as absent. Base64 is strict: one line, no spaces.
ExportPayload read_export_body(const nlohmann::json& body);

// A hidden name in the target's folder for writing before the rename.
std::filesystem::path sibling_temp_path(const std::filesystem::path& target);

// Writes `bytes` beside `target`, syncs and renames it over `target`.
// Empty on success, else the reason (Chinese, with the system's text).
std::string write_file_replacing(const std::filesystem::path& target, const std::string& bytes);

// Renames a finished `temp` over `target`; empty or the reason. `temp` is
// removed on failure.
std::string move_into_place(const std::filesystem::path& temp, const std::filesystem::path& target);

} // namespace mirvel::desktop
