// Golden answers: an HTTP answer as text (the request, the status, the
// headers that belong to the answer, the body; an XLSX body as its unzipped
// parts in archive order), compared byte for byte with its file under
// tests/golden/answers/<group>/, or written there when MIRVEL_GOLDEN_RECORD=1.
#pragma once
#include <set>
#include <string>

#include "support/test_server.h"

namespace mirvel::test {

// The text kept for one answer; `request` is the request as the case table
// writes it (ids by name).
std::string answer_text(const std::string& request, const HttpResult& r);

// The golden files of one group. In a comparing run every case must equal
// its file and every file must have a case; a recording run rewrites the
// group's files and removes those no case wrote.
class GoldenFolder {
public:
    // `test_name` is the test's full name, for the command that re-records.
    GoldenFolder(std::string group, std::string test_name);

    // Compares (or records) the answer of the case `name`.
    void check(const std::string& name, const std::string& text);
    // After the last case: files without a case fail (or are removed when
    // recording), and a failure says how to re-record.
    void finish();

private:
    std::string group_, test_name_;
    bool record_ = false;
    std::set<std::string> seen_;
    int differing_ = 0;
};

} // namespace mirvel::test
