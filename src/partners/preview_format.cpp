// Renderings of the preview report. The JSON text is written by hand so its
// member order is the report's own (not the byte order of the JSON library's
// objects); the route answers it unchanged.
#include "partners/preview_format.h"

#include <cstdio>

namespace mirvel {

namespace {

// The largest whole part parse_cents accepts, the bound itself included. Multiplied by 100 it
// stays far inside int64_t, so the conversion to cents cannot overflow.
constexpr int64_t kMaxWholeYuan = 1000000000000;
constexpr std::string_view kDash = "—";

// Length of the well-formed UTF-8 sequence at `i` (shortest form, no
// surrogates, at most U+10FFFF), 0 when the bytes there are not one.
size_t utf8_length(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Tests the byte k places after i. The end of the text counts as a failure, so a truncated
    // sequence gives 0 and is never read past its end. The default bounds are those of an ordinary
    // continuation byte; the narrower ones below apply to the second byte of certain lead bytes.
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        if (i + k >= s.size()) return false;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return b >= lo && b <= hi;
    };
    if (b0 < 0x80) return 1;
    // C0 and C1 could only start an overlong form of an ASCII character, so they fall through to
    // the final 0, as do stray continuation bytes and F5 upwards.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    // The second byte settles the special cases: after E0 a value below A0 would be overlong,
    // after ED one above 9F would be a surrogate. These two tests must precede the general E1 to
    // EF range, which contains ED.
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '\t': out += "\\t"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        const size_t n = utf8_length(s, i);
        // Only one byte is skipped, so reading resumes at the next possible character. The cut-off
        // sequence E4 BD gives two replacement characters, and a letter following it is kept.
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

// Writes one member without a comma; the callers place the separators. The key is not escaped, so
// it has to be a plain literal as in the calls here.
void json_string(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":\"";
    out += json_escape(value);
    out += '"';
}

void json_int(std::string& out, std::string_view key, int64_t value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
}

std::string row_json(const PartnerPreviewRow& r) {
    std::string o = "{";
    json_string(o, "side", preview_side_label(r.side));
    o += ',';
    json_string(o, "code", r.code);
    o += ',';
    json_string(o, "name", r.name);
    o += ',';
    json_string(o, "tax_no", r.tax_no);
    o += ',';
    json_string(o, "phone", r.phone);
    o += ',';
    json_int(o, "ar_open_cents", r.ar_open_cents);
    o += ',';
    json_int(o, "ap_open_cents", r.ap_open_cents);
    o += ',';
    json_int(o, "ar_docs", r.ar_docs);
    o += ',';
    json_int(o, "ap_docs", r.ap_docs);
    o += ',';
    json_int(o, "opening_rows", r.opening_rows);
    o += ',';
    json_string(o, "partner_key", r.partner_key);
    o += ',';
    json_string(o, "origin", r.origin);
    o += '}';
    return o;
}

// The shorter form for keys listed under a multi-key unit. The unit carries the name, and code,
// tax number and phone are left out because a ledger key has none.
std::string key_json(const PartnerPreviewRow& r) {
    std::string o = "{";
    json_string(o, "partner_key", r.partner_key);
    o += ',';
    json_string(o, "side", preview_side_label(r.side));
    o += ',';
    json_int(o, "ar_open_cents", r.ar_open_cents);
    o += ',';
    json_int(o, "ap_open_cents", r.ap_open_cents);
    o += ',';
    json_int(o, "ar_docs", r.ar_docs);
    o += ',';
    json_int(o, "ap_docs", r.ap_docs);
    o += ',';
    json_int(o, "opening_rows", r.opening_rows);
    o += ',';
    json_string(o, "origin", r.origin);
    o += '}';
    return o;
}

// Used by the text rendering alone; JSON and CSV carry the stored origin. A value without a label
// is shown unchanged, so a new origin stays visible.
std::string origin_label(const std::string& origin) {
    if (origin == "AUTO_ARCHIVE") return "自动补建";
    if (origin == "MANUAL") return "手工/合并";
    if (origin.empty()) return std::string(kDash);
    return origin;
}

std::string or_dash(const std::string& text) { return text.empty() ? std::string(kDash) : text; }

// Starts with its own separator so that it can follow both the archive line and the shorter key
// line. The document figure reads receivable/payable: 3 and 1 give "3/1".
std::string figures_text(const PartnerPreviewRow& r) {
    return " | 应收 " + format_cents(r.ar_open_cents) + " | 应付 " + format_cents(r.ap_open_cents) + " | 单据 " +
           std::to_string(r.ar_docs) + "/" + std::to_string(r.ap_docs) + " | 期初 " + std::to_string(r.opening_rows);
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a,"b" becomes "a,""b""".
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The order of the fields must match the header line in partner_preview_csv, fourteen columns in
// all. Amounts are written as decimals through format_cents, unlike the JSON, which gives whole
// cents.
std::string csv_row(std::string_view section, std::string_view match, const PartnerPreviewRow& r) {
    std::string line;
    line += section;
    line += ',';
    line += match;
    line += ',';
    line += preview_side_label(r.side);
    for (const std::string* text : {&r.code, &r.name, &r.tax_no, &r.phone}) {
        line += ',';
        line += csv_field(*text);
    }
    line += ',' + format_cents(r.ar_open_cents) + ',' + format_cents(r.ap_open_cents);
    line += ',' + std::to_string(r.ar_docs) + ',' + std::to_string(r.ap_docs) + ',' + std::to_string(r.opening_rows);
    line += ',' + csv_field(r.partner_key) + ',' + csv_field(r.origin) + '\n';
    return line;
}

} // namespace

std::string format_cents(int64_t cents) {
    // The sign is removed in unsigned arithmetic because negating the smallest int64_t would
    // overflow. That value comes out as "-92233720368547758.08".
    const uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    const uint64_t fraction = magnitude % 100;
    // The sign is written separately, since the whole part of a small negative amount is 0: -5
    // cents gives "-0.05". The two fraction digits are built one by one to keep the leading zero.
    std::string out = cents < 0 ? "-" : "";
    out += std::to_string(magnitude / 100);
    out += '.';
    out += static_cast<char>('0' + fraction / 10);
    out += static_cast<char>('0' + fraction % 10);
    return out;
}

// Reads an unsigned decimal amount exactly, without floating point. Signs, grouping commas and a
// third decimal digit are refused, even a zero, so the negative texts format_cents writes cannot
// be read back. "5." gives 500 and ".5" gives 50; any refusal returns the default result.
ParsedCents parse_cents(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return {};
    int64_t whole = 0;
    int64_t fraction = 0;
    int fraction_digits = 0;
    bool point = false;
    bool any_digit = false;
    for (char c : text) {
        if (c == '.') {
            if (point) return {};
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return {};
        any_digit = true;
        const int digit = c - '0';
        if (point) {
            if (++fraction_digits > 2) return {};
            fraction = fraction * 10 + digit;
        } else {
            // Tests the limit before multiplying, so whole never exceeds it. With 100000000000
            // read so far, a further 0 reaches the limit exactly and is accepted, while a further
            // 1 is refused.
            if (whole > (kMaxWholeYuan - digit) / 10) return {};
            whole = whole * 10 + digit;
        }
    }
    // Catches a lone ".", which passes the loop without a digit.
    if (!any_digit) return {};
    // A single decimal digit means tenths: "12.5" has fraction 5, becomes 50 and gives 1250 cents.
    if (fraction_digits == 1) fraction *= 10;
    return {whole * 100 + fraction, true};
}

// Prints the totals first, then the candidate groups, then the names with several keys. Counts
// come from the report, or from the length of its lists, and groups and rows keep the order the
// report has them in.
std::string partner_preview_text(const PartnerPreviewReport& report) {
    std::string t = "往来单位归并预览（只读，不写库）\n";
    t += "档案: 客户 " + std::to_string(report.customer_total) + " 条，供应商 " +
         std::to_string(report.supplier_total) + " 条；台账 key: " + std::to_string(report.ledger_key_total) + " 个\n";
    t += "候选合并组: " + std::to_string(report.candidates.size()) + " 组，涉及档案 " +
         std::to_string(report.group_records) + " 条；高置信 " + std::to_string(report.high) + " 组，中高 " +
         std::to_string(report.medium) + " 组，仅名称 " + std::to_string(report.name_only) + " 组\n";
    if (report.candidates.empty()) {
        t += "候选合并组: 0 组（现有档案中没有命中税号、名称+电话或同名规则的两条以上记录）\n";
    }
    for (const PartnerPreviewGroup& g : report.candidates) {
        t += "\n[";
        t += preview_match_label(g.match);
        t += "] " + g.match_value;
        if (g.keys_conflict) t += "（存在多个 partner_key）";
        t += '\n';
        for (const PartnerPreviewRow& r : g.rows) {
            t += "  ";
            t += preview_side_label(r.side);
            t += ' ' + (r.code.empty() ? std::string("（无编号）") : r.code) + ' ' + r.name;
            t += " | 税号 " + or_dash(r.tax_no) + " | 电话 " + or_dash(r.phone) + figures_text(r);
            t += " | 键 " + or_dash(r.partner_key) + " | 来源 " + origin_label(r.origin) + '\n';
        }
    }
    // This heading is printed even for zero units, so an empty result can be told from a section
    // that was left out.
    t += "\n同一单位存在多个 partner_key: " + std::to_string(report.multi_key.size()) + " 个单位\n";
    for (const PartnerMultiKeyUnit& u : report.multi_key) {
        t += "  名称: " + u.name + "（" + std::to_string(u.keys.size()) + " 个 key）\n";
        for (const PartnerPreviewRow& r : u.keys) {
            t += "    ";
            t += preview_side_label(r.side);
            t += ' ' + r.partner_key + figures_text(r) + '\n';
        }
    }
    return t;
}

// The counts "groups" and "multi_key_units" are taken from the lists themselves, so they agree
// with the arrays that follow. Commas go before every element but the first, which leaves an empty
// list as a valid [].
std::string partner_preview_json(const PartnerPreviewReport& report) {
    std::string j = "{";
    json_int(j, "customer_total", report.customer_total);
    j += ',';
    json_int(j, "supplier_total", report.supplier_total);
    j += ',';
    json_int(j, "ledger_key_total", report.ledger_key_total);
    j += ',';
    json_int(j, "groups", static_cast<int64_t>(report.candidates.size()));
    j += ',';
    json_int(j, "group_records", report.group_records);
    j += ',';
    json_int(j, "high", report.high);
    j += ',';
    json_int(j, "medium", report.medium);
    j += ',';
    json_int(j, "name_only", report.name_only);
    j += ',';
    json_int(j, "multi_key_units", static_cast<int64_t>(report.multi_key.size()));
    j += ",\"candidates\":[";
    for (size_t i = 0; i < report.candidates.size(); ++i) {
        const PartnerPreviewGroup& g = report.candidates[i];
        if (i > 0) j += ',';
        j += '{';
        json_string(j, "match", preview_match_label(g.match));
        j += ',';
        json_string(j, "match_value", g.match_value);
        j += ",\"keys_conflict\":";
        j += g.keys_conflict ? "true" : "false";
        j += ",\"rows\":[";
        for (size_t k = 0; k < g.rows.size(); ++k) {
            if (k > 0) j += ',';
            j += row_json(g.rows[k]);
        }
        j += "]}";
    }
    j += "],\"multi_key\":[";
    for (size_t i = 0; i < report.multi_key.size(); ++i) {
        const PartnerMultiKeyUnit& u = report.multi_key[i];
        if (i > 0) j += ',';
        j += '{';
        json_string(j, "name", u.name);
        j += ",\"keys\":[";
        for (size_t k = 0; k < u.keys.size(); ++k) {
            if (k > 0) j += ',';
            j += key_json(u.keys[k]);
        }
        j += "]}";
    }
    j += "]}\n";
    return j;
}

// Both lists share one table, and the section column tells them apart. A group is flattened to its
// rows: its match_value and keys_conflict are not exported.
std::string partner_preview_csv(const PartnerPreviewReport& report) {
    std::string c = "section,match,side,code,name,tax_no,phone,ar_open,ap_open,ar_docs,ap_docs,opening_rows,partner_key,origin\n";
    for (const PartnerPreviewGroup& g : report.candidates) {
        for (const PartnerPreviewRow& r : g.rows) c += csv_row("group", preview_match_label(g.match), r);
    }
    for (const PartnerMultiKeyUnit& u : report.multi_key) {
        // No rule formed these units, so the match column repeats the section name. The name
        // column holds the key's own r.name, not the u.name of the unit.
        for (const PartnerPreviewRow& r : u.keys) c += csv_row("multi_key", "multi_key", r);
    }
    return c;
}

} // namespace mirvel
