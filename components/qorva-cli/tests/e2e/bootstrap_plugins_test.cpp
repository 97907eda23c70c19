// The bootstrap's plugin step end to end: the real program with a plugins root holding a broken,
// an unsigned and a linked plugin, and the built-in local-inference plugin's provider.

#include "cli_process.hpp"
#include "plugin_programs.hpp"

#include <qorva_testkit/process.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

namespace qorva_cli {
namespace {
namespace bootstrap_plugins_test {

namespace fs = std::filesystem;

// Counts matches that do not overlap: each search resumes right after the previous match, so "aa"
// is found twice in "aaaa". The needle must not be empty, since the search would then never
// advance.
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Shared by the unsigned and the linked plugin, so both carry the name tools-plugin. If the link
// were followed, a second complaint about that name could appear and the counts below would no
// longer hold.
const std::string manifest =
    "[plugin]\nname = \"tools-plugin\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\nlicense = \"MIT\"\n"
    "[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\nbinary_path = \"run.sh\"\n";

TEST(BootstrapPlugins, RefusedPluginsAreLoggedOnceAndTheTurnRuns) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::TempDir keys{"keys"};
    qorva_testkit::TempDir outside{"outside"};
    // The table header is never closed, so this is not valid TOML and the plugin fails while its
    // manifest is parsed.
    root.write("broken/plugin.toml", "[plugin\n");
    root.write("unsigned/plugin.toml", manifest);
    // The program named by binary_path exists, which leaves the missing signature as the reason
    // for the refusal.
    root.write("unsigned/run.sh", "#!/bin/sh\n");
    outside.write("real/plugin.toml", manifest);
    // The real directory lies outside the plugins root, so the link is the one way to reach it
    // from there.
    fs::create_directory_symlink(outside.file("real"), root.file("linked"));

    qorva_testkit::LoopbackServer server;
    // One queued answer is enough: the model replies with text and asks for no tool, so the turn
    // takes a single request.
    server.enqueue(testing::text_answer("Hello there.", 11, 5));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "say hi"},
                                {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                         {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()}}});
    // Plugins that fail to load must not change the exit code; the program's error output is
    // attached because it holds the reason.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Hello there."));

    const std::string& log = run.err;
    // Two failures for three entries: the broken and the unsigned plugin. The linked one is
    // reported by its own skip message and is not counted as a failed load.
    EXPECT_EQ(count(log, "on-disk plugin load failed (continuing)"), 2u) << log;
    EXPECT_EQ(count(log, "parse manifest: plugin manifest parse error: "), 1u) << log;
    EXPECT_EQ(count(log, "signature verification: plugin tools-plugin: signature file not found at"), 1u) << log;
    EXPECT_EQ(count(log, "skipping symlink in plugins dir for security"), 1u) << log;
    // This message would mean that the plugin step had been left out of the program, and then the
    // other counts would say nothing about it.
    EXPECT_EQ(count(log, "plugins: not available in this build"), 0u) << log;
}

/// A key pair made with libsodium; signs plugin files the way a plugin author's tools do.
struct SigningKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    SigningKey() {
        // sodium_init gives 0 the first time, 1 when the library is already initialised and -1 on
        // failure, so both 0 and 1 pass. It has to come before the key pair is made. A constructor
        // cannot use the ASSERT macros, which return from the function, hence EXPECT.
        EXPECT_GE(sodium_init(), 0);
        // Each object gets a fresh random pair, so a signature verifies only against the public
        // key of the object that made it.
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    /// The 64-byte detached signature of the file's bytes, written to `signature`.
    void sign(const fs::path& file, const fs::path& signature) const {
        // Binary mode and a read of the whole file matter because the signature covers the exact
        // bytes on disk; a single changed byte makes it invalid.
        std::ifstream in(file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string message = bytes.str();
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        // The length output may be null because a detached signature always fills
        // crypto_sign_BYTES bytes.
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key.data());
        // The stream is a temporary that closes at the end of this statement, so the signature is
        // completely written when sign returns.
        std::ofstream(signature, std::ios::binary).write(reinterpret_cast<const char*>(sig.data()), sig.size());
    }
    // Stores the raw public key bytes, with no text encoding, in the directory that the tests pass
    // as QUORVEL_TRUSTED_KEYS_DIR. Without this step the plugins are signed by a key the program
    // has not been told about.
    void trust_in(const qorva_testkit::TempDir& keys) const {
        // The length is passed explicitly because a raw key may contain zero bytes, at which a
        // string built from the pointer alone would stop.
        keys.write("author.pub", std::string(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
    }
};

/// A signed plugin directory `name` under `root`: the program and the manifest, each with its
/// signature.
void signed_plugin(const qorva_testkit::TempDir& root, const SigningKey& key, const std::string& name,
                   const std::string& manifest_text, const std::string& program_name, const std::string& program) {
    // Both files must be in their final form before they are signed, because sign reads them back
    // from disk. Writing either of them again afterwards would leave its signature stale.
    const auto program_path = root.write(name + "/" + program_name, program);
    // Adds read, write and execute for the owner and keeps the other bits, so that the program can
    // be started directly.
    fs::permissions(program_path, fs::perms::owner_all, fs::perm_options::add);
    const auto manifest_path = root.write(name + "/plugin.toml", manifest_text);
    key.sign(program_path, root.file(name + "/quorvel-plugin.sig"));
    key.sign(manifest_path, root.file(name + "/quorvel-manifest.sig"));
}

/// Processes whose command line holds `marker`.
int processes_with(const std::string& marker) {
    // The qualified name matters: without it the function would call itself. The cast lets the
    // tests compare with a plain 0 without mixing signed and unsigned values.
    return static_cast<int>(qorva_testkit::processes_with(marker).size());
}


// Plays a conversation of three requests. The first offers the tools and is answered with a call
// to echo, the second carries echo's result and is answered with a call to env, and the third
// carries env's result and gets the closing text.
TEST(BootstrapPlugins, ASignedSubprocessPluginAnswersTheModel) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::TempDir keys{"keys"};
    SigningKey key;
    key.trust_in(keys);
    // This path goes into the plugin's arguments and so shows up on the child's command line,
    // where processes_with can find it. It lies in this test's own temporary root, which keeps
    // children of other tests out of the count.
    const std::string marker = (root.path() / "echo").string();
    signed_plugin(root, key, "echo",
                  "[plugin]\nname = \"echo-plugin\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\n"
                  "license = \"MIT\"\n[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\n"
                  "binary_path = \"plugin.py\"\nargs = [\"" + marker + "\"]\n",
                  "plugin.py", testing::echo_plugin_program);

    qorva_testkit::LoopbackServer server;
    // The answers are served in the order they are queued, so the tool calls must come before the
    // closing text.
    server.enqueue(testing::tool_answer("toolu_1", "echo", nlohmann::json{{"text", "hello"}}));
    server.enqueue(testing::tool_answer("toolu_2", "env", nlohmann::json::object()));
    server.enqueue(testing::text_answer("Done."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", "use the plugin"},
                                {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                         {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()},
                                         {"QORVA_PLUGIN_TEST_SECRET", "sk-not-for-plugins"}}});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Done."));
    EXPECT_EQ(count(run.err, "on-disk plugin load failed"), 0u) << run.err;
    // An ASSERT, because the checks below index requests 0 to 2.
    ASSERT_EQ(server.requests().size(), 3u) << run.err;
    EXPECT_THAT(server.requests()[0].json_body().at("tools").dump(), ::testing::HasSubstr("\"name\":\"echo\""));
    const std::string second = server.requests()[1].json_body().at("messages").dump();
    // The request also repeats the model's own call with the text "hello"; the words "plugin says"
    // are what show that the plugin answered.
    EXPECT_THAT(second, ::testing::HasSubstr("plugin says hello"));
    const std::string third = server.requests()[2].json_body().at("messages").dump();
    // These two matches prove that the env tool really listed its environment. Without them, the
    // missing secret below could just as well come from a tool that failed.
    EXPECT_THAT(third, ::testing::HasSubstr("env: "));
    EXPECT_THAT(third, ::testing::HasSubstr("PATH"));
    EXPECT_THAT(third, ::testing::Not(::testing::HasSubstr("QORVA_PLUGIN_TEST_SECRET")));
    EXPECT_EQ(processes_with(marker), 0); // the child went with the run
}

// The same path for a plugin of kind mcp-bridge: its program is a small signed shell script that
// hands over to an MCP server running under Node, and the server's echo tool is called by the
// model.
TEST(BootstrapPlugins, ASignedBridgeToTheReferenceServerAnswersTheModel) {
    const fs::path everything =
        fs::path(QORVA_MCP_NODE_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    // The server is an npm package installed separately, so a machine without it skips the test
    // instead of failing.
    if (!fs::exists(everything)) GTEST_SKIP() << "server-everything is not installed (run scripts/setup)";
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::TempDir keys{"keys"};
    SigningKey key;
    key.trust_in(keys);
    const std::string marker = (root.path() / "bridge").string();
    // The manifest has no args here; the marker is placed in the script instead. Because the
    // script uses exec, Node replaces the shell and the marker is on the command line of the
    // server process itself.
    signed_plugin(root, key, "bridge",
                  "[plugin]\nname = \"everything\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\n"
                  "license = \"MIT\"\n[runtime]\nkind = \"mcp-bridge\"\n[runtime.subprocess]\n"
                  "binary_path = \"server.sh\"\n",
                  "server.sh", "#!/bin/sh\nexec node " + everything.string() + " stdio " + marker + "\n");

    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::tool_answer("toolu_1", "echo", nlohmann::json{{"message", "over the bridge"}}));
    server.enqueue(testing::text_answer("Done."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", "use the bridge"},
                                {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                         {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()}}});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(count(run.err, "on-disk plugin load failed"), 0u) << run.err;
    ASSERT_EQ(server.requests().size(), 2u) << run.err;
    // The model's own call in this request already holds "over the bridge"; the prefix "Echo: " is
    // added by the server and shows the text went there and back.
    EXPECT_THAT(server.requests()[1].json_body().at("messages").dump(), ::testing::HasSubstr("Echo: over the bridge"));
    EXPECT_EQ(processes_with(marker), 0);
}

// No provider is named on the command line: the "ollama:" prefix of the model has to select it.
// The plugins root stays empty, so nothing on disk can supply that provider.
TEST(BootstrapPlugins, TheOllamaModelIsServedByThePluginsProvider) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::LoopbackServer server;
    // The reply is newline-delimited JSON in two pieces: one with the text, then one that marks
    // the end and carries the counts.
    server.enqueue(qorva_testkit::Response::ndjson(
        {{"{\"message\":{\"content\":\"From llama.\"}}\n"}, {"{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":2}\n"}}));
    // The key only satisfies the configuration's check; the local server takes none.
    auto run = testing::run_cli({"--api-key", "unused", "--model", "ollama:llama3", "--no-color", "say hi"},
                                {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                         {"OLLAMA_BASE_URL", server.url("/api/chat")}}});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("From llama."));
    ASSERT_EQ(server.requests().size(), 1u);
    // OLLAMA_BASE_URL already ends in this path, so the check also shows that the path is not
    // appended a second time.
    EXPECT_EQ(server.requests()[0].target, "/api/chat");
    // The provider prefix is cut off before the request is sent: "ollama:llama3" arrives as
    // "llama3".
    EXPECT_THAT(server.requests()[0].body, ::testing::HasSubstr("\"model\":\"llama3\""));
}

/// Runs a shell command line and gives its exit code.
int shell(const std::string& command) {
    // On Linux the value is a wait status, so a command that exits with 1 gives 256. Zero still
    // means success, which is all that the callers compare with.
    return std::system(command.c_str());
}

// A program that imports a helper beside it, signed whole as the README's recipe signs it: it
// answers, it keeps loading once Python has cached its byte code, and a changed helper is refused.
TEST(BootstrapPlugins, AFolderSignedWholeWithAHelperAnswersUntilTheHelperChanges) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::TempDir keys{"keys"};
    // The digest is written here, outside the plugin folder, so that it does not become one of the
    // files it describes.
    qorva_testkit::TempDir work{"signing"};
    SigningKey key;
    key.trust_in(keys);
    // The program is a launcher; the work is done by the module it imports.
    const std::string program = "#!/usr/bin/python3\nimport os, sys\n"
                                "sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))\nimport helper\n";
    const auto program_path = root.write("whole/plugin.py", program);
    fs::permissions(program_path, fs::perms::owner_all, fs::perm_options::add);
    // The echo program itself is the helper, so the tool can answer only if the import beside the
    // launcher works.
    root.write("whole/helper.py", testing::echo_plugin_program);
    root.write("whole/plugin.toml", "[plugin]\nname = \"whole\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\n"
                                    "license = \"MIT\"\n[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\n"
                                    "binary_path = \"plugin.py\"\n");
    const fs::path digest = work.file("whole.digest");
    // Builds the text to be signed: one sha256sum line per file, with paths relative to the
    // folder, sorted bytewise so that directory order and locale play no part, and without the
    // last newline. Here that is helper.py, plugin.py and plugin.toml. Signature files and
    // __pycache__ are left out, so adding either later does not change the digest.
    ASSERT_EQ(shell("cd '" + root.file("whole").string() +
                    "' && (find . -type f ! -name '*.sig' ! -path '*/__pycache__/*' -printf '%P\\0' | LC_ALL=C sort -z | "
                    "xargs -0 sha256sum -- | head -c -1) > '" + digest.string() + "'"),
              0);
    // One signature stands for the whole folder; the program and the manifest get none of their
    // own here.
    key.sign(digest, root.file("whole/quorvel-folder.sig"));

    // Runs the program once against a fresh server and reports whether the echo tool was offered,
    // whether its answer came back, and the log. It returns these instead of asserting them,
    // because the last call expects a refusal.
    auto use_it = [&] {
        qorva_testkit::LoopbackServer server;
        server.enqueue(testing::tool_answer("toolu_1", "echo", nlohmann::json{{"text", "hi"}}));
        server.enqueue(testing::text_answer("Done."));
        auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                     "--no-color", "--auto-approve", "use the plugin"},
                                    {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                             {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()}}});
        // Checked in all three runs: refusing the plugin must not make the program fail.
        EXPECT_EQ(run.code, 0) << run.err;
        const auto requests = server.requests();
        const bool offered = !requests.empty() &&
                             requests[0].json_body().at("tools").dump().find("\"name\":\"echo\"") != std::string::npos;
        // The size is tested first, so a run that stopped after one request gives false instead of
        // reading past the end.
        const bool answered = requests.size() > 1 &&
                              requests[1].json_body().at("messages").dump().find("plugin says hi") != std::string::npos;
        return std::make_tuple(offered, answered, run.err);
    };
    auto [offered, answered, log] = use_it();
    EXPECT_TRUE(offered && answered) << log;
    // The byte-code cache, as the first run writes it where Python may write.
    if (!fs::exists(root.file("whole/__pycache__"))) {
        // Needed where the first run left no cache, for example because byte-code writing is
        // switched off; otherwise the second run would repeat the first.
        ASSERT_EQ(shell("cd '" + root.file("whole").string() +
                        "' && python3 -c \"import py_compile; py_compile.compile('helper.py')\""),
                  0);
    }
    ASSERT_TRUE(fs::exists(root.file("whole/__pycache__")));
    // Assigns to the names bound by the first call, so the checks that follow read the new run's
    // results.
    std::tie(offered, answered, log) = use_it();
    EXPECT_TRUE(offered && answered) << log;

    // Just a trailing Python comment is added, so the helper would still behave the same. The
    // refusal can therefore come only from the changed bytes.
    root.write("whole/helper.py", testing::echo_plugin_program + "# changed\n");
    std::tie(offered, answered, log) = use_it();
    // The refusal has to take effect before the first request: the tool must not even be offered
    // to the model.
    EXPECT_FALSE(offered) << log;
    EXPECT_EQ(count(log, "plugin whole: folder signature verification failed"), 1u) << log;
}

} // namespace bootstrap_plugins_test
} // namespace
} // namespace qorva_cli
