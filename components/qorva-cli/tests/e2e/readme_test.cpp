// The README's quick start, run as written: every command of its shell blocks, in a fresh data
// home, against a scripted endpoint. The set-up scripts are left out (this test runs inside the
// build they make), and the program's path is the one under test.

#include "cli_process.hpp"
#include "guest_components.hpp"
#include "plugin_test_support.hpp"

#include <qorva_base/env.hpp>
#include <qorva_testkit/doc_examples.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <cstdint>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;

std::string readme_text() {
    return qorva_testkit::read_text_file(fs::path(QORVA_SOURCE_DIR) / "README.md");
}

/// The lines of the ```sh blocks of the section headed `heading`.
std::vector<std::string> shell_lines(const std::string& readme, const std::string& heading) {
    std::vector<std::string> lines;
    for (const auto& block : qorva_testkit::doc_blocks(qorva_testkit::doc_section(readme, "## " + heading), "sh")) {
        std::istringstream in(block);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// The quick start's commands as one bash script with the program under test; `swap` replaces
/// whole lines (the key's export). `prompts` counts the commands that send a prompt.
std::string quick_start_script(int& prompts, const std::vector<std::pair<std::string, std::vector<std::string>>>& swap = {}) {
    std::string script = "set -e\n";
    prompts = 0;
    for (const std::string& line : shell_lines(readme_text(), "Quick start")) {
        if (line.starts_with("scripts/")) continue;
        std::vector<std::string> written{line};
        for (const auto& [from, to] : swap)
            if (line.starts_with(from)) written = to;
        for (const std::string& one : written) {
            if (one.find("quorvel-core") != std::string::npos && one.find('"') != std::string::npos) ++prompts;
            script += replace_all(one, "build/dev/bin/quorvel-core", testing::cli_exe()) + "\n";
        }
    }
    return script;
}

struct ScriptRun {
    int code = -1;
    std::string out;
    std::string err;
};

/// Runs `script` in a fresh project directory with BASE_URL at `server` and no key variables.
ScriptRun run_script(const std::string& script, const qorva_testkit::LoopbackServer& server) {
    qorva_testkit::TempDir project;
    qorva_runtime::ProcessBuilder builder("bash");
    builder.args({"-c", script});
    for (const char* name : {"PROVIDER", "API_KEY", "MODEL", "NO_COLOR", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"})
        builder.env_remove(name);
    builder.env("BASE_URL", server.url()).env("QUORVEL_LOG", "warn").cwd(project.path());
    builder.stdout_capture().stderr_capture().timeout(std::chrono::seconds(120));
    auto child = builder.spawn();
    EXPECT_TRUE(child) << child.error().display();
    if (!child) return {};
    auto done = child->wait(qorva_runtime::CancelToken::never());
    EXPECT_TRUE(done) << done.error().display();
    if (!done) return {};
    return ScriptRun{done->status.code().value_or(-1), done->out.bytes, done->err.bytes};
}

TEST(Readme, TheQuickStartRunsAsWritten) {
    int prompts = 0;
    const std::string script = quick_start_script(prompts);
    ASSERT_GE(prompts, 2) << "the quick start lost its prompts:\n" << script;

    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    for (int i = 0; i < prompts; ++i) server.enqueue(testing::text_answer("Answer " + std::to_string(i + 1) + "."));
    const ScriptRun done = run_script(script, server);
    EXPECT_EQ(done.code, 0) << done.err;

    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(prompts));
    for (int i = 0; i < prompts; ++i)
        EXPECT_NE(done.out.find("Answer " + std::to_string(i + 1) + "."), std::string::npos) << done.out;
    // The second prompt went on with the first session, which the listing shows.
    if (server.request_count() >= 2) {
        EXPECT_NE(server.requests()[1].json_body().dump().find("Answer 1."), std::string::npos);
    }
    EXPECT_NE(done.out.find("Say hello in five words"), std::string::npos) << done.out;
}

/// One streamed chat-completion answer of `text`.
qorva_testkit::Response openai_text_answer(const std::string& text) {
    const auto chunk = [](const nlohmann::json& delta, const nlohmann::json& finish, const nlohmann::json& usage) {
        nlohmann::json c{{"id", "chatcmpl-1"},
                         {"object", "chat.completion.chunk"},
                         {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
        if (!usage.is_null()) c["usage"] = usage;
        return "data: " + c.dump() + "\n\n";
    };
    return qorva_testkit::Response::sse(
        {{chunk({{"role", "assistant"}, {"content", text}}, nullptr, nullptr)},
         {chunk(nlohmann::json::object(), "stop", {{"prompt_tokens", 9}, {"completion_tokens", 3}})},
         {"data: [DONE]\n\n"}});
}

TEST(Readme, TheQuickStartWithAnOpenAiKeyNamesTheProviderAsTheReadmeSays) {
    // The README says how: the key's variable and the provider's name.
    const std::string readme = readme_text();
    ASSERT_NE(readme.find("`export OPENAI_API_KEY=sk-…` with `export PROVIDER=openai`"), std::string::npos);
    int prompts = 0;
    const std::string with_provider =
        quick_start_script(prompts, {{"export ANTHROPIC_API_KEY=", {"export OPENAI_API_KEY=sk-test", "export PROVIDER=openai"}}});
    ASSERT_GE(prompts, 2);

    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    for (int i = 0; i < prompts; ++i) server.enqueue(openai_text_answer("Answer " + std::to_string(i + 1) + "."));
    const ScriptRun done = run_script(with_provider, server);
    EXPECT_EQ(done.code, 0) << done.err;
    ASSERT_EQ(server.request_count(), static_cast<std::size_t>(prompts));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.path(), "/v1/chat/completions");
        EXPECT_EQ(request.header("authorization"), std::optional<std::string>("Bearer sk-test"));
    }
    for (int i = 0; i < prompts; ++i)
        EXPECT_NE(done.out.find("Answer " + std::to_string(i + 1) + "."), std::string::npos) << done.out;

    // Without the provider named, the error says which provider had no key, where it looked, and
    // how to select the one whose key is set.
    const std::string unnamed = quick_start_script(prompts, {{"export ANTHROPIC_API_KEY=", {"export OPENAI_API_KEY=sk-test"}}});
    const ScriptRun refused = run_script(unnamed, server);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("No API key found for provider 'anthropic'. Set API_KEY or ANTHROPIC_API_KEY, or provide "
                               "one via --api-key or the config file. OPENAI_API_KEY is set: it is the key of provider "
                               "'openai', selected with --provider openai or PROVIDER=openai."),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(prompts)) << "nothing was sent";
}


/// The code blocks of kind `kind` (the word after the fence) inside the README's part that starts
/// with the heading line `heading` and ends at the next heading of its level or above.
std::vector<std::string> code_blocks(const std::string& readme, const std::string& heading, const std::string& kind) {
    std::vector<std::string> blocks;
    const auto start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos) return blocks;
    const std::string level = heading.substr(0, heading.find(' '));
    std::size_t end = std::string::npos;
    for (std::string up = level; !up.empty(); up.pop_back()) end = std::min(end, readme.find("\n" + up + " ", start + 1));
    std::istringstream section(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::optional<std::string> block;
    bool fenced = false;
    for (std::string line; std::getline(section, line);) {
        if (line.starts_with("```")) {
            if (fenced && block) blocks.push_back(*block);
            if (!fenced && line == "```" + kind) block.emplace();
            else block.reset();
            fenced = !fenced;
            continue;
        }
        if (block) *block += line + "\n";
    }
    return blocks;
}

// The README's WebAssembly example, built from its own text (its world, manifest and module) and
// run: the tool the model calls writes its input into the plugin's workspace.
TEST(Readme, TheWebAssemblyPluginExampleBuildsAndRuns) {
    const std::string readme = readme_text();
    const std::string heading = "#### WebAssembly plugins";
    const auto wit = code_blocks(readme, heading, "wit");
    const auto toml = code_blocks(readme, heading, "toml");
    const auto wat = code_blocks(readme, heading, "wat");
    ASSERT_EQ(wit.size(), 1u);
    ASSERT_EQ(toml.size(), 1u);
    ASSERT_EQ(wat.size(), 1u);
    // The README shows the host's own world.
    EXPECT_EQ(wit[0], qorva_plugin_wasm::testing::world_wit());
    const std::string modules = qorva_plugin_wasm::testing::jco_modules();
    if (modules.empty()) GTEST_SKIP() << "jco is not installed (scripts/setup installs it)";

    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"example"};
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::TempDir keys{"keys"};
    const auto module_text = work.write("save-input.wat", wat[0]);
    const auto world = work.write("tool-plugin.wit", wit[0]);
    const auto core = work.file("save-input.core.wasm");
    const auto component = root.file("save-input/plugin.wasm");
    fs::create_directories(component.parent_path());
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"wat2wasm", module_text.string(), "-o", core.string()},
          std::vector<std::string>{"node", std::string(QORVA_WASM_FIXTURES_DIR) + "/make_component.mjs", modules,
                                   core.string(), world.string(), component.string()}}) {
        const auto built = qorva_testkit::run_capture(step);
        ASSERT_TRUE(built) << built.error();
        ASSERT_EQ(built->exit_code, 0) << built->stderr_text << built->stdout_text;
    }
    qorva_agent_test::TestKey signer;
    qorva_agent_test::write_bytes(keys.file("signer.pub"), signer.public_bytes());
    std::ifstream in(component, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qorva_agent_test::write_bytes(root.file("save-input/plugin.toml"), toml[0]);
    qorva_agent_test::write_bytes(root.file("save-input/quorvel-plugin.sig"), signer.sign(bytes));
    qorva_agent_test::write_bytes(root.file("save-input/quorvel-manifest.sig"), signer.sign(toml[0]));

    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::tool_answer("toolu_1", "save_input", nlohmann::json{{"text", "remember this"}}));
    server.enqueue(testing::text_answer("Saved."));
    const auto ran = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--no-color", "save it"},
                                      {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                               {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()}},
                                       .cwd = home.root(),
                                       .stdin_bytes = "y\n"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    ASSERT_EQ(server.request_count(), 2u) << ran.err;
    // A tool that may write its workspace is asked about, under its plugin's name.
    EXPECT_NE(ran.err.find("[tool] plugin save-input \u00b7 save_input({\"text\":\"remember this\"})"), std::string::npos)
        << ran.err;
    EXPECT_NE(server.requests()[1].json_body().dump().find("saved to last-input.json"), std::string::npos)
        << server.requests()[1].json_body().dump();
    // The workspace is where the README says.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : std::string("save-input")) hash = (hash ^ c) * 0x100000001b3ull;
    const fs::path saved = home.data_home() / "quorvel" / "plugin-workspace" /
                           fmt::format("save-input-{:016x}", hash) / "last-input.json";
    std::ifstream written(saved);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({"text":"remember this"})") << saved;
}

/// Whether an executable `name` is in one of PATH's folders.
bool on_path(const std::string& name) {
    std::istringstream folders(qorva_base::process_environment().get("PATH").value_or(""));
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    return false;
}

/// A loopback port nothing listens on now.
std::uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

/// Lines a child prints, and a wait for one that holds a text.
class SeenLines {
public:
    qorva_runtime::LineCallback callback() {
        return [this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_text.append(line).push_back('\n');
            m_changed.notify_all();
        };
    }
    bool wait_for(const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(m_text); });
    }
    std::string text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
};

// The headless server block as written (its port changed), in a fresh home: the server starts,
// the health answer and a session come back; and with the keyring daemon left out of it, the
// block ends with the server's message instead of waiting for good.
TEST(Readme, TheHeadlessServerBlockStartsTheServerAndEndsWhenTheServerCannot) {
    for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool", "curl"})
        if (!on_path(tool)) GTEST_SKIP() << tool << " is missing";
    std::string block;
    for (const auto& candidate : qorva_testkit::doc_blocks(readme_text(), "sh"))
        if (candidate.find("dbus-run-session") != std::string::npos) block = candidate;
    ASSERT_NE(block, "") << "the README lost its headless server block";
    ASSERT_NE(block.find("127.0.0.1:8080"), std::string::npos);

    for (const bool with_daemon : {true, false}) {
        qorva_testkit::TempHome home;
        const auto bin = home.dir().make_dir("bin");
        fs::create_symlink(testing::cli_exe(), bin / "quorvel-core");
        std::string script = replace_all(block, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(unused_port()));
        if (!with_daemon) {
            std::istringstream in(script);
            std::string kept;
            for (std::string line; std::getline(in, line);)
                if (line.find("gnome-keyring-daemon") == std::string::npos) kept += line + "\n";
            script = kept;
        }
        SeenLines out;
        SeenLines err;
        qorva_runtime::ProcessBuilder builder("bash");
        builder.args({"-c", script});
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "ANTHROPIC_API_KEY", "PROVIDER", "BASE_URL"})
            builder.env_remove(name);
        builder.env("PATH", bin.string() + ":" + qorva_base::process_environment().get("PATH").value_or("/usr/bin:/bin"))
            .env("ANTHROPIC_API_KEY", "sk-ant-readme")
            .cwd(home.dir().path())
            .stdout_lines(out.callback())
            .stderr_lines(err.callback())
            .timeout(std::chrono::seconds(120));
        auto child = builder.spawn();
        ASSERT_TRUE(child) << child.error().display();
        if (with_daemon) {
            // The health answer, then the new session's id on its own line.
            const std::regex session_line("(^|\n)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n");
            const bool served = out.wait_for(
                [&](const std::string& text) {
                    return text.find(R"({"status":"ok")") != std::string::npos && std::regex_search(text, session_line);
                },
                std::chrono::seconds(90));
            child->kill();
            EXPECT_TRUE(served) << "stdout:\n" << out.text() << "stderr:\n" << err.text();
        } else {
            auto done = child->wait(qorva_runtime::CancelToken::never());
            ASSERT_TRUE(done) << done.error().display();
            EXPECT_EQ(done->status.code(), std::optional<int>(1)) << err.text();
            EXPECT_NE(err.text().find("quorvel-core acp: keychain store failed: "), std::string::npos) << err.text();
            EXPECT_NE(err.text().find("start the keyring daemon before the server"), std::string::npos) << err.text();
        }
    }
}

} // namespace
} // namespace qorva_cli
