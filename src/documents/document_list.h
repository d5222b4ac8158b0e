// The document list's query, apart for its tests (they read its plans):
// the statements of one page and how a keyword is looked for.
// DocumentEngine::list_page runs it in one read transaction.
#pragma once
#include <cstdint>
#include <string>

#include "core/sql_where.h"
#include "documents/document_records.h"

struct sqlite3;

namespace mirvel {

// A keyword whose three-character sequences leave at most this many
// documents to check is checked on those alone; past it, on every document
// of the kind (one pass over an index, cheaper than reading that many rows).
inline constexpr int64_t kNarrowedCandidates = 5000;

// A keyword checked on every document of the kind is one pass (`scan_sql`,
// ids and amounts of the matches, which count, sum and the page come from);
// otherwise the count and the page's ids are two statements.
struct DocListStatements {
    SqlWhere where;         // its values come first in each statement
    std::string count_sql;  // count and amount of every matching document
    std::string ids_sql;    // a page's ids, newest first; LIMIT and OFFSET follow the where's values
    std::string scan_sql;   // id and amount of every match, in no order
    bool narrowed = false;  // the keyword's candidates were few
};

// Throws like DocumentEngine::list_page for an unknown kind or status word.
DocListStatements doc_list_statements(sqlite3* conn, const DocListQuery& query,
                                      int64_t narrowed_limit = kNarrowedCandidates);
DocListPage doc_list_page(sqlite3* conn, const DocListQuery& query, int64_t narrowed_limit = kNarrowedCandidates);

} // namespace mirvel
