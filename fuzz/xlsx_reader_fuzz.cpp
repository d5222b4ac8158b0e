// Fuzz target for the upload readers: any bytes go through the ZIP reader
// and the XLSX reader; a refusal (AppError) is the expected outcome, anything
// else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/xlsx_reader.h"
#include "core/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        mirvel::ZipArchive zip(bytes);
        for (const auto& entry : zip.entries()) {
            try {
                zip.extract(entry);
            } catch (const mirvel::AppError&) {
            }
        }
    } catch (const mirvel::AppError&) {
    }
    try {
        mirvel::SheetTable table = mirvel::read_first_sheet(bytes);
        mirvel::ColumnMap map = mirvel::map_columns(table.header, table.header, {});
        for (const auto& row : table.rows) {
            for (const auto& name : table.header) (void)map.cell(row, name);
        }
    } catch (const mirvel::AppError&) {
    }
    return 0;
}
