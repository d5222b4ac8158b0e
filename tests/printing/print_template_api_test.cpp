// Print templates over HTTP: versions, the one default per target, soft
// deletion with codes that stay taken, refusals that change nothing, and the
// permissions of the template routes.
#include "printing/print_fixture.h"

namespace mirvel::test {
namespace {

// The rest argument is appended as it is, so it has to bring its own slash, as in "/default".
std::string tpl_path(int64_t id, const std::string& rest = "") {
    return "/api/print-templates/" + std::to_string(id) + rest;
}

// The helpers query the tables directly instead of going through the routes under test. That way
// they can still look at a soft-deleted template, which the API answers with 404.
class PrintTemplateApi : public PrintApi {
protected:
    bool is_default(int64_t id) { return scalar("SELECT is_default FROM print_template WHERE id = ?;", id) == 1; }
    int64_t version(int64_t id) { return scalar("SELECT version FROM print_template WHERE id = ?;", id); }
    // Joins the template's audit entries in id order as action:code:detail, separated by commas.
    // An empty detail leaves a trailing colon, so a lone creation of A reads "create:A:". The
    // inner SELECT fixes the order before group_concat joins the rows, and COALESCE turns the NULL
    // it gives for no rows into an empty string.
    std::string audit_actions(int64_t id) {
        return text("SELECT COALESCE(group_concat(action || ':' || entity_no || ':' || detail, ','), '') FROM "
                    "(SELECT * FROM audit_log WHERE entity = 'print_template' AND entity_id = ? ORDER BY id);",
                    id);
    }
    // Snapshot for the "nothing changed" checks: taken before a refused request and compared after
    // it. Audit entries enter only as a count, which is enough to show that a refusal added one.
    std::string state() {
        return dump_rows(db(), {"SELECT * FROM print_template ORDER BY id;",
                                "SELECT * FROM print_template_column ORDER BY id;",
                                "SELECT COUNT(*) FROM audit_log WHERE entity = 'print_template';"});
    }
};

TEST_F(PrintTemplateApi, CreateReadUpdateWithVersions) {
    json body = template_body("OUT-A");
    // Sent blank on purpose: the RIGHT expected below has to be filled in by the server.
    body["columns"][1]["align"] = "";
    body["header_text"] = "{company_name}";
    const json created = create_template(body);
    const int64_t id = created.at("id").get<int64_t>();
    EXPECT_GT(id, 0);
    EXPECT_EQ(created["version"], 1);
    EXPECT_EQ(created["created_at"], created["updated_at"]);
    EXPECT_EQ(created["created_by"], "admin");
    EXPECT_EQ(created["updated_by"], "admin");
    EXPECT_EQ(created["columns"][1]["align"], "RIGHT");
    EXPECT_EQ(created["columns"][2]["position"], 3);
    // Pins the number of fields in the reply, so adding or dropping one has to be reflected here.
    EXPECT_EQ(created.size(), 24u);

    const json read = admin().get(tpl_path(id)).json();
    EXPECT_EQ(read, created);

    // The change starts from the full read body and so carries version 1, which must match the
    // stored version for the update to pass. The id in the path decides which row is written,
    // whatever id the body holds.
    json change = read;
    change["name"] = "改名";
    change["id"] = 999;  // never read
    const HttpResult updated = admin().put(tpl_path(id), change);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.json()["version"], 2);
    EXPECT_EQ(updated.json()["name"], "改名");
    EXPECT_EQ(updated.json()["id"], id);
    EXPECT_EQ(audit_actions(id), "create:OUT-A:,update:OUT-A:");

    // The version read before the change is stale now: 409, nothing changes.
    const std::string before = state();
    expect_refusal(admin().put(tpl_path(id), change), {409, "VERSION_CONFLICT", "模板已被其他人修改，请刷新后重试"},
                   "stale version");
    EXPECT_EQ(state(), before);

    // Without "version" the body says 1, which only a never-changed template has.
    change.erase("version");
    expect_refusal(admin().put(tpl_path(id), change), {409, "VERSION_CONFLICT", ""}, "no version");
}

// A and B compete for the same target, while OTHER is the default of PUR_IN. OTHER's flag shows
// whether clearing a default stays within one target.
TEST_F(PrintTemplateApi, OneDefaultPerTarget) {
    json a_body = template_body("A");
    a_body["is_default"] = true;
    const int64_t a = create_template(a_body).at("id").get<int64_t>();
    json b_body = template_body("B");
    b_body["is_default"] = true;
    const int64_t b = create_template(b_body).at("id").get<int64_t>();
    // The flag has to be in the body before the POST, hence the lambda that builds the body in
    // place.
    const int64_t other = create_template([&] {
        json o = template_body("OTHER", "DOC", "PUR_IN");
        o["is_default"] = true;
        return o;
    }()).at("id").get<int64_t>();
    EXPECT_FALSE(is_default(a));
    EXPECT_TRUE(is_default(b));
    EXPECT_EQ(version(a), 1);  // losing the default does not touch the version

    // set_default needs no version and raises it each time.
    ASSERT_EQ(admin().post(tpl_path(a, "/default"), json{{"version", 77}}).status, 200);
    // The first call was accepted although its body said 77 and A was at version 1; it took A to
    // 2. This one finds A already the default and still writes, which gives version 3 and a second
    // audit entry.
    const HttpResult again = admin().post(tpl_path(a, "/default"));
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["version"], 3);
    EXPECT_TRUE(again.json()["is_default"].get<bool>());
    EXPECT_FALSE(is_default(b));
    EXPECT_EQ(audit_actions(a), "create:A:,update:A:设为默认模板,update:A:设为默认模板");

    // B still holds version 1 with is_default true: saving it takes the default back.
    create_template(template_body("SPARE"));
    // Losing the default left B's version alone, so this read and a copy from before A took over
    // carry the same version. The flag now reads false and is set again by hand.
    json b_read = admin().get(tpl_path(b)).json();
    b_read["is_default"] = true;
    ASSERT_EQ(admin().put(tpl_path(b), b_read).status, 200);
    EXPECT_TRUE(is_default(b));
    EXPECT_FALSE(is_default(a));

    // Moving B to PUR_IN as default clears that target's default only.
    b_read = admin().get(tpl_path(b)).json();
    // The read just above is needed because the previous save raised B's version; the older body
    // would be refused as stale. It also carries is_default as true, so the move claims the
    // default of the new target.
    b_read["target_key"] = "PUR_IN";
    ASSERT_EQ(admin().put(tpl_path(b), b_read).status, 200);
    EXPECT_FALSE(is_default(other));
    EXPECT_FALSE(is_default(a));  // SAL_OUT is left without a default

    // Listing: live ones by kind, key, default first, then id; filters apply alone.
    const json all = admin().get("/api/print-templates").json();
    std::string codes;
    for (const json& t : all) codes += t["code"].get<std::string>() + " ";
    // PUR_IN sorts before SAL_OUT. Within PUR_IN the default B precedes OTHER; within SAL_OUT
    // neither is the default, so A comes before SPARE by id.
    EXPECT_EQ(codes, "B OTHER A SPARE ");
    EXPECT_EQ(admin().get("/api/print-templates?target_key=PUR_IN").json().size(), 2u);
    EXPECT_EQ(admin().get("/api/print-templates?target_type=REPORT").json().size(), 0u);
}

TEST_F(PrintTemplateApi, DeleteKeepsTheCodeTaken) {
    json body = template_body("GONE");
    body["is_default"] = true;
    const int64_t id = create_template(body).at("id").get<int64_t>();
    const HttpResult removed = admin().del(tpl_path(id));
    ASSERT_EQ(removed.status, 200);
    EXPECT_EQ(removed.json(), (json{{"ok", true}}));
    // Deletion also clears the flag, so a row that can no longer be used does not hold the default
    // of its target.
    EXPECT_FALSE(is_default(id));
    EXPECT_EQ(audit_actions(id), "create:GONE:,delete:GONE:");

    // Taken after the deletion, so the comparison below covers the five refused requests that
    // follow and not the deletion itself.
    const std::string before = state();
    expect_refusal(admin().del(tpl_path(id)), {404, "NOT_FOUND", "记录不存在或已删除"}, "second delete");
    expect_refusal(admin().get(tpl_path(id)), {404, "NOT_FOUND", "打印模板不存在或已删除"}, "reading it");
    expect_refusal(admin().post(tpl_path(id, "/default")), {404, "NOT_FOUND", "打印模板不存在或已删除"}, "default");
    expect_refusal(admin().put(tpl_path(id), body), {404, "NOT_FOUND", "打印模板不存在或已删除"}, "update");
    // A code held by a deleted template gets the same error code as one held by a live template,
    // but its own message, because the holder no longer appears in the listing.
    expect_refusal(admin().post("/api/print-templates", body),
                   {409, "DUPLICATE_CODE", "编码已被已删除的模板占用：GONE"}, "reusing the code");
    EXPECT_EQ(state(), before);
    EXPECT_EQ(admin().get("/api/print-templates").json().size(), 0u);

    create_template(template_body("LIVE"));
    expect_refusal(admin().post("/api/print-templates", template_body("LIVE")),
                   {409, "DUPLICATE_CODE", "模板编码已存在：LIVE"}, "live code");
}

// A template removed between set_default's read and its write: the write
// must change exactly one row, else it rolls back. A trigger removes B at the
// moment the write clears A's default.
TEST_F(PrintTemplateApi, SetDefaultOfATemplateRemovedMeanwhileChangesNothing) {
    json a_body = template_body("A");
    a_body["is_default"] = true;
    const int64_t a = create_template(a_body).at("id").get<int64_t>();
    const int64_t b = create_template(template_body("B")).at("id").get<int64_t>();
    // The trigger runs inside the request's own write, which makes the race repeatable without a
    // second thread. It relies on the old default being cleared before the new one is marked: in
    // the other order B would be updated while still live and the request would succeed.
    exec("CREATE TRIGGER remove_b AFTER UPDATE OF is_default ON print_template WHEN OLD.id = " + std::to_string(a) +
         " AND NEW.is_default = 0 BEGIN UPDATE print_template SET is_deleted = 1 WHERE id = " + std::to_string(b) +
         "; END;");
    const std::string before = state();
    expect_refusal(admin().post(tpl_path(b, "/default")), {404, "NOT_FOUND", "打印模板不存在或已删除"}, "raced");
    // The rollback also undoes the trigger's update, so B is live again and A keeps its default.
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(is_default(a));
    EXPECT_EQ(audit_actions(b), "create:B:");
}

TEST_F(PrintTemplateApi, RefusalsOfBodiesAndPaths) {
    struct Case {
        const char* label;
        std::string method, path, body;
        Refusal want;
    };
    // The cases fail at different stages: parsing, the JSON type of the body or a field,
    // validation, and the id in the path. A number in quotes is refused, not converted. The
    // validation case names no target, so its message shows an empty type and an empty key around
    // the slash. The twenty-digit id exceeds the 64-bit range and gets 400, while 12345 is a valid
    // id with no row and gets 404.
    const Case cases[] = {
        {"invalid JSON", "POST", "/api/print-templates", "{", {400, "BAD_REQUEST", "请求体不是合法 JSON"}},
        {"array body", "POST", "/api/print-templates", "[]", {400, "BAD_REQUEST", ""}},
        {"string margin", "POST", "/api/print-templates", R"({"code":"X","margin_mm":"12"})", {400, "BAD_REQUEST", ""}},
        {"string position", "POST", "/api/print-templates",
         R"({"code":"X","columns":[{"column_key":"qty","position":"3"}]})", {400, "BAD_REQUEST", ""}},
        {"validation", "POST", "/api/print-templates", R"({"code":"X"})", {400, "INVALID_INPUT", "未知的打印目标：/"}},
        {"path id beyond 64 bits", "GET", "/api/print-templates/99999999999999999999", "", {400, "BAD_REQUEST", ""}},
        {"put id beyond 64 bits", "PUT", "/api/print-templates/99999999999999999999", "{}", {400, "BAD_REQUEST", ""}},
        {"missing id", "GET", "/api/print-templates/12345", "", {404, "NOT_FOUND", "打印模板不存在或已删除"}},
    };
    const std::string before = state();
    for (const Case& c : cases) {
        // A content type goes out only with a body, so the GET cases send neither.
        expect_refusal(admin().send(c.method, c.path, c.body, c.body.empty() ? "" : "application/json"), c.want, c.label);
    }
    EXPECT_EQ(state(), before);
}

TEST_F(PrintTemplateApi, TargetListing) {
    const HttpResult r = admin().get("/api/print/targets");
    ASSERT_EQ(r.status, 200);
    const json targets = r.json();
    ASSERT_EQ(targets.size(), 25u);
    // The fixed indexes here and at the end pin the order of the listing, so inserting a target
    // before them shifts these checks.
    const json& adj = targets[10];
    EXPECT_EQ(adj["key"], "CST_ADJ");
    EXPECT_EQ(adj["type"], "DOC");
    EXPECT_EQ(adj["name"], "成本调整单");
    ASSERT_EQ(adj["columns"].size(), 7u);
    // Compares the whole object, so an extra field in a column fails too; the order of keys does
    // not matter.
    EXPECT_EQ(adj["columns"][5], (json{{"align", "RIGHT"}, {"key", "adjust_cents"}, {"label", "调整金额（元）"},
                                       {"type", "MONEY"}, {"width_mm", 20}}));
    // Built-in layouts carry id 0 and version 0, values that no stored template has, since
    // creation gives an id above 0 and version 1. Each has as many columns as its target offers.
    for (const json& t : targets) {
        EXPECT_EQ(t["builtin"]["id"], 0);
        EXPECT_EQ(t["builtin"]["version"], 0);
        EXPECT_EQ(t["builtin"]["columns"].size(), t["columns"].size());
    }
    EXPECT_EQ(targets[24]["key"], "fund-ledger");
    EXPECT_EQ(targets[24]["builtin"]["code"], "builtin:REPORT/fund-ledger");
}

TEST_F(PrintTemplateApi, ReadersCannotChangeTemplates) {
    // The template exists before the reader tries to change it, so the refusals below come from
    // the permission and not from a missing row.
    const int64_t id = create_template(template_body("A")).at("id").get<int64_t>();
    ApiClient reader = client_with("tpl-reader", {"print.template.read"});
    EXPECT_EQ(reader.get("/api/print/targets").status, 200);
    EXPECT_EQ(reader.get("/api/print-templates").status, 200);
    EXPECT_EQ(reader.get(tpl_path(id)).status, 200);
    const std::string before = state();
    const std::string refused = "没有权限执行该操作: print.template.write";
    expect_refusal(reader.post("/api/print-templates", template_body("B")), {403, "FORBIDDEN", refused}, "create");
    expect_refusal(reader.put(tpl_path(id), template_body("A")), {403, "FORBIDDEN", refused}, "update");
    expect_refusal(reader.del(tpl_path(id)), {403, "FORBIDDEN", refused}, "delete");
    expect_refusal(reader.post(tpl_path(id, "/default")), {403, "FORBIDDEN", refused}, "default");
    EXPECT_EQ(state(), before);

    // Holding some other permission is not enough to read: the target list asks for
    // print.template.read, and the message names it.
    ApiClient none = client_with("no-print", {"item.read"});
    expect_refusal(none.get("/api/print/targets"), {403, "FORBIDDEN", "没有权限执行该操作: print.template.read"},
                   "targets");
}

} // namespace
} // namespace mirvel::test
