// See streamed_table.h.
#include "http/streamed_table.h"

#include <httplib.h>

#include <memory>

#include "core/db.h"
#include "http/http_json.h"

namespace mirvel {

const char* table_content_type(TableFormat format) {
    return format == TableFormat::xlsx ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                       : "text/csv; charset=utf-8";
}

void send_streamed_table(httplib::Response& res, const Db& db, TableFormat format, std::string sheet_name,
                         const std::string& content_disposition, TableProducer produce,
                         std::vector<size_t> text_columns) {
    res.status = 200;
    res.set_header("Content-Disposition", content_disposition);
    // Shared so that copies of the provider use one producer instead of each copying it with all
    // it captured.
    auto job = std::make_shared<TableProducer>(std::move(produce));
    const Db* source = &db;
    res.set_chunked_content_provider(
        table_content_type(format),
        safe_chunked_provider([job, source, format, sheet_name = std::move(sheet_name),
                               text_columns = std::move(text_columns)](size_t, httplib::DataSink& sink) -> bool {
            // The whole file is written within this one call.
            source->read_detached([&](sqlite3* conn) {
                TableStream out(
                    format, sheet_name,
                    [&sink](std::string_view bytes) {
                        // False means the bytes did not reach the client; is_writable is asked
                        // first so that nothing is written to a closed connection.
                        return sink.is_writable() && sink.write(bytes.data(), bytes.size());
                    },
                    text_columns);
                (*job)(conn, out);
                // Must come before sink.done(), as it may still write through the sink. If the
                // producer throws, neither is reached and the answer gets no proper end.
                out.finish();
            });
            sink.done();
            return true;
        }));
}

void send_streamed_table(httplib::Response& res, std::shared_ptr<DetachedRead> read, TableFormat format,
                         std::string sheet_name, const std::string& content_disposition, TableProducer produce,
                         std::vector<size_t> text_columns) {
    res.status = 200;
    res.set_header("Content-Disposition", content_disposition);
    // Keeps the snapshot and its producer together under one owner, so that resetting `read` is
    // seen by every copy of the provider. If the answer is dropped before it runs, releasing the
    // job lets go of this hold on the snapshot.
    struct Job {
        std::shared_ptr<DetachedRead> read;
        TableProducer produce;
    };
    auto job = std::make_shared<Job>(Job{std::move(read), std::move(produce)});
    res.set_chunked_content_provider(
        table_content_type(format),
        safe_chunked_provider([job, format, sheet_name = std::move(sheet_name),
                               text_columns = std::move(text_columns)](size_t, httplib::DataSink& sink) -> bool {
            if (!job->read) return false;  // called again after the end: nothing more
            {
                // The inner block destroys the table stream before the read is reset below, so it
                // is gone before the connection its rows came from.
                TableStream out(
                    format, sheet_name,
                    [&sink](std::string_view bytes) {
                        return sink.is_writable() && sink.write(bytes.data(), bytes.size());
                    },
                    text_columns);
                job->produce(job->read->conn(), out);
                out.finish();
            }
            // The snapshot is no longer needed once the rows are out.
            job->read.reset();
            sink.done();
            return true;
        }));
}

} // namespace mirvel
