// Thin handlers: decode the path, query or body, call the catalogue or
// PrintTemplateService, encode. Every rule lives in validate_template and the
// service; refusals travel as AppError to the exception hook.
#include "printing/print_routes.h"

#include <httplib.h>

#include <memory>

#include "http/http_json.h"
#include "http/json_input.h"
#include "printing/print_services.h"
#include "printing/print_template_service.h"
#include "printing/print_catalog.h"
#include "printing/print_render.h"
#include "printing/print_template.h"

namespace mirvel {

namespace {

// Reading covers the target catalogue, the template list and a single template; create, update,
// delete and set-default need the write permission below.
constexpr const char* kRead = "print.template.read";
constexpr const char* kWrite = "print.template.write";

// Group 1 is the number captured by the route pattern; group 0 would be the whole path. Use it
// only on routes with such a group. The pattern accepts digits of any length, so a number too
// large is left to parse_path_id.
int64_t path_id(const httplib::Request& req) { return parse_path_id(req.matches[1].str()); }

// Each target is sent with its columns and its built-in template, so a client can start a new
// template from it. The built-in ones are generated on each call and not read from storage.
nlohmann::json targets_json() {
    nlohmann::json out = nlohmann::json::array();
    for (const PrintTargetDef& t : print_targets()) {
        nlohmann::json columns = nlohmann::json::array();
        for (const PrintColumnDef& c : t.columns) {
            columns.push_back(
                {{"key", c.key}, {"label", c.label}, {"type", c.type}, {"align", c.align}, {"width_mm", c.width}});
        }
        out.push_back({{"type", t.kind},
                       {"key", t.code},
                       {"name", t.label},
                       {"columns", std::move(columns)},
                       {"builtin", template_to_json(builtin_print_template(t.kind, t.code))}});
    }
    return out;
}

// Starts as an array, so an empty list is answered as [] and not as null.
nlohmann::json list_json(const std::vector<PrintTemplate>& templates) {
    nlohmann::json out = nlohmann::json::array();
    for (const PrintTemplate& t : templates) out.push_back(template_to_json(t));
    return out;
}

} // namespace

// The shared copy holds references, so the services behind it must outlive the server.
void register_print_routes(httplib::Server& server, const PrintServices& services) {
    // The routes outlive the caller's struct: they share one copy of it.
    const auto s = std::make_shared<const PrintServices>(services);
    // Captures nothing because the catalogue needs no service.
    server.Get("/api/print/targets", guard(kRead, [](const httplib::Request&, httplib::Response& res) {
                   json_ok(res, targets_json());
               }));
    // An absent target_type or target_key reaches the service as an empty text.
    server.Get("/api/print-templates", guard(kRead, [s](const httplib::Request& req, httplib::Response& res) {
                   json_ok(res, list_json(s->print_template.list(param_text(req, "target_type"),
                                                                 param_text(req, "target_key"))));
               }));
    server.Get(R"(/api/print-templates/(\d+))", guard(kRead, [s](const httplib::Request& req, httplib::Response& res) {
                   json_ok(res, template_to_json(s->print_template.get(path_id(req))));
               }));
    server.Post("/api/print-templates", guard(kWrite, [s](const httplib::Request& req, httplib::Response& res) {
                    json_ok(res, template_to_json(s->print_template.create(template_from_json(json_body(req)))));
                }));
    server.Put(R"(/api/print-templates/(\d+))", guard(kWrite, [s](const httplib::Request& req, httplib::Response& res) {
                   // The path is the only source of the id, since template_from_json reads none
                   // from the body. It is parsed first, so a bad id is refused before the body is
                   // looked at.
                   const int64_t id = path_id(req);
                   json_ok(res, template_to_json(s->print_template.update(id, template_from_json(json_body(req)))));
               }));
    server.Delete(R"(/api/print-templates/(\d+))",
                  guard(kWrite, [s](const httplib::Request& req, httplib::Response& res) {
                      s->print_template.remove(path_id(req));
                      // Reached only when the removal did not throw, so the answer can be a
                      // constant.
                      json_ok(res, {{"ok", true}});
                  }));
    server.Post(R"(/api/print-templates/(\d+)/default)",
                guard(kWrite, [s](const httplib::Request& req, httplib::Response& res) {
                    json_ok(res, template_to_json(s->print_template.set_default(path_id(req))));
                }));
    // No guard: the endpoint checks the read permission of the target asked for.
    server.Get("/api/print/render",
               [s](const httplib::Request& req, httplib::Response& res) { respond_render(*s, req, res); });
}

} // namespace mirvel
