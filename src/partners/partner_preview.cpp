// The duplicate preview: four reads in one snapshot (and the keys each
// archive row's partner carries), then three matching passes over the
// archive rows, ledger keys of no archive row attached by name, and the
// multi-key units. Ordered maps keyed by text (byte order) fix
// the order of every group.
#include "partners/partner_preview.h"

#include <map>
#include <optional>
#include <set>

#include "core/db.h"
#include "core/money.h"
#include "masterdata/partner_keys.h"

namespace mirvel {

namespace {

// ---- normalisation ---------------------------------------------------------

std::vector<uint32_t> decode_lenient(std::string_view text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        size_t follow = 0;
        uint32_t cp = 0;
        if ((lead & 0xE0) == 0xC0) {
            follow = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            follow = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            follow = 3;
            cp = lead & 0x07;
        } else {
            ++i;  // stray continuation byte or 0xF8..0xFF
            continue;
        }
        if (follow > text.size() - i - 1) break;  // truncated: the rest of the text goes
        bool well_formed = true;
        for (size_t k = 1; k <= follow; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                well_formed = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!well_formed) {
            ++i;  // the lead byte alone goes
            continue;
        }
        out.push_back(cp);
        i += follow + 1;
    }
    return out;
}

uint32_t fold(uint32_t cp) {
    if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
    if (cp == 0x3000) cp = 0x20;
    if (cp >= 'a' && cp <= 'z') cp -= 0x20;
    if (cp == '\t' || cp == '\n' || cp == '\r') cp = 0x20;
    return cp;
}

void encode(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string without_bytes(const std::string& text, std::string_view drop) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (drop.find(c) == std::string_view::npos) out += c;
    }
    return out;
}

// ---- working records -------------------------------------------------------

constexpr std::optional<size_t> kNoGroup = std::nullopt;

struct ArchiveRow {
    PartnerPreviewRow row;
    int64_t id = 0;
    std::string name_key;
    std::optional<size_t> group = kNoGroup;  // position in candidates
    std::vector<std::string> keys;           // every stored key of its partner (partner_key_aliases)
};

struct LedgerAgg {
    std::string partner_key;
    std::string partner_name;  // of the key's newest entry
    int64_t ar_open_cents = 0;
    int64_t ap_open_cents = 0;
    int64_t ar_docs = 0;
    int64_t ap_docs = 0;
    int64_t opening_rows = 0;
};

using LedgerMap = std::map<std::string, LedgerAgg>;
using OriginMap = std::map<std::string, std::string>;

void copy_figures(const LedgerAgg& from, PartnerPreviewRow& to) {
    to.ar_open_cents = from.ar_open_cents;
    to.ap_open_cents = from.ap_open_cents;
    to.ar_docs = from.ar_docs;
    to.ap_docs = from.ap_docs;
    to.opening_rows = from.opening_rows;
}

// The figures of one more key of the same partner. A sum beyond 64 bits is
// refused, as SQLite's own sums are.
void add_figures(const LedgerAgg& from, PartnerPreviewRow& to) {
    to.ar_open_cents = read_sum(to.ar_open_cents, from.ar_open_cents);
    to.ap_open_cents = read_sum(to.ap_open_cents, from.ap_open_cents);
    to.ar_docs += from.ar_docs;
    to.ap_docs += from.ap_docs;
    to.opening_rows += from.opening_rows;
}

PreviewSide side_of_key(std::string_view key) {
    const std::string_view prefix = key.substr(0, 2);
    if (prefix == "C:") return PreviewSide::Customer;
    if (prefix == "S:") return PreviewSide::Supplier;
    if (prefix == "P:") return PreviewSide::Partner;
    return PreviewSide::LedgerOnly;
}

PartnerPreviewRow ledger_row(const LedgerAgg& agg, const OriginMap& origins) {
    PartnerPreviewRow row;
    row.side = side_of_key(agg.partner_key);
    row.name = agg.partner_name;
    row.partner_key = agg.partner_key;
    if (auto it = origins.find(agg.partner_key); it != origins.end()) row.origin = it->second;
    copy_figures(agg, row);
    return row;
}

// ---- reading ---------------------------------------------------------------

void read_archive(sqlite3* conn, const char* sql, PreviewSide side, const char* prefix,
                  std::vector<ArchiveRow>& out) {
    Stmt s(conn, sql);
    while (s.step()) {
        ArchiveRow a;
        a.id = s.i64(0);
        a.row.side = side;
        a.row.code = s.text(1);
        a.row.name = s.text(2);
        a.row.tax_no = s.text(3);
        a.row.phone = s.text(4);
        a.row.partner_key = prefix + std::to_string(a.id);
        out.push_back(std::move(a));
    }
}

// One record per key. SQLite takes the bare partner_name of a group from
// the row that gives MAX(id), so a key booked under several names shows
// the name of its newest entry while every figure covers all of them.
// Reading the whole table in order and sorting is several times faster than
// walking the key index with a table lookup per row.
LedgerMap read_ledger(sqlite3* conn) {
    LedgerMap ledger;
    Stmt s(conn,
           "SELECT partner_key, partner_name, MAX(id), "
           "COALESCE(SUM(CASE WHEN direction = 1 AND status <> 'VOIDED' THEN amount_cents - settled_cents END), 0), "
           "COALESCE(SUM(CASE WHEN direction = -1 AND status <> 'VOIDED' THEN amount_cents - settled_cents END), 0), "
           "COUNT(DISTINCT CASE WHEN direction = 1 AND doc_id > 0 THEN doc_id END), "
           "COUNT(DISTINCT CASE WHEN direction = -1 AND doc_id > 0 THEN doc_id END), "
           "COALESCE(SUM(CASE WHEN doc_id = 0 THEN 1 ELSE 0 END), 0) "
           "FROM ar_ap_entry NOT INDEXED GROUP BY partner_key;");
    while (s.step()) {
        LedgerAgg a;
        a.partner_key = s.text(0);
        a.partner_name = s.text(1);
        a.ar_open_cents = s.i64(3);
        a.ap_open_cents = s.i64(4);
        a.ar_docs = s.i64(5);
        a.ap_docs = s.i64(6);
        a.opening_rows = s.i64(7);
        const std::string key = a.partner_key;
        ledger.emplace(key, std::move(a));
    }
    return ledger;
}

OriginMap read_origins(sqlite3* conn) {
    OriginMap origins;
    {
        Stmt s(conn, "SELECT c.id, COALESCE(p.origin, '') FROM customer c LEFT JOIN partner p ON p.id = c.id;");
        while (s.step()) origins["C:" + std::to_string(s.i64(0))] = s.text(1);
    }
    {
        Stmt s(conn,
               "SELECT m.legacy_id, p.origin FROM partner_legacy_map m JOIN partner p ON p.id = m.partner_id "
               "WHERE m.side = 'supplier';");
        while (s.step()) origins["S:" + std::to_string(s.i64(0))] = s.text(1);
    }
    {
        Stmt s(conn, "SELECT id, origin FROM partner;");
        while (s.step()) origins["P:" + std::to_string(s.i64(0))] = s.text(1);
    }
    return origins;
}

// ---- grouping --------------------------------------------------------------

class Grouper {
public:
    Grouper(std::vector<ArchiveRow>& archive, std::vector<PartnerPreviewGroup>& groups)
        : archive_(archive), groups_(groups) {}

    size_t make_group(PreviewMatch match, std::string value, const std::vector<size_t>& positions) {
        PartnerPreviewGroup g;
        g.match = match;
        g.match_value = std::move(value);
        const size_t at = groups_.size();
        for (size_t p : positions) {
            g.rows.push_back(archive_[p].row);
            archive_[p].group = at;
        }
        groups_.push_back(std::move(g));
        return at;
    }

    // One pass: lists of ungrouped rows by key (rows without a key skipped),
    // and a group of every list of two or more, in key order.
    template <typename KeyOf, typename ValueOf>
    void pass(PreviewMatch match, KeyOf key_of, ValueOf value_of) {
        std::map<std::string, std::vector<size_t>> lists;
        for (size_t p = 0; p < archive_.size(); ++p) {
            if (archive_[p].group) continue;
            std::string key = key_of(archive_[p]);
            if (!key.empty()) lists[std::move(key)].push_back(p);
        }
        for (const auto& [key, positions] : lists) {
            if (positions.size() >= 2) make_group(match, value_of(key, archive_[positions.front()]), positions);
        }
    }

private:
    std::vector<ArchiveRow>& archive_;
    std::vector<PartnerPreviewGroup>& groups_;
};

// A ledger key without archive row joins by name: the group of the archive
// rows of that name when there is exactly one such group, or a new name
// group of those rows when none of them is grouped yet; otherwise it stays
// out.
void attach_ledger_key(const LedgerAgg& agg, const OriginMap& origins, std::vector<ArchiveRow>& archive,
                       const std::map<std::string, std::vector<size_t>>& by_name, Grouper& grouper,
                       std::vector<PartnerPreviewGroup>& groups) {
    const std::string name_key = normalize_common(agg.partner_name);
    if (name_key.empty()) return;
    const auto found = by_name.find(name_key);
    if (found == by_name.end()) return;
    const std::vector<size_t>& positions = found->second;
    std::set<size_t> found_groups;
    for (size_t p : positions) {
        if (archive[p].group) found_groups.insert(*archive[p].group);
    }
    size_t target = 0;
    if (found_groups.empty()) {
        target = grouper.make_group(PreviewMatch::NameOnly, name_key, positions);
    } else if (found_groups.size() == 1) {
        target = *found_groups.begin();
    } else {
        return;
    }
    groups[target].rows.push_back(ledger_row(agg, origins));
}

bool is_archive_side(PreviewSide side) { return side == PreviewSide::Customer || side == PreviewSide::Supplier; }

} // namespace

std::string_view preview_side_label(PreviewSide side) {
    switch (side) {
    case PreviewSide::Customer: return "客户";
    case PreviewSide::Supplier: return "供应商";
    case PreviewSide::LedgerOnly: return "无档案流水";
    case PreviewSide::Partner: return "往来单位";
    }
    return "未知";
}

std::string_view preview_match_label(PreviewMatch match) {
    switch (match) {
    case PreviewMatch::TaxNo: return "税号相同";
    case PreviewMatch::NamePhone: return "名称+电话相同";
    case PreviewMatch::NameOnly: return "仅名称相同";
    }
    return "未知";
}

std::string normalize_common(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (uint32_t cp : decode_lenient(text)) {
        cp = fold(cp);
        if (cp == 0x20) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        encode(cp, out);
    }
    return out;
}

std::string normalize_phone(std::string_view text) {
    std::string out = without_bytes(normalize_common(text), " ()+-");
    if (out.size() > 11 && out.compare(0, 2, "86") == 0) out.erase(0, 2);
    return out;
}

std::string tax_key(std::string_view text) { return without_bytes(normalize_common(text), " -"); }

PartnerPreviewReport partner_merge_preview(const Db& db) {
    std::vector<ArchiveRow> archive;
    LedgerMap ledger;
    OriginMap origins;
    db.read([&](sqlite3* conn) {
        read_archive(conn,
                     "SELECT c.id, c.code, c.name, c.tax_no, c.phone FROM customer c WHERE c.is_deleted = 0 AND NOT "
                     "EXISTS (SELECT 1 FROM partner p WHERE p.id = c.id AND p.merged_into <> 0) ORDER BY c.code;",
                     PreviewSide::Customer, "C:", archive);
        read_archive(conn,
                     "SELECT s.id, s.code, s.name, s.tax_no, s.phone FROM supplier s WHERE s.is_deleted = 0 AND NOT "
                     "EXISTS (SELECT 1 FROM partner_legacy_map m JOIN partner p ON p.id = m.partner_id WHERE m.side = "
                     "'supplier' AND m.legacy_id = s.id AND p.merged_into <> 0) ORDER BY s.code;",
                     PreviewSide::Supplier, "S:", archive);
        // The keys the ledger carries for each row's partner: its P: key,
        // those of the partners merged into it, its C: and S: keys.
        for (ArchiveRow& a : archive) a.keys = partner_key_aliases(conn, a.row.partner_key);
        ledger = read_ledger(conn);
        origins = read_origins(conn);
    });

    PartnerPreviewReport report;
    report.ledger_key_total = static_cast<int64_t>(ledger.size());
    LedgerMap unmatched = ledger;
    for (ArchiveRow& a : archive) {
        (a.row.side == PreviewSide::Customer ? report.customer_total : report.supplier_total) += 1;
        if (auto it = origins.find(a.row.partner_key); it != origins.end()) a.row.origin = it->second;
        // Every key of the row's partner counts under the row and is no
        // ledger-key row of its own: a partner never groups with its own keys.
        for (const std::string& key : a.keys) {
            const auto left = unmatched.find(key);
            if (left == unmatched.end()) continue;  // not in the ledger, or taken by an earlier row
            add_figures(left->second, a.row);
            unmatched.erase(left);
        }
        a.name_key = normalize_common(a.row.name);
    }

    std::vector<PartnerPreviewGroup>& groups = report.candidates;
    Grouper grouper(archive, groups);
    grouper.pass(
        PreviewMatch::TaxNo, [](const ArchiveRow& a) { return tax_key(a.row.tax_no); },
        [](const std::string& key, const ArchiveRow&) { return key; });
    grouper.pass(
        PreviewMatch::NamePhone,
        [](const ArchiveRow& a) {
            const std::string phone = normalize_phone(a.row.phone);
            if (a.name_key.empty() || phone.empty()) return std::string();
            return a.name_key + '\x1f' + phone;
        },
        [](const std::string&, const ArchiveRow& first) {
            return first.name_key + " / " + normalize_phone(first.row.phone);
        });
    grouper.pass(
        PreviewMatch::NameOnly, [](const ArchiveRow& a) { return a.name_key; },
        [](const std::string& key, const ArchiveRow&) { return key; });

    std::map<std::string, std::vector<size_t>> by_name;
    for (size_t p = 0; p < archive.size(); ++p) {
        if (!archive[p].name_key.empty()) by_name[archive[p].name_key].push_back(p);
    }
    for (const auto& [key, agg] : unmatched) attach_ledger_key(agg, origins, archive, by_name, grouper, groups);

    for (PartnerPreviewGroup& g : groups) {
        std::set<std::string> keys;
        for (const PartnerPreviewRow& r : g.rows) {
            if (!r.partner_key.empty()) keys.insert(r.partner_key);
            if (is_archive_side(r.side)) ++report.group_records;
        }
        g.keys_conflict = keys.size() > 1;
        switch (g.match) {
        case PreviewMatch::TaxNo: ++report.high; break;
        case PreviewMatch::NamePhone: ++report.medium; break;
        case PreviewMatch::NameOnly: ++report.name_only; break;
        }
    }

    std::map<std::string, std::vector<const LedgerAgg*>> units;
    for (const auto& [key, agg] : ledger) {
        std::string name_key = normalize_common(agg.partner_name);
        if (!name_key.empty()) units[std::move(name_key)].push_back(&agg);
    }
    for (const auto& [name_key, records] : units) {
        if (records.size() < 2) continue;
        PartnerMultiKeyUnit unit;
        unit.name = records.front()->partner_name;
        for (const LedgerAgg* agg : records) unit.keys.push_back(ledger_row(*agg, origins));
        report.multi_key.push_back(std::move(unit));
    }
    return report;
}

} // namespace mirvel
