// Trust anchors from key files and configured keys, and the detached plugin signatures.
#include <qorva_agent/plugins/sig_verifier.hpp>

#include "plugin_test_support.hpp"

#include <qorva_base/log.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace {

namespace qp = qorva_agent::plugins;
using qorva_agent_test::TestKey;
using qorva_agent_test::write_bytes;
using Kind = qorva_plugin_api::PluginApiError::Kind;

// Checks which keys become trust anchors and when a detached signature is accepted against them.
// Keys come from a directory of raw files or from a list of base64 texts, and a bad one is logged
// and skipped without stopping the rest. Each anchor keeps a label of its source, which the
// verification later writes to its log. The signature tests pass such anchors on and change the
// signature, the signed bytes or the anchor list, comparing the kind of error and its text.
TEST(TrustAnchors, KeyFiles) {
    qorva_testkit::TempDir dir;
    TestKey good;
    write_bytes(dir.file("good.pub"), good.public_bytes());
    // One byte too many: the newline is not trimmed, so the length of 33 rules the file out.
    write_bytes(dir.file("long.pub"), good.public_bytes() + "\n");
    // This file and the next two are passed over without a log record: the suffix must be exactly
    // ".pub", at the end, and with a name before it.
    write_bytes(dir.file("upper.PUB"), good.public_bytes());
    write_bytes(dir.file("good.pub.txt"), good.public_bytes());
    write_bytes(dir.file(".pub"), good.public_bytes());
    // 32 bytes that are not a point of the curve (y = 2 has no x on Ed25519).
    std::string not_point(32, '\0');
    // Ed25519 stores y with the lowest byte first, so this byte alone makes y = 2.
    not_point[0] = 2;
    write_bytes(dir.file("bad.pub"), not_point);
    // The identity point: small order, refused as an anchor.
    std::string identity(32, '\0');
    identity[0] = 1;
    write_bytes(dir.file("small.pub"), identity);
    // The name fits but it cannot be read as a file, which gives the "unreadable" record.
    dir.make_dir("sub.pub");

    qorva_base::LogCapture capture;
    const auto anchors = qp::load_trusted_keys(dir.path());
    ASSERT_EQ(anchors.size(), 1u);
    // The label is "fs:" and the full path of the file.
    EXPECT_EQ(anchors[0].source.display(), "fs:" + dir.file("good.pub").string());
    EXPECT_EQ(anchors[0].key, good.anchor().key);

    // A multiset, because a directory is listed in no fixed order and because one message is
    // expected twice: for the point off the curve and for the one of small order.
    std::multiset<std::string> logged;
    for (const auto& r : capture.records_for(qp::sig_verifier_log_target)) {
        EXPECT_EQ(r.level, qorva_base::LogLevel::Warn);
        logged.insert(r.message);
        if (r.message == "trusted key file is not 32 raw ed25519 bytes \u2014 skipping") {
            EXPECT_EQ(r.fields[1], (std::pair<std::string, qorva_base::LogValue>{"len", std::size_t{33}}));
        }
    }
    EXPECT_EQ(logged, (std::multiset<std::string>{"trusted key file is not 32 raw ed25519 bytes \u2014 skipping",
                                                  "trusted key parse failed \u2014 skipping",
                                                  "trusted key parse failed \u2014 skipping",
                                                  "trusted key file unreadable \u2014 skipping"}));
    // A directory that does not exist gives no anchors and no error.
    EXPECT_EQ(qp::load_trusted_keys(dir.file("missing")).size(), 0u);
}

TEST(TrustAnchors, ConfiguredKeys) {
    TestKey a;
    TestKey b;
    // The same key in the URL-safe alphabet, which the decoder does not accept.
    const std::string url_safe = [&] {
        std::string s = b.base64();
        for (char& c : s) {
            if (c == '+') c = '-';
            if (c == '/') c = '_';
        }
        return s;
    }();
    qorva_base::LogCapture capture;
    // 32 bytes make 44 base64 characters, the last one padding. Index 0 has a trailing space,
    // index 1 lacks the padding, index 2 is the URL-safe form, and indexes 3 and 4 are valid.
    const std::vector<std::string> keys = {a.base64() + " ", a.base64().substr(0, 43), url_safe, b.base64(), a.base64()};
    const auto anchors = qp::config_trust_anchors(keys);
    // The URL-safe text may happen to hold neither '+' nor '/'; then it is the valid key itself.
    const bool url_safe_differs = url_safe != b.base64();
    // With three anchors, two of them hold the same key: repeated keys are kept, not merged.
    ASSERT_EQ(anchors.size(), url_safe_differs ? 2u : 3u);
    // Counted from the end, so the check holds with two anchors and with three.
    EXPECT_EQ(anchors[anchors.size() - 2].source.display(), "config:3");
    // The number is the place in the configured list, counting the refused entries too.
    EXPECT_EQ(anchors.back().source.display(), "config:4");
    EXPECT_EQ(anchors.back().key, a.anchor().key);
    const auto logged = capture.records_for(qp::sig_verifier_log_target);
    ASSERT_EQ(logged.size(), url_safe_differs ? 3u : 2u);
    EXPECT_EQ(logged[0].message, "plugins.toml: malformed trusted_plugin_key \u2014 skipping");
    EXPECT_EQ(logged[0].fields[0], (std::pair<std::string, qorva_base::LogValue>{"index", std::size_t{0}}));
    EXPECT_EQ(logged[1].fields[0], (std::pair<std::string, qorva_base::LogValue>{"index", std::size_t{1}}));
    EXPECT_FALSE(qp::decode_trusted_plugin_key("").has_value());
}

TEST(TrustAnchors, DirectoryFromTheEnvironment) {
    qorva_testkit::EnvScope env;
    env.set("QUORVEL_TRUSTED_KEYS_DIR", "/keys");
    EXPECT_EQ(qp::trusted_keys_dir(), std::filesystem::path("/keys"));
    env.set("QUORVEL_TRUSTED_KEYS_DIR", "");
    env.set("HOME", "/home/u");
    env.set("QUORVEL_HOME", "/q");
    // QUORVEL_HOME goes before HOME, though both are set.
    EXPECT_EQ(qp::trusted_keys_dir(), std::filesystem::path("/q/trusted-keys"));
    env.unset("QUORVEL_HOME");
    // Under HOME the directory sits inside ".quorvel"; under QUORVEL_HOME it sits directly.
    EXPECT_EQ(qp::trusted_keys_dir(), std::filesystem::path("/home/u/.quorvel/trusted-keys"));
}

TEST(PluginSignature, Cases) {
    qorva_testkit::TempDir dir;
    TestKey signer;
    TestKey other;
    const std::string program = "#!/bin/sh\necho plugin\n";
    const auto file = dir.write("bin/p", program);
    // The signature has a fixed name and is looked for in the directory of the program.
    const auto sig = dir.file("bin/quorvel-plugin.sig");
    // The signer comes second, so a success shows that the search goes on after an anchor that
    // does not match.
    const std::vector<qp::TrustAnchor> both = {other.anchor(0), signer.anchor(1)};

    struct Case {
        std::string name;
        std::optional<std::string> signature; // nothing: no file
        std::vector<qp::TrustAnchor> anchors;
        // Nothing here means that the verification is expected to succeed.
        std::optional<Kind> error;
    };
    // The two rows without anchors differ only in the signature file: when it is absent, that is
    // reported first. In the last row the signer is itself one of the anchors, so it signs a
    // different text; the failure comes from the content. A signature has 64 bytes, and one more
    // is refused.
    const std::vector<Case> cases = {
        {"second anchor verifies", signer.sign(program), both, std::nullopt},
        {"no signature, no anchors", std::nullopt, {}, Kind::SignatureMissing},
        {"a signature, no anchors", signer.sign(program), {}, Kind::ConfigError},
        {"65 bytes", signer.sign(program) + "\n", both, Kind::SignatureVerificationFailed},
        {"another key's signature", other.sign(program + "x"), both, Kind::SignatureVerificationFailed},
    };
    for (const auto& c : cases) {
        // Removes the file of the row before, so that a row without a signature really finds none.
        // Removing a file that is not there is no error.
        std::filesystem::remove(sig);
        if (c.signature) write_bytes(sig, *c.signature);
        qorva_base::LogCapture capture;
        auto verified = qp::verify_plugin_file("p", file, c.anchors);
        if (!c.error) {
            EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error().display();
            const auto logged = capture.records_for(qp::sig_verifier_log_target);
            ASSERT_EQ(logged.size(), 1u) << c.name;
            EXPECT_EQ(logged[0].message, "plugin signature verified");
            EXPECT_EQ(logged[0].fields[1].second, qorva_base::LogValue(signer.anchor().fingerprint()));
            // The record names the anchor that matched, not the first one tried.
            EXPECT_EQ(logged[0].fields[2].second, qorva_base::LogValue("config:1"));
            continue;
        }
        // Must stop the test here: the error may be read only when there is no value.
        ASSERT_FALSE(verified.has_value()) << c.name;
        EXPECT_EQ(verified.error().kind(), *c.error) << c.name;
    }

    // One byte of the program changed: the error lists every anchor tried.
    write_bytes(sig, signer.sign(program));
    // "plugin" becomes "plugim" with the length unchanged, so only the content can give it away.
    write_bytes(file, "#!/bin/sh\necho plugim\n");
    qorva_base::LogCapture capture;
    auto tampered = qp::verify_plugin_file("p", file, both);
    EXPECT_EQ(tampered.error().display(), "plugin p: signature verification failed \u2014 binary may be tampered");
    const auto logged = capture.records_for(qp::sig_verifier_log_target);
    // One record for the whole attempt, not one for each anchor.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, qorva_base::LogLevel::Error);
    EXPECT_EQ(logged[0].message, "plugin signature did not verify against any trusted key");
    EXPECT_EQ(logged[0].fields[2].second,
              qorva_base::LogValue("[" + other.anchor().fingerprint() + " (config:0), " +
                                   signer.anchor().fingerprint() + " (config:1)]"));

    // A valid signature file lies in the same directory, yet a program that cannot be read counts
    // as a failed verification.
    EXPECT_EQ(qp::verify_plugin_file("p", dir.file("bin/none"), both).error().kind(), Kind::SignatureVerificationFailed);
    EXPECT_EQ(qp::verify_plugin_file("p", "", both).error().display(),
              "plugin loader configuration error: plugin p: plugin_path  has no parent directory");
    // The missing signature is reported before the empty content or the anchors matter.
    EXPECT_EQ(qp::verify_plugin_signature("p", dir.file("nowhere"), {}, both).error().display(),
              "plugin p: signature file not found at `" + dir.file("nowhere/quorvel-plugin.sig").string() +
                  "` (plugin_signature_verification=true)");
}

TEST(PluginSignature, ManifestSignature) {
    qorva_testkit::TempDir dir;
    TestKey signer;
    const std::string manifest = "[plugin]\nname = \"p\"\n";
    const std::vector<qp::TrustAnchor> anchors = {signer.anchor()};
    // Runs before the signature file is written. The manifest is passed as text and never written
    // to the directory; only its signature is read from there.
    EXPECT_EQ(qp::verify_manifest_signature("p", dir.path(), manifest, anchors).error().kind(), Kind::SignatureMissing);
    write_bytes(dir.file("quorvel-manifest.sig"), signer.sign(manifest));
    EXPECT_TRUE(qp::verify_manifest_signature("p", dir.path(), manifest, anchors).has_value());
    // The signature covers the whole text, so a line added at the end breaks it although the
    // signed part is intact.
    const auto tampered = qp::verify_manifest_signature("p", dir.path(), manifest + "args = [\"-c\"]\n", anchors);
    ASSERT_FALSE(tampered);
    // A manifest has its own kind of error, so callers can tell it from a changed program.
    EXPECT_EQ(tampered.error().kind(), Kind::ManifestSignatureVerificationFailed);
    EXPECT_EQ(tampered.error().display(),
              "plugin p: manifest signature verification failed \u2014 manifest may be tampered");
}

} // namespace
