#include "reports/report_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>

#include "core/csv.h"
#include "core/db.h"
#include "core/error.h"
#include "core/log.h"
#include "core/xlsx_writer.h"
#include "http/http_json.h"
#include "http/large_answers.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

constexpr size_t kXlsxReadSize = 65536;

std::string disposition(std::string_view file_name) {
    return "attachment; filename=\"" + std::string(file_name) + "\"";
}

std::string first_value(const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// An open file descriptor, closed when the last owner lets go.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

bool csv_requested(const httplib::Request& req) { return first_value(req, "format") == "csv"; }

bool xlsx_requested(const httplib::Request& req) { return first_value(req, "format") == "xlsx"; }

std::optional<TableFormat> requested_format(const httplib::Request& req) {
    if (csv_requested(req)) return TableFormat::csv;
    if (xlsx_requested(req)) return TableFormat::xlsx;
    return std::nullopt;
}

void write_preamble(TableStream& out, std::string_view title, std::string_view filter_text) {
    using C = TableCell;
    const std::string now = now_text();
    // The filter text echoes the request's parameters, which need not be
    // UTF-8: both files get U+FFFD for what is not.
    const std::string filter = utf8_or_replacement(filter_text);
    out.row({C::plain("报表"), C::plain(title)});
    out.row({C::plain("筛选条件"), C::text(filter)});
    out.row({C::plain("导出时间"), C::plain(now)});
    out.row({C::plain("金额说明"), C::plain(kAmountNote)});
    out.row({});
}

std::string report_file_name(std::string_view prefix, TableFormat format) {
    return std::string(prefix) + date_stamp() + (format == TableFormat::xlsx ? ".xlsx" : ".csv");
}

void send_report_file(httplib::Response& res, TableFormat format, std::string_view sheet, std::string_view file_name,
                      const ReportRows& write) {
    std::string body;
    {
        TableStream out(format, std::string(sheet), [&body](std::string_view bytes) {
            body.append(bytes);
            return true;
        });
        write(out);
        out.finish();
    }
    res.status = 200;
    res.set_header("Content-Disposition", disposition(file_name));
    res.set_content(std::move(body), table_content_type(format));
}

std::shared_ptr<void> take_export_slot() { return take_export_place(); }

int exports_running() { return export_places_taken(); }

void refuse_busy_export(httplib::Response& res) {
    json_error(res, 503, "EXPORT_BUSY", "正在进行的导出过多，请稍后再试");
}

void refuse_failed_export(httplib::Response& res) { json_error(res, 500, "EXPORT_FAILED", "导出文件生成失败"); }

void send_csv_stream(httplib::Response& res, std::shared_ptr<DetachedRead> read, std::string_view file_name,
                     TableProducer produce, std::shared_ptr<void> slot) {
    // The producer holds the slot and lets it go when its rows end, before the
    // last bytes leave: whoever downloads one file after another never finds
    // the slot of the previous one still taken. An answer never started frees
    // it with the producer.
    send_streamed_table(
        res, std::move(read), TableFormat::csv, std::string(), disposition(file_name),
        [produce = std::move(produce), slot = std::move(slot)](sqlite3* conn, TableStream& out) mutable {
            struct Release {
                std::shared_ptr<void>& held;
                ~Release() { held.reset(); }
            } release{slot};
            produce(conn, out);
        });
}

std::string build_xlsx_file(const Db& db, std::string sheet, const TableProducer& produce) {
    std::string path;
    const int fd = create_xlsx_temp_file(".xlsx", path);
    if (fd < 0) {
        log_message(LogLevel::ERROR, "导出临时文件无法创建");
        return "";
    }
    OpenFile file(fd);
    bool written = true;
    try {
        db.read_detached([&](sqlite3* conn) {
            TableStream out(TableFormat::xlsx, std::move(sheet), [&](std::string_view bytes) {
                written = write_all(file.fd, bytes);
                return written;
            });
            produce(conn, out);
            out.finish();
        });
        if (::fsync(file.fd) != 0) written = false;
    } catch (const AppError& e) {
        ::unlink(path.c_str());
        // The file itself failed (the disk, the 4 GiB ZIP limit): no download.
        if (!written || e.code() == "EXPORT_FAILED") {
            log_message(LogLevel::ERROR, std::string("导出文件写入失败: ") + e.what());
            return "";
        }
        throw;
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    if (!written) {
        ::unlink(path.c_str());
        log_message(LogLevel::ERROR, "导出文件写入失败");
        return "";
    }
    return path;
}

void send_xlsx_file(httplib::Response& res, std::string_view file_name, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Unlinked while open: the descriptor keeps the bytes, and nothing can
    // be left behind whatever becomes of the answer.
    ::unlink(path.c_str());
    if (fd < 0) {
        refuse_failed_export(res);
        return;
    }
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        refuse_failed_export(res);
        return;
    }
    res.status = 200;
    res.set_header("Content-Disposition", disposition(file_name));
    res.set_content_provider(
        static_cast<size_t>(st.st_size), table_content_type(TableFormat::xlsx),
        safe_sized_provider([file](size_t offset, size_t length, httplib::DataSink& sink) -> bool {
            std::string buffer(std::min(length, kXlsxReadSize), '\0');
            while (length > 0) {
                const size_t want = std::min(length, kXlsxReadSize);
                const ssize_t n = ::pread(file->fd, buffer.data(), want, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;  // the file shrank: break the transfer
                if (!sink.write(buffer.data(), static_cast<size_t>(n))) return false;
                offset += static_cast<size_t>(n);
                length -= static_cast<size_t>(n);
            }
            return true;
        }));
}

void send_report_stream(httplib::Response& res, const Db& db, TableFormat format, std::string sheet,
                        std::string_view file_name, const ReportPrepare& prepare) {
    std::shared_ptr<void> slot = take_export_slot();
    if (!slot) {
        refuse_busy_export(res);
        return;
    }
    if (format == TableFormat::csv) {
        // What must hold before the first byte (totals that fit, a row count)
        // is read here, so a refusal is an ordinary error answer; the rows
        // follow from the same snapshot.
        std::shared_ptr<DetachedRead> read = db.open_read();
        TableProducer produce = prepare(read->conn());
        send_csv_stream(res, std::move(read), file_name, std::move(produce), std::move(slot));
        return;
    }
    const std::string path =
        build_xlsx_file(db, std::move(sheet), [&prepare](sqlite3* conn, TableStream& out) { prepare(conn)(conn, out); });
    slot.reset();
    if (path.empty()) {
        refuse_failed_export(res);
        return;
    }
    send_xlsx_file(res, file_name, path);
}

} // namespace mirvel
