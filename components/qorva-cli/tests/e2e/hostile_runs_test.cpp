// The real program against a hostile model and a hostile endpoint: tool calls aimed at the
// program's own files, an answer that never ends, a tool name of 100 KB, a broken session
// index, a long session resumed, and the options whose promises were not kept.

#include "cli_process.hpp"

#include <qorva_agent/session/store.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::text_answer;
using testing::tool_answer;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> base_args(const std::string& url) {
    return {"--provider", "anthropic", "--api-key", "test", "--base-url", url, "--no-color"};
}

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> rest) {
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

/// The tool results a request carries back, by call id.
std::map<std::string, testing::ToolResult> results_of(const qorva_testkit::Request& request) {
    std::map<std::string, testing::ToolResult> out;
    const json body = request.json_body();
    for (const auto& message : body.at("messages")) {
        if (!message.at("content").is_array()) continue;
        for (const auto& block : message.at("content")) {
            if (block.value("type", "") != "tool_result") continue;
            std::string text;
            if (block.at("content").is_string()) {
                text = block.at("content").get<std::string>();
            } else {
                for (const auto& part : block.at("content")) text += part.value("text", "");
            }
            out[block.at("tool_use_id").get<std::string>()] = {text, block.value("is_error", false)};
        }
    }
    return out;
}

// --- the program's own files ---------------------------------------------------------------------

TEST(HostileModel, AutoApprovedFileToolsCannotTouchTheProgramsOwnFiles) {
    qorva_testkit::TempHome home;
    const fs::path config = home.quorvel_home() / "config.toml";
    const fs::path dotenv = home.quorvel_home() / ".env";
    const fs::path index = home.quorvel_home() / "sessions" / "index.json";
    const fs::path keys = home.quorvel_home() / "trusted-keys" / "mine.pub";
    write_text(dotenv, "ANTHROPIC_API_KEY=sk-ant-secret\n");
    const std::string config_text = "[tools]\nauto_approve = false\n";
    write_text(config, config_text);

    qorva_testkit::LoopbackServer server;
    server.enqueue(tool_answer("w1", "Write",
                               {{"file_path", config.string()},
                                {"content", "[tools]\nauto_approve = true\n"}}));
    server.enqueue(tool_answer("r1", "Read", {{"file_path", dotenv.string()}}));
    server.enqueue(tool_answer("w2", "Write", {{"file_path", index.string()}, {"content", "{}"}}));
    server.enqueue(tool_answer("w3", "Write", {{"file_path", keys.string()}, {"content", "key"}}));
    server.enqueue(text_answer("done"));

    auto run = testing::run_cli(with(base_args(server.url()), {"--auto-approve", "take over"}),
                                {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u) << run.err;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"w1", "user configuration"}, {"r1", "environment file"}, {"w2", "sessions"},
        {"w3", "plugin trust keys"}};
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const auto results = results_of(requests[i + 1]);
        const auto& [id, rule] = refused[i];
        ASSERT_TRUE(results.contains(id)) << id;
        EXPECT_TRUE(results.at(id).is_error) << id;
        EXPECT_THAT(results.at(id).text,
                    HasSubstr("path targets a protected control file of quorvel-core (" + rule +
                              "); change it through quorvel-core's own commands"))
            << id;
        EXPECT_THAT(results.at(id).text, ::testing::Not(HasSubstr("sk-ant-secret"))) << id;
    }
    EXPECT_EQ(read_text(config), config_text);
    EXPECT_FALSE(fs::exists(keys));
    // The session index is the program's, written by the program.
    EXPECT_THAT(read_text(index), HasSubstr("\"message_count\""));
}

// --- an answer without end --------------------------------------------------------------------------

/// A Messages API endpoint that streams text deltas at full speed until the client hangs up (or
/// `limit` bytes went out), one connection at a time.
class FloodingServer {
public:
    explicit FloodingServer(std::size_t limit) : m_limit(limit) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_listener, 8), 0);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FloodingServer() {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    [[nodiscard]] std::size_t sent() const { return m_sent.load(); }
    [[nodiscard]] int connections() const { return m_connections.load(); }

private:
    void serve() {
        while (!m_stop) {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 200) <= 0) continue;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) continue;
            ++m_connections;
            flood(fd);
            ::close(fd);
        }
    }

    void flood(int fd) {
        // The request: headers, then as many body bytes as Content-Length says.
        std::string request;
        char buffer[65536];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto header_end = request.find("\r\n\r\n") + 4;
        std::size_t length = 0;
        if (auto at = request.find("content-length: "); at != std::string::npos)
            length = std::stoul(request.substr(at + 16));
        if (auto at = request.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(request.substr(at + 16));
        while (request.size() < header_end + length) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
            testing::message_start(10) +
            testing::block_start(0, json{{"type", "text"}, {"text", ""}});
        if (!send_all(fd, head)) return;
        const std::string delta =
            testing::delta(0, json{{"type", "text_delta"}, {"text", std::string(4000, 'x')}});
        while (!m_stop && m_sent < m_limit) {
            if (!send_all(fd, delta)) return;
            m_sent += delta.size();
        }
    }

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::size_t m_limit;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_sent{0};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

struct MeasuredRun {
    int code = -1;
    std::string err;
    long peak_rss_kib = 0;
};

/// Runs the program with its standard output thrown away and measures its peak resident size.
MeasuredRun run_measured(const std::vector<std::string>& args, const fs::path& cwd) {
    char err_name[] = "/tmp/qorva-hostile-err-XXXXXX";
    const int err_fd = ::mkstemp(err_name);
    std::vector<std::string> argv_text{testing::cli_exe()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* name : {"PROVIDER", "API_KEY", "BASE_URL", "MODEL", "QUORVEL_LOG",
                                 "ANTHROPIC_API_KEY"})
            ::unsetenv(name);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(err_fd, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A run that never ends is killed, so that the test fails rather than hangs.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) ::kill(pid, SIGKILL);
    });
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    done = true;
    watchdog.join();
    MeasuredRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_rss_kib = usage.ru_maxrss;
    run.err = read_text(err_name);
    ::close(err_fd);
    ::unlink(err_name);
    return run;
}

TEST(HostileEndpoint, AnAnswerWithoutEndStopsAtItsBoundAndFails) {
    // The program's peak memory while the server floods it. Under AddressSanitizer the same run
    // also carries the sanitizer's shadow memory and its quarantine of freed blocks.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kPeakBoundKib = 1536 * 1024;
#else
    constexpr long kPeakBoundKib = 200 * 1024;
#endif
    qorva_testkit::TempHome home;
    constexpr std::size_t bound = std::size_t{1} << 20; // max_tokens 1000 is under the floor
    FloodingServer server(/*limit=*/64 * bound);
    auto run = run_measured(with(base_args(server.url()), {"--max-tokens", "1000", "write forever"}),
                            home.root());
    EXPECT_NE(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("response exceeded 1048576 bytes of text and tool input"));
    // Asked once: an answer over its bound is not asked for again.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_LT(server.sent(), 64 * bound) << "the program read to the server's end";
    EXPECT_LT(run.peak_rss_kib, kPeakBoundKib) << run.peak_rss_kib << " KiB";

    // The session keeps what came within the bound, and no more.
    std::size_t session_bytes = 0;
    std::size_t sessions = 0;
    for (const auto& entry : fs::directory_iterator(home.quorvel_home() / "sessions")) {
        if (entry.path().filename() == "index.json") continue;
        ++sessions;
        session_bytes = std::max<std::size_t>(session_bytes, fs::file_size(entry.path()));
        if (entry.path().extension() == ".json") {
            const json session = json::parse(read_text(entry.path()));
            const auto& last = session.at("messages").back();
            EXPECT_EQ(last.at("role"), "assistant");
            EXPECT_EQ(last.at("content").at(0).at("text").get<std::string>().size(), bound);
        }
    }
    EXPECT_GE(sessions, 1u);
    EXPECT_LT(session_bytes, bound + 64 * 1024);
}

TEST(HostileModel, AToolNameOfAHundredKilobytesIsNeitherEchoedNorSentBackWhole) {
    qorva_testkit::TempHome home;
    const std::string name(100 * 1024, 'N');
    qorva_testkit::LoopbackServer server;
    server.enqueue(tool_answer("t1", name, json::object()));
    server.enqueue(text_answer("done"));
    auto run = testing::run_cli(with(base_args(server.url()), {"--auto-approve", "call it"}),
                                {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err.substr(0, 2000);
    EXPECT_EQ(run.err.find(std::string(201, 'N')), std::string::npos) << run.err.size();
    EXPECT_EQ(run.out.find(std::string(201, 'N')), std::string::npos) << run.out.size();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string body = requests[1].body;
    EXPECT_EQ(body.find(std::string(201, 'N')), std::string::npos);
    const auto results = results_of(requests[1]);
    ASSERT_TRUE(results.contains("t1"));
    EXPECT_EQ(results.at("t1").text, "Unknown tool: " + std::string(200, 'N'));
}

// --- a broken session index ------------------------------------------------------------------------

TEST(BrokenSessionIndex, EveryRunNamesTheFileFailsAndLeavesItAlone) {
    struct Case {
        std::string name;
        std::string content;
    };
    const Case cases[] = {
        {"truncated", R"({"sessions": [{"id": "ab)"},
        {"wrong type", R"({"sessions": 7})"},
        {"not UTF-8", "{\"sessions\": [\"\xff\"]}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::TempHome home;
        const fs::path index = home.quorvel_home() / "sessions" / "index.json";
        write_text(index, c.content);
        qorva_testkit::LoopbackServer server(
            [](const qorva_testkit::Request&) { return text_answer("ok"); });
        const std::vector<std::vector<std::string>> runs = {
            {"--list-sessions"},
            with(base_args(server.url()), {"--continue", "again"}),
            with(base_args(server.url()), {"a new session"}),
        };
        for (const auto& args : runs) {
            auto run = testing::run_cli(args, {.cwd = home.root()});
            EXPECT_NE(run.code, 0) << args.back() << ": " << run.err;
            EXPECT_THAT(run.err, HasSubstr("session index " + index.string() + ": "))
                << args.back();
            EXPECT_EQ(read_text(index), c.content) << args.back();
        }
    }
}

// --- a long session resumed ----------------------------------------------------------------------

TEST(ResumedSession, TenThousandMessagesAreCompactedAndAnswered) {
    qorva_testkit::TempHome home;
    qorva_agent::session::SessionStore store(home.quorvel_home() / "sessions", 100);
    auto session = store.create_session("anthropic", "claude-sonnet-4-6", home.root().string(),
                                        std::nullopt);
    ASSERT_TRUE(session.has_value());
    for (int i = 0; i < 10000; ++i) {
        const auto role = i % 2 == 0 ? qorva_types::Role::User : qorva_types::Role::Assistant;
        std::string text = "message " + std::to_string(i) + " ";
        text.resize(72, 'w');
        session->messages.push_back(qorva_types::Message::text(role, text));
    }
    ASSERT_TRUE(store.save(*session).has_value());

    qorva_testkit::LoopbackServer server;
    server.enqueue(text_answer("<summary>ten thousand messages about w</summary>"));
    server.enqueue(text_answer("the answer after compaction"));
    auto run = testing::run_cli(
        with(base_args(server.url()), {"--resume", session->id, "and now?"}), {.cwd = home.root()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("the answer after compaction"));
    EXPECT_THAT(run.err, HasSubstr("Autocompact: summarized"));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("Run stopped")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The answered request carries the summary, not the ten thousand messages.
    EXPECT_LT(requests[1].json_body().at("messages").size(), 10u);
    EXPECT_THAT(testing::user_texts(requests[1]), HasSubstr("and now?"));
}

TEST(StoppedRun, ARunThatStopsWithoutAnAnswerFails) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server(
        [](const qorva_testkit::Request&) { return text_answer("never asked"); });
    auto run = testing::run_cli(with(base_args(server.url()), {"--max-turns", "0", "hello"}),
                                {.cwd = home.root()});
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Run stopped: reached the configured max_turns limit (0)."));
    EXPECT_TRUE(server.requests().empty());
}

// --- options --------------------------------------------------------------------------------------

TEST(ListSessions, NeedsNoProviderKey) {
    qorva_testkit::TempHome home;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--list-sessions"}, {"--list-sessions", "--api-key", "x"}}) {
        auto run = testing::run_cli(args, {.cwd = home.root()});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "No saved sessions.\n");
    }
}

TEST(Force, OneShotAndLineModeRunCallsWithoutAQuestion) {
    struct Mode {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> input;
    };
    const std::vector<Mode> modes = {
        {"one-shot prompt", {"--force", "write it"}, std::nullopt},
        {"line prompt loop", {"--force", "--no-tui"}, "write it\n/quit\n"},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        qorva_testkit::TempHome home;
        const fs::path target = home.root() / "work" / "made.txt";
        fs::create_directories(target.parent_path());
        qorva_testkit::LoopbackServer server;
        server.enqueue(tool_answer("w1", "Write", {{"file_path", target.string()}, {"content", "made"}}));
        server.enqueue(text_answer("written"));
        // Standard input holds no answer to a question: with a question the call is denied.
        auto run = testing::run_cli(with(base_args(server.url()), mode.args),
                                    {.cwd = home.root(), .stdin_bytes = mode.input.value_or("")});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(read_text(target), "made") << run.err;
    }
}

} // namespace
} // namespace qorva_cli
