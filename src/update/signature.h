// The canonical byte form of a manifest and its Ed25519 signature check,
// done in-process with libsodium. Both updaters use it: the desktop one on
// its per-platform manifest, the server on its flat one when no external
// verifier script is configured. The shipped tool tools/update_tool.py
// (keygen, sign, verify) writes and checks exactly the same bytes, so one key
// pair and one signature serve both.
//
// Canonical form of a JSON value (the top-level "signature" left out):
//   objects: members sorted by name in byte order, "{" name ":" value "," ... "}"
//   arrays:  "[" elements "," ... "]"
//   strings: '"' bytes '"' with \b \t \n \f \r \" \\ for those bytes, \u00xx
//            (lower-case hex) for the other bytes below 0x20, every other
//            byte (UTF-8 sequences, '/', 0x7F) unchanged
//   integers: decimal digits with a leading '-' when negative
//   floats:  NaN/inf "null"; zero "0.0"; whole numbers below 1e16 "%.1f";
//            otherwise "%.15g" with ".0" appended when it has no '.', 'e', 'E'
//   true, false, null; no white space anywhere.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mirvel {

// The canonical bytes of a copy of `manifest` without its top-level
// "signature" (a nested member of that name stays). `manifest` must be an
// object; anything else is written as its own canonical form.
std::string canonical_json_bytes(const nlohmann::json& manifest);

// Empty when the top-level "signature" (standard base64 of 64 bytes) is a
// valid Ed25519 signature of the canonical bytes under `public_key_base64`
// (standard base64 of 32 raw bytes); otherwise the reason, a Chinese text
// beginning "更新验签：". Never throws for bad input.
std::string manifest_signature_error(const nlohmann::json& manifest, const std::string& public_key_base64);

// True only when the signature verifies; each refusal writes one warning
// line (the reason above) to the log.
bool verify_manifest_signature(const nlohmann::json& manifest, const std::string& public_key_base64);

// Standard base64 (RFC 4648, '+' '/' and '=' padding), one line; surrounding
// spaces and line ends are ignored. Nothing on a malformed text.
bool decode_base64(const std::string& text, std::string& out);

} // namespace mirvel
