// Postings that queue while the writer is busy share one transaction, each in
// a savepoint of its own. The writer is held here while the postings line up
// one by one, so the batch and its order are certain.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "engine_fixture.h"

using namespace mirvel;
using namespace mirvel::test;

namespace {

using GroupCommit = EngineTest;

// Holds the writer (an ordinary write transaction that waits) until released.
class WriterHold {
public:
    explicit WriterHold(Db& db) {
        thread_ = std::thread([this, &db] {
            db.write([this](sqlite3*) {
                std::unique_lock<std::mutex> lock(mutex_);
                held_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return released_; });
            });
        });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ~WriterHold() { release(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
    std::thread thread_;
};

// Waits until `n` grouped writes queue; fails (rather than hanging) if they
// never do.
bool wait_for_queue(const Db& db, size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (db.grouped_waiting() < n) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

struct Posting {
    std::string label;
    std::string user;      // who posts: the audit row must name them
    DocInput input;
    bool confirm_credit = false;
    std::string want_error;  // "" when it must post
    // Filled in by the run:
    std::string error;
    SavedDoc saved;
};

TEST_F(GroupCommit, RefusedPostingRollsBackAloneAndTheOthersCommit) {
    receive(apple, 20 * U, 1000);
    // 100.00 of credit for the second customer.
    exec("UPDATE customer SET credit_limit_cents = 10000 WHERE id = " + std::to_string(customer2) + ";");
    exec("UPDATE partner SET credit_limit_cents = 10000 WHERE id = " + std::to_string(customer2) + ";");

    DocInput a = doc("SAL_OUT", {line(apple, 6 * U, 1500)}, customer);
    DocInput refused_stock = doc("SAL_OUT", {line(apple, 15 * U, 1500)}, customer);
    DocInput c = doc("SAL_OUT", {line(apple, 4 * U, 1500)}, customer2);  // 60.00 of 100.00
    DocInput refused_credit = doc("SAL_OUT", {line(apple, 3 * U, 1500)}, customer2);  // 45.00 more
    DocInput resend_a = a;
    // The refused posting's request id is free again once it rolled back;
    // this one takes the 10 units the others left.
    DocInput reuse = doc("SAL_OUT", {line(apple, 10 * U, 1500)}, customer);
    reuse.request_id = refused_stock.request_id;
    DocInput other_kind = doc("SAL_RET", {line(apple, 1 * U, 1500)}, customer);
    other_kind.request_id = a.request_id;

    std::vector<Posting> batch = {
        {"first sale", "alice", a, false, "", "", {}},
        {"more than the stock the first left", "bob", refused_stock, false, "STOCK_INSUFFICIENT", "", {}},
        {"sale within the credit limit", "carol", c, false, "", "", {}},
        {"credit the sale before it used up", "dave", refused_credit, false, "CREDIT_LIMIT_WARNING", "", {}},
        {"resend of the first sale", "alice", resend_a, false, "", "", {}},
        {"refused sale's request id reused", "erin", reuse, false, "", "", {}},
        {"first sale's request id on another kind", "frank", other_kind, false, "DUPLICATE_REQUEST", "", {}},
    };

    const Db::GroupStats before = db().group_stats();
    std::vector<std::thread> threads;
    {
        WriterHold hold(db());
        for (size_t i = 0; i < batch.size(); ++i) {
            threads.emplace_back([this, &p = batch[i]] {
                current_context().username = p.user;
                p.error = error_code([&] { p.saved = engine().save_and_approve(p.input, p.confirm_credit); });
            });
            if (!wait_for_queue(db(), i + 1)) {
                ADD_FAILURE() << batch[i].label << " never queued";
                break;
            }
        }
        hold.release();
    }
    for (std::thread& t : threads) t.join();

    const Db::GroupStats after = db().group_stats();
    EXPECT_EQ(after.transactions - before.transactions, 1u) << "one transaction carries the queued postings";
    EXPECT_EQ(after.writes - before.writes, batch.size());

    for (const Posting& p : batch) EXPECT_EQ(p.error, p.want_error) << p.label;
    const Posting& first = batch[0];
    EXPECT_EQ(batch[4].saved.id, first.saved.id) << "a resend in the same batch returns the first posting";
    EXPECT_EQ(batch[4].saved.doc_no, first.saved.doc_no);

    // Committed: the three sales, numbered one after the other (the refused
    // ones gave their numbers back), each audited as its own poster.
    std::vector<const Posting*> posted = {&batch[0], &batch[2], &batch[5]};
    for (size_t i = 1; i < posted.size(); ++i) {
        const std::string& prev = posted[i - 1]->saved.doc_no;
        const std::string& cur = posted[i]->saved.doc_no;
        EXPECT_EQ(std::stoll(cur.substr(cur.size() - 4)), std::stoll(prev.substr(prev.size() - 4)) + 1)
            << posted[i]->label << ": " << prev << " then " << cur;
    }
    for (const Posting* p : posted) {
        EXPECT_EQ(text("SELECT status FROM doc_header WHERE id = ?;", p->saved.id), "APPROVED") << p->label;
        EXPECT_EQ(text("SELECT actor FROM audit_log WHERE entity = 'document' AND entity_id = ?;", p->saved.id),
                  p->user)
            << p->label;
    }
    EXPECT_EQ(text("SELECT request_id FROM doc_header WHERE id = ?;", batch[5].saved.id), refused_stock.request_id);

    // Absent: nothing of the refused postings was kept.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_OUT';"), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_RET';"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE request_id = '" + refused_credit.request_id + "';"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE actor IN ('bob', 'dave', 'frank');"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ar_ap_entry WHERE doc_type = 'SAL_OUT';"), 3);
    EXPECT_EQ(scalar("SELECT COALESCE(SUM(amount_cents), 0) FROM ar_ap_entry WHERE partner_key = 'P:' || ?;",
                     customer2),
              6000);

    // Stock: 20 in, 6 + 4 + 10 out.
    EXPECT_EQ(balance(main_wh, apple).qty, 0);
    expect_ledger_matches_balances();
}

// A posting alone in its transaction: refused, it leaves nothing; the next
// posting is unaffected.
TEST_F(GroupCommit, LonePostingsCommitOrRollBackWhole) {
    receive(apple, 5 * U, 1000);
    const Db::GroupStats before = db().group_stats();
    EXPECT_EQ(error_code([&] { engine().save_and_approve(doc("SAL_OUT", {line(apple, 6 * U, 1500)}, customer), false); }),
              "STOCK_INSUFFICIENT");
    const SavedDoc ok = engine().save_and_approve(doc("SAL_OUT", {line(apple, 5 * U, 1500)}, customer), false);
    const Db::GroupStats after = db().group_stats();
    EXPECT_EQ(after.transactions - before.transactions, 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM doc_header WHERE doc_type = 'SAL_OUT';"), 1);
    EXPECT_EQ(text("SELECT status FROM doc_header WHERE id = ?;", ok.id), "APPROVED");
    EXPECT_EQ(balance(main_wh, apple).qty, 0);
}

} // namespace
