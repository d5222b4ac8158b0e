// Merging and undoing over HTTP: refusals, lenient source ids, roles, the
// log, chains, and the blockers that keep an undo from splitting business
// written since the merge.
#include <gtest/gtest.h>

#include "partner_fixture.h"
#include "partners/partner_merge.h"

namespace mirvel::test {
namespace {

// Drives merging, undoing, the merge log and the partner list through an HTTP client, then reads
// the database to see what was really stored. The test fixture files three customers and one
// supplier. Tests merge some of them, add business through the API or by plain SQL, and compare
// the undo answer with the reason the log row gives. Ids are taken from what the helpers return,
// so expected texts are put together with str() instead of being written out. Messages are
// compared whole, which means a change of wording in the service has to be made here too.
std::string str(int64_t v) { return std::to_string(v); }

// One answer for several causes: a missing list, a value that is not a list, and a list in which
// nothing usable remains once junk and the target itself are dropped.
const char* const kNoSource = "请选择至少一个要合并的档案，且不能与保留档案相同";

// Builds the refusal text from the two counts, ledger entries first and settlements second:
// new_business(1, 0) reads 台账 1 条、收付款 0 条. The same text is expected as the log row's reason and
// as the message of a refused undo.
std::string new_business(int ledger, int settlements) {
    return "合并后已有新业务写入被合并单位（台账 " + std::to_string(ledger) + " 条、收付款 " + std::to_string(settlements) +
           " 条），撤销会割裂新单据";
}

class MergeApiTest : public PartnerApi {
protected:
    void SetUp() override {
        // The base has to be set up first, because the helpers below work on the server and
        // database it provides.
        PartnerApi::SetUp();
        a = customer("KH-A", "甲");
        b = customer("KH-B", "乙");
        c = customer("KH-C", "丙");
        s = supplier("GYS-S", "丁");
        // A supplier's partner row has an id of its own, found through partner_legacy_map. Merges
        // take sp, while documents and S: keys take s.
        sp = supplier_partner(s);
        // Without a partner row the merges of sp would fail later with misleading messages, so the
        // test stops here.
        ASSERT_GT(sp, 0);
    }
    // Gives the undo_reason that merge-log answers for this log id. An absent row reads as "no
    // row", so it can't be taken for the empty reason of an undoable merge. The lookup goes
    // through the default page of the log, so only a row within its newest 50 is found.
    std::string blocker(int64_t log_id) {
        const json row = log_row(log_id);
        return row.is_null() ? std::string("no row") : row.at("undo_reason").get<std::string>();
    }
    // The customer ids a, b and c also serve as partner ids throughout, in merge calls as well as
    // in queries on partner.
    int64_t a = 0, b = 0, c = 0, s = 0, sp = 0;
};

TEST_F(MergeApiTest, RefusalsChangeNothing) {
    const int64_t d = customer("KH-D", "戊");
    // Leaves one merged record (c, into b) and one deleted record (d) for the cases below. The
    // state is taken after both changes, so the comparison at the end sees only what the refused
    // calls did.
    merged(b, json::array({c}));
    exec("UPDATE partner SET is_deleted = 1 WHERE id = " + str(d) + ";");
    const std::string before = partner_state();

    struct Case {
        const char* label;
        const char* path;
        std::string body;
        int status;
        std::string code;
        std::string message;  // empty: not compared
    };
    const std::string merge_path = "/api/partners/merge";
    // Bodies are raw text, so that broken JSON and members of the wrong type reach the server as
    // written. A wrong type in target_id or log_id is a BAD_REQUEST, whereas unusable elements of
    // source_ids are merely dropped. In "missing source" and "third source merged" valid ids stand
    // before the bad one: had they been merged before the bad one was noticed, the state
    // comparison at the end would fail.
    const Case cases[] = {
        {"empty body", "/api/partners/merge", "", 400, "INVALID_INPUT", "请选择保留档案"},
        {"zero target", "/api/partners/merge", R"({"target_id":0,"source_ids":[1]})", 400, "INVALID_INPUT", "请选择保留档案"},
        {"no sources", "/api/partners/merge", "{\"target_id\":" + str(a) + "}", 400, "INVALID_INPUT", kNoSource},
        {"self and junk only", "/api/partners/merge",
         "{\"target_id\":" + str(a) + ",\"source_ids\":[" + str(a) + ",0,-3,\"x\",true,null,[1],{},2.5]}", 400,
         "INVALID_INPUT", kNoSource},
        {"sources not a list", "/api/partners/merge",
         "{\"target_id\":" + str(a) + ",\"source_ids\":\"" + str(b) + "\"}", 400, "INVALID_INPUT", kNoSource},
        {"missing target", "/api/partners/merge", "{\"target_id\":999,\"source_ids\":[" + str(b) + "]}", 404,
         "NOT_FOUND", "保留档案不存在"},
        {"deleted target", "/api/partners/merge", "{\"target_id\":" + str(d) + ",\"source_ids\":[" + str(b) + "]}",
         404, "NOT_FOUND", "保留档案不存在"},
        {"merged target", "/api/partners/merge", "{\"target_id\":" + str(c) + ",\"source_ids\":[" + str(a) + "]}",
         400, "INVALID_INPUT", "保留档案已被合并，不能作为目标"},
        {"missing source", "/api/partners/merge",
         "{\"target_id\":" + str(a) + ",\"source_ids\":[" + str(b) + ",999]}", 404, "NOT_FOUND",
         "被合并档案 #999 不存在"},
        {"deleted source", "/api/partners/merge",
         "{\"target_id\":" + str(a) + ",\"source_ids\":[" + str(d) + "]}", 404, "NOT_FOUND",
         "被合并档案 #" + str(d) + " 不存在"},
        {"third source merged", "/api/partners/merge",
         "{\"target_id\":" + str(a) + ",\"source_ids\":[" + str(b) + "," + str(sp) + "," + str(c) + "]}", 400,
         "INVALID_INPUT", "档案「丙」已被合并，不能重复合并"},
        {"target as text", "/api/partners/merge", "{\"target_id\":\"" + str(a) + "\",\"source_ids\":[1]}", 400,
         "BAD_REQUEST", ""},
        {"body an array", "/api/partners/merge", "[1,2]", 400, "BAD_REQUEST", ""},
        {"not json", "/api/partners/merge", "{", 400, "BAD_REQUEST", "请求体不是合法 JSON"},
        {"undo without id", "/api/partners/undo", "{}", 400, "INVALID_INPUT", "请指定合并记录"},
        {"undo negative id", "/api/partners/undo", R"({"log_id":-4})", 400, "INVALID_INPUT", "请指定合并记录"},
        {"undo missing log", "/api/partners/undo", R"({"log_id":999})", 404, "NOT_FOUND", "合并日志不存在"},
        {"undo id as text", "/api/partners/undo", R"({"log_id":"1"})", 400, "BAD_REQUEST", ""},
        {"undo body a number", "/api/partners/undo", "7", 400, "BAD_REQUEST", ""},
    };
    for (const Case& k : cases) {
        const HttpResult r = admin().send("POST", k.path, k.body, "application/json");
        EXPECT_EQ(r.status, k.status) << k.label << ": " << r.body;
        // A member missing from the answer compares as empty text, so the label is still printed
        // instead of an exception ending the loop.
        EXPECT_EQ(r.json().value("code", ""), k.code) << k.label;
        if (!k.message.empty()) {
            EXPECT_EQ(r.json().value("message", ""), k.message) << k.label;
        }
    }
    // partner_state() includes the log rows and the number of partner audit records, so a refusal
    // that left a trace in either would show here as well.
    EXPECT_EQ(partner_state(), before);
}

TEST_F(MergeApiTest, SourceIdsAreReadLeniently) {
    // Only b is left of the six elements: its id as text counts, "x1" doesn't begin with a digit,
    // 7.5 and true are no ids, the second b is a duplicate, and a is the target itself.
    const HttpResult r = merge(a, json::array({str(b), "x1", 7.5, true, str(b), a}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("source_ids"), json::array({b}));
    // The log keeps the ids as plain text without brackets, unlike the array in the answer.
    EXPECT_EQ(text("SELECT source_ids FROM partner_merge_log;"), str(b));
    EXPECT_EQ(scalar("SELECT merged_into FROM partner WHERE id = ?;", b), a);
    EXPECT_EQ(scalar("SELECT merged_into FROM partner WHERE id = ?;", c), 0);

    // A text counts up to its first character that is not a digit.
    const HttpResult r2 = merge(a, json::array({" " + str(c) + "abc"}));
    // The blank in front is skipped and the letters behind are ignored, so " 3abc" would name
    // partner 3.
    ASSERT_EQ(r2.status, 200) << r2.body;
    EXPECT_EQ(r2.json().at("source_ids"), json::array({c}));
}

TEST_F(MergeApiTest, RolesAreCombinedAndRestored) {
    const HttpResult r = merge(a, json::array({sp}));
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer is compared as a whole, so an added member fails the test too. The log id is 1
    // because this is the first merge in a fresh database.
    EXPECT_EQ(r.json(), (json{{"log_id", 1}, {"ok", true}, {"source_ids", {sp}}, {"target_code", "KH-A"},
                              {"target_id", a}, {"target_name", "甲"}}));
    // The three columns are joined into one text: "110" is a customer, also a supplier, and merged
    // into nothing. The target has taken over the supplier role of its source.
    EXPECT_EQ(text("SELECT is_customer || is_supplier || merged_into FROM partner WHERE id = ?;", a), "110");
    EXPECT_EQ(scalar("SELECT merged_into FROM partner WHERE id = ?;", sp), a);
    // The source is known to the ledger under two keys, P: with the partner id and S: with the
    // supplier id. Both are recorded, since entries under either one count as its business.
    EXPECT_EQ(text("SELECT source_keys FROM partner_merge_log WHERE id = 1;"),
              "[\"P:" + str(sp) + "\",\"S:" + str(s) + "\"]");

    const json row = log_row(1);
    EXPECT_EQ(row.at("can_undo"), true);
    EXPECT_EQ(row.at("undo_reason"), "");
    // These are the roles the target had before the merge, although its partner row now carries
    // both. The undo below brings the row back to exactly this state.
    EXPECT_EQ(row.at("target_is_customer"), true);
    EXPECT_EQ(row.at("target_is_supplier"), false);
    // In the log row source_ids is the stored text, while source_keys is answered as a parsed
    // array.
    EXPECT_EQ(row.at("source_ids"), str(sp));
    EXPECT_EQ(row.at("actor"), "admin");
    EXPECT_EQ(row.at("source_keys"), json::array({"P:" + str(sp), "S:" + str(s)}));
    // Records which archive row was moved and the partner it belonged to before, here supplier s
    // under sp.
    EXPECT_EQ(row.at("moved_maps"), json::array({json{{"side", "supplier"}, {"legacy_id", s}, {"partner_id", sp},
                                                      {"legacy_code", "GYS-S"}, {"partner_code", "GYS-S"}}}));
    // The snapshot shows the target before the merge, is_supplier still 0, with flags as the
    // numbers of the table and not as booleans.
    EXPECT_EQ(row.at("target_snapshot"),
              (json{{"id", a}, {"code", "KH-A"}, {"name", "甲"}, {"is_customer", 1}, {"is_supplier", 0},
                    {"merged_into", 0}, {"origin", "AUTO_ARCHIVE"}, {"status", 1}, {"is_deleted", 0}}));
    EXPECT_EQ(row.at("sources_snapshot")[0].at("id"), sp);
    EXPECT_FALSE(row.contains("ledger_mark"));

    const HttpResult u = undo(1);
    ASSERT_EQ(u.status, 200) << u.body;
    // An undo answers with the same object as the merge it takes back.
    EXPECT_EQ(u.json(), r.json());
    // "100" and "010": the target has lost the supplier role it gained, and the source is a
    // supplier standing on its own again.
    EXPECT_EQ(text("SELECT is_customer || is_supplier || merged_into FROM partner WHERE id = ?;", a), "100");
    EXPECT_EQ(text("SELECT is_customer || is_supplier || merged_into FROM partner WHERE id = ?;", sp), "010");
    const json after = log_row(1);
    EXPECT_EQ(after.at("can_undo"), false);
    EXPECT_EQ(after.at("undo_reason"), "已撤销");
    EXPECT_EQ(after.at("undone_by"), "admin");
    EXPECT_FALSE(after.at("undone_at").get<std::string>().empty());

    // Merge and undo write the same detail, compared as text, so the order of its members counts.
    // The inner query sorts by id, so the merge is expected before its undo.
    const std::string detail = "{\"log_id\":1,\"target_id\":" + str(a) + ",\"source_ids\":[" + str(sp) + "]}";
    EXPECT_EQ(text("SELECT group_concat(action || ' ' || entity_id || ' ' || entity_no || ' ' || detail, ';') FROM "
                   "(SELECT * FROM audit_log WHERE entity = 'partner' ORDER BY id);"),
              "partner_merge " + str(a) + " KH-A " + detail + ";partner_merge_undo " + str(a) + " KH-A " + detail);
}

// A merge changes what the records' edit pages show (a merged customer's
// limit is the surviving partner's): the customers and suppliers filed under
// the merged rows get a new version, on the merge and on its undo, so an edit
// begun before either is refused; records outside it keep theirs.
TEST_F(MergeApiTest, MergeAndUndoRaiseTheVersionsOfTheirRecords) {
    // A table name can't be bound as a parameter, so it is joined into the statement; the calls
    // below pass only literals.
    const auto version = [&](const char* table, int64_t id) {
        return scalar(std::string("SELECT version FROM ") + table + " WHERE id = ?;", id);
    };
    const int64_t log_id = merged(a, json::array({b, sp}));
    // The target's customer is raised along with the sources. The supplier is looked up by its
    // archive id s, not by the partner id sp that was merged.
    EXPECT_EQ(version("customer", a), 1);
    EXPECT_EQ(version("customer", b), 1);
    EXPECT_EQ(version("supplier", s), 1);
    EXPECT_EQ(version("customer", c), 0);

    // Sends version 0, as a page opened before the merge would. The row now stands at 1, so the
    // save is a conflict.
    const HttpResult stale = admin().put("/api/customers/" + str(b),
                                         {{"code", "KH-B"}, {"name", "乙"}, {"credit_limit_cents", 900}, {"version", 0}});
    EXPECT_EQ(stale.status, 409) << stale.body;
    // After the merge the limit shown for b is the one kept on a, so a save that got through would
    // have put 900 there.
    EXPECT_EQ(scalar("SELECT credit_limit_cents FROM partner WHERE id = ?;", a), 0) << "nothing reached the target";

    ASSERT_EQ(undo(log_id).status, 200);
    // The undo counts on to 2 instead of going back to 0. A page opened between the merge and the
    // undo holds version 1 and is refused as well.
    EXPECT_EQ(version("customer", a), 2);
    EXPECT_EQ(version("customer", b), 2);
    EXPECT_EQ(version("supplier", s), 2);
    EXPECT_EQ(version("customer", c), 0);
}

TEST_F(MergeApiTest, ChainsUndoFromTheLastMergeBack) {
    // Builds the chain a into b, then b into c. The target of the first merge is now itself a
    // source, so only the second can be undone at this point.
    const int64_t first = merged(b, json::array({a}));
    const int64_t second = merged(c, json::array({b}));
    const char* const later = "保留档案已被后续合并到其他单位，请先撤销后续合并";
    expect_envelope(undo(first), 400, "MERGE_UNDO_BLOCKED", later);
    EXPECT_EQ(blocker(first), later);
    EXPECT_EQ(log_row(second).at("can_undo"), true);
    // Undoing from the end of the chain frees b, after which the first undo goes through.
    ASSERT_EQ(undo(second).status, 200);
    ASSERT_EQ(undo(first).status, 200);
    for (int64_t id : {a, b, c}) EXPECT_EQ(scalar("SELECT merged_into FROM partner WHERE id = ?;", id), 0) << id;

    // The refusal quotes the stored time of the undo, so it is read back from the log and not
    // guessed.
    const std::string at = text("SELECT undone_at FROM partner_merge_log WHERE id = ?;", first);
    expect_envelope(undo(first), 400, "MERGE_UNDO_BLOCKED", "该合并已于 " + at + " 撤销，不能重复撤销");
    EXPECT_EQ(blocker(first), "已撤销");  // the stored reason of an undone row
}

TEST_F(MergeApiTest, ChangedSourcesBlock) {
    const int64_t log = merged(a, json::array({b, c}));
    exec("UPDATE partner SET is_deleted = 1 WHERE id = " + str(c) + ";");
    expect_envelope(undo(log), 400, "MERGE_UNDO_BLOCKED", "被合并档案 #" + str(c) + " 已不存在，无法完整还原");
    // Puts c back in order, so that the next refusal can only come from b.
    exec("UPDATE partner SET is_deleted = 0 WHERE id = " + str(c) + ";");
    exec("UPDATE partner SET merged_into = 0 WHERE id = " + str(b) + ";");
    expect_envelope(undo(log), 400, "MERGE_UNDO_BLOCKED", "被合并档案 #" + str(b) + " 的合并状态已变化，请先处理后续合并");
    // b is still out of step here, yet the reason names the target: a missing target is reported
    // ahead of a changed source.
    exec("UPDATE partner SET is_deleted = 1 WHERE id = " + str(a) + ";");
    EXPECT_EQ(blocker(log), "保留档案已不存在，无法完整还原");
}

// Rows written under a source key since the merge block its undo; the log
// answers the row as not undoable while the stored row stays as it was.
TEST_F(MergeApiTest, NewEntriesUnderASourceKeyBlock) {
    // The merge is of partner sp, while the entry below is booked under S: and the supplier id. It
    // must be recognised through the recorded source keys.
    const int64_t log = merged(a, json::array({sp}));
    exec("INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, "
         "amount_cents, created_at) VALUES (" + str(next_id()) + ", 0, 'O1', 'OPENING', -1, '丁', 'S:" + str(s) +
         "', '2026-01-01', 100, 'now');");
    EXPECT_EQ(log_row(log).at("can_undo"), false);
    EXPECT_EQ(blocker(log), new_business(1, 0));
    // Reads the log without going through the route. The stored row still says undoable with no
    // reason, so the values answered over HTTP are worked out when the log is read, not written
    // back.
    const std::vector<PartnerMergeLogRow> stored = partner_merge_logs(db(), 10);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].can_undo);
    EXPECT_EQ(stored[0].undo_reason, "");
    expect_envelope(undo(log), 400, "MERGE_UNDO_BLOCKED", new_business(1, 0));
}

// The log counts for all its rows in one pass: each row counts only what
// came after its own merge, under its own sources.
TEST_F(MergeApiTest, EachLogRowCountsItsOwnNewBusiness) {
    // Writes a ledger entry directly, so a test can pick keys and directions that no document
    // would give it.
    auto entry = [&](const std::string& key, int direction) {
        exec("INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, "
             "amount_cents, created_at) VALUES (" + str(next_id()) + ", 0, 'O', 'OPENING', " + str(direction) +
             ", 'x', '" + key + "', '2026-01-01', 100, 'now');");
    };
    auto receipt = [&](const std::string& key) {
        const int64_t id = next_id();
        exec("INSERT INTO settlement (id, settle_no, direction, partner_key, partner_name, amount_cents, settled_on, "
             "created_at) VALUES (" + str(id) + ", 'SK" + str(id) + "', 1, '" + key + "', 'x', 100, '2026-01-02', 'now');");
    };
    // Booked before the first merge, so it must not appear in the count for b, although its key is
    // one of b's.
    entry("C:" + str(b), 1);  // before any merge
    const int64_t first = merged(a, json::array({b}));
    entry("C:" + str(b), 1);
    const int64_t second = merged(c, json::array({sp}));
    entry("S:" + str(s), -1);
    entry("P:" + str(b), 1);
    receipt("P:" + str(sp));
    // Two entries count for b: the one under C: made after its merge and the later one under P:.
    // The entry made before the merge and the supplier's business are left out.
    EXPECT_EQ(blocker(first), new_business(2, 0));
    // One entry under S: and one receipt under P: belong to sp. The C: entry made between the
    // merges is b's and doesn't count here.
    EXPECT_EQ(blocker(second), new_business(1, 1));
    expect_envelope(undo(second), 400, "MERGE_UNDO_BLOCKED", new_business(1, 1));
    expect_envelope(undo(first), 400, "MERGE_UNDO_BLOCKED", new_business(2, 0));
}

// A new document for a source's archive row is keyed with the target's key,
// and a receipt under the target's key may settle a source's entry: both are
// business of the source that an undo would split.
TEST_F(MergeApiTest, SourceBusinessUnderTheTargetKeyBlocks) {
    const int64_t item = add_item("A001", "苹果");
    // The purchase puts 100 in stock, so that the sales below have something to draw on.
    post_doc("PUR_IN", s, item, "100", 100);
    const int64_t old_sale = entry_of(post_doc("SAL_OUT", a, item, "1", 500));
    ASSERT_EQ(key_of_entry(old_sale), "P:" + str(a));

    const int64_t log = merged(b, json::array({a}));
    // This sale is keyed P: with b's id, just like the sale to a further down, yet it doesn't
    // block. The key alone can't tell the two apart; what counts is the archive row the document
    // was made for.
    entry_of(post_doc("SAL_OUT", b, item, "1", 500));  // the target's own business
    EXPECT_EQ(log_row(log).at("can_undo"), true);

    const int64_t new_sale = entry_of(post_doc("SAL_OUT", a, item, "2", 500));
    EXPECT_EQ(key_of_entry(new_sale), "P:" + str(b));
    EXPECT_EQ(blocker(log), new_business(1, 0));

    // The receipt stands under the target's key but settles a's sale from before the merge.
    // Undoing would leave the receipt with b and the sale with a.
    const HttpResult receipt = settle("P:" + str(b), 500, old_sale);
    ASSERT_EQ(receipt.status, 200) << receipt.body;
    EXPECT_EQ(blocker(log), new_business(1, 1));
    expect_envelope(undo(log), 400, "MERGE_UNDO_BLOCKED", new_business(1, 1));
    // The refused undo has left the source merged.
    EXPECT_EQ(scalar("SELECT merged_into FROM partner WHERE id = ?;", a), b);
}

TEST_F(MergeApiTest, OnlyTheReceiptBlocksWhenThatIsAllThereIs) {
    const int64_t item = add_item("A001", "苹果");
    post_doc("PUR_IN", s, item, "10", 100);
    const int64_t old_sale = entry_of(post_doc("SAL_OUT", a, item, "1", 500));
    const int64_t log = merged(b, json::array({a}));
    // Pays 200 of the 500, so a partial settlement of an old entry is enough to block. No new
    // entry exists, which gives the counts 0 and 1.
    ASSERT_EQ(settle("P:" + str(b), 200, old_sale).status, 200);
    EXPECT_EQ(blocker(log), new_business(0, 1));
}

// Partners merged into a source before are part of it: their new business
// is keyed to the survivor too.
TEST_F(MergeApiTest, EarlierMergesIntoASourceCount) {
    const int64_t item = add_item("A001", "苹果");
    post_doc("PUR_IN", s, item, "10", 100);
    merged(b, json::array({a}));
    const int64_t log = merged(c, json::array({b}));
    // The second merge has b as its only source but also records the C: and P: keys of a, which
    // was merged into b earlier.
    EXPECT_EQ(text("SELECT source_keys FROM partner_merge_log WHERE id = ?;", log),
              "[\"C:" + str(a) + "\",\"C:" + str(b) + "\",\"P:" + str(a) + "\",\"P:" + str(b) + "\"]");
    post_doc("SAL_OUT", a, item, "1", 500);
    EXPECT_EQ(blocker(log), new_business(1, 0));
}

// A key list the JSON reader refuses (written by hand, cut short) is read
// as its double-quoted strings, escapes undone; merge-log answers it as [].
TEST_F(MergeApiTest, UnreadableKeyListFallsBackToItsQuotedStrings) {
    const int64_t log = merged(a, json::array({sp}));
    // Stores a list without its closing bracket and with a backslash before the supplier id, which
    // is no valid JSON escape. For supplier 4 the second string would be S:\4, to be read as S:4.
    exec("UPDATE partner_merge_log SET source_keys = '[\"P:" + str(sp) + "\",\"S:\\" + str(s) + "\"' WHERE id = " +
         str(log) + ";");
    EXPECT_EQ(log_row(log).at("source_keys"), json::array());
    EXPECT_EQ(log_row(log).at("can_undo"), true);
    exec("INSERT INTO ar_ap_entry (id, doc_id, doc_no, doc_type, direction, partner_name, partner_key, biz_date, "
         "amount_cents, created_at) VALUES (" + str(next_id()) + ", 0, 'O1', 'OPENING', -1, '丁', 'S:" + str(s) +
         "', '2026-01-01', 100, 'now');");
    // The answer shows an empty key list, but the entry under S: is still found. That works only
    // if the fallback also removed the backslash.
    EXPECT_EQ(blocker(log), new_business(1, 0));
}

TEST_F(MergeApiTest, StoredRecordsKeepEveryByte) {
    // A control byte, a quote, a backslash, a line break and a tab: characters JSON has to escape.
    // The names are bound as parameters, so they reach the table unchanged.
    const std::string odd = "甲\x01\"乙\\\n丙\t";
    db().write([&](sqlite3* conn) {
        Stmt t(conn, "UPDATE partner SET name = ? WHERE id = ?;");
        t.bind(1, odd).bind(2, a);
        t.run();
        Stmt u(conn, "UPDATE partner SET name = ? WHERE id = ?;");
        u.bind(1, std::string("坏\xff")).bind(2, b);
        u.run();
    });
    const int64_t log = merged(a, json::array({b}));
    // In the stored snapshot the control byte must be written as an escape, since raw control
    // bytes are not allowed inside JSON strings.
    EXPECT_NE(text("SELECT target_snapshot FROM partner_merge_log WHERE id = ?;", log).find("\\u0001"),
              std::string::npos);
    const json row = log_row(log);
    EXPECT_EQ(row.at("target_name"), odd);
    EXPECT_EQ(row.at("target_snapshot").at("name"), odd);
    // The byte 0xff can't occur in UTF-8, so the snapshot carries the replacement character in its
    // place.
    EXPECT_EQ(row.at("sources_snapshot")[0].at("name"), "坏\uFFFD");
    EXPECT_EQ(undo(log).json().at("target_name"), odd);
}

TEST_F(MergeApiTest, PartnerListFiltersByRole) {
    // Sets up a disabled partner (a9), a deleted one and a merged one (c), to tell which of them
    // the list leaves out.
    const int64_t a9 = customer("A9", "九");
    const int64_t a10 = customer("A10", "十");
    const int64_t gone = customer("A11", "废");
    exec("UPDATE partner SET is_deleted = 1 WHERE id = " + str(gone) + ";");
    exec("UPDATE partner SET status = 0 WHERE id = " + str(a9) + ";");
    merged(a10, json::array({c}));

    auto codes = [&](const std::string& query) {
        std::vector<std::string> out;
        for (const json& p : admin().get("/api/partners" + query).json()) out.push_back(p.at("code"));
        return out;
    };
    using V = std::vector<std::string>;
    // Only the deleted partner is missing; disabled and merged ones stay listed. Codes are sorted
    // as text, which puts A10 before A9.
    EXPECT_EQ(codes(""), (V{"A10", "A9", "GYS-S", "KH-A", "KH-B", "KH-C"}));
    EXPECT_EQ(codes("?role=customer"), (V{"A10", "A9", "KH-A", "KH-B", "KH-C"}));
    EXPECT_EQ(codes("?role=supplier"), (V{"GYS-S"}));
    // The role is matched by exact case, and an unknown value means no filter rather than an error
    // or an empty list.
    EXPECT_EQ(codes("?role=Customer"), codes(""));

    const json list = admin().get("/api/partners?role=supplier").json();
    EXPECT_EQ(list[0], (json{{"code", "GYS-S"}, {"id", sp}, {"is_customer", false}, {"is_supplier", true},
                             {"merged_into", 0}, {"name", "丁"}, {"origin", "AUTO_ARCHIVE"}, {"status", true},
                             {"supplier_ids", {s}}}));
    for (const json& p : admin().get("/api/partners").json()) {
        // Other partners get an empty object here, so the loop below has nothing to compare for
        // them.
        const json want = p.at("id") == c ? json{{"merged_into", a10}} : p.at("id") == a9 ? json{{"status", false}}
                                                                                       : json::object();
        for (const auto& [member, value] : want.items()) EXPECT_EQ(p.at(member), value) << p.dump();
    }
}

TEST_F(MergeApiTest, MergeLogLimits) {
    EXPECT_EQ(merge_log(), json::array());
    // Makes 210 rows, more than the upper limit of 200, so that the cap can be seen in the number
    // of rows answered.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210) "
         "INSERT INTO partner_merge_log (id, target_partner_id, source_ids, actor, created_at, can_undo, undo_reason) "
         "SELECT i, 1, '2', 'admin', 'now', 0, '已撤销' FROM n;");
    // Zero, negative, unreadable and far too large values fall back to 50, while 500 is cut to
    // 200. "%207x" is a blank followed by "7x" and reads as 7.
    const std::pair<std::string, size_t> cases[] = {
        {"", 50}, {"?limit=abc", 50}, {"?limit=3", 3}, {"?limit=0", 50}, {"?limit=-5", 50},
        {"?limit=500", 200}, {"?limit=%207x", 7}, {"?limit=99999999999", 50},
    };
    for (const auto& [query, size] : cases) {
        const json rows = merge_log(query);
        EXPECT_EQ(rows.size(), size) << query;
        if (!rows.empty()) {
            // The newest row comes first, so a limit drops the oldest ones.
            EXPECT_EQ(rows[0].at("id"), 210) << query;
        }
    }
}

TEST_F(MergeApiTest, ReadersCannotMerge) {
    // Gives the undo below a real log id, and c is free to be merged. A 403 can therefore only
    // come from the role, not from bad input.
    const int64_t log = merged(a, json::array({b}));
    add_user(server(), "viewer1", "viewer", "viewer-password-1");
    ApiClient viewer = signed_in_client(server(), "viewer1", "viewer-password-1");
    EXPECT_EQ(viewer.get("/api/partners").status, 200);
    EXPECT_EQ(viewer.get("/api/partners/merge-log").status, 200);
    EXPECT_EQ(viewer.post("/api/partners/merge", json{{"target_id", a}, {"source_ids", {c}}}).status, 403);
    EXPECT_EQ(viewer.post("/api/partners/undo", json{{"log_id", log}}).status, 403);
    EXPECT_EQ(scalar("SELECT merged_into FROM partner WHERE id = ?;", b), a);
}

} // namespace
} // namespace mirvel::test
