// The real server over a fresh database with a small trading history made
// through the document API, and readers for report answers: the base of the
// report API tests.
//
// The history: apples received 3 at 10.00 on 2026-03-01 and 1 at 14.00 on
// 2026-03-02 (4 worth 44.00, an average of 11.00), then 2 sold at 15.00 on
// 2026-03-03 (cost 22.00, 2 left worth 22.00); reverse_sale() reverses the
// sale today.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/xlsx_reader.h"
#include "documents/doc_api_fixture.h"
#include "http/roles.h"

namespace mirvel::test {

class ReportApi : public DocApi {
protected:
    int64_t dated(const std::string& kind, const std::string& date, json lines, int64_t partner = 0,
                  int64_t warehouse = 1) {
        json b = body(kind, std::move(lines), partner, warehouse);
        b["doc_date"] = date;
        return create(b);
    }

    void make_history() {
        receipt1 = dated("PUR_IN", "2026-03-01", json::array({line(apple, "3", 1000)}), supplier);
        receipt2 = dated("PUR_IN", "2026-03-02", json::array({line(apple, "1", 1400)}), supplier);
        sale = dated("SAL_OUT", "2026-03-03", json::array({line(apple, "2", 1500)}), customer);
    }
    void reverse_sale() { ASSERT_EQ(reverse(sale).status, 200); }

    // The body of a CSV download without its byte-order mark, as lines
    // (CR LF removed); a test failure when the mark is missing.
    static std::vector<std::string> csv_lines(const HttpResult& r) {
        std::vector<std::string> lines;
        if (r.body.rfind("\xEF\xBB\xBF", 0) != 0) {
            ADD_FAILURE() << "no byte-order mark: " << r.body.substr(0, 40);
            return lines;
        }
        size_t pos = 3;
        while (pos < r.body.size()) {
            const size_t end = r.body.find("\r\n", pos);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a line without CR LF at the end";
                break;
            }
            lines.push_back(r.body.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }

    // The first sheet of an XLSX download as lines of comma-joined cells, as
    // a person sees them (numbers under their formats); blank rows left out.
    static std::vector<std::string> xlsx_lines(const HttpResult& r) {
        std::vector<std::string> lines;
        if (r.status != 200) {
            ADD_FAILURE() << "status " << r.status << ": " << r.body.substr(0, 200);
            return lines;
        }
        const SheetTable sheet = read_first_sheet(r.body);
        const auto join = [](const std::vector<std::string>& cells) {
            std::string line;
            for (size_t i = 0; i < cells.size(); ++i) line += (i == 0 ? "" : ",") + cells[i];
            return line;
        };
        lines.push_back(join(sheet.header));
        for (const SheetRow& row : sheet.rows) lines.push_back(join(row.cells));
        return lines;
    }

    // A role holding exactly these permissions, and a client signed in with it.
    ApiClient client_with(const std::string& role, std::initializer_list<const char*> permissions) {
        const int64_t role_id = 100 + ++roles_;
        exec("INSERT INTO app_role (id, code, name, is_builtin, created_at, updated_at) VALUES (" +
             std::to_string(role_id) + ", '" + role + "', '" + role + "', 0, '', '');");
        for (const char* p : permissions) {
            exec("INSERT INTO app_role_permission (role_id, permission) VALUES (" + std::to_string(role_id) + ", '" +
                 p + "');");
        }
        load_role_permissions(db());
        add_user(server(), role + "-user", role, "password-" + role);
        return signed_in_client(server(), role + "-user", "password-" + role);
    }

    int64_t receipt1 = 0, receipt2 = 0, sale = 0;

private:
    int roles_ = 0;
};

} // namespace mirvel::test
