// A server killed with SIGKILL while clients post documents loses nothing it
// acknowledged: every posting answered 200 is in the database afterwards,
// whole (header, lines, ledger rows, balances, receivable, kept totals), and
// the database passes its integrity check. Postings cut off without an
// answer may or may not be there, but never in part.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "core/db.h"
#include "core/migrations.h"
#include "masterdata/partner_records.h"
#include "process.h"
#include "support/db_query.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace mirvel {
namespace {

using test::ApiClient;
using test::Child;
using test::HttpResult;

constexpr const char* kPassword = "crash-test-password";
constexpr int kClients = 6;
// Counted over all clients together, not per client: with six clients it is about 20 postings each
// before the kill.
constexpr int kAcknowledgedBeforeKill = 120;

// A migrated database with an item in stock, a customer and a supplier, and
// the administrator's password set.
void prepare(const std::filesystem::path& data) {
    // This handle is local to prepare, so it is destroyed before the test starts the server
    // process on the same file.
    Db db(data / "app.db", 1);
    migrate(db);
    db.write([](sqlite3* c) {
        // The ids are fixed because posting() names them: item 7, supplier 3 for receipts,
        // customer 5 for sales. No stock is inserted here; the clients' receipts bring it in.
        // Warehouse 1 and user 1 are not inserted either, so both must already exist by the time
        // they are used.
        exec_sql(c, "INSERT INTO item (id, code, name, created_at, updated_at) VALUES (7, 'A', '苹果', 'x', 'x');"
                    "INSERT INTO supplier (id, code, name, created_at, updated_at) VALUES (3, 'S', '供应商', 'x', 'x');"
                    "INSERT INTO customer (id, code, name, created_at, updated_at) VALUES (5, 'C', '客户', 'x', 'x');");
        ensure_partner_for_archive(c, PartnerSide::customer, 5);
        ensure_partner_for_archive(c, PartnerSide::supplier, 3);
    });
    Services services(db, data / "backups");
    services.user.set_password(1, kPassword, false);
}

// Builds the n-th request of one client. Even n is a receipt from supplier 3, odd n a sale to
// customer 5, both of quantity 2, so a sale takes out what the receipt before it brought in. The
// price cycles from 100 to 106: n = 6 gives a receipt at 106, n = 7 a sale at 100. Client and n
// together make each request_id different within the run.
nlohmann::json posting(int client, int n) {
    const bool sale = n % 2 == 1;
    return {{"doc_type", sale ? "SAL_OUT" : "PUR_IN"},
            {"warehouse_id", 1},
            {"doc_date", "2026-03-02"},
            {"partner_id", sale ? 5 : 3},
            {"request_id", "crash-" + std::to_string(client) + "-" + std::to_string(n)},
            {"lines", nlohmann::json::array({{{"item_id", 7}, {"qty", "2"}, {"price_cents", 100 + n % 7}}})}};
}

TEST(CrashTest, KilledServerKeepsEveryAcknowledgedPosting) {
    const auto home = test::temp_dir("crash");
    const auto data = home / "data";
    prepare(data);
    const int port = test::free_port();
    Child server({"--server", "--listen", "127.0.0.1", "--port", std::to_string(port), "--data", data.string()},
                 test::clean_env(home));
    ASSERT_TRUE(server.wait_for_output("服务地址: http://127.0.0.1:" + std::to_string(port) + "/\n")) << server.err();

    // Guards acknowledged and first_failure while the clients run; the two atomics can be read
    // without it.
    std::mutex mutex;
    std::set<int64_t> acknowledged;
    std::atomic<bool> killed{false};
    std::atomic<int> failures_before_kill{0};
    std::string first_failure;
    // Every client signs in before any posts (a password check is slow).
    std::vector<ApiClient> sessions;
    // The vector must be full before the first thread starts, since each thread keeps a reference
    // to its element and a later emplace_back could move them. A failed sign-in also returns here
    // while there is no thread left to join.
    for (int c = 0; c < kClients; ++c) {
        sessions.emplace_back(port);
        ASSERT_EQ(test::sign_in(sessions.back(), "admin", kPassword).status, 200);
    }
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value because the loop goes on changing it; everything else is shared
        // by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, c] {
            ApiClient& client = sessions[static_cast<size_t>(c)];
            // Receipts first, so the sales always find stock.
            for (int n = 0; n < 100000 && !killed.load(); ++n) {
                const HttpResult r = client.post("/api/documents", posting(c, n));
                // A 200 counts even if the kill has happened meanwhile, because the client did get
                // its answer. Any other result after the kill is neither recorded nor a failure.
                if (r.status == 200) {
                    std::lock_guard<std::mutex> lock(mutex);
                    acknowledged.insert(r.json().at("id").get<int64_t>());
                } else if (!killed.load()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (first_failure.empty()) first_failure = std::to_string(r.status) + " " + r.body;
                    ++failures_before_kill;
                    return;
                }
            }
        });
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The second condition ends the wait when all six clients have given up, as the count
            // could then never be reached. A single failed client does not end it, but fails the
            // test after the join.
            if (acknowledged.size() >= kAcknowledgedBeforeKill || failures_before_kill.load() == kClients) break;
        }
        // Sleeps outside the inner block, so the lock is free for clients to record their answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.signal(SIGKILL);
    killed.store(true);
    // 128 + 9 = 137 shows that the signal ended the process, not an exit of its own. EXPECT lets
    // the test go on to the joins; returning here would destroy running threads and terminate the
    // test program.
    EXPECT_EQ(server.wait().status, 128 + SIGKILL);
    // After the joins nothing else touches acknowledged or first_failure, so they are read without
    // the lock from here on.
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(failures_before_kill.load(), 0) << first_failure;
    ASSERT_GE(acknowledged.size(), static_cast<size_t>(kAcknowledgedBeforeKill));

    // Opening the database recovers its WAL.
    Db db(data / "app.db", 1);
    EXPECT_EQ(test::query_text(db, "PRAGMA integrity_check;"), "ok");
    std::set<int64_t> stored;
    db.read([&](sqlite3* c) {
        Stmt s(c, "SELECT id FROM doc_header WHERE status = 'APPROVED';");
        while (s.step()) stored.insert(s.i64(0));
    });
    // Checked one way only: a stored id that no client saw acknowledged is allowed, as its answer
    // may have been cut off.
    for (int64_t id : acknowledged) EXPECT_TRUE(stored.count(id)) << "acknowledged document " << id << " is lost";
    // Every stored posting is whole: one line, one ledger row and one entry
    // each, balances equal to the ledger, totals and open balances as kept.
    const std::vector<std::pair<const char*, const char*>> checks = {
        {"documents without their line", "SELECT COUNT(*) FROM doc_header h WHERE NOT EXISTS "
                                         "(SELECT 1 FROM doc_line l WHERE l.doc_id = h.id);"},
        {"documents without their ledger row", "SELECT COUNT(*) FROM doc_header h WHERE h.doc_type IN "
                                               "('PUR_IN', 'SAL_OUT') AND NOT EXISTS (SELECT 1 FROM stock_ledger s "
                                               "WHERE s.doc_id = h.id);"},
        {"documents without their entry", "SELECT COUNT(*) FROM doc_header h WHERE h.doc_type IN ('PUR_IN', "
                                          "'SAL_OUT') AND NOT EXISTS (SELECT 1 FROM ar_ap_entry e WHERE e.doc_id = h.id);"},
        {"balances that differ from the ledger",
         "SELECT COUNT(*) FROM stock_balance b WHERE b.qty <> (SELECT COALESCE(SUM(qty), 0) FROM stock_ledger l "
         "WHERE l.item_id = b.item_id AND l.warehouse_id = b.warehouse_id) OR b.amount_cents <> (SELECT "
         "COALESCE(SUM(amount_cents), 0) FROM stock_ledger l WHERE l.item_id = b.item_id AND l.warehouse_id = "
         "b.warehouse_id);"},
        {"list totals that differ", "SELECT COUNT(*) FROM (SELECT doc_type, status, COUNT(*) n FROM doc_header "
                                    "GROUP BY 1, 2) d FULL JOIN doc_list_total t USING (doc_type, status) "
                                    "WHERE COALESCE(d.n, 0) <> COALESCE(t.doc_count, 0);"},
        {"open balances that differ",
         "SELECT COUNT(*) FROM (SELECT partner_key, direction, SUM(amount_cents - settled_cents) o FROM ar_ap_entry "
         "WHERE status IN ('OPEN', 'PARTIAL') GROUP BY 1, 2) e FULL JOIN partner_open_balance b "
         "USING (partner_key, direction) WHERE COALESCE(e.o, 0) <> COALESCE(b.open_cents, 0);"},
    };
    // Each query counts offending rows, so 0 is a pass. The FULL JOINs with COALESCE also catch a
    // group found on one side only: a kept count of 3 without any documents compares 0 with 3 and
    // is counted.
    for (const auto& [what, sql] : checks) EXPECT_EQ(test::query_i64(db, sql), 0) << what;
    // Failed EXPECTs still get here, but a failed ASSERT returns earlier and skips this removal.
    std::filesystem::remove_all(home);
}

} // namespace
} // namespace mirvel
