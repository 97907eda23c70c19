// self-update: the key and signature checks on their own, then the command end to end: a copy
// of the program run against a scripted release server on 127.0.0.1 replaces itself only with
// a file signed by the key it is given.

#include "cli_process.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <qorva_base/base64.hpp>
#include <qorva_base/env.hpp>
#include <qorva_cli/self_update/self_update.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <sodium.h>
#include <sys/stat.h>

namespace qorva_cli {
namespace {
namespace self_update_test {

namespace fs = std::filesystem;
namespace su = self_update;
using nlohmann::json;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

/// A fresh Ed25519 key pair; signs byte strings.
struct Signer {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    Signer() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk.data());
    }
    std::string public_b64() const { return qorva_base::base64_encode(pk); }
    std::string sign(std::string_view bytes) const {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk.data());
        return sig;
    }
};

/// Runs a child to its end with its output captured.
testing::CliRun run_builder(qorva_runtime::ProcessBuilder builder) {
    builder.stdout_capture().stderr_capture().timeout(std::chrono::seconds(60));
    auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    if (!output) {
        ADD_FAILURE() << output.error().display();
        return {};
    }
    return testing::CliRun{output->status.code().value_or(-1), output->out.bytes, output->err.bytes};
}

const std::string zero_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(SelfUpdate, VersionsAndAssetNames) {
    EXPECT_EQ(su::normalize_release_version("v0.10.0"), "0.10.0");
    EXPECT_EQ(su::normalize_release_version("vv0.10.0-quorvel-base-2"), "0.10.0");
    EXPECT_EQ(su::normalize_release_version("v0.10.0-rc1"), "0.10.0-rc1");
    EXPECT_EQ(su::release_asset_name("linux", "x86_64"), "quorvel-core-x86_64-unknown-linux-gnu");
    EXPECT_EQ(su::release_asset_name("linux", "aarch64"), "quorvel-core-aarch64-unknown-linux-gnu");
    EXPECT_EQ(su::release_asset_name("windows", "x86_64"), "quorvel-core-x86_64-pc-windows-msvc.exe");
    EXPECT_EQ(su::release_asset_name("macos", "aarch64"), "quorvel-core-aarch64-apple-darwin");
    EXPECT_EQ(su::release_asset_name("freebsd", "riscv64"), "quorvel-core-riscv64-freebsd");
}

TEST(SelfUpdate, PinnedKeyRules) {
    Signer signer;
    const qorva_base::MapEnvironment none;
    ASSERT_TRUE(su::pinned_update_key(none, " " + signer.public_b64() + "\n"));
    EXPECT_EQ(su::pinned_update_key(qorva_base::MapEnvironment{{"QUORVEL_SELF_UPDATE_PUBKEY_B64", signer.public_b64()}},
                                    zero_key)
                  ->at(0),
              signer.pk[0]);
    struct Case {
        std::string key;
        std::string chain;
    };
    const std::vector<Case> cases = {
        {zero_key, "parse pinned marketplace pubkey: pubkey not a valid ed25519 point: not a point of the main "
                   "subgroup (small order or off the curve)"},
        {"not base64!", "parse pinned marketplace pubkey: pubkey base64 decode: invalid Base64 text"},
        {"AAAA", "parse pinned marketplace pubkey: pubkey must be 32 raw ed25519 bytes after base64 decode"},
        // Any other length, however long, is a length failure and not a decoding one.
        {std::string(128, 'A'), "parse pinned marketplace pubkey: pubkey must be 32 raw ed25519 bytes after base64 decode"},
        // Without its padding the text is not canonical Base64.
        {signer.public_b64().substr(0, 43), "parse pinned marketplace pubkey: pubkey base64 decode: invalid Base64 text"},
    };
    for (const auto& c : cases) {
        auto key = su::pinned_update_key(none, c.key);
        ASSERT_FALSE(key) << c.key;
        EXPECT_EQ(key.error().display_chain(), c.chain);
    }
}

TEST(SelfUpdate, SignaturesAreCheckedOverTheWholeFileAsItIsRead) {
    qorva_testkit::TempDir dir;
    Signer signer;
    // Larger than one read, so the hash runs over several pieces.
    std::string binary(3u << 20, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 4096);
    write_all(dir.path() / "bin", binary);
    write_all(dir.path() / "bin.sig", signer.sign(binary));
    const auto key = *su::pinned_update_key(qorva_base::MapEnvironment{}, signer.public_b64());
    EXPECT_TRUE(su::verify_release_signature(key, dir.path() / "bin", dir.path() / "bin.sig"));

    auto tampered = binary;
    tampered[tampered.size() / 2] ^= 1;
    write_all(dir.path() / "tampered", tampered);
    EXPECT_EQ(su::verify_release_signature(key, dir.path() / "tampered", dir.path() / "bin.sig").error().display(),
              "ed25519 verify failed");
    auto sig = signer.sign(binary);
    sig[5] ^= 1;
    write_all(dir.path() / "bad.sig", sig);
    EXPECT_FALSE(su::verify_release_signature(key, dir.path() / "bin", dir.path() / "bad.sig"));
    write_all(dir.path() / "short.sig", sig.substr(0, 63));
    EXPECT_EQ(su::verify_release_signature(key, dir.path() / "bin", dir.path() / "short.sig").error().display(),
              "sig must be 64 raw ed25519 bytes");
    // S + L (the same point, a second encoding) is refused: only the canonical S counts.
    auto malleable = signer.sign(binary);
    static constexpr unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(malleable[32 + i]) + order[i] + carry;
        malleable[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    write_all(dir.path() / "malleable.sig", malleable);
    EXPECT_FALSE(su::verify_release_signature(key, dir.path() / "bin", dir.path() / "malleable.sig"));
    EXPECT_EQ(su::verify_release_signature(key, dir.path() / "missing", dir.path() / "bin.sig")
                  .error()
                  .message()
                  .rfind("read binary ", 0),
              0u);
}

TEST(SelfUpdate, TheSwapKeepsTheModeAndLeavesNothingBehind) {
    qorva_testkit::TempDir dir;
    write_all(dir.path() / "program", "old");
    fs::permissions(dir.path() / "program", fs::perms(0750));
    write_all(dir.path() / "download", "new bytes");
    ASSERT_TRUE(su::swap_in_new_binary(dir.path() / "download", dir.path() / "program"));
    EXPECT_EQ(read_all(dir.path() / "program"), "new bytes");
    EXPECT_EQ(fs::status(dir.path() / "program").permissions(), fs::perms(0750));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"download", "program"}));
    // A download that is gone changes nothing.
    EXPECT_FALSE(su::swap_in_new_binary(dir.path() / "gone", dir.path() / "program"));
    EXPECT_EQ(read_all(dir.path() / "program"), "new bytes");
}

/// A release server: the latest-release answer and the files it serves.
struct ReleaseServer {
    int status = 200;
    json release;
    std::map<std::string, qorva_testkit::Response> files;
    std::vector<std::string> asked;
    std::mutex mutex;
    qorva_testkit::LoopbackServer server{[this](const qorva_testkit::Request& request) {
        std::lock_guard lock(mutex);
        asked.push_back(request.path());
        if (request.path() == "/repos/Orbanteq/quorvel-core/releases/latest") {
            if (status != 200) return qorva_testkit::Response::json(status, R"({"message":"x"})");
            return qorva_testkit::Response::json_value(200, release);
        }
        if (auto it = files.find(request.path()); it != files.end()) return it->second;
        return qorva_testkit::Response::status_only(404);
    }};

    json asset(const std::string& name) const { return {{"name", name}, {"browser_download_url", server.url("/dl/" + name)}}; }
    void serve(const std::string& name, std::string bytes) {
        files.emplace("/dl/" + name, qorva_testkit::Response::text(200, std::move(bytes), "application/octet-stream"));
    }
};

/// The program under another name in its own folder, so that name is what gets replaced: a
/// hard link where the file system allows one (the update renames over the name and never
/// writes into the file), else a copy.
struct ProgramCopy {
    qorva_testkit::TempHome home;
    fs::path exe = home.root() / "app" / "quorvel-core";
    ino_t original = 0;
    ProgramCopy() {
        fs::create_directories(exe.parent_path());
        std::error_code error;
        fs::create_hard_link(testing::cli_exe(), exe, error);
        if (error) fs::copy_file(testing::cli_exe(), exe);
        original = inode(exe);
    }
    static ino_t inode(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }
    /// Still the program it was.
    bool unchanged() const { return inode(exe) == original; }
    testing::CliRun run(std::vector<std::string> args, const std::string& api, const std::string& key) {
        qorva_runtime::ProcessBuilder builder(exe.string());
        builder.args(std::move(args))
            .env("QUORVEL_SELF_UPDATE_API_BASE", api)
            .env("QUORVEL_SELF_UPDATE_PUBKEY_B64", key)
            .env("TMPDIR", (home.root() / "tmp").string())
            .cwd(home.root());
        fs::create_directories(home.root() / "tmp");
        return run_builder(builder);
    }
    bool tmp_empty() const { return fs::is_empty(home.root() / "tmp"); }
};

TEST(SelfUpdate, ReleaseLookupsEndToEnd) {
    const std::string asset = su::current_release_asset_name();
    Signer signer;
    struct Case {
        std::string name;
        int status;
        std::string tag;
        bool check_only;
        std::string out;
        std::string err;
        int code;
    };
    const std::string current = "current: v0.10.0\n";
    const std::vector<Case> cases = {
        {"none", 404, "", false, current + "latest:  no releases published yet on Orbanteq/quorvel-core\n", "", 0},
        {"none, check only", 404, "", true, current + "latest:  no releases published yet on Orbanteq/quorvel-core\n", "", 0},
        {"same", 200, "v0.10.0", false, current + "latest:  v0.10.0\nalready up to date.\n", "", 0},
        {"same base", 200, "v0.10.0-quorvel-base", false, current + "latest:  v0.10.0\nalready up to date.\n", "", 0},
        {"newer, check only", 200, "v0.11.0", true, current + "latest:  v0.11.0\n(check-only: not installing)\n", "", 0},
        {"rc, check only", 200, "v0.10.0-rc1", true, current + "latest:  v0.10.0-rc1\n(check-only: not installing)\n", "", 0},
        {"controls in the tag", 200, "v1\x1b]0;x\x07\xc2\x9b" "2J", true,
         current + "latest:  v1\xEF\xBF\xBD]0;x\xEF\xBF\xBD\xEF\xBF\xBD" "2J\n(check-only: not installing)\n", "", 0},
        {"no asset", 200, "v0.11.0", false, current + "latest:  v0.11.0\n",
         "quorvel-core self-update: no " + asset + " in release v0.11.0\n", 1},
    };
    for (const auto& c : cases) {
        ProgramCopy copy;
        ReleaseServer releases;
        releases.status = c.status;
        releases.release = {{"tag_name", c.tag}, {"assets", json::array({releases.asset("other")})}, {"name", "x"}};
        std::vector<std::string> args{"self-update"};
        if (c.check_only) args.push_back("--check-only");
        const auto run = copy.run(args, releases.server.url(), signer.public_b64());
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_EQ(run.code, c.code) << c.name;
        EXPECT_EQ(releases.asked, std::vector<std::string>{"/repos/Orbanteq/quorvel-core/releases/latest"}) << c.name;
        EXPECT_TRUE(copy.unchanged()) << c.name;
    }
    ProgramCopy copy;
    ReleaseServer failing;
    failing.status = 500;
    const auto run = copy.run({"self-update"}, failing.server.url(), signer.public_b64());
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quorvel-core self-update: GET " + failing.server.url() +
                           "/repos/Orbanteq/quorvel-core/releases/latest failed: HTTP 500 Internal Server Error\n");
    EXPECT_EQ(run.code, 1);
}

TEST(SelfUpdate, OnlyASignedFileIsInstalled) {
    const std::string asset = su::current_release_asset_name();
    const std::string new_program = "#!/bin/sh\necho upgraded program\n";
    Signer signer;
    Signer other;
    struct Case {
        std::string name;
        std::string binary;
        std::string sig;
        std::string key;
        std::string err; // empty: installed
    };
    const std::string refused = "quorvel-core self-update: signature verification failed \xE2\x80\x94 refusing to install "
                                "untrusted binary: ed25519 verify failed\n";
    const std::vector<Case> cases = {
        {"tampered binary", new_program + " ", signer.sign(new_program), signer.public_b64(), refused},
        {"tampered signature", new_program, other.sign(new_program), signer.public_b64(), refused},
        {"zero key", new_program, signer.sign(new_program), zero_key,
         "quorvel-core self-update: parse pinned marketplace pubkey: pubkey not a valid ed25519 point: not a "
         "point of the main subgroup (small order or off the curve)\n"},
        {"key not Base64", new_program, signer.sign(new_program), "%%%",
         "quorvel-core self-update: parse pinned marketplace pubkey: pubkey base64 decode: invalid Base64 text\n"},
        {"signed", new_program, signer.sign(new_program), signer.public_b64(), ""},
    };
    for (const auto& c : cases) {
        ProgramCopy copy;
        const auto mode = fs::status(copy.exe).permissions();
        ReleaseServer releases;
        releases.release = {{"tag_name", "v0.11.0"},
                            {"assets", json::array({releases.asset(asset), releases.asset(asset + ".sig")})}};
        releases.serve(asset, c.binary);
        releases.serve(asset + ".sig", c.sig);
        const auto run = copy.run({"self-update"}, releases.server.url(), c.key);
        EXPECT_EQ(run.err, c.err) << c.name;
        EXPECT_TRUE(copy.tmp_empty()) << c.name;
        // Both files were fetched before the key was looked at.
        EXPECT_EQ(releases.asked.size(), 3u) << c.name;
        if (!c.err.empty()) {
            EXPECT_EQ(run.code, 1) << c.name;
            EXPECT_TRUE(copy.unchanged()) << c.name;
            continue;
        }
        EXPECT_EQ(run.code, 0) << c.name;
        EXPECT_EQ(run.out, "current: v0.10.0\nlatest:  v0.11.0\nupgraded to v0.11.0\n");
        EXPECT_EQ(read_all(copy.exe), new_program);
        EXPECT_EQ(fs::status(copy.exe).permissions(), mode);
        const auto again = run_builder(qorva_runtime::ProcessBuilder(copy.exe.string()));
        EXPECT_EQ(again.out, "upgraded program\n");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(copy.exe.parent_path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"quorvel-core"});
    }
}

TEST(SelfUpdate, AShortDownloadIsRefused) {
    const std::string asset = su::current_release_asset_name();
    Signer signer;
    ProgramCopy copy;
    ReleaseServer releases;
    releases.release = {{"tag_name", "v0.11.0"},
                        {"assets", json::array({releases.asset(asset), releases.asset(asset + ".sig")})}};
    auto cut = qorva_testkit::Response::stream(200, "application/octet-stream", {{"0123456789"}},
                                               qorva_testkit::Framing::UntilClose)
                   .with_header("Content-Length", "20");
    releases.files.emplace("/dl/" + asset, std::move(cut));
    const auto run = copy.run({"self-update"}, releases.server.url(), signer.public_b64());
    EXPECT_EQ(run.err, "quorvel-core self-update: download size mismatch for " + releases.server.url("/dl/" + asset) +
                           ": expected 20 bytes, got 10\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(copy.tmp_empty());
    EXPECT_TRUE(copy.unchanged());
}

} // namespace self_update_test
} // namespace
} // namespace qorva_cli
