/*
 * Pins the signature rules from the bytes that are signed up to the messages a user sees.
 * Canonical JSON comes first, since a signature holds only if the signer and the checker turn a
 * manifest into identical bytes. The same manifests and packages are then given to the external
 * Python tool and to the in-process check, which must agree on the verdict and on the wording. The
 * last test goes through the reasons for which a malformed signature or key is refused. Signing
 * rewrites the file on disk, so tests read a manifest back after signing it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "update/process_runner.h"
#include "update/signature.h"
#include "update/update_check.h"
#include "update/verifier.h"
#include "update_fixture.h"

namespace mirvel {
namespace {

using nlohmann::json;

// The expected texts are the exact bytes that get signed, so a change to a single row would make
// existing signatures fail.
TEST(CanonicalJson, Table) {
    // Keys sort by their bytes: Z before z, and é last because its UTF-8 form starts with 0xC3.
    // Only the outermost signature field is dropped; a nested one is data and stays. Floats keep a
    // fraction or an exponent, so 1.0 does not become 1, and -0.0 loses its sign. An integer too
    // large for 64 bits becomes a float of 15 significant digits. Control characters are escaped
    // with lowercase hex, while the slash, DEL and non-ASCII text are written as they are.
    const struct {
        const char* text;
        const char* canonical;
    } cases[] = {
        {R"({"b":1,"a":2,"aa":3})", R"({"a":2,"aa":3,"b":1})"},
        {"{ \"x\" : [ 1 , 2 ] ,\n \"signature\" : \"s\" }", R"({"x":[1,2]})"},
        {R"({"signature":"s","n":{"signature":"kept"}})", R"({"n":{"signature":"kept"}})"},
        {R"({"i":1,"f":1.0,"e":1e2,"d":0.1,"g":1e20,"z":-0.0,"m":-12.0,"p":123456.789})",
         R"({"d":0.1,"e":100.0,"f":1.0,"g":1e+20,"i":1,"m":-12.0,"p":123456.789,"z":0.0})"},
        {R"({"big":18446744073709551615,"neg":-9223372036854775808})", R"({"big":18446744073709551615,"neg":-9223372036854775808})"},
        {R"({"huge":123456789012345678901234567890})", R"({"huge":1.23456789012346e+29})"},
        {R"({"t":"a\tb中","c":"\u0001\u001f","q":"\"\\/\b\f\n\r","del":"\u007f"})",
         "{\"c\":\"\\u0001\\u001f\",\"del\":\"\x7f\",\"q\":\"\\\"\\\\/\\b\\f\\n\\r\",\"t\":\"a\\tb\xe4\xb8\xad\"}"},
        {R"({"\u00e9":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
        {R"({"o":{},"a":[],"n":null,"t":true,"f":false})", R"({"a":[],"f":false,"n":null,"o":{},"t":true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_json_bytes(json::parse(c.text)), c.canonical) << c.text;
    }
}

// The shipped tool and the in-process check agree over a table of manifests:
// both accept what the tool signed, both refuse a one-byte change and a
// signature by another key.
TEST(SignatureAgreement, ShippedToolAndInProcess) {
    const auto dir = test::temp_dir("agree");
    // Picked for the places where two JSON writers tend to differ: white space, escapes, nested
    // signature fields and numbers. 9007199254740993 is 2^53 + 1, which a detour through a double
    // would change to 9007199254740992.
    const std::string bodies[] = {
        R"({"b":1,"a":"x","signature":""})",
        "{\n  \"a\" : 1 ,\n  \"nested\" : {\"z\": [1, 2.5, {\"signature\": \"in\"}], \"y\": null}\n}",
        R"({"text":"quote \" backslash \\ tab \t newline \n ctl \u0002 slash \/ 中文 €","k":"\u4e2d"})",
        R"({"ints":[0,-1,9007199254740993,18446744073709551615,-9223372036854775808],"floats":[1.5,-0.0,1e2,1e20,0.1,3.14159265358979,1e-7,123456789012345678]})",
        R"({"big":123456789012345678901234567890,"w":1e300})",
    };
    int n = 0;
    for (const std::string& body : bodies) {
        const auto path = dir / ("m" + std::to_string(n++) + ".json");
        test::write_file(path, body);
        test::sign_file(path);
        // Read back from disk, because the signature exists only in the file that the tool has
        // written.
        const json signed_value = json::parse(test::read_file(path));
        const std::string pub = test::read_file(test::test_keys().public_key);
        // This overload takes the parsed manifest and the key text directly. The calls below go
        // through the settings, which choose the verifier.
        EXPECT_TRUE(verify_manifest_signature(signed_value, pub)) << body;

        // Setting a script makes the check run the external tool. The second settings object
        // leaves the script empty and so stays in the process.
        UpdateSettings tool = test::file_settings(path);
        tool.verifier_python = test::python();
        tool.verifier_script = test::update_tool().string();
        UpdateSettings in_process = test::file_settings(path);
        UpdateCheckResult a, b;
        EXPECT_TRUE(verify_manifest_signature(tool, path.string(), "", a)) << body << " " << a.message;
        EXPECT_TRUE(verify_manifest_signature(in_process, path.string(), "", b)) << body << " " << b.message;

        // One byte changed in a value: the first digit or letter after the
        // first colon that is not part of the signature.
        std::string text = test::read_file(path);
        const size_t colon = text.find(':');
        size_t at = text.find_first_of("0123456789abcdefxyz", colon);
        ASSERT_NE(at, std::string::npos);
        // A 1 becomes a 2 and anything else becomes a 1, so the byte is sure to differ. A digit
        // also fits in the places hit here, so the text is still JSON and the refusal comes from
        // the signature, not from the parser.
        text[at] = text[at] == '1' ? '2' : '1';
        // The counter has already moved on, so the altered copy of m0.json is changed1.json.
        const auto changed = dir / ("changed" + std::to_string(n) + ".json");
        test::write_file(changed, text);
        UpdateCheckResult c, d;
        // Both settings follow the altered file, in step with the path passed to the calls below.
        tool.manifest_file = in_process.manifest_file = changed.string();
        EXPECT_FALSE(verify_manifest_signature(tool, changed.string(), "", c)) << text;
        EXPECT_FALSE(verify_manifest_signature(in_process, changed.string(), "", d)) << text;
        EXPECT_EQ(c.code, "UPDATE_SIGNATURE_INVALID");
        EXPECT_EQ(c.message, d.message) << "the two checks give the same reason";

        // Signed by another key.
        const auto foreign = dir / ("foreign" + std::to_string(n) + ".json");
        test::write_file(foreign, body);
        // The signature itself is well formed and fits this text. It is refused because the
        // settings still name the public key of the usual test pair.
        test::sign_file(foreign, test::other_keys());
        UpdateCheckResult e, f;
        EXPECT_FALSE(verify_manifest_signature(tool, foreign.string(), "", e));
        EXPECT_FALSE(verify_manifest_signature(in_process, foreign.string(), "", f));
        // The settings overload puts its own prefix before the reason. The lower-level
        // manifest_signature_error starts the same reason with different words, so the two texts
        // are not interchangeable.
        EXPECT_EQ(e.message, "更新清单签名校验失败：Ed25519 签名不匹配");
        EXPECT_EQ(f.message, e.message);
    }
}

// The manifest signature is good throughout; what varies is the package file next to it. Size and
// digest are covered by that signature, so a package that does not match is reported with the same
// code as a bad signature.
TEST(SignatureAgreement, PackageSizeAndDigest) {
    const auto dir = test::temp_dir("agree-pkg");
    const auto package = dir / "pkg.bin";
    test::write_file(package, "PACKAGE-BYTES");
    const auto manifest = dir / "manifest.json";
    // Passing the package makes the signer put its size, 13 bytes, and its digest into the
    // manifest.
    test::write_signed(manifest, test::base_manifest(), test::test_keys(), package);

    UpdateSettings tool = test::file_settings(manifest);
    tool.verifier_python = test::python();
    tool.verifier_script = test::update_tool().string();
    const UpdateSettings in_process = test::file_settings(manifest);

    // The longer file has a wrong digest as well, yet the size is the reason given. To reach the
    // digest message, the third row keeps the 13 bytes and changes only the last one.
    const struct {
        const char* name;
        const char* bytes;
        const char* message;  // empty: accepted
    } cases[] = {
        {"same", "PACKAGE-BYTES", ""},
        {"one byte longer", "PACKAGE-BYTES!", "更新清单签名校验失败：安装包大小与清单不一致"},
        {"same size, other bytes", "PACKAGE-BYTEZ", "更新清单签名校验失败：安装包 SHA-256 与清单不一致"},
    };
    for (const auto& c : cases) {
        // The case name becomes the file name, with its spaces and comma, so the path must reach
        // the external tool as one argument.
        const auto p = dir / (std::string(c.name) + ".bin");
        test::write_file(p, c.bytes);
        for (const UpdateSettings* s : std::vector<const UpdateSettings*>{&tool, &in_process}) {
            const PackageVerifyResult r = verify_package(*s, manifest.string(), p.string());
            const bool scripted = !s->verifier_script.empty();
            // Turned into a string because comparing the pointer would say nothing about the text
            // being empty.
            if (std::string(c.message).empty()) {
                EXPECT_TRUE(r.ok) << c.name << (scripted ? " (tool) " : " (in-process) ") << r.message;
            } else {
                EXPECT_FALSE(r.ok) << c.name;
                EXPECT_EQ(r.code, "UPDATE_SIGNATURE_INVALID") << c.name;
                EXPECT_EQ(r.message, c.message) << c.name << (scripted ? " (tool)" : " (in-process)");
            }
        }
    }
    // An empty path gets a code of its own, so that a caller can ask for a download and not report
    // a bad signature.
    const PackageVerifyResult missing = verify_package(in_process, manifest.string(), "");
    EXPECT_EQ(missing.code, "UPDATE_PACKAGE_MISSING");
    EXPECT_EQ(missing.message, "安装包不存在，请先下载");
}

TEST(ManifestSignature, Refusals) {
    const std::string pub = test::read_file(test::test_keys().public_key);
    // Base64 turns 4 characters into 3 bytes: 84 give 63, and the final AA== adds one more, which
    // makes 64. It is well formed and therefore gets as far as the real comparison.
    const std::string sig64 = std::string(84, 'A') + "AA==";
    // Each row is sound up to the point it tests. A signature of the wrong type counts as missing.
    // The number in a length message is what was decoded: 84 characters give 63 bytes, AAA= in
    // place of AA== gives 65, and text that is not base64 gives 0. For the key, 40 characters plus
    // AA== give 31 bytes and 44 give 33.
    const struct {
        const char* name;
        json manifest;
        std::string key;
        const char* reason;
    } cases[] = {
        {"signature a number", {{"signature", 5}}, pub, "更新验签：清单缺少 signature 字段"},
        {"no signature", {{"a", 1}}, pub, "更新验签：清单缺少 signature 字段"},
        {"not an object", json::array({1}), pub, "更新验签：清单缺少 signature 字段"},
        {"no key", {{"signature", sig64}}, "", "更新验签：未提供公钥"},
        {"63-byte signature", {{"signature", std::string(84, 'A')}}, pub, "更新验签：signature 不是有效的 64 字节 base64（实际 63）"},
        {"65-byte signature", {{"signature", std::string(84, 'A') + "AAA="}}, pub, "更新验签：signature 不是有效的 64 字节 base64（实际 65）"},
        {"not base64", {{"signature", "***"}}, pub, "更新验签：signature 不是有效的 64 字节 base64（实际 0）"},
        {"31-byte key", {{"signature", sig64}}, std::string(40, 'A') + "AA==", "更新验签：公钥不是有效的 32 字节 base64（实际 31）"},
        {"33-byte key", {{"signature", sig64}}, std::string(44, 'A'), "更新验签：公钥不是有效的 32 字节 base64（实际 33）"},
        {"wrong signature", {{"signature", sig64}, {"a", 1}}, pub, "更新验签：Ed25519 签名不匹配"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manifest_signature_error(c.manifest, c.key), c.reason) << c.name;
        // The yes-or-no form must refuse wherever the other form gives a reason.
        EXPECT_FALSE(verify_manifest_signature(c.manifest, c.key)) << c.name;
    }
}

} // namespace
} // namespace mirvel
