// The embedded front end: "/favicon.ico", "/" and a catch-all for simple
// paths, answered from the compiled-in table only, never from disk.
#include <httplib.h>

#include "http/http_json.h"
#include "server/server_routes.h"

namespace mirvel {

namespace {

// Answers GET requests for the front end by passing a path to the lookup and sending the bytes and
// type it fills in. The routes differ in what a miss returns: 204 for the icon, 503 for the start
// page, 404 elsewhere. The no-cache header makes a browser revalidate its stored copy before
// reuse.
void send_resource(httplib::Response& res, const resources::Resource& file) {
    res.set_content(std::string(file.data), std::string(file.mime));
    res.set_header("Cache-Control", "no-cache");
}

} // namespace

void register_static_routes(httplib::Server& library, ResourceLookup find) {
    library.Get("/favicon.ico", [find](const httplib::Request&, httplib::Response& res) {
        resources::Resource file;
        if (find("/favicon.ico", file)) {
            send_resource(res, file);
        } else {
            res.status = 204;
        }
    });
    library.Get("/", [find](const httplib::Request&, httplib::Response& res) {
        resources::Resource file;
        if (find("/index.html", file)) {
            send_resource(res, file);
        } else {
            json_error(res, 503, "NO_WEB_ASSET", "未内嵌前端资源（开发态请使用 dev server）");
        }
    });
    // Handlers are tried in registration order and this pattern also fits paths such as
    // /api/settings, so GET routes added after it would not be reached. The capture lacks the
    // leading slash, which is put back for the lookup.
    library.Get(R"(/([A-Za-z0-9_.\-/]+))", [find](const httplib::Request& req, httplib::Response& res) {
        const std::string rest = req.matches.size() > 1 ? req.matches[1].str() : std::string();
        resources::Resource file;
        if (find("/" + rest, file)) {
            send_resource(res, file);
        } else {
            json_status_error(res, 404);
        }
    });
}

} // namespace mirvel
