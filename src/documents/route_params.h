// Query-string reading shared by the document and stock routes, and the
// document download (document_export.cpp). A value that does not parse is
// refused with "INVALID_INPUT" (400) naming the parameter; nothing is
// guessed from a malformed value.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}

namespace mirvel {

class DocumentEngine;

// The first value of the parameter, "" when absent.
std::string param_or_empty(const httplib::Request& req, const char* name);

// Absent or empty: `fallback`. Otherwise leading blanks, an optional sign and
// decimal digits in the 64-bit range, nothing after them.
int64_t parse_int_param(const httplib::Request& req, const char* name, int64_t fallback);

// Absent or empty: "". Otherwise a calendar date written YYYY-MM-DD.
std::string parse_date_param(const httplib::Request& req, const char* name);

// GET /api/documents/(\d+)/export: the document as CSV, or as XLSX for
// format=xlsx.
void export_document(DocumentEngine& document, int64_t doc_id, const httplib::Request& req, httplib::Response& res);

// `attachment` with the name as an ASCII fallback and as RFC 6266
// filename*=UTF-8''; every byte outside a safe set is replaced or
// percent-encoded, so no stored text reaches the header as it is.
std::string attachment_disposition(std::string_view file_name);

} // namespace mirvel
