/*
 * Turns a manifest into one fixed byte sequence and checks its Ed25519 signature over those bytes.
 * verify_manifest_signature wraps manifest_signature_error, which decodes signature and key,
 * builds the message with canonical_json_bytes and passes all three to libsodium. The write_
 * helpers append to one output string, recursing through write_value for nested values. A change
 * of even one byte in their output makes signatures over the affected manifests fail.
 */
#include "update/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace mirvel {

namespace {

using nlohmann::json;

void write_string(std::string& out, std::string_view text) {
    static const char* kHex = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // Without the cast a UTF-8 byte such as 0xC3 could be a negative char, pass as below 0x20
        // and index kHex out of range.
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (b < 0x20) {
                out += "\\u00";
                out += kHex[b >> 4];
                out += kHex[b & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void write_float(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Also catches -0.0, which printf would write as "-0.0".
    if (v == 0.0) {
        out += "0.0";
        return;
    }
    char buf[64];
    // 3 is written "3.0", while 1e16 falls through to %.15g and becomes "1e+16".
    if (std::fabs(v) < 1e16 && v == std::floor(v)) {
        std::snprintf(buf, sizeof buf, "%.1f", v);
        out += buf;
        return;
    }
    std::snprintf(buf, sizeof buf, "%.15g", v);
    std::string_view text(buf);
    out += text;
    // Rounding to 15 digits can drop the fraction: 123456789012345.6 prints as "123456789012346"
    // and gets ".0", so it still reads as a float.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const json& v, bool top_level) {
    switch (v.type()) {
    case json::value_t::object: {
        std::vector<const std::string*> names;
        names.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
            // The signature cannot cover itself; recursion passes false, so a nested member of
            // that name is still signed.
            if (top_level && it.key() == "signature") continue;
            names.push_back(&it.key());
        }
        // Byte order: compare as unsigned bytes, a prefix first.
        std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) {
            return std::lexicographical_compare(
                a->begin(), a->end(), b->begin(), b->end(),
                [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
        });
        out += '{';
        bool first = true;
        for (const std::string* name : names) {
            if (!first) out += ',';
            first = false;
            write_string(out, *name);
            out += ':';
            write_value(out, v.at(*name), false);
        }
        out += '}';
        return;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const json& e : v) {
            if (!first) out += ',';
            first = false;
            write_value(out, e, false);
        }
        out += ']';
        return;
    }
    case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from signed integers, since values above 9223372036854775807 do not fit int64_t.
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case json::value_t::number_float: write_float(out, v.get<double>()); return;
    default: out += "null"; return;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

std::string canonical_json_bytes(const json& manifest) {
    std::string out;
    out.reserve(263);
    write_value(out, manifest, true);
    return out;
}

// Leaves out untouched on failure. Blank text succeeds with an empty result, so callers must check
// the length.
bool decode_base64(const std::string& text, std::string& out) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    const std::string_view body(text.data() + begin, end - begin);
    // Three bytes for each full group of four characters plus three spare: 88 characters give room
    // for 69 bytes, of which a signature fills 64.
    std::vector<unsigned char> buf(body.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* stop = nullptr;
    if (sodium_base642bin(buf.data(), buf.size(), body.data(), body.size(), nullptr, &len, &stop,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    // Given an end pointer, libsodium reports success when it halts at a foreign character, so
    // leftover text has to be refused here.
    if (stop != body.data() + body.size()) return false;
    out.assign(reinterpret_cast<const char*>(buf.data()), len);
    return true;
}

std::string manifest_signature_error(const json& manifest, const std::string& public_key_base64) {
    if (!manifest.is_object()) return "更新验签：清单缺少 signature 字段";
    auto it = manifest.find("signature");
    if (it == manifest.end() || !it->is_string()) return "更新验签：清单缺少 signature 字段";
    if (public_key_base64.empty()) return "更新验签：未提供公钥";
    std::string signature, key;
    // A failed decode becomes length 0, so malformed text and wrong length share one refusal.
    if (!decode_base64(it->get<std::string>(), signature)) signature.clear();
    if (signature.size() != crypto_sign_BYTES) {
        return "更新验签：signature 不是有效的 64 字节 base64（实际 " + std::to_string(signature.size()) + "）";
    }
    if (!decode_base64(public_key_base64, key)) key.clear();
    if (key.size() != crypto_sign_PUBLICKEYBYTES) {
        return "更新验签：公钥不是有效的 32 字节 base64（实际 " + std::to_string(key.size()) + "）";
    }
    // sodium_init returns 1 when already initialised, so repeated calls pass and only a negative
    // result is a failure.
    if (sodium_init() < 0) return "更新验签：Ed25519 公钥加载失败";
    const std::string message = canonical_json_bytes(manifest);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    reinterpret_cast<const unsigned char*>(key.data())) != 0) {
        return "更新验签：Ed25519 签名不匹配";
    }
    return {};
}

bool verify_manifest_signature(const json& manifest, const std::string& public_key_base64) {
    std::string reason;
    try {
        reason = manifest_signature_error(manifest, public_key_base64);
    } catch (const std::exception& e) {
        // The prefix keeps reason non-empty, so an exception counts as a refusal and not as
        // success.
        reason = std::string("更新验签：") + e.what();
    }
    if (reason.empty()) return true;
    log_message(LogLevel::WARN, reason);
    return false;
}

} // namespace mirvel
