// See streamed_list.h.
#include "http/streamed_list.h"

#include <memory>

#include "http/http_json.h"
#include "http/streamed_json.h"

namespace mirvel {

void send_json_list(httplib::Response& res, const Db& db, JsonRowSource source) {
    // Capturing by reference is enough: the lambda runs before send_json_stream returns.
    send_json_stream(res, db, [&source](sqlite3* conn) -> JsonPartWriter {
        auto row = std::make_shared<nlohmann::json>();
        return [next = source(conn), row, begun = false](JsonText& out) mutable -> bool {
            if (!begun) {
                out.begin_array();
                begun = true;
            }
            // An empty list opens and closes in the same call and gives []. The row object is
            // reused and not cleared here, so the reader must overwrite what the last row left.
            if (!next(*row)) {
                out.end_array();
                return false;
            }
            out.value(json_text(*row));
            return true;
        };
    });
}

} // namespace mirvel
