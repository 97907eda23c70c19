/*
 * Tests a plugin's life from component bytes to tool calls. A guest is built in variants, loaded
 * by WasmPluginRunner and then called, either through call_tool or through the handler of the tool
 * made from it. Other tests feed the runner components that must not load and check the chain of
 * causes. The last group covers where a plugin's workspace directory lies and what happens when
 * something else already occupies it. Tests that load a guest are skipped when it cannot be built.
 */
#include <qorva_plugin_wasm/runner.hpp>

#include "guest_components.hpp"

#include <qorva_base/log.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qorva_plugin_wasm {
namespace {

namespace fs = std::filesystem;
using testing::GuestVariant;
using testing::guest_component;

// Changes the first match only, and throws if there is none. Without the throw, a reworded WIT
// text would leave the variant unchanged and the mismatch tests would be working with an ordinary
// guest.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("WIT text lacks " + from);
    return text.replace(at, from.size(), to);
}

qorva_plugin_api::PluginSpec manifest(const std::string& name) {
    qorva_plugin_api::PluginSpec spec;
    spec.plugin.name = name;
    return spec;
}

// Gives each test its own runner. home is declared first, so it exists before SetUp creates the
// runner and outlives it.
struct RunnerTest : ::testing::Test {
    qorva_testkit::TempHome home;
    std::unique_ptr<WasmPluginRunner> runner;

    void SetUp() override {
        auto created = WasmPluginRunner::create();
        ASSERT_TRUE(created) << created.error().display();
        runner = std::move(*created);
    }

    // Returns null in two cases: the guest could not be built, which leaves the reason in skip, or
    // the load failed, which is already recorded as a test failure. Callers therefore look at skip
    // before they assert on the pointer. The default manifest sets just a name, and no secret
    // source is passed.
    std::shared_ptr<WasmPlugin> load(const GuestVariant& variant = {},
                                     const qorva_plugin_api::PluginSpec& spec = manifest("guest")) {
        auto bytes = guest_component(variant);
        if (!bytes) {
            skip = bytes.error();
            return nullptr;
        }
        auto plugin = runner->load(*bytes, spec, nullptr);
        EXPECT_TRUE(plugin) << plugin.error().display() << " / " << plugin.error().cause()->display_chain();
        return plugin ? *plugin : nullptr;
    }

    // Uses a fixed tool name and call id, which is why call-7 appears in the expected outputs.
    std::expected<WasmToolOutput, WasmError> call(const WasmPlugin& plugin, const std::string& input,
                                                  std::optional<std::string> agent = std::nullopt) {
        return call_tool(plugin, "guest_tool", input, "call-7", agent);
    }

    // GTEST_SKIP returns from the function it stands in, so load can only store the reason here
    // and leave the skipping to the test body.
    std::string skip;
};

TEST_F(RunnerTest, LoadTakesTheToolFromMetadata) {
    auto plugin = load();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->tool.name, "guest_tool");
    EXPECT_EQ(plugin->tool.description, "Runs the test guest");
    EXPECT_EQ(plugin->tool.max_result_size, 4096u);
    EXPECT_FALSE(plugin->tool.is_deferred);
    // The manifest sets no limits, so these are the defaults: 10 MiB of memory, 500 million units
    // of fuel and 60 seconds.
    EXPECT_EQ(plugin->memory_limit_bytes, 10'485'760u);
    EXPECT_EQ(plugin->fuel_per_call, 500'000'000u);
    EXPECT_EQ(plugin->timeout_secs, 60u);
    EXPECT_EQ(plugin->secret_source, nullptr);
    // The root is prepared at load although this manifest asks for no workspace access.
    EXPECT_TRUE(plugin->workspace_ready);
    EXPECT_TRUE(fs::is_directory(plugin->workspace_root));

    auto tool = wasm_plugin_tool(plugin);
    EXPECT_EQ(tool.name, "guest_tool");
    EXPECT_EQ(tool.input_schema, nlohmann::json::parse(R"({"type":"object","properties":{"op":{"type":"string"}}})"));
    EXPECT_EQ(tool.max_result_size, 4096u);
    EXPECT_EQ(tool.timeout_class, qorva_plugin_api::TimeoutClass::Info);
    qorva_plugin_api::PluginToolRequest request;
    request.context.call_id = "c9";
    request.input = nlohmann::json{{"op", "echo:via handler"}};
    // The echo answer is text, call id and agent joined by bars, with a dash where no agent is
    // given.
    EXPECT_EQ((*tool.handler)(request), qorva_plugin_api::PluginToolOutput::success("via handler|c9|-"));
    request.input = nlohmann::json{{"op", "loop"}};
    // A small budget ends the endless loop soon. The handler has no separate error type to return,
    // so the failure comes back as an output marked as an error, with the plugin and the tool
    // named in its text.
    plugin->fuel_per_call = 1'000'000;
    const auto stopped = (*tool.handler)(request);
    EXPECT_TRUE(stopped.is_error);
    EXPECT_THAT(stopped.output,
                ::testing::MatchesRegex("wasm plugin 'guest' tool 'guest_tool': host error: wasm execution failed: "
                                        "call_execute; stopped: ran out of fuel after [0-9]+\\.[0-9] s"));
}

// The approval category follows what the manifest lets the tool do; the component's own claim
// can only make it stricter. The time-out class stays apart.
TEST_F(RunnerTest, TheApprovalCategoryFollowsTheManifestAndTheStricterClaim) {
    using qorva_plugin_api::ApprovalCategory;
    struct Case {
        std::string name;
        std::string declared; // TOOL_CATEGORY, empty: other("custom")
        bool network, read, write;
        ApprovalCategory expected;
    };
    // Network or write permission alone gives Exec, whatever milder category the guest claims.
    // With read permission alone the manifest gives Info, and the claim can raise it: mutation to
    // Edit, exec to Exec.
    const std::vector<Case> cases = {
        {"nothing allowed, other", "", false, false, false, ApprovalCategory::Info},
        {"reads, utility", "0", false, true, false, ApprovalCategory::Info},
        {"reads, retrieval", "4", false, true, false, ApprovalCategory::Info},
        {"reads, navigation", "2", false, true, false, ApprovalCategory::Info},
        {"reads, mutation", "1", false, true, false, ApprovalCategory::Edit},
        {"reads, exec", "3", false, true, false, ApprovalCategory::Exec},
        {"network, claims utility", "0", true, false, false, ApprovalCategory::Exec},
        {"writes, claims retrieval", "4", false, false, true, ApprovalCategory::Exec},
    };
    for (const auto& c : cases) {
        auto spec = manifest("cat");
        spec.permissions.allow_network = c.network;
        spec.permissions.allow_workspace_read = c.read;
        spec.permissions.allow_workspace_write = c.write;
        GuestVariant variant;
        if (!c.declared.empty()) variant.defines = {"TOOL_CATEGORY=" + c.declared};
        auto plugin = load(variant, spec);
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_TRUE(plugin) << c.name;
        EXPECT_EQ(wasm_approval_category(*plugin), c.expected) << c.name;
        const auto tool = wasm_plugin_tool(plugin);
        EXPECT_EQ(tool.approval, c.expected) << c.name;
        EXPECT_EQ(tool.timeout_class, qorva_plugin_api::TimeoutClass::Info) << c.name;
    }
}

TEST_F(RunnerTest, ASchemaThatIsNotJsonBecomesAnObjectSchema) {
    auto plugin = load({.defines = {"BAD_SCHEMA"}});
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(plugin);
    // A schema that does not parse does not fail the load; the tool falls back to a schema that
    // merely asks for an object.
    EXPECT_EQ(wasm_plugin_tool(plugin).input_schema, nlohmann::json({{"type", "object"}}));
}

TEST_F(RunnerTest, CallsAnswerWhatExecuteReturned) {
    auto plugin = load();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(plugin);
    EXPECT_EQ(call(*plugin, "echo:hi"), (WasmToolOutput{"hi|call-7|-", std::nullopt, false}));
    EXPECT_EQ(call(*plugin, "echo:hi", "planner"), (WasmToolOutput{"hi|call-7|planner", std::nullopt, false}));
    // A result marked as an error is still a completed call, with its output kept. The error
    // command further down is different: it comes back as a WasmError of kind Execution, with the
    // guest's text inside.
    EXPECT_EQ(call(*plugin, "is-error"), (WasmToolOutput{"failed", "structured", true}));
    // Every call starts from a fresh instance: the counter is 1 each time.
    EXPECT_EQ(call(*plugin, "counter")->stdout_text, "1");
    EXPECT_EQ(call(*plugin, "counter")->stdout_text, "1");
    EXPECT_EQ(call(*plugin, "now")->stdout_text, "recent");
    EXPECT_EQ(call(*plugin, "cancelled")->stdout_text, "false");

    auto failed = call(*plugin, "error:boom");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), WasmError::Kind::Execution);
    EXPECT_EQ(failed.error().display(), "wasm execution failed: tool-level error: boom");
}

TEST_F(RunnerTest, TrapsEndTheCallAsAnExecutionFailure) {
    auto plugin = load();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(plugin);
    struct Case {
        std::string input;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"oob", "canonical ABI: pointer out of bounds of memory"},
        {"badutf8", "canonical ABI: invalid utf-8 string"},
        {"http-oob", "canonical ABI: pointer out of bounds of memory"},
        {"http-huge", "canonical ABI: host call copy budget exceeded"},
    };
    for (const auto& c : cases) {
        auto out = call(*plugin, c.input);
        ASSERT_FALSE(out) << c.input;
        EXPECT_EQ(out.error().display(), "wasm execution failed: call_execute") << c.input;
        // The outer text is the same for each of these traps, so the reason has to be read two
        // causes down. The pointers are asserted first because the comparison follows them.
        ASSERT_NE(out.error().cause(), nullptr);
        ASSERT_NE(out.error().cause()->cause(), nullptr);
        EXPECT_EQ(out.error().cause()->cause()->display(), c.cause) << c.input;
    }
    // A plugin whose allocator answers outside its memory traps when its input is copied in.
    auto bad = load({.defines = {"BAD_REALLOC"}});
    ASSERT_TRUE(bad);
    auto out = call(*bad, "echo:x");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "wasm execution failed: call_execute");
    EXPECT_EQ(out.error().cause()->cause()->display(), "canonical ABI: pointer out of bounds of memory");
}

TEST_F(RunnerTest, FuelAndTheDeadlineStopEndlessLoops) {
    auto plugin = load();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(plugin);
    // Small enough for an endless loop to use up quickly, yet ample for the loop of 1000 below.
    plugin->fuel_per_call = 2'000'000;
    auto fuel = call(*plugin, "loop");
    ASSERT_FALSE(fuel);
    // Which limit stopped the call is said beside the failure's own text.
    EXPECT_THAT(fuel.error().display(),
                ::testing::MatchesRegex("wasm execution failed: call_execute; stopped: ran out of fuel after "
                                        "[0-9]+\\.[0-9] s"));
    EXPECT_EQ(fuel.error().cause()->cause()->display(), "all fuel consumed");
    // A bounded loop within the fuel finishes.
    EXPECT_TRUE(call(*plugin, "count:1000"));

    // Fuel of 2^60 cannot run out within a second, which leaves the one-second deadline as the
    // limit that stops the loop.
    plugin->fuel_per_call = std::uint64_t(1) << 60;
    plugin->timeout_secs = 1;
    auto deadline = call(*plugin, "loop");
    ASSERT_FALSE(deadline);
    EXPECT_THAT(deadline.error().display(),
                ::testing::MatchesRegex("wasm execution failed: call_execute; stopped: ran out of time after "
                                        "[0-9]+\\.[0-9] s"));
    EXPECT_EQ(deadline.error().cause()->cause()->display(), "interrupt: epoch deadline reached");
}

TEST_F(RunnerTest, TheManifestsFuelPerCallIsEveryCallsFuel) {
    auto spec = manifest("guest");
    // runtime and its wasm part are optional and have to be created before a value can be set in
    // them. The limit then applies without the test touching the loaded plugin.
    spec.runtime.emplace();
    spec.runtime->kind = "wasm";
    spec.runtime->wasm.emplace();
    spec.runtime->wasm->fuel_per_call = 2'000'000;
    auto plugin = load({}, spec);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->fuel_per_call, 2'000'000u);
    auto fuel = call(*plugin, "loop");
    ASSERT_FALSE(fuel);
    EXPECT_EQ(fuel.error().cause()->cause()->display(), "all fuel consumed");
    EXPECT_TRUE(call(*plugin, "count:1000"));
}

TEST_F(RunnerTest, MemoryGrowthIsLimitedPerCall) {
    auto plugin = load();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(plugin);
    qorva_base::LogCapture logs;
    // The guest starts with 2 pages; 150 more stay within 10 MiB, 159 more do not.
    EXPECT_EQ(call(*plugin, "grow:150")->stdout_text, "1");
    // A page is 64 KiB, so 10 MiB are 160 pages: 2 + 150 = 152 fits, 2 + 159 = 161 is one too
    // many. A refused growth is not a trap; the guest carries on and answers 0.
    EXPECT_EQ(call(*plugin, "grow:159")->stdout_text, "0");
    auto denied = logs.records_for("qorva_plugin_wasm::limiter");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].message, "WASM memory growth denied");
    EXPECT_EQ(denied[0].level, qorva_base::LogLevel::Warn);
    // Each call's budget starts afresh.
    EXPECT_EQ(call(*plugin, "grow:150")->stdout_text, "1");
}

TEST_F(RunnerTest, ComponentsThatDoNotFitTheWorldFailToLoad) {
    const std::string wit = testing::world_wit();
    struct Case {
        std::string name;
        GuestVariant variant;
        std::vector<std::string> chain;
    };
    // All variants but the last are built against an edited WIT text, so they disagree with the
    // world the host expects. Order counts for record fields and parameters, as the swapped ones
    // show. The last case wants 11 MiB from the start (11,534,336 bytes), above the 10 MiB limit,
    // and is refused while instantiating.
    const std::vector<Case> cases = {
        {"no tool instance",
         {.defines = {"IFACE=\"quorvel:host/tool2@1.0.0\""},
          .wit = replace(replace(wit, "interface tool {", "interface tool2 {"), "export tool;", "export tool2;")},
         {"instantiate_async", "no exported instance named `quorvel:host/tool@1.0.0`"}},
        {"missing metadata",
         {.defines = {"NO_METADATA"}, .wit = replace(wit, "  metadata: func() -> tool-metadata;\n", "")},
         {"instantiate_async", "instance export `quorvel:host/tool@1.0.0` does not have export `metadata`"}},
        {"structured before stdout",
         {.wit = replace(wit, "    stdout: string,\n    structured: option<string>,",
                         "    structured: option<string>,\n    stdout: string,")},
         {"instantiate_async", "failed to convert function to given type", "type mismatch with results"}},
        {"other without payload",
         {.wit = replace(wit, "other(string),", "other,")},
         {"instantiate_async", "failed to convert function to given type", "type mismatch with results"}},
        {"parameters differ",
         {.wit = replace(wit, "    input: string,\n    call-id: string,", "    call-id: string,\n    input: string,")},
         {"instantiate_async", "failed to convert function to given type", "type mismatch with parameters"}},
        {"results differ",
         {.wit = replace(wit, "schema: func() -> string;", "schema: func() -> u32;")},
         {"instantiate_async", "failed to convert function to given type", "type mismatch with results"}},
        {"unknown host import",
         {.defines = {"EXTRA_IMPORT"}, .wit = replace(wit, "  is-cancelled: func() -> bool;",
                                                      "  is-cancelled: func() -> bool;\n  extra: func();")},
         {"instantiate_async",
          "component imports instance `quorvel:host/host@1.0.0`, but a matching implementation was not found in the linker",
          "instance export `extra` has the wrong type", "function implementation is missing: `extra`"}},
        {"initial memory above the limit",
         {.flags = {"-Wl,--initial-memory=11534336"}},
         {"instantiate_async", "memory limit exceeded: initial memory of 11534336 bytes refused"}},
    };
    for (const auto& c : cases) {
        auto bytes = guest_component(c.variant);
        if (!bytes) GTEST_SKIP() << bytes.error();
        auto plugin = runner->load(*bytes, manifest("guest"), nullptr);
        ASSERT_FALSE(plugin) << c.name;
        EXPECT_EQ(plugin.error().kind(), WasmError::Kind::Instantiation) << c.name;
        EXPECT_EQ(plugin.error().display(), "wasm instantiation failed: instantiate_async") << c.name;
        std::vector<std::string> chain;
        // Walks from the first cause to the innermost one; the outermost text is checked above.
        // Comparing whole lists also catches a missing or additional link.
        for (const qorva_base::Error* e = plugin.error().cause(); e; e = e->cause()) chain.push_back(e->display());
        EXPECT_EQ(chain, c.chain) << c.name;
    }
}

TEST_F(RunnerTest, BytesThatAreNoComponentFailAsComponentLoad) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string cause;
    };
    std::vector<Case> cases = {
        {"text", {'h', 'e', 'l', 'l', 'o'}, "not a WebAssembly component (bad preamble)"},
        {"core module", {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00}, "expected a component, found a core module"},
        // A lift with the asynchronous ABI option would never complete a call.
        {"async lift",
         {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00, 0x08, 0x06, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06},
         "async lifts and lowers (asynchronous ABI) are not supported"},
        {"resource type", {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00, 0x07, 0x03, 0x01, 0x3f, 0x7f},
         "resources are not supported"},
        {"start function", {0x00, 0x61, 0x73, 0x6d, 0x0d, 0x00, 0x01, 0x00, 0x09, 0x00},
         "component start functions are not supported"},
    };
    auto core = testing::guest_core_module();
    // Added when the guest can be built; the fixed cases run either way.
    if (core) cases.push_back({"unwrapped guest", *core, "expected a component, found a core module"});
    for (const auto& c : cases) {
        // Compilation fails before a workspace is prepared, so these loads leave no directory for
        // the name broken.
        auto plugin = runner->load(c.bytes, manifest("broken"), nullptr);
        ASSERT_FALSE(plugin) << c.name;
        EXPECT_EQ(plugin.error().display(), "wasm component load failed: wasm plugin: compile component 'broken'")
            << c.name;
        EXPECT_EQ(plugin.error().cause()->cause()->display(), c.cause) << c.name;
    }
    // Nothing was prepared on disk for them.
    EXPECT_FALSE(fs::exists(workspace_root_for(workspace_base(), "broken")));
}

TEST(WorkspaceRoot, NamesAreSanitisedAndHashed) {
    const fs::path base = "/data";
    struct Case {
        std::string name;
        std::string dir;
    };
    // A directory name is the sanitised plugin name, a hyphen and a hash of the original name in
    // 16 hexadecimal digits. The two bytes of the accented letter become a single underscore, so
    // sanitising works on characters, not bytes.
    const std::vector<Case> cases = {
        {"", "plugin-cbf29ce484222325"},
        {"a.b", "a_b-" + [] {
             std::uint64_t h = 0xcbf29ce484222325ull;
             // This is 64-bit FNV-1a, worked out here apart from the code under test: xor in the
             // byte, then multiply, wrapping on overflow. The bytes are taken as unsigned, since a
             // negative char would alter the upper bits.
             for (unsigned char c : std::string("a.b")) h = (h ^ c) * 0x100000001b3ull;
             char s[17];
             // Room for 16 digits and the terminating NUL.
             std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
             return std::string(s);
         }()},
        {"caf\xc3\xa9-1", "caf_-1-"},
    };
    for (const auto& c : cases) {
        const fs::path root = workspace_root_for(base, c.name);
        EXPECT_EQ(root.parent_path(), base / "quorvel" / "plugin-workspace") << c.name;
        EXPECT_THAT(root.filename().string(), ::testing::StartsWith(c.dir)) << c.name;
        // An expected text that ends in a hyphen is just the prefix, so 16 hash digits are added
        // to its length: caf_-1- has 7 characters and the whole name 23.
        EXPECT_EQ(root.filename().string().size(), c.dir.size() + (c.dir.back() == '-' ? 16 : 0)) << c.name;
    }
    // Both names sanitise to a_b; the hash of the unsanitised name keeps their directories apart.
    EXPECT_NE(workspace_root_for(base, "a.b"), workspace_root_for(base, "a_b"));
}

TEST(WorkspaceRoot, TheBaseFollowsXdgThenHomeThenTheTemporaryDirectory) {
    qorva_testkit::EnvScope env;
    env.set("XDG_DATA_HOME", "/xdg");
    env.set("HOME", "/home/u");
    EXPECT_EQ(workspace_base(), fs::path("/xdg"));
    // A variable set to nothing counts as not set, so the lookup moves on to HOME.
    env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(workspace_base(), fs::path("/home/u/.local/share"));
    env.unset("HOME");
    EXPECT_EQ(workspace_base(), fs::temp_directory_path());
}

TEST_F(RunnerTest, ARootThatIsALinkOrAFileLoadsWithoutAWorkspace) {
    auto bytes = guest_component();
    if (!bytes) GTEST_SKIP() << bytes.error();
    qorva_testkit::TempDir elsewhere{"elsewhere"};
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
    };
    // Each plant puts something at the very path that the load will want to use: a link to another
    // directory, or a plain file.
    const std::vector<Case> cases = {
        {"link", [&](const fs::path& root) { fs::create_directory_symlink(elsewhere.path(), root); }},
        {"file", [](const fs::path& root) { std::ofstream(root) << "x"; }},
    };
    for (const auto& c : cases) {
        auto spec = manifest("planted-" + c.name);
        // Write access is granted so that the refusal below comes from the unprepared root and not
        // from a missing permission.
        spec.permissions.allow_workspace_write = true;
        const fs::path root = workspace_root_for(workspace_base(), spec.plugin.name);
        // The parent has to exist before something can be planted in it, and the planting has to
        // precede the load.
        fs::create_directories(root.parent_path());
        c.plant(root);
        qorva_base::LogCapture logs;
        auto plugin = runner->load(*bytes, spec, nullptr);
        ASSERT_TRUE(plugin) << c.name;
        EXPECT_FALSE((*plugin)->workspace_ready) << c.name;
        auto warned = logs.records_for("qorva_plugin_wasm::runner");
        ASSERT_EQ(warned.size(), 1u) << c.name;
        EXPECT_EQ(warned[0].message, "wasm workspace: failed to prepare secure per-plugin root");
        EXPECT_EQ(call_tool(**plugin, "t", "write:x=1", "c", std::nullopt)->stdout_text,
                  "err:permission denied: workspace")
            << c.name;
    }
    // Nothing was written through the link, neither by the load nor by the guest's write.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

} // namespace
} // namespace qorva_plugin_wasm
