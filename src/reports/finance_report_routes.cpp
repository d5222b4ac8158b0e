// Handlers of the receivable, payable and fund reports: the partner
// statement, the ageing, the fund ledger and the fund balances.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/services.h"
#include "core/db.h"
#include "core/error.h"
#include "documents/code_labels.h"
#include "documents/route_params.h"
#include "http/http_json.h"
#include "masterdata/partner_keys.h"
#include "reports/report_download.h"
#include "reports/report_handlers.h"
#include "reports/report_json.h"
#include "reports/report_service.h"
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

void handle_statement(Services& services, const httplib::Request& req, httplib::Response& res) {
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
    const StatementResult r = services.report.partner_statement(key, direction, from, to);
    res.set_header(kArApScopeHeader, kArApScope);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        json lines = json::array();
        for (const StatementLine& l : r.lines) {
            lines.push_back(json{{"balance_cents", l.balance_cents},
                                 {"date", l.date},
                                 {"decrease_cents", l.decrease_cents},
                                 {"doc_no", l.doc_no},
                                 {"increase_cents", l.increase_cents},
                                 {"is_reverse", l.is_reverse},
                                 {"kind", l.kind},
                                 {"kind_label", statement_kind_label(r.direction, l)},
                                 {"reverses_no", l.reverses_no},
                                 {"summary", statement_summary(r.direction, l)}});
        }
        json_ok(res, json{{"closing_cents", r.closing_cents},
                          {"data_scope", kArApScope},
                          {"decrease_cents", r.decrease_cents},
                          {"direction", r.direction},
                          {"from", r.from},
                          {"increase_cents", r.increase_cents},
                          {"lines", std::move(lines)},
                          {"opening_cents", r.opening_cents},
                          {"partner_key", r.partner_key},
                          {"partner_name", r.partner_name},
                          {"reverse_cents", r.reverse_cents},
                          {"reverse_count", r.reverse_count},
                          {"settle_net_cents", r.settle_net_cents},
                          {"to", r.to}});
        return;
    }
    const std::string partner_text = (r.partner_name.empty() ? std::string("未命名") : r.partner_name) + "（" +
                                     r.partner_key + "）";
    const std::string filter_text = "往来单位 " + partner_text + "；方向 " + (r.direction == -1 ? "应付" : "应收") +
                                    "；期间 " + period_label(r.from, r.to) +
                                    "；仅统计 v7 迁移后审核的单据，已反审核单据不计入；撤销收付款按撤销当天入账，标注原单并单列净额";
    // Preamble, header, opening, lines, totals, reversals and net.
    check_xlsx_rows(*format, static_cast<int64_t>(r.lines.size()) + 10);
    const std::string title = "对账单";
    send_report_file(
        res, *format, title, report_file_name(r.direction == -1 ? "statement-ap-" : "statement-ar-", *format),
        [&](TableStream& out) {
            write_preamble(out, title, filter_text);
            out.header_row({C::plain("日期"), C::plain("类型"), C::plain("单号"), C::plain("摘要"),
                            C::plain("增加（元）"), C::plain("减少（元）"), C::plain("余额（元）")});
            out.row({C::plain("期初余额"), C::plain(""), C::plain(""), C::plain(""), C::plain(""), C::plain(""),
                     C::money(r.opening_cents)});
            for (const StatementLine& l : r.lines) {
                const std::string label = statement_kind_label(r.direction, l);
                const std::string summary = statement_summary(r.direction, l);
                out.row({C::plain(l.date), C::plain(label), C::plain(l.doc_no), C::text(summary),
                         C::money(l.increase_cents), C::money(l.decrease_cents), C::money(l.balance_cents)});
            }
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

void handle_ar_ap_aging(Services& services, const httplib::Request& req, httplib::Response& res) {
    // No direction: both, each row with its own.
    const int32_t direction = req.has_param("direction") ? direction_of(req.get_param_value("direction")) : 0;
    const std::string as_of = req.has_param("as_of") ? req.get_param_value("as_of") : today_text();
    const std::vector<AgingRow> rows = services.report.ar_ap_aging(direction, as_of);
    // Receivables and payables are never added together: with both, each
    // gets its own totals line.
    const AgingSums receivable = aging_sums(rows, 1);
    const AgingSums payable = aging_sums(rows, -1);
    res.set_header(kArApScopeHeader, kArApScope);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        json out = json::array();
        for (const AgingRow& r : rows) {
            out.push_back(json{{"d1_30_cents", r.d1_30_cents},
                               {"d31_60_cents", r.d31_60_cents},
                               {"d61_90_cents", r.d61_90_cents},
                               {"d90_plus_cents", r.d90_plus_cents},
                               {"direction", r.direction},
                               {"not_due_cents", r.not_due_cents},
                               {"partner_key", r.partner_key},
                               {"partner_name", r.partner_name},
                               {"total_cents", r.total_cents}});
        }
        json_ok(res, out);
        return;
    }
    const std::string title = "应收应付余额与账龄";
    const std::string filter_text =
        std::string("方向 ") + (direction == -1 ? "应付" : direction == 1 ? "应收" : "全部") + "；截止日 " + as_of +
        "；仅统计 v7 迁移后审核的单据；按截止日时点还原：业务日期晚于截止日不计入，核销按核销日期还原";
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + (direction == 0 ? 8 : 7));
    send_report_file(res, *format, title, report_file_name("ar-ap-aging-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        out.header_row({C::plain("往来单位"), C::plain("方向"), C::plain("合计（元）"), C::plain("未到期（元）"),
                        C::plain("1-30 天（元）"), C::plain("31-60 天（元）"), C::plain("61-90 天（元）"),
                        C::plain("90 天以上（元）")});
        for (const AgingRow& r : rows) {
            out.row({C::text(r.partner_name.empty() ? r.partner_key : r.partner_name),
                     C::plain(r.direction == -1 ? "应付" : "应收"), C::money(r.total_cents), C::money(r.not_due_cents),
                     C::money(r.d1_30_cents), C::money(r.d31_60_cents), C::money(r.d61_90_cents),
                     C::money(r.d90_plus_cents)});
        }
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

void handle_fund_ledger(Services& services, const httplib::Request& req, httplib::Response& res) {
    // Absent: the settlements without an account; "all": every account.
    const int64_t account =
        param_or_empty(req, "account_id") == "all" ? -1 : parse_int_param(req, "account_id", 0);
    const std::string from = param_or_empty(req, "from");
    const std::string to = param_or_empty(req, "to");
    const std::vector<FundLedgerRow> rows = services.settlement.ledger(account, from, to);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        // A year of one account is thousands of lines: written as text.
        JsonText out(rows.size() * 300);
        out.begin_array();
        for (const FundLedgerRow& r : rows) {
            out.begin_object()
                .number("balance_cents", r.balance_cents)
                .number("direction", r.direction)
                .string("direction_text", fund_ledger_type_text(r))
                .number("expense_cents", r.expense_cents)
                .number("income_cents", r.income_cents)
                .string("method", r.method)
                .string("method_text", method_label(r.method))
                .string("note", r.note)
                .boolean("opening", r.opening)
                .string("operator", r.operator_name)
                .string("partner_name", r.partner_name)
                .string("settle_no", r.settle_no)
                .string("settled_on", r.settled_on)
                .end_object();
        }
        json_ok_text(res, out.end_array().take());
        return;
    }
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + 1);
    // Header and lines only: no preamble, no totals.
    send_report_file(res, *format, "资金流水", report_file_name("fund-ledger-", *format), [&](TableStream& out) {
        out.header_row({C::plain("日期"), C::plain("单号"), C::plain("类型"), C::plain("往来单位"),
                        C::plain("结算方式"), C::plain("经办人"), C::plain("摘要"), C::plain("收入（元）"),
                        C::plain("支出（元）"), C::plain("余额（元）")});
        for (const FundLedgerRow& r : rows) {
            const std::string type = fund_ledger_type_text(r), method = method_label(r.method);
            out.row({C::plain(r.settled_on), C::plain(r.settle_no), C::plain(type), C::text(r.partner_name),
                     C::text(method), C::text(r.operator_name), C::text(r.note),
                     r.opening ? C::plain("") : C::money(r.income_cents),
                     r.opening ? C::plain("") : C::money(r.expense_cents), C::money(r.balance_cents)});
        }
    });
}

void handle_fund_balances(Services& services, const httplib::Request& req, httplib::Response& res) {
    const std::string as_of = param_or_empty(req, "as_of");
    const std::vector<FundBalanceRow> rows = services.settlement.account_balances(as_of);
    const std::optional<TableFormat> format = requested_format(req);
    if (!format) {
        json out = json::array();
        for (const FundBalanceRow& r : rows) {
            out.push_back(json{{"balance_cents", r.balance_cents},
                               {"code", r.code},
                               {"id", r.id},
                               {"inflow_cents", r.inflow_cents},
                               {"kind", r.kind},
                               {"kind_text", method_label(r.kind)},
                               {"name", r.name},
                               {"opening_cents", r.opening_cents},
                               {"outflow_cents", r.outflow_cents}});
        }
        json_ok(res, out);
        return;
    }
    const std::string title = "账户余额一览";
    const std::string filter_text = "截至 " + (as_of.empty() ? std::string("今天") : as_of) + "；期初 + 累计收入 − 累计支出";
    check_xlsx_rows(*format, static_cast<int64_t>(rows.size()) + 6);
    send_report_file(res, *format, title, report_file_name("fund-balances-", *format), [&](TableStream& out) {
        write_preamble(out, title, filter_text);
        out.header_row({C::plain("账户编码"), C::plain("账户名称"), C::plain("类型"), C::plain("期初（元）"),
                        C::plain("累计收入（元）"), C::plain("累计支出（元）"), C::plain("余额（元）")});
        for (const FundBalanceRow& r : rows) {
            const std::string kind = method_label(r.kind);
            out.row({C::text(r.code), C::text(r.name), C::text(kind), C::money(r.opening_cents),
                     C::money(r.inflow_cents), C::money(r.outflow_cents), C::money(r.balance_cents)});
        }
    });
}

} // namespace mirvel
