// The companion plugin: its manifest, its embedded documents, and initialize against a real
// scoped registry, with fake `npx` programs first on PATH (the real one is never run).

#include <quorvel_movu/agents.hpp>
#include <quorvel_movu/documents.hpp>
#include <quorvel_movu/frontmatter.hpp>
#include <quorvel_movu/plugin.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_plugin_api/registry/context.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace api = qorva_plugin_api;
namespace movu = quorvel_movu;
using movu::plugin::MovuPlugin;

using namespace std::chrono_literals;

/// A directory with an executable `npx` written from `script` (none when empty), put in front
/// of PATH for the test's life, and a home directory of its own. The script may write what it
/// saw into `log`. `search()` looks for the package in that home, with a project folder in it as
/// the workspace and a provider key among the variables.
class FakeNpx {
public:
    explicit FakeNpx(const std::string& script) {
        if (!script.empty()) {
            const auto path = m_dir.write("npx", "#!/bin/sh\nLOG='" + log().string() + "'\n" + script);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        m_path = m_dir.path().string() + (script.empty() ? "" : ":/usr/bin:/bin");
        m_env.set("PATH", m_path);
        m_variables.set("PATH", m_path);
        m_variables.set("HOME", home().string());
        m_variables.set("ANTHROPIC_API_KEY", "sk-ant-secret");
        m_dir.make_dir("home");
        m_dir.make_dir("project");
    }
    [[nodiscard]] std::filesystem::path log() const { return m_dir.file("log"); }
    [[nodiscard]] std::string log_text() const {
        std::ifstream in(log());
        return {std::istreambuf_iterator<char>(in), {}};
    }
    [[nodiscard]] std::filesystem::path home() const { return m_dir.file("home"); }
    [[nodiscard]] std::filesystem::path project() const { return m_dir.file("project"); }
    /// Puts the package's manifest into `<root>/node_modules` (root relative to the test folder),
    /// with `bin` as its "bin" member and, when `server` is not empty, its program bin/server
    /// written from that script (which may write to `log`).
    void install_into(const std::string& root, const std::string& server = "exit 0\n",
                      const std::string& bin = R"({"memory-server":"bin/server"})") const {
        const std::string package = root + "/node_modules/@movu/memory-server";
        m_dir.write(package + "/package.json", "{\"name\":\"@movu/memory-server\",\"bin\":" + bin + "}\n");
        if (server.empty()) return;
        const auto program = m_dir.write(package + "/bin/server", "#!/bin/sh\nLOG='" + log().string() + "'\n" + server);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    /// As a run of `npx @movu/memory-server --help` leaves it in npx's cache under the home.
    void cache_package(const std::string& server = "exit 0\n") const { install_into(cache_folder, server); }
    [[nodiscard]] std::filesystem::path cached_program() const {
        return m_dir.file(cache_folder + "/node_modules/@movu/memory-server/bin/server");
    }
    void set(const std::string& name, const std::string& value) { m_variables.set(name, value); }
    [[nodiscard]] movu::mcp::PackageSearch search() const { return {&m_variables, project()}; }

private:
    inline static const std::string cache_folder = "home/.npm/_npx/5f0e3c1c2a9b7d41";
    qorva_testkit::TempDir m_dir{"movu-npx"};
    qorva_testkit::EnvScope m_env;
    std::string m_path;
    qorva_base::MapEnvironment m_variables;
};

/// A registry and the context that the plugin's manifest opens on it.
struct Host {
    api::ScopedRegistry registry;
    api::PluginContext context = api::open_plugin_context(movu::plugin::movu_plugin_manifest(), registry,
                                                          std::string(movu::plugin::plugin_name));
};

const movu::mcp::ProbeLimits quick{.version_check = 500ms, .probe = 300ms, .poll = 10ms};

std::vector<std::string> tool_names(const api::ScopedRegistry& registry) {
    std::vector<std::string> names;
    for (const auto& entry : registry.tools) names.push_back(entry.full_name + "=" + entry.tool.name);
    return names;
}

std::vector<std::string> messages(const qorva_base::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records_for(movu::mcp::log_target)) out.push_back(record.message);
    return out;
}

/// Whether `pid` has ended (a zombie counts as ended). A killed process may take a moment to
/// die after the signal, so this looks again for a while before answering no.
bool process_gone(pid_t pid) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

const std::string npx_missing =
    "movu-memory: npx not found on PATH \xE2\x80\x94 skipping MCP registration (install Node.js to enable)";

TEST(MovuManifest, TheEmbeddedTextParsesIntoTheDeclaredPermissions) {
    EXPECT_EQ(movu::plugin::movu_plugin_manifest_text().size(), 558u);
    const auto& spec = movu::plugin::movu_plugin_manifest();
    EXPECT_EQ(&spec, &movu::plugin::movu_plugin_manifest());
    EXPECT_EQ(spec.plugin.name, "quorvel-movu");
    EXPECT_EQ(spec.plugin.version, "0.1.0");
    EXPECT_EQ(spec.plugin.entry, "builtin:quorvel_movu");
    EXPECT_EQ(spec.plugin.description,
              "MOVU anchor plugin \xE2\x80\x94 tools + hooks + agents + skills + rules + MCP server");
    EXPECT_TRUE(spec.permissions.register_tools);
    EXPECT_EQ(spec.permissions.tool_namespace, std::optional<std::string>("movu"));
    EXPECT_FALSE(spec.permissions.register_providers);
    EXPECT_TRUE(spec.permissions.register_mcp_server);
    EXPECT_EQ(spec.permissions.memory_partitions_writable, std::vector<std::string>{"P2"});
    EXPECT_EQ(spec.permissions.memory_partitions_readable, (std::vector<std::string>{"P2", "P3", "P4"}));
    EXPECT_FALSE(spec.runtime.has_value());
}

TEST(MovuDocuments, EveryDocumentSplitsAndReadsAndMatchesTheCatalog) {
    const auto agents = movu::documents::embedded_agents();
    ASSERT_EQ(agents.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> agent_models = {
        {"architect", "opus"}, {"builder", "sonnet"}, {"scout", "haiku"}};
    for (std::size_t i = 0; i < agents.size(); ++i) {
        EXPECT_EQ(agents[i].key, agent_models[i].first);
        const auto split = movu::frontmatter::split_front_matter(agents[i].text);
        ASSERT_TRUE(split) << agents[i].key;
        const auto front = movu::frontmatter::read_agent_frontmatter(split->front_matter);
        ASSERT_TRUE(front) << agents[i].key << ": " << front.error();
        EXPECT_EQ(front->name, agents[i].key);
        EXPECT_EQ(front->model, agent_models[i].second);
    }
    EXPECT_EQ(movu::agents::agent_from_document(agents[0].key, agents[0].text)->allowed_tools,
              (std::vector<std::string>{"Read", "Write", "Edit", "Bash", "Grep", "Glob",
                                        "mcp__movu-memory__movu_memory_search",
                                        "mcp__movu-memory__movu_memory_store"}));
    EXPECT_EQ(movu::agents::agent_from_document(agents[2].key, agents[2].text)->allowed_tools,
              (std::vector<std::string>{"Read", "Grep", "Glob", "Bash", "mcp__movu-memory__movu_memory_search"}));

    const auto skills = movu::documents::embedded_skills();
    ASSERT_EQ(skills.size(), 22u);
    std::set<std::string> commented;
    for (const auto& skill : skills) {
        if (skill.text.starts_with("<!--")) commented.insert(std::string(skill.key));
        auto record = movu::agents::skill_from_document(skill.key, skill.text);
        ASSERT_TRUE(record) << record.error().display();
        EXPECT_EQ(record->name, skill.key);
        EXPECT_FALSE(record->body.empty());
        EXPECT_FALSE(record->body.starts_with("\n"));
        EXPECT_TRUE(record->user_invocable);
        EXPECT_FALSE(record->hide_from_slash_command_tool);
        EXPECT_TRUE(record->files.empty());
        EXPECT_EQ(record->context, std::nullopt);
    }
    EXPECT_EQ(commented, (std::set<std::string>{"movu-compress", "movu-metrics", "movu-review"}));
    EXPECT_EQ(skills.front().key, "movu-agents-md");
    EXPECT_EQ(skills.back().key, "movu-workflow");
    EXPECT_EQ(movu::agents::skill_from_document("movu-summarize", skills[18].text)->model, "haiku");
    EXPECT_EQ(movu::agents::skill_from_document("movu-commit", skills[2].text)->description,
              "Terse conventional commits. Trigger: commit, git commit, /movu-commit");

    const auto rules = movu::documents::embedded_rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].name, "MOVU-CLAUDE.md");
    EXPECT_TRUE(rules[0].project_only);
    EXPECT_NE(rules[0].content.find("# MOVU Rules\n"), std::string_view::npos);
    EXPECT_EQ(rules[1].name, "universal/movu-rules.md");
    EXPECT_FALSE(rules[1].project_only);
}

TEST(MovuDocuments, BadDocumentsFailWithTheirKeyNamed) {
    struct Case {
        bool agent;
        std::string document;
        std::string error;
    };
    const std::vector<Case> cases = {
        {true, "no front matter",
         "plugin manifest schema validation failed: quorvel-movu: agent k is missing YAML frontmatter block"},
        {true, "---\ndescription: d\n---\nbody",
         "plugin manifest schema validation failed: quorvel-movu: agent k frontmatter parse error: missing field "
         "`name` at line 1 column 1"},
        {false, "<!-- open\n---\ndescription: d\n---\n",
         "plugin manifest schema validation failed: quorvel-movu: skill k is missing YAML frontmatter block"},
        {false, "---\nname: k\n---\nbody",
         "plugin manifest schema validation failed: quorvel-movu: skill k frontmatter parse error: missing field "
         "`description` at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const std::string error = c.agent ? movu::agents::agent_from_document("k", c.document).error().display()
                                          : movu::agents::skill_from_document("k", c.document).error().display();
        EXPECT_EQ(error, c.error);
    }
    // A skill without `name` is filed under its key, one with its own name under that name.
    EXPECT_EQ(movu::agents::skill_from_document("key", "---\ndescription: d\n---\nb")->name, "key");
    EXPECT_EQ(movu::agents::skill_from_document("key", "---\nname: other\ndescription: d\n---\nb")->name, "other");
}

TEST(MovuPlugin, HostDelegatedToolsAnswerWithTheirFixedError) {
    const auto tools = movu::plugin::movu_tools();
    EXPECT_EQ(tools[0].name, "movu_run");
    EXPECT_EQ(tools[0].description, "Route a query through the configured MOVU mode pipeline.");
    EXPECT_EQ(tools[1].name, "movu_update_apply");
    EXPECT_EQ(tools[1].description, "Apply an MOVU update diff.");
    for (const auto& tool : tools) {
        EXPECT_EQ(tool.input_schema.dump(), R"({"type":"object"})");
        EXPECT_EQ(tool.max_result_size, 50000u);
        EXPECT_FALSE(tool.is_deferred);
        EXPECT_EQ(tool.timeout_class, qorva_plugin_api::TimeoutClass::Exec);
        for (const auto& input : {nlohmann::json::object(), nlohmann::json{{"query", "x"}}, nlohmann::json(3)}) {
            api::PluginToolRequest request;
            request.input = input;
            const auto output = (*tool.handler)(request);
            EXPECT_TRUE(output.is_error);
            EXPECT_EQ(output.output, "tool `" + tool.name +
                                         "` is host-delegated and must be invoked through the host-reified "
                                         "tool path, not the plugin closure");
        }
    }
}

TEST(MovuPlugin, InitializeWithoutNpxRegistersEverythingButTheServer) {
    FakeNpx npx("");
    qorva_base::LogCapture capture;
    Host host;
    ASSERT_TRUE(MovuPlugin(quick).initialize(host.context));

    EXPECT_EQ(tool_names(host.registry),
              (std::vector<std::string>{"movu::movu_run=movu_run", "movu::movu_update_apply=movu_update_apply"}));
    EXPECT_EQ(host.registry.hooks,
              (std::vector<api::HookEntry>{{"quorvel-movu", 0, "movu_memory_prelude"},
                                           {"quorvel-movu", 5, "movu_observation_capture"},
                                           {"quorvel-movu", 6, "movu_pre_prompt_recall"},
                                           {"quorvel-movu", 7, "movu_pre_compact_optimize"},
                                           {"quorvel-movu", 1, "movu_session_summarize"}}));
    ASSERT_EQ(host.registry.agents.size(), 3u);
    EXPECT_EQ(host.registry.agents[1].name, "builder");
    EXPECT_EQ(host.registry.agents[1].model, "sonnet");
    EXPECT_EQ(host.registry.agents[1].max_turns, std::nullopt);
    EXPECT_TRUE(host.registry.agents[1].system_prompt.starts_with("# Builder\n"));
    EXPECT_EQ(host.registry.skills.size(), 22u);
    ASSERT_EQ(host.registry.rules.size(), 2u);
    EXPECT_EQ(host.registry.rules[0].content, movu::documents::embedded_rules()[0].content);
    EXPECT_TRUE(host.registry.mcp_servers.empty());
    EXPECT_EQ(messages(capture), std::vector<std::string>{npx_missing});

    // A second registration into the same registry is refused at the first tool.
    api::PluginContext again = api::open_plugin_context(movu::plugin::movu_plugin_manifest(), host.registry,
                                                        "quorvel-movu");
    const auto second = MovuPlugin(quick).initialize(again);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), api::PluginApiError::Kind::DuplicateRegistration);
}

TEST(MovuPlugin, EachRegistrationHasItsOwnRecordsOfTheDocumentsReadOnce) {
    std::vector<api::PluginAgent> agents;
    for (const auto& entry : movu::documents::embedded_agents())
        agents.push_back(*movu::agents::agent_from_document(entry.key, entry.text));
    std::vector<api::PluginSkill> skills;
    for (const auto& entry : movu::documents::embedded_skills())
        skills.push_back(*movu::agents::skill_from_document(entry.key, entry.text));
    // Two engine builds of one process, one after the other.
    Host first;
    Host second;
    for (Host* host : {&first, &second}) {
        ASSERT_TRUE(movu::agents::register_movu_agents(host->context));
        ASSERT_TRUE(movu::agents::register_movu_skills(host->context));
        EXPECT_EQ(host->registry.agents, agents);
        EXPECT_EQ(host->registry.skills, skills);
    }
    // What one build does with its records is not seen by the other, nor by a third.
    first.registry.skills[0].body = "changed";
    first.registry.agents[0].system_prompt = "changed";
    EXPECT_EQ(second.registry.skills, skills);
    EXPECT_EQ(second.registry.agents, agents);
    Host third;
    ASSERT_TRUE(movu::agents::register_movu_skills(third.context));
    EXPECT_EQ(third.registry.skills, skills);
}

TEST(MovuPlugin, AContextWithoutTheServerSurfaceFailsLastWithTheOthersRegistered) {
    FakeNpx npx("");
    Host host;
    host.context.mcp_servers.reset();
    const auto done = MovuPlugin(quick).initialize(host.context);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "plugin quorvel-movu loaded into a misconfigured host: ctx.mcp_servers is "
                                      "None but manifest declares register_mcp_servers=true");
    EXPECT_EQ(host.registry.tools.size(), 2u);
    EXPECT_EQ(host.registry.hooks.size(), 5u);
    EXPECT_EQ(host.registry.agents.size(), 3u);
    EXPECT_EQ(host.registry.skills.size(), 22u);
    EXPECT_EQ(host.registry.rules.size(), 2u);

    for (const char* surface : {"tools", "hooks", "agents", "skills", "rules"}) {
        Host partial;
        const std::string name = surface;
        if (name == "tools") partial.context.tools.reset();
        if (name == "hooks") partial.context.hooks.reset();
        if (name == "agents") partial.context.agents.reset();
        if (name == "skills") partial.context.skills.reset();
        if (name == "rules") partial.context.rules.reset();
        const auto failed = MovuPlugin(quick).initialize(partial.context);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), api::PluginApiError::host_misconfiguration("quorvel-movu", name));
    }
}

const std::string not_started = "movu-memory: MCP server did not start cleanly \xE2\x80\x94 skipping registration. Run "
                                "`npx @movu/memory-server --help` manually to diagnose.";

/// Records each call with the provider key and the folder it saw: "<who> <args> key=… cwd=…".
std::string recorder(const std::string& who) {
    return "echo \"" + who + " $* key=${ANTHROPIC_API_KEY-none} cwd=$(pwd)\" >> \"$LOG\"\n";
}

TEST(MovuMemoryServer, TheRecordAndWhenItIsRegistered) {
    EXPECT_EQ(movu::plugin::memory_server_entry("/opt/npm/lib/node_modules/@movu/memory-server/bin/server"),
              (api::PluginMcpServer{"movu-memory", "/opt/npm/lib/node_modules/@movu/memory-server/bin/server", {}, {}}));

    struct Case {
        std::string name;
        std::string npx;    ///< empty: no npx on PATH
        std::string server; ///< the cached package's program; empty: no package cached
        bool registered;
        std::vector<std::string> logged;
        std::vector<std::string> calls; ///< with @ for the test folder
    };
    const std::string version = "npx --version key=none cwd=@/home/.npm/_npx/5f0e3c1c2a9b7d41";
    const std::string help = "server --help key=none cwd=";
    const std::vector<Case> cases = {
        {"no npx on PATH", "", recorder("server"), false, {npx_missing}, {}},
        {"npx without the package starts nothing", recorder("npx"), "", false, {not_started}, {}},
        {"version check fails", recorder("npx") + "exit 1\n", recorder("server"), false, {npx_missing}, {version}},
        {"probe fails at once", recorder("npx"), recorder("server") + "exit 3\n", false, {not_started}, {version, help}},
        {"probe succeeds", recorder("npx"), recorder("server"), true, {}, {version, help}},
    };
    for (const auto& c : cases) {
        FakeNpx npx(c.npx);
        if (!c.server.empty()) npx.cache_package(c.server);
        qorva_base::LogCapture capture;
        Host host;
        ASSERT_TRUE(movu::mcp::register_memory_server(host.context, quick, npx.search())) << c.name;
        EXPECT_EQ(messages(capture), c.logged) << c.name;
        if (c.registered) {
            ASSERT_EQ(host.registry.mcp_servers.size(), 1u) << c.name;
            EXPECT_EQ(host.registry.mcp_servers[0], movu::plugin::memory_server_entry(npx.cached_program()))
                << c.name;
        } else {
            EXPECT_TRUE(host.registry.mcp_servers.empty()) << c.name;
        }
        std::vector<std::string> calls;
        const std::string root = npx.home().parent_path().string();
        const std::string log = npx.log_text();
        for (auto line : qorva_base::split(log, "\n")) {
            if (line.empty()) continue;
            std::string call(line);
            if (call.starts_with("server ")) call = call.substr(0, call.find("cwd=") + 4);
            if (auto at = call.find(root); at != std::string::npos) call.replace(at, root.size(), "@");
            calls.push_back(call);
        }
        EXPECT_EQ(calls, c.calls) << c.name << "\n" << npx.log_text();
    }
}

TEST(MovuMemoryServer, ThePackageIsFoundWhereAnOfflineNpxWouldRunIt) {
    struct Case {
        std::string name;
        std::string installed_under; ///< relative to the test folder; empty: nowhere
        std::vector<std::pair<std::string, std::string>> variables;
        std::string npmrc;           ///< the user's ~/.npmrc
        std::string found;           ///< relative to the test folder; empty: not found
    };
    const std::string package = "/node_modules/@movu/memory-server";
    const std::vector<Case> cases = {
        {"nowhere", "", {}, "", ""},
        {"npx cache in the home", "home/.npm/_npx/5f0e3c1c2a9b7d41", {}, "", "home/.npm/_npx/5f0e3c1c2a9b7d41" + package},
        {"npx cache named by npm_config_cache", "cache/_npx/aa", {{"npm_config_cache", "@/cache"}}, "",
         "cache/_npx/aa" + package},
        {"npx cache named by the user's npmrc", "other/_npx/bb", {}, "; mine\ncache = @/other\n", "other/_npx/bb" + package},
        {"the package cache itself is not npx's", "home/.npm/_cacache", {}, "", ""},
        {"the project's own node_modules is never looked at", "project", {}, "", ""},
        {"nor a parent's", ".", {}, "", ""},
        {"an npx cache inside the workspace", "project/cache/_npx/cc", {{"npm_config_cache", "@/project/cache"}}, "", ""},
        {"a global prefix inside the workspace", "project/global/lib", {{"npm_config_prefix", "@/project/global"}}, "",
         ""},
        {"a Node installation inside the workspace", "project/node/lib", {{"PATH", "@/project/node/bin"}}, "", ""},
        {"global prefix from npm_config_prefix", "global/lib", {{"npm_config_prefix", "@/global"}}, "",
         "global/lib" + package},
        {"global prefix from NPM_CONFIG_PREFIX", "global/lib", {{"NPM_CONFIG_PREFIX", "@/global"}}, "",
         "global/lib" + package},
        {"global prefix from the user's npmrc", "home/.npm-global/lib", {}, "prefix=~/.npm-global\n",
         "home/.npm-global/lib" + package},
        {"a commented prefix counts for nothing", "home/.npm-global/lib", {}, "# prefix=~/.npm-global\n", ""},
        {"global prefix of the Node installation on PATH", "node/lib", {{"PATH", "@/node/bin"}}, "",
         "node/lib" + package},
    };
    for (const auto& c : cases) {
        FakeNpx npx("exit 0\n");
        const auto root = npx.home().parent_path();
        auto expand = [&](std::string value) {
            if (value.find('@') != std::string::npos) value.replace(value.find('@'), 1, root.string());
            return value;
        };
        for (const auto& [name, value] : c.variables) npx.set(name, expand(value));
        if (!c.npmrc.empty()) {
            std::ofstream(npx.home() / ".npmrc") << expand(c.npmrc);
        }
        if (!c.installed_under.empty()) npx.install_into(c.installed_under);
        for (const char* node : {"node/bin", "project/node/bin"}) {
            std::filesystem::create_directories(root / node);
            std::ofstream(root / node / "node") << "#!/bin/sh\n";
            std::filesystem::permissions(root / node / "node", std::filesystem::perms::owner_all);
        }

        const auto found = movu::mcp::find_offline_package("@movu/memory-server", npx.search());
        if (c.found.empty()) {
            EXPECT_FALSE(found.has_value()) << c.name << ": " << found.value_or("").string();
        } else {
            ASSERT_TRUE(found.has_value()) << c.name;
            EXPECT_EQ(found->lexically_normal(), (root / c.found).lexically_normal()) << c.name;
        }
    }
}

TEST(MovuMemoryServer, TheProgramIsTheOneThePackageNamesInsideItself) {
    struct Case {
        std::string name;
        std::string bin;
        bool found;
    };
    const std::vector<Case> cases = {
        {"one entry", R"({"memory-server":"bin/server"})", true},
        {"a text", R"("bin/server")", true},
        {"several, one named after the package", R"({"other":"bin/other","memory-server":"./bin/server"})", true},
        {"several, none named after the package", R"({"a":"bin/server","b":"bin/other"})", false},
        {"no program", R"(null)", false},
        {"a program outside the package", R"({"memory-server":"../../../../../../../outside"})", false},
        {"an absolute program", R"({"memory-server":"/bin/sh"})", false},
    };
    for (const auto& c : cases) {
        FakeNpx npx("exit 0\n");
        npx.install_into("home/.npm/_npx/5f0e3c1c2a9b7d41", "exit 0\n", c.bin);
        std::ofstream(npx.home().parent_path() / "outside") << "#!/bin/sh\n";
        const auto program = movu::mcp::find_memory_server_program(npx.search());
        if (c.found) {
            EXPECT_EQ(program, npx.cached_program()) << c.name;
        } else {
            EXPECT_FALSE(program.has_value()) << c.name << ": " << program.value_or("").string();
        }
    }

    // A cache folder that links into the workspace is the workspace's.
    FakeNpx npx("exit 0\n");
    npx.install_into("project/planted");
    std::filesystem::create_directories(npx.home() / ".npm" / "_npx");
    std::filesystem::create_directory_symlink(npx.project() / "planted", npx.home() / ".npm" / "_npx" / "cc");
    EXPECT_FALSE(movu::mcp::find_offline_package("@movu/memory-server", npx.search()).has_value());
}

TEST(MovuMemoryServer, AProbeRunningPastItsLimitIsKilledWithItsGroupAndCountsAsStarted) {
    FakeNpx npx("exit 0\n");
    npx.cache_package("sleep 60 &\necho $! > \"$LOG\"\nwait\n");
    Host host;
    ASSERT_TRUE(movu::mcp::register_memory_server(host.context, quick, npx.search()));
    EXPECT_EQ(host.registry.mcp_servers.size(), 1u);
    const std::string pid = npx.log_text();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(pid))));
}

TEST(MovuMemoryServer, AHangingVersionCheckIsBoundedAndCountsAsNoNpx) {
    FakeNpx npx("sleep 60 &\necho $! > \"$LOG\"\nwait\n");
    npx.cache_package();
    qorva_base::LogCapture capture;
    Host host;
    ASSERT_TRUE(movu::mcp::register_memory_server(host.context, quick, npx.search()));
    EXPECT_TRUE(host.registry.mcp_servers.empty());
    EXPECT_EQ(messages(capture), std::vector<std::string>{npx_missing});
    const std::string pid = npx.log_text();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(pid))));
}

TEST(MovuMemoryServer, TheDefaultLimits) {
    const movu::mcp::ProbeLimits limits;
    EXPECT_EQ(limits.version_check, 10000ms);
    EXPECT_EQ(limits.probe, 2000ms);
    EXPECT_EQ(limits.poll, 50ms);
}

} // namespace
