// Handlers of the receivable, payable and fund reports: the partner
// statement, the ageing, the fund ledger and the fund balances.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/error.h"
#include "documents/code_labels.h"
#include "documents/route_params.h"
#include "documents/settlement.h"
#include "http/http_json.h"
#include "http/streamed_json.h"
#include "masterdata/partner_keys.h"
#include "reports/report_defs.h"
#include "reports/report_download.h"
#include "reports/report_handlers.h"
#include "reports/report_routes.h"
#include "reports/report_json.h"
#include "reports/report_service.h"
#include "reports/report_page.h"
#include "reports/report_stream.h"
#include "reports/report_texts.h"

namespace mirvel {

namespace {

using nlohmann::json;
using C = TableCell;

// Receivable and payable figures cover the documents approved since the
// ledger of entries exists; every answer built on them says so.
constexpr const char* kArApScopeHeader = "X-Mirvel-Data-Scope";
constexpr const char* kArApScope = "ar_ap_since_v7";

// "-1" or "AP" exactly: payable; any other value: receivable.
int32_t direction_of(const std::string& value) { return value == "-1" || value == "AP" ? -1 : 1; }

} // namespace

void handle_statement(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const std::string key = param_or_empty(req, "partner_key");
    if (key.empty()) throw AppError("INVALID_INPUT", "请指定往来单位");
    const std::string direction_param = param_or_empty(req, "direction");
    int32_t direction = 1;
    if (!direction_param.empty()) {
        direction = direction_of(direction_param);
    } else {
        services.db.read([&](sqlite3* conn) { direction = partner_key_direction(conn, key); });
    }
    const std::string from = param_or_empty(req, "from");
    const std::string to = param_or_empty(req, "to");
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        // A busy partner's year is thousands of lines: written as text.
        auto read_direction = std::make_shared<int32_t>(direction);
        send_held_rows<std::vector<StatementLine>>(
            res, "lines",
            [&] {
                StatementResult r = services.report.partner_statement(key, direction, from, to);
                *read_direction = r.direction;
                json members{{"closing_cents", r.closing_cents},
                             {"data_scope", kArApScope},
                             {"decrease_cents", r.decrease_cents},
                             {"direction", r.direction},
                             {"from", r.from},
                             {"increase_cents", r.increase_cents},
                             {"opening_cents", r.opening_cents},
                             {"partner_key", r.partner_key},
                             {"partner_name", r.partner_name},
                             {"reverse_cents", r.reverse_cents},
                             {"reverse_count", r.reverse_count},
                             {"settle_net_cents", r.settle_net_cents},
                             {"to", r.to}};
                return HeldRows<std::vector<StatementLine>>{std::move(r.lines), std::move(members)};
            },
            [read_direction](JsonText& out, const StatementLine& l, RowScratch& scratch) {
                write_json_row(out, statement_def(), StatementEntry{l, *read_direction}, scratch);
            });
        res.set_header(kArApScopeHeader, kArApScope);
        return;
    }
    const StatementResult r = services.report.partner_statement(key, direction, from, to);
    res.set_header(kArApScopeHeader, kArApScope);
    // The partner as the shop knows it: its name and code, never the key.
    const std::string partner_text =
        partner_label_text(r.partner_name.empty() ? std::string("未命名") : r.partner_name, r.partner_code);
    const std::string filter_text = "往来单位 " + partner_text + "；方向 " + (r.direction == -1 ? "应付" : "应收") +
                                    "；期间 " + period_label(r.from, r.to) +
                                    "；仅统计 v7 迁移后审核的单据，已反审核单据不计入；撤销收付款按撤销当天入账，标注原单并单列净额";
    // Preamble, header, opening, lines, totals, reversals and net.
    check_xlsx_rows(*format, static_cast<int64_t>(r.lines.size()) + 10);
    const ReportDef<StatementEntry>& def = statement_def();
    const std::string title = def.title();
    send_report_file(
        res, *format, title, report_file_name(r.direction == -1 ? "statement-ap-" : "statement-ar-", *format),
        [&](TableStream& out) {
            write_preamble(out, title, filter_text);
            write_header_row(out, def);
            out.row({C::plain("期初余额"), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                     C::money(r.opening_cents)});
            RowScratch scratch;
            for (const StatementLine& l : r.lines) write_table_row(out, def, StatementEntry{l, r.direction}, scratch);
            out.row({C::plain("本期合计"), C::plain(""), C::plain(""), C::plain(""), C::money(r.increase_cents),
                     C::money(r.decrease_cents), C::money(r.closing_cents)});
            const std::string count = std::to_string(r.reverse_count) + " 笔";
            out.row({C::plain("其中：撤销收付款"), C::plain(""), C::plain(count), C::plain(""),
                     C::money(r.reverse_cents), C::plain(""), C::plain("")});
            const std::string net = std::string(r.direction == -1 ? "付款" : "收款") + " − 撤销回冲";
            out.row({C::plain("期间核销净额"), C::plain(""), C::plain(""), C::plain(net), C::plain(""),
                     C::money(r.settle_net_cents), C::plain("")});
        });
}

void handle_ar_ap_aging(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    // No direction: both, each row with its own.
    const int32_t direction = req.has_param("direction") ? direction_of(req.get_param_value("direction")) : 0;
    const std::string as_of = req.has_param("as_of") ? req.get_param_value("as_of") : today_text();
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        send_json_rows<AgingRow>(res, ar_ap_aging_def(), [&] {
            std::vector<AgingRow> rows = services.report.ar_ap_aging(direction, as_of);
            // The totals the downloads show are refused here too when they
            // leave 64 bits.
            aging_sums(rows, 1);
            aging_sums(rows, -1);
            return rows;
        });
        res.set_header(kArApScopeHeader, kArApScope);
        return;
    }
    const std::vector<AgingRow> rows = services.report.ar_ap_aging(direction, as_of);
    // Receivables and payables are never added together: with both, each
    // gets its own totals line.
    const AgingSums receivable = aging_sums(rows, 1);
    const AgingSums payable = aging_sums(rows, -1);
    res.set_header(kArApScopeHeader, kArApScope);
    const ReportDef<AgingRow>& def = ar_ap_aging_def();
    const std::string title = def.title();
    const std::string filter_text =
        std::string("方向 ") + (direction == -1 ? "应付" : direction == 1 ? "应收" : "全部") + "；截止日 " + as_of +
        "；仅统计 v7 迁移后审核的单据；按截止日时点还原：业务日期晚于截止日不计入，核销按核销日期还原";
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + (direction == 0 ? 8 : 7));
    send_report_file(res, *format, title, report_file_name("ar-ap-aging-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        write_header_row(out, def);
        write_table_rows(out, def, rows);
        const auto totals_row = [&out](const char* label, const AgingSums& s) {
            out.row({C::plain(label), C::plain(""), C::money(s[0]), C::money(s[1]), C::money(s[2]), C::money(s[3]),
                     C::money(s[4]), C::money(s[5])});
        };
        if (direction == 0) {
            totals_row("应收合计", receivable);
            totals_row("应付合计", payable);
        } else {
            totals_row("合计", direction == -1 ? payable : receivable);
        }
    });
}

void handle_fund_ledger(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    // Absent: the settlements without an account; "all": every account.
    const int64_t account =
        param_or_empty(req, "account_id") == "all" ? -1 : parse_int_param(req, "account_id", 0);
    const std::string from = param_or_empty(req, "from");
    const std::string to = param_or_empty(req, "to");
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        // A page keeps the running balance of every line before it: every
        // line is read, only the page's are kept.
        if (const std::optional<PageAsk> ask = requested_page(req)) {
            std::vector<FundLedgerRow> page;
            int64_t total = 0;
            services.db.read([&](sqlite3* conn) {
                FundLedgerReader reader(conn, account, from, to);
                FundLedgerRow row;
                for (; reader.next(row); ++total) {
                    if (total >= ask->offset && total - ask->offset < ask->limit) page.push_back(row);
                }
            });
            send_page_rows<FundLedgerRow>(res, *ask, std::move(page), total, nlohmann::json::object(),
                                          [](JsonText& out, const FundLedgerRow& row, RowScratch& scratch) {
                                              write_json_row(out, fund_ledger_def(), row, scratch);
                                          });
            return;
        }
        // A year of all accounts is hundreds of thousands of lines: written
        // as text while they are read.
        send_json_stream(res, services.db, [account, from, to](sqlite3* conn) -> JsonPartWriter {
            auto reader = std::make_shared<FundLedgerReader>(conn, account, from, to);
            return json_lines_writer<FundLedgerRow>(
                fund_ledger_def(), [reader](FundLedgerRow& row) { return reader->next(row); });
        });
        return;
    }
    // Written while the ledger is read, as the other exports are. What
    // refuses it (an unknown account, a balance beyond 64 bits, a sheet too
    // long) is read first, so it is answered before any byte of the file.
    const TableFormat fmt = *format;
    send_report_stream(
        res, services.db, fmt, fund_ledger_def().title(), report_file_name("fund-ledger-", fmt),
        [fmt, account, from, to](sqlite3* conn) -> TableProducer {
            auto reader = std::make_shared<FundLedgerReader>(conn, account, from, to);
            check_xlsx_rows(fmt, reader->line_count() + 1);
            return [reader](sqlite3*, TableStream& out) mutable {
                // The statement ends with the rows, whatever ends them.
                const std::shared_ptr<FundLedgerReader> lines = std::move(reader);
                // Header and lines only: no preamble, no totals.
                const ReportDef<FundLedgerRow>& def = fund_ledger_def();
                write_header_row(out, def);
                RowScratch scratch;
                FundLedgerRow row;
                while (lines->next(row)) write_table_row(out, def, row, scratch);
            };
        });
}

void handle_fund_balances(const ReportServices& services, const httplib::Request& req, httplib::Response& res) {
    const std::string as_of = param_or_empty(req, "as_of");
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        send_json_rows<FundBalanceRow>(res, fund_balances_def(),
                                       [&] { return services.settlement.account_balances(as_of); });
        return;
    }
    const std::vector<FundBalanceRow> rows = services.settlement.account_balances(as_of);
    const ReportDef<FundBalanceRow>& def = fund_balances_def();
    const std::string title = def.title();
    const std::string filter_text = "截至 " + (as_of.empty() ? std::string("今天") : as_of) + "；期初 + 累计收入 − 累计支出";
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + 6);
    send_report_file(res, *format, title, report_file_name("fund-balances-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        write_header_row(out, def);
        write_table_rows(out, def, rows);
    });
}

} // namespace mirvel
