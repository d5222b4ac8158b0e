// The tables a posting keeps beside the rows it writes (balances, totals, the
// search index), each with the SQL that rebuilds it from those rows. A bulk
// load writes rows with the triggers dropped and then rebuilds every table
// here, so what it leaves equals what postings leave. A kept table added to
// the schema gets its row here; the generator's test fails until it has one
// (it compares a bulk load with the same rows written through the triggers).
#pragma once
#include <string>
#include <vector>

struct sqlite3;

namespace mirvel::bench {

struct KeptTotal {
    const char* table;
    // Empties the table and fills it from the rows; runs after the indexes
    // are back and before the triggers are.
    const char* rebuild;
    // Rows a trigger may leave at zero where a rebuild leaves none: what two
    // copies compare ("" for a table without such rows, such as the search
    // index, compared by its own check).
    const char* nonzero;
};

const std::vector<KeptTotal>& kept_totals();

// Runs every rebuild of kept_totals() on `conn`, inside the caller's transaction.
void rebuild_kept_totals(sqlite3* conn);

// Tables that triggers of the schema write (the targets of their INSERT and
// UPDATE statements), by name, sorted. A trigger that writes only the table it
// watches (a record's version, raised on each change) keeps nothing that bulk
// rows need rebuilt, and is left out.
std::vector<std::string> trigger_targets(sqlite3* conn);

} // namespace mirvel::bench
