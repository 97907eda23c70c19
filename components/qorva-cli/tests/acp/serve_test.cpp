// `acp serve` and `acp request` as the real program, with its key in a real Secret Service
// (gnome-keyring under its own D-Bus session) and the model a loopback Anthropic server.

#include "cli_process.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <curl/curl.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_acp/client/client.hpp>
#include <qorva_cli/acp/command.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_testkit/doc_examples.hpp>
#include <qorva_testkit/foreign_listener.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace qorva_cli {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Lines a child writes, collected as they come.
class Lines {
public:
    // The callback keeps a pointer to this object, so the collector must outlive the process that
    // feeds it. Line endings are cut off before storing, which lets the tests compare whole lines.
    qorva_runtime::LineCallback callback() {
        return [this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
            m_lines.emplace_back(line);
            m_changed.notify_all();
        };
    }
    /// The first line holding `text`, waiting for it up to 60 s.
    std::optional<std::string> wait_for(const std::string& text) {
        std::unique_lock lock(m_mutex);
        std::optional<std::string> found;
        // The condition is checked once before any waiting, and each check scans from the first
        // line. Text that arrived before the call is therefore found at once, and two calls with
        // the same text give the same line.
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& l : m_lines)
                if (l.find(text) != std::string::npos) return (found = l), true;
            return false;
        });
        return found;
    }
    // Everything collected so far, with a newline after each line. Patterns that span lines, such
    // as the one for the indented key, rely on these newlines.
    std::string all() {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (const auto& l : m_lines) out += l + "\n";
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// A D-Bus session with an unlocked gnome-keyring, for as long as the object lives.
class Keyring {
public:
    // Leaves address empty when the session does not come up. GoogleTest's fatal assertions cannot
    // be used in a constructor, so the failure is added without ending the test, and each test
    // then asserts that address is not empty.
    Keyring() {
        qorva_runtime::ProcessBuilder builder("dbus-run-session");
        // The daemon goes to the background before it owns its name on the bus; a client
        // calling in that moment would have the bus start a second daemon (its activation file),
        // one without the unlocked collection. So the bus is handed out once the name is owned.
        builder.args({"--", "sh", "-c",
                      "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                      "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; "
                      "do i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05; done; "
                      "echo \"BUS=$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 600"});
        // Only the BUS= line is needed from this output. The shell ends by turning into a sleep of
        // 600 seconds because dbus-run-session takes its bus down when its command ends; the
        // keyring thus lives for ten minutes at most.
        builder.stdout_lines(m_out.callback()).stderr_null();
        auto child = builder.spawn();
        if (!child) {
            ADD_FAILURE() << child.error().display();
            return;
        }
        m_child.emplace(std::move(*child));
        auto line = m_out.wait_for("BUS=");
        if (!line) {
            ADD_FAILURE() << "no D-Bus session";
            return;
        }
        // Skips the four characters of the marker: "BUS=unix:path=/tmp/x" becomes
        // "unix:path=/tmp/x".
        std::string text = line->substr(line->find("BUS=") + 4);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        address = text;
        // Once the bus is handed out, wait until an item can be stored, so that the server's
        // first store finds the collection ready.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        // A probe may itself take up to its own 30 s timeout, so the deadline is checked only
        // between probes. When it passes, the constructor still returns with address set, and the
        // trouble shows in the test's first use of the keyring.
        while (!can_store() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The child is absent when the spawn failed, and then there is nothing to end.
    ~Keyring() {
        if (m_child) m_child->kill();
    }
    // The bus address for the environment of each program that should see this keyring. Empty
    // means that the session never started.
    std::string address;

    /// The secret stored for the server key, as secret-tool finds it.
    std::string lookup() const {
        // The attributes given here must match those the server stores its key under, or the
        // lookup finds nothing. The output is returned untrimmed; a lookup that could not be run
        // gives an empty string, which equals no key.
        qorva_runtime::ProcessBuilder builder("secret-tool");
        builder.args({"lookup", "service", "quorvel-core.acp", "username", "acp-server-key"})
            .env("DBUS_SESSION_BUS_ADDRESS", address)
            .stdout_capture()
            .stderr_capture()
            .timeout(std::chrono::seconds(30));
        auto out = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
        return out ? out->out.bytes : std::string();
    }

private:
    // Stores a throwaway item under a service name of its own, so that lookup() for the server key
    // cannot return it. Only a zero exit status counts as ready.
    bool can_store() const {
        qorva_runtime::ProcessBuilder builder("secret-tool");
        builder.args({"store", "--label=probe", "service", "quorvel-core.probe", "username", "probe"})
            .env("DBUS_SESSION_BUS_ADDRESS", address)
            .stdin_bytes("probe")
            .stdout_null()
            .stderr_null()
            .timeout(std::chrono::seconds(30));
        auto out = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
        return out && out->success();
    }

    // Declared before the child so that it is destroyed after it: the child's callback writes into
    // this object.
    Lines m_out;
    std::optional<qorva_runtime::Process> m_child;
};

// One `acp serve` child.
class Server {
public:
    // The server works in `project`: its project memory and sessions stay in the test's home.
    Server(const Keyring& keyring, const std::filesystem::path& project,
           std::vector<std::pair<std::string, std::string>> env = {},
           const std::string& bind = "127.0.0.1:0") {
        // Port 0 lets the kernel pick a free port, so servers of several tests do not collide. The
        // real port is known only from the banner.
        std::vector<std::string> args = {"acp", "serve", "--bind", bind};
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring.address);
        auto builder = testing::cli_builder(args, {.env = std::move(env), .cwd = project});
        // The timeout is an upper bound on the server's life, for a test that hangs. The callback
        // writes into err, which is declared before the child and so is destroyed after it.
        builder.stderr_lines(err.callback()).stdout_null().timeout(std::chrono::seconds(300));
        auto child = builder.spawn();
        if (!child) {
            ADD_FAILURE() << child.error().display();
            return;
        }
        m_child.emplace(std::move(*child));
        // Waiting for the banner makes the constructor return only once the server listens, so a
        // test can send its first request without retrying.
        auto banner = err.wait_for("serving on http://");
        if (!banner) {
            ADD_FAILURE() << "no banner: " << err.all();
            return;
        }
        std::smatch m;
        std::regex pattern("http://127\\.0\\.0\\.1:[0-9]+");
        if (std::regex_search(*banner, m, pattern)) url = m.str();
    }
    // Kills a server that the test did not stop itself; after stop() there is no child left to
    // kill.
    ~Server() {
        if (m_child) m_child->kill();
    }
    Lines err;
    std::string url;
    // Gives -1 when no child runs, for which proc_entries() finds no directory and counts 0.
    [[nodiscard]] pid_t pid() const { return m_child ? m_child->pid() : -1; }
    /// Sends `signal` and waits for the child to end; its exit status, or -1.
    int stop(int signal) {
        if (!m_child) return -1;
        ::kill(m_child->pid(), signal);
        auto ended = m_child->wait(qorva_runtime::CancelToken::never());
        // Dropping the child keeps the destructor from killing it a second time, and makes a
        // further stop() return -1.
        m_child.reset();
        if (!ended) return -1;
        // A child that has no exit code, as after SIGKILL, gives -1 and so cannot be taken for a
        // normal exit with 0.
        return ended->status.code().value_or(-1);
    }

private:
    std::optional<qorva_runtime::Process> m_child;
};

// Asks the shell for each program by name and gives up at the first one missing. Tests that need a
// keyring skip when this is false, since without these programs they could not start one.
bool tools_available() {
    for (const char* tool : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
        auto found = qorva_runtime::run(qorva_runtime::ProcessBuilder("sh").args({"-c", std::string("command -v ") + tool})
                                            .stdout_null()
                                            .stderr_null(),
                                        qorva_runtime::CancelToken::never());
        if (!found || found->status.code() != 0) return false;
    }
    return true;
}

// The model: a tool call for "run it", a plain answer otherwise, and after a tool result a
// closing answer that repeats what the tool said.
qorva_testkit::Response model(const qorva_testkit::Request& request) {
    const std::string said = testing::user_texts(request);
    for (const std::string id : {"toolu_1", "toolu_2"}) {
        // Earlier tool results stay in the conversation, so finding one is not enough: the last
        // message must mention its id too. When "run it again" arrives, toolu_1's result is still
        // in the history, but the last message does not hold that id, and the scan moves on to the
        // tool call below.
        if (auto result = testing::tool_result(request, id); result && said.rfind("run it") != std::string::npos &&
                                                             request.json_body().at("messages").back().dump().find(id) !=
                                                                 std::string::npos)
            return testing::text_answer(std::string("tool said: ") + (result->is_error ? "error " : "") + result->text);
    }
    // Tested before the shorter text, because "run it again" also contains "run it" and would
    // otherwise get toolu_1 a second time.
    if (said.find("run it again") != std::string::npos)
        return testing::tool_answer("toolu_2", "Bash", json{{"command", "echo second-run"}});
    if (said.find("run it") != std::string::npos)
        return testing::tool_answer("toolu_1", "Bash", json{{"command", "echo approved-run"}});
    // Any other prompt gets this one text, which the tests expect as a single text_delta event.
    return testing::text_answer("hello there");
}

// Points the anthropic provider at the loopback server, so the scripted model answers in place of
// the vendor. It has to run before a server starts on this home, and it replaces any config
// already there.
void write_config(const qorva_testkit::TempHome& home, const std::string& url) {
    std::filesystem::create_directories(home.quorvel_home());
    std::ofstream(home.quorvel_home() / "config.toml")
        << "[default]\nprovider = \"anthropic\"\n\n[providers.anthropic]\napi_key = \"test\"\nbase_url = \"" << url
        << "\"\n";
}

// Frames of a prompt stream read one by one.
class Frames {
public:
    // Sends the prompt and keeps the answer open instead of reading it to the end, so that a test
    // can act while the turn is still waiting. If the request fails, status stays 0 and next()
    // reports the end at once.
    Frames(const std::string& url, const std::string& key, const std::string& path, const std::string& text) {
        auto http = *qorva_egress::EgressClient::builder().total_timeout(std::chrono::seconds(120)).build();
        auto stream = http.request("POST", url + path)
                          .header("X-API-Key", key)
                          .header("Content-Type", "application/json")
                          .body(json{{"text", text}}.dump())
                          .send_streaming(qorva_runtime::CancelToken::never());
        if (!stream) {
            ADD_FAILURE() << stream.error().display();
            return;
        }
        status = stream->status();
        m_stream.emplace(std::move(*stream));
    }
    /// The next event's JSON; a null value at the end.
    json next() {
        // Chunks need not line up with events: one may carry half a frame or several. Bytes are
        // gathered in m_pending and cut at the first blank line, and the rest is kept. With
        // "A\n\nB" pending, frame A is taken and B waits for more bytes.
        for (;;) {
            auto cut = m_pending.find("\n\n");
            if (cut != std::string::npos) {
                std::string frame = m_pending.substr(0, cut);
                m_pending.erase(0, cut + 2);
                auto data = frame.find("data: ");
                // A frame with no data line carries no event and is passed over.
                if (data == std::string::npos) continue;
                json event = json::parse(frame.substr(data + 6));
                // The kind is sent twice, in the event line and in the JSON, and both must agree.
                // This checks it for each event any test reads through here.
                EXPECT_EQ(frame.substr(0, frame.find('\n')), "event: " + event.at("kind").get<std::string>());
                return event;
            }
            if (!m_stream) return nullptr;
            auto chunk = m_stream->next_chunk(qorva_runtime::CancelToken::never());
            // A read error and the end of the stream look the same to the caller, and an
            // unfinished frame still pending is dropped. A test that needs a full turn therefore
            // checks that it ends in "done".
            if (!chunk || !*chunk) return nullptr;
            m_pending += **chunk;
        }
    }
    /// The kinds up to and including the first of `kind`.
    std::vector<json> until(const std::string& kind) {
        // Also returns when the stream ends first, so the last element is of the wanted kind only
        // if it came. Later events stay unread for the next call, which is how the tests split a
        // turn at its approval.
        std::vector<json> out;
        for (json e = next(); !e.is_null(); e = next()) {
            out.push_back(e);
            if (e.at("kind") == kind) break;
        }
        return out;
    }
    int status = 0;

private:
    std::optional<qorva_egress::ResponseStream> m_stream;
    std::string m_pending;
};

// Reduces events to their kinds, so that a test can compare the order of a whole turn in one
// expectation.
std::vector<std::string> kinds(const std::vector<json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at("kind"));
    return out;
}

// Follows one key and one session through two server processes: the first makes and stores the
// key, the second reads it back, and the command line client finds it too. The session is then
// prompted, its tool calls are approved and denied, and it is deleted.
TEST(AcpServe, ServesSessionsWithItsKeyFromTheSecretServiceAndAnswersApprovalsOnASecondConnection) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer anthropic([](const qorva_testkit::Request& r) { return model(r); });
    write_config(home, anthropic.url());
    const auto project = home.dir().make_dir("project");
    Keyring keyring;
    ASSERT_FALSE(keyring.address.empty());

    std::string key;
    {
        // Lives only in this block. Its destructor ends the process, so the second server below
        // can know the key from the keyring alone.
        Server first(keyring, project);
        ASSERT_FALSE(first.url.empty());
        auto notice = first.err.wait_for("generated API key (first run)");
        ASSERT_TRUE(notice);
        EXPECT_EQ(*notice, "quorvel-core acp: generated API key (first run) \xe2\x80\x94 pass as X-API-Key header:");
        const std::string all = first.err.all();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(all, m, std::regex("\n  ([0-9a-f]{64})\n")));
        key = m[1].str();
        // The 64 hex digits are two version 4 UUIDs of 32 digits without dashes. The version digit
        // is at index 12 of each, so at 12 and at 32 + 12 = 44 of the key.
        EXPECT_EQ(key[12], '4');
        EXPECT_EQ(key[44], '4');
        EXPECT_EQ(keyring.lookup(), key);
        EXPECT_THAT(all, HasSubstr("/ (ACP on /sessions, REST on /v1, docs at /doc)\n"));
    }
    Server server(keyring, project);
    ASSERT_FALSE(server.url.empty());
    // No announcement the second time: the stored key was found and none was made.
    EXPECT_EQ(server.err.all().find("generated API key"), std::string::npos);

    // acp request, with the key from the same keychain entry.
    const testing::CliOptions with_bus{.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring.address}}, .cwd = project};
    auto request = [&](std::vector<std::string> args) {
        // The slash at the end of the base URL is deliberate; the client has to join its paths to
        // it correctly all the same.
        std::vector<std::string> full = {"acp", "request", "--base-url", server.url + "/"};
        full.insert(full.end(), args.begin(), args.end());
        return testing::run_cli(full, with_bus);
    };
    auto created = request({"create-session", "--model", "m1"});
    ASSERT_EQ(created.code, 0) << created.err;
    // The command prints the id and a newline; the last character is cut off so that the id can go
    // into later arguments and URLs. What remains is a UUID in its 36-character form.
    const std::string id = created.out.substr(0, created.out.size() - 1);
    EXPECT_EQ(id.size(), 36u);
    auto listed = request({"list-sessions"});
    EXPECT_EQ(listed.out, id + "\n");
    auto got = request({"get-session", id});
    ASSERT_EQ(got.code, 0) << got.err;
    // Compares the start of the text, not parsed JSON, so that the order of the fields and the
    // indentation are checked as well.
    EXPECT_THAT(got.out, ::testing::StartsWith("{\n  \"session_id\": \"" + id + "\",\n  \"model\": \"m1\",\n  \"created_at\": "));
    auto sent = request({"send", id, "say hello"});
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_THAT(sent.out, HasSubstr(R"({"kind":"text_delta","text":"hello there"})"));
    EXPECT_THAT(sent.out, ::testing::EndsWith("{\"kind\":\"done\",\"stop_reason\":\"end_turn\"}\n"));

    // A gated Bash call: announced on the stream, answered on a second connection.
    auto resolve = [&](const std::string& call, bool approved) {
        // A client of its own per call, because the connection of the prompt is busy with its open
        // stream. The approval must reach the waiting turn through the session and not through the
        // connection.
        auto http = *qorva_egress::EgressClient::builder().total_timeout(std::chrono::seconds(30)).build();
        return http.request("POST", server.url + "/v1/sessions/" + id + "/approvals/" + call + "/resolve")
            .header("X-API-Key", key)
            .header("Content-Type", "application/json")
            .body(json{{"approved", approved}}.dump())
            .send(qorva_runtime::CancelToken::never());
    };
    {
        Frames frames(server.url, key, "/v1/sessions/" + id + "/prompt", "run it");
        ASSERT_EQ(frames.status, 200);
        // The turn stands still here: the tool does not run until the approval is resolved, so the
        // two kinds are all there is to read.
        auto before = frames.until("approval_required");
        EXPECT_EQ(kinds(before), (std::vector<std::string>{"tool_call", "approval_required"}));
        ASSERT_EQ(before.size(), 2u);
        EXPECT_EQ(before[1].at("call"), (json{{"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "echo approved-run"}}}}));
        EXPECT_EQ(before[1].at("reason"), "exec");
        auto approved = resolve("toolu_1", true);
        ASSERT_TRUE(approved);
        EXPECT_EQ(approved->status, 200);
        EXPECT_EQ(approved->body, R"({"resolved":true,"call_id":"toolu_1","decision":"approved"})");
        // Reads on in the same stream. The tool's result, the model's closing text and the end of
        // the turn follow only after the approval.
        auto after = frames.until("done");
        EXPECT_EQ(kinds(after), (std::vector<std::string>{"tool_result", "text_delta", "done"}));
        EXPECT_THAT(after[0].at("result").at("output").get<std::string>(), HasSubstr("approved-run"));
        EXPECT_EQ(after[0].at("result").at("is_error"), false);
        // An approval can be answered once. The repeated answer finds nothing waiting under that
        // id and gets a 404, with the reason in the body.
        auto twice = resolve("toolu_1", true);
        ASSERT_TRUE(twice);
        EXPECT_EQ(twice->status, 404);
        EXPECT_EQ(twice->body, R"({"code":-32001,"message":"session error: approval not found (unknown, already resolved, or expired): toolu_1"})");
    }
    {
        // The same session through the other surface's path. Its approval is still resolved
        // through the /v1 path, so both surfaces must share their sessions and their open
        // approvals.
        Frames frames(server.url, key, "/sessions/" + id + "/messages", "run it again");
        frames.until("approval_required");
        auto denied = resolve("toolu_2", false);
        ASSERT_TRUE(denied);
        EXPECT_EQ(denied->body, R"({"resolved":true,"call_id":"toolu_2","decision":"denied"})");
        auto after = frames.until("done");
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after[0].at("kind"), "tool_result");
        // A denial does not break off the turn: the model gets an error result for its call, and
        // the turn runs to "done".
        EXPECT_EQ(after[0].at("result").at("is_error"), true);
        EXPECT_EQ(after.back().at("kind"), "done");
    }
    auto deleted = request({"delete-session", id});
    EXPECT_EQ(deleted.code, 0) << deleted.err;
    // Compares from the last "deleted" onwards, so that other lines printed earlier on stderr do
    // not matter.
    EXPECT_EQ(deleted.err.substr(deleted.err.rfind("deleted")), "deleted " + id + "\n");
    auto gone = request({"get-session", id});
    // The deleted session is gone for the client too, which turns the server's 404 into exit
    // status 1 and a message.
    EXPECT_EQ(gone.code, 1);
    EXPECT_THAT(gone.err, HasSubstr("quorvel-core acp: get_session: session error: HTTP 404 Not Found\n"));
}

/// A fresh home with the scripted model configured, a project folder and a keyring: what a
/// server's first run finds.
struct FreshHome {
    // The order of the members matters. The home comes first because the project folder is made
    // inside it, and it is destroyed last, after the keyring and the model server that tests use
    // with it.
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer anthropic{[](const qorva_testkit::Request& r) { return model(r); }};
    std::filesystem::path project;
    Keyring keyring;
    // The config is written in the body, when the model server already has its URL and before a
    // test can start a server on this home.
    FreshHome() : project(home.dir().make_dir("project")) { write_config(home, anthropic.url()); }
};

/// Entries of /proc/<pid>/<what> ("task": threads, "fd": descriptors).
std::size_t proc_entries(pid_t pid, const std::string& what) {
    // Errors end the count instead of throwing, since threads and descriptors can vanish while the
    // directory is read. A process that is gone counts 0, so callers check that their first count
    // is above 0.
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

/// The key a first run announced.
std::string announced_key(Server& server) {
    // An empty string stands for both a missing announcement and a missing key line, and the
    // callers check for it. It works for the first server on a keyring only, as later ones
    // announce nothing.
    if (!server.err.wait_for("generated API key (first run)")) return {};
    std::smatch m;
    const std::string all = server.err.all();
    if (!std::regex_search(all, m, std::regex("\n  ([0-9a-f]{64})\n"))) return {};
    return m[1].str();
}

/// A server's first run in a fresh home, and the key it announced.
struct FirstRun {
    // Members are made in this order and destroyed in reverse: the server needs the keyring's
    // address, the key is read from the server's output, and at the end the server is stopped
    // before its keyring and home go away.
    FreshHome fresh;
    Server server{fresh.keyring, fresh.project};
    std::string key = announced_key(server);
    // Tests assert this first, because the constructors only record their failures and leave these
    // strings empty.
    [[nodiscard]] bool ready() const { return !fresh.keyring.address.empty() && !server.url.empty() && !key.empty(); }
};

/// One exchange with the server; the answer's status and body.
std::pair<long, std::string> exchange(const std::string& method, const std::string& url, const std::string& key,
                                      const std::optional<json>& body = std::nullopt) {
    // When no answer arrives the status is 0 and the body holds the error's text, so a comparison
    // with an expected status fails and the cause can be printed.
    auto http = *qorva_egress::EgressClient::builder().total_timeout(std::chrono::seconds(60)).build();
    auto request = http.request(method, url);
    // An empty key leaves the header out altogether, which is how the tests ask without a key.
    if (!key.empty()) request.header("X-API-Key", key);
    if (body) {
        request.header("Content-Type", "application/json");
        request.body(body->dump());
    }
    auto answer = request.send(qorva_runtime::CancelToken::never());
    if (!answer) return {0, answer.error().display()};
    return {answer->status, answer->body};
}

// The server's engines ignored BASE_URL, and a send whose turn the vendor refused exited 0 with
// the vendor's JSON in the event.
TEST(AcpServe, EnginesTakeBaseUrlAndARefusedTurnIsWordedAndEndsTheSendWithStatusOne) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer vendor([](const qorva_testkit::Request&) {
        return qorva_testkit::Response::json(
            401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
    });
    std::filesystem::create_directories(home.quorvel_home());
    // Unlike write_config() this sets no base_url, so the BASE_URL variable given to the server is
    // the only thing that points at the loopback vendor. A request counted there proves that the
    // engine used it.
    std::ofstream(home.quorvel_home() / "config.toml")
        << "[default]\nprovider = \"anthropic\"\n\n[providers.anthropic]\napi_key = \"sk-wrong\"\n";
    const auto project = home.dir().make_dir("project");
    Keyring keyring;
    ASSERT_FALSE(keyring.address.empty());
    Server server(keyring, project, {{"BASE_URL", vendor.url()}});
    ASSERT_FALSE(server.url.empty());

    const testing::CliOptions with_bus{.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring.address}}, .cwd = project};
    auto created = testing::run_cli({"acp", "request", "--base-url", server.url, "create-session"}, with_bus);
    ASSERT_EQ(created.code, 0) << created.err;
    const std::string id = created.out.substr(0, created.out.size() - 1);
    auto sent = testing::run_cli({"acp", "request", "--base-url", server.url, "send", id, "hello"}, with_bus);
    // The request itself was accepted and streamed; the exit status 1 comes from the error event
    // inside the stream.
    EXPECT_EQ(sent.code, 1) << sent.out << sent.err;
    EXPECT_GE(vendor.request_count(), 1u);
    EXPECT_THAT(sent.out, HasSubstr(R"("kind":"error")"));
    // In this raw string \n is a backslash and an n, as a newline is escaped in the JSON event
    // that the client prints.
    EXPECT_THAT(sent.out, HasSubstr(R"(API error 401: invalid x-api-key\nThe provider refused the API key from )"
                                    R"(the configuration's providers.anthropic.api_key)"));
    // The vendor's error type occurs only in its JSON body, so its absence shows that the body was
    // put into words and not passed on.
    EXPECT_THAT(sent.out, ::testing::Not(HasSubstr("authentication_error")));
    EXPECT_THAT(sent.err, ::testing::StartsWith("quorvel-core acp: turn failed: Provider error: API error 401"));
}

// Each turn a session's engine runs ends with the stop hooks, as on every other front end.
TEST(AcpServe, EveryTurnOfASessionEndsWithTheStopHooks) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    FreshHome fresh;
    const auto ran = fresh.home.root() / "stop-hook-ran";
    // Appended, so that the provider settings written by FreshHome stay. It must happen before the
    // server starts below. The hook adds one line to the file per run, which makes the number of
    // runs countable.
    std::ofstream(fresh.home.quorvel_home() / "config.toml", std::ios::app)
        << "\n[[hooks.stop]]\nname = \"notify\"\ncommand = 'echo stopped >> \"" << ran.string() << "\"'\n";
    ASSERT_FALSE(fresh.keyring.address.empty());
    Server server(fresh.keyring, fresh.project);
    ASSERT_FALSE(server.url.empty());
    const testing::CliOptions with_bus{.env = {{"DBUS_SESSION_BUS_ADDRESS", fresh.keyring.address}},
                                       .cwd = fresh.project};
    auto created = testing::run_cli({"acp", "request", "--base-url", server.url, "create-session"}, with_bus);
    ASSERT_EQ(created.code, 0) << created.err;
    const std::string id = created.out.substr(0, created.out.size() - 1);
    // Two turns in one session: the file must hold one line after the first and two after the
    // second. A hook that ran only when the session ended, or only once, would fail here.
    for (const std::string expected : {"stopped\n", "stopped\nstopped\n"}) {
        auto sent = testing::run_cli({"acp", "request", "--base-url", server.url, "send", id, "hello"}, with_bus);
        EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
        EXPECT_THAT(sent.out, HasSubstr("hello there"));
        // The hooks run once the turn's answer is out: wait for them, bounded.
        std::string seen;
        // Polls up to 1000 times with 10 ms between, about ten seconds, and stops as soon as the
        // text matches. The last text read is kept for the expectation below.
        for (int i = 0; i < 1000 && (seen = qorva_testkit::read_text_file(ran)) != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(seen, expected);
    }
}

// Looks for leaks by comparing the server's thread and descriptor counts before and after 200
// sessions. It also checks that each session's prompt reached the model exactly once.
TEST(AcpServe, TwoHundredSessionsAllReachTheModelAndGiveBackTheirThreadsAndDescriptors) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    FreshHome fresh;
    ASSERT_FALSE(fresh.keyring.address.empty());
    auto& anthropic = fresh.anthropic;
    Server server(fresh.keyring, fresh.project);
    ASSERT_FALSE(server.url.empty());
    const std::string key = announced_key(server);
    ASSERT_FALSE(key.empty()) << server.err.all();

    std::atomic<int> failures{0};
    std::mutex failure_mutex;
    std::string first_failure;
    // Worker threads report here instead of asserting. Only the first message is kept, as later
    // failures often follow from it, and the counter says how many there were.
    auto fail = [&](const std::string& what) {
        std::lock_guard lock(failure_mutex);
        if (failures++ == 0) first_failure = what;
    };
    // One session's whole life: created on one surface, prompted to `done`, deleted.
    auto one_session = [&](int n) {
        // Even numbers use the REST paths and odd ones the ACP paths, so that both surfaces share
        // the load.
        const std::string base = n % 2 == 0 ? "/v1/sessions" : "/sessions";
        auto [created_status, created] = exchange("POST", server.url + base, key, json::object());
        if (created_status != 200) return fail("create: " + created);
        const std::string id = json::parse(created).at("session_id");
        Frames frames(server.url, key, base + "/" + id + (n % 2 == 0 ? "/prompt" : "/messages"),
                      "say hello " + std::to_string(n) + ".");
        // The front and back of the events are compared: the turn must open with the model's text
        // and close with "done". If the stream broke off, the list is empty or ends in another
        // kind.
        auto events = frames.until("done");
        if (events.empty() || events.back().at("kind") != "done" ||
            events.front() != json{{"kind", "text_delta"}, {"text", "hello there"}})
            return fail("prompt " + std::to_string(n) + ": " + json(events).dump());
        auto [deleted_status, deleted] = exchange("DELETE", server.url + base + "/" + id, key);
        if (deleted_status != 204) fail("delete: " + deleted);
    };
    auto run_sessions = [&](int first, int count, int at_once) {
        // The workers draw their numbers from one counter, so each number is used once whatever
        // the timing. With first = 4 and count = 200 the sessions are 4 to 203.
        std::atomic<int> next{first};
        std::vector<std::thread> workers;
        for (int w = 0; w < at_once; ++w)
            workers.emplace_back([&] {
                for (int n = next++; n < first + count; n = next++) one_session(n);
            });
        for (auto& worker : workers) worker.join();
    };

    // A few sessions first start what the process keeps for all of them.
    run_sessions(0, 4, 2);
    ASSERT_EQ(failures.load(), 0) << first_failure;
    // Measured after the warm-up, since threads and descriptors that the process starts once and
    // keeps would otherwise look like a leak.
    const std::size_t threads_before = proc_entries(server.pid(), "task");
    const std::size_t fds_before = proc_entries(server.pid(), "fd");
    ASSERT_GT(threads_before, 0u);

    run_sessions(4, 200, 4);
    EXPECT_EQ(failures.load(), 0) << first_failure;
    // Every prompt reached the model.
    EXPECT_EQ(anthropic.request_count(), 204u);
    std::vector<std::string> said;
    for (const auto& request : anthropic.requests()) said.push_back(testing::user_texts(request));
    for (int n = 0; n < 204; ++n) {
        // The full stop ends the number, so that "say hello 1." is not also found in "say hello
        // 10." or "say hello 100.".
        const std::string text = "say hello " + std::to_string(n) + ".";
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [&](const std::string& s) { return s.find(text) != std::string::npos; }),
                  1)
            << n;
    }

    // The sessions' threads and descriptors come back: idle pool threads and quiet client
    // drivers leave after a while, so the counts are waited for (a safety bound, not a timing).
    const auto settled = [&] {
        // A margin of two allows for threads or connections that happen to be open at that moment.
        // A leak of even one per session would exceed it a hundredfold.
        return proc_entries(server.pid(), "task") <= threads_before + 2 &&
               proc_entries(server.pid(), "fd") <= fds_before + 2;
    };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!settled() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Counted again after the wait instead of asserting settled(), so that a failure prints the
    // actual numbers.
    EXPECT_LE(proc_entries(server.pid(), "task"), threads_before + 2);
    EXPECT_LE(proc_entries(server.pid(), "fd"), fds_before + 2);
    // And the server still serves.
    run_sessions(204, 2, 1);
    EXPECT_EQ(failures.load(), 0) << first_failure;
}

/// Validates each of `events` against the served document's `MessageEvent` schema with
/// Python's jsonschema; one line per event ("ok" or the validator's complaint), or nothing
/// when the validator cannot run.
std::optional<std::vector<std::string>> validate_events(const qorva_testkit::TempDir& dir, const std::string& document,
                                                        const std::vector<json>& events) {
    // The schema refers to its parts by paths under #/components, so the script places the
    // document's components next to the $ref; without them the references inside MessageEvent
    // would not resolve.
    const auto doc_path = dir.write("openapi.json", document);
    const auto events_path = dir.write("events.json", json(events).dump());
    const std::string script =
        "import json, sys\n"
        "import jsonschema\n"
        "doc = json.load(open(sys.argv[1]))\n"
        "schema = {'$ref': '#/components/schemas/MessageEvent', 'components': doc['components']}\n"
        "validator = jsonschema.Draft7Validator(schema)\n"
        "for event in json.load(open(sys.argv[2])):\n"
        "    errors = list(validator.iter_errors(event))\n"
        "    print('ok' if not errors else 'invalid: ' + errors[0].message)\n";
    qorva_runtime::ProcessBuilder builder("python3");
    builder.args({"-c", script, doc_path.string(), events_path.string()})
        .stdout_capture()
        .stderr_capture()
        .timeout(std::chrono::seconds(60));
    auto out = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    // A missing python3, a missing jsonschema module and a script that fails all end here, and the
    // caller skips instead of failing.
    if (!out || !out->success()) return std::nullopt;
    std::vector<std::string> lines;
    std::stringstream text(out->out.bytes);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// Each case gives the client a bus where the key cannot be found. The client must stop with a
// remedy that fits the case before it sends anything; the loopback server is there only to count
// requests.
TEST(AcpRequest, AKeyTheKeychainCannotGiveIsSaidBeforeAnyRequestIsSent) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const std::string prefix = "quorvel-core acp: could not read the server key from the keychain: ";
    struct Case {
        std::string bus;
        std::string remedy;
    };
    // Freshly made and never used by a server, so it answers lookups but has no entry for the key.
    Keyring empty;
    ASSERT_FALSE(empty.address.empty());
    const std::vector<Case> cases = {
        // No session bus at all, as in a shell outside the server's `dbus-run-session`.
        {"unix:path=" + (home.dir().path() / "no-bus").string(), "inside the same `dbus-run-session` as the server"},
        // An open keyring that holds no key yet.
        {empty.address, "start `quorvel-core acp serve` once"},
    };
    for (const auto& c : cases) {
        auto done = testing::run_cli({"acp", "request", "--base-url", server.url(), "list-sessions"},
                                     {.env = {{"DBUS_SESSION_BUS_ADDRESS", c.bus}}});
        EXPECT_EQ(done.code, 1) << c.bus;
        EXPECT_THAT(done.err, ::testing::StartsWith(prefix)) << done.err;
        EXPECT_THAT(done.err, HasSubstr(c.remedy)) << done.err;
        // A 401 in the text would mean that the client had asked the server without a key and was
        // passing on its refusal.
        EXPECT_EQ(done.err.find("401"), std::string::npos) << done.err;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// Covers both ends of the key's way over the network: the server warns when it listens beyond
// loopback, and the client refuses to talk to a port held by another user.
TEST(AcpServe, ABindBeyondLoopbackWarnsAndAnotherUsersPortIsSentNoKey) {
    if (!tools_available())
        GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer anthropic(
        [](const qorva_testkit::Request& r) { return model(r); });
    write_config(home, anthropic.url());
    const auto project = home.dir().make_dir("project");
    Keyring keyring;
    ASSERT_FALSE(keyring.address.empty());
    {
        Server local(keyring, project);
        ASSERT_FALSE(local.url.empty());
        // The counterpart to the warning below: the default loopback address must not cause it.
        EXPECT_EQ(local.err.all().find("beyond loopback"), std::string::npos) << local.err.all();
    }
    {
        // The Server helper recognises loopback URLs only, so open.url stays empty here and the
        // test waits for the banner on its own.
        Server open(keyring, project, {}, "0.0.0.0:0");
        const auto banner = open.err.wait_for("serving on http://0.0.0.0:");
        ASSERT_TRUE(banner) << open.err.all();
        const std::string port = banner->substr(
            banner->rfind(':') + 1, banner->find('/', banner->rfind(':')) - banner->rfind(':') - 1);
        EXPECT_THAT(
            open.err.all(),
            HasSubstr(
                "WARNING: acp serve listens on 0.0.0.0:" + port +
                ", beyond loopback, over plain HTTP: its API key and every request and answer "
                "travel in clear on the network\n"));
    }
    // The key is in the keyring now; a port another user took first is sent none of it.
    if (!qorva_testkit::ForeignListener::possible(4243)) {
        std::cout << "[ note ] a listener of another user needs root to make; acp request to one "
                     "is not tried\n";
        // Returns without a skip, because the checks above have run and count. Only the part that
        // needs root is left out.
        return;
    }
    // Listens under another uid. The client has to find out who holds the port before it connects
    // with the key.
    qorva_testkit::ForeignListener other(4243);
    ASSERT_NE(other.port(), 0);
    const auto refused =
        testing::run_cli({"acp", "request", "--base-url",
                          "http://127.0.0.1:" + std::to_string(other.port()), "create-session"},
                         {.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring.address}}, .cwd = project});
    EXPECT_EQ(refused.code, 1);
    EXPECT_THAT(refused.err, HasSubstr(":" + std::to_string(other.port()) +
                                       " is held by user uid 4243, not by you: nothing was sent"));
    // The refusal text alone could be printed after a leak, so the listener's byte count is
    // checked too: not even a request line may have arrived.
    EXPECT_EQ(other.bytes_received(), 0u);
}

// Holds the events actually sent against the schema that the same server publishes, so a change to
// one without the other fails here.
TEST(AcpServe, EveryEventOfAToolTurnFitsTheDocumentsMessageEventSchema) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    FirstRun run;
    ASSERT_TRUE(run.ready()) << run.server.err.all();
    Server& server = run.server;
    const std::string& key = run.key;

    auto [doc_status, document] = exchange("GET", server.url + "/openapi.json", "");
    // Fetched with an empty key: the document can be read without one, while the health path below
    // answers 401.
    ASSERT_EQ(doc_status, 200);
    const json doc = json::parse(document);
    // The document names the key header, and requires it.
    EXPECT_EQ(doc.at("components").at("securitySchemes").at("ApiKeyAuth"),
              (json{{"type", "apiKey"},
                    {"description", doc["components"]["securitySchemes"]["ApiKeyAuth"]["description"]},
                    {"name", "X-API-Key"},
                    {"in", "header"}}));
    EXPECT_EQ(doc.at("security"), (json::array({{{"ApiKeyAuth", json::array()}}})));
    auto [refused, refused_body] = exchange("GET", server.url + "/v1/health", "");
    EXPECT_EQ(refused, 401);
    // The refusal just seen must also be described in the document, for that same path.
    EXPECT_TRUE(doc["paths"]["/v1/health"]["get"]["responses"].contains("401"));

    auto [created_status, created] = exchange("POST", server.url + "/v1/sessions", key, json::object());
    ASSERT_EQ(created_status, 200);
    const std::string id = json::parse(created).at("session_id");
    std::vector<json> events;
    {
        Frames frames(server.url, key, "/v1/sessions/" + id + "/prompt", "run it");
        events = frames.until("approval_required");
        ASSERT_EQ(kinds(events), (std::vector<std::string>{"tool_call", "approval_required"}));
        auto [resolved, body] = exchange("POST", server.url + "/v1/sessions/" + id + "/approvals/toolu_1/resolve", key,
                                         json{{"approved", true}});
        ASSERT_EQ(resolved, 200) << body;
        auto rest = frames.until("done");
        // Joins the parts before and after the approval, so that the validator sees the whole
        // turn, including both approval and result events.
        events.insert(events.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(kinds(events),
              (std::vector<std::string>{"tool_call", "approval_required", "tool_result", "text_delta", "done"}));
    // Two events the validator must refuse, so that a validator that accepts everything fails.
    std::vector<json> checked = events;
    // This result has an object where the tool's output is a string in real events, and it has no
    // is_error.
    checked.push_back(json{{"kind", "tool_result"}, {"result", {{"call_id", "c"}, {"output", {{"a", 1}}}}}});
    // This approval request leaves out the reason, which real ones carry.
    checked.push_back(json{{"kind", "approval_required"}, {"call", {{"id", "c"}, {"name", "Bash"}, {"input", json::object()}}}});
    auto verdicts = validate_events(run.fresh.home.dir(), document, checked);
    // The expectations above have already run by now; only the schema check is given up.
    if (!verdicts) GTEST_SKIP() << "python3 with jsonschema is missing";
    ASSERT_EQ(verdicts->size(), checked.size());
    // The verdicts come in the order of the events: the real ones first, then at events.size() and
    // events.size() + 1 the two made up to fail.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ((*verdicts)[i], "ok") << events[i].dump();
    EXPECT_THAT((*verdicts)[events.size()], ::testing::StartsWith("invalid: "));
    EXPECT_THAT((*verdicts)[events.size() + 1], ::testing::StartsWith("invalid: "));
}

// An approval that nobody can answer any more must not block its session. The test drops the
// stream in the middle of the wait, prompts again, and then looks at what the model was told about
// the first call.
TEST(AcpServe, AStreamDroppedWhileItsApprovalWaitsDeniesItSoTheSessionsNextPromptIsServed) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    FirstRun run;
    ASSERT_TRUE(run.ready()) << run.server.err.all();
    Server& server = run.server;
    auto [created_status, created] = exchange("POST", server.url + "/v1/sessions", run.key, json::object());
    ASSERT_EQ(created_status, 200);
    const std::string id = json::parse(created).at("session_id");
    {
        // Scoped on purpose: leaving the block destroys the open stream, which is how the client
        // disconnects here.
        Frames frames(server.url, run.key, "/v1/sessions/" + id + "/prompt", "run it");
        ASSERT_EQ(frames.status, 200);
        ASSERT_EQ(kinds(frames.until("approval_required")), (std::vector<std::string>{"tool_call", "approval_required"}));
    } // the client goes away with the approval still open

    // The next prompt of the session gets its own turn, not the first one's wait.
    Frames next(server.url, run.key, "/v1/sessions/" + id + "/prompt", "run it again");
    ASSERT_EQ(next.status, 200);
    auto asked = next.until("approval_required");
    ASSERT_EQ(kinds(asked), (std::vector<std::string>{"tool_call", "approval_required"}));
    // The second call's id shows that the turn belongs to the new prompt and is not the first
    // one's approval announced again.
    EXPECT_EQ(asked[1].at("call").at("id"), "toolu_2");
    auto [resolved, body] = exchange("POST", server.url + "/v1/sessions/" + id + "/approvals/toolu_2/resolve", run.key,
                                     json{{"approved", true}});
    EXPECT_EQ(resolved, 200) << body;
    EXPECT_EQ(next.until("done").back().at("kind"), "done");

    // The first call's result, as the model got it back, says why it was denied.
    std::optional<testing::ToolResult> first;
    // The conversation is sent anew with each model request, so the first call's result may appear
    // in several of them. The loop keeps the one from the last request that has it.
    for (const auto& request : run.fresh.anthropic.requests())
        if (auto result = testing::tool_result(request, "toolu_1")) first = result;
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_error);
    EXPECT_EQ(first->text, "Tool denied: the client disconnected");
}

/// One transfer of libcurl's HTTP/2 client (prior knowledge, or the h2c upgrade) and what it got.
class H2Transfer {
public:
    // The JSON is kept in a member because libcurl does not copy CURLOPT_POSTFIELDS: the bytes
    // must stay in place until the transfer ends.
    H2Transfer(const std::string& url, const std::string& key, const json& body, bool upgrade = false)
        : m_easy(curl_easy_init()), m_body(body.dump()) {
        curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
        // The upgrade form starts as HTTP/1.1 and asks to switch, while prior knowledge speaks
        // HTTP/2 from the first byte. The tests use both, as the server handles them as separate
        // ways in.
        curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION,
                         upgrade ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_body.c_str());
        // Makes the transfer wait for a connection being set up and share it, instead of opening
        // another at once.
        curl_easy_setopt(m_easy, CURLOPT_PIPEWAIT, 1L);
        // An empty proxy overrides proxy variables in the environment, which could otherwise send
        // the loopback requests elsewhere.
        curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &H2Transfer::on_data);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        m_headers = curl_slist_append(m_headers, ("X-API-Key: " + key).c_str());
        m_headers = curl_slist_append(m_headers, "Content-Type: application/json");
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
    }
    ~H2Transfer() {
        // The handle goes first, since it refers to the header list until it is cleaned up.
        curl_easy_cleanup(m_easy);
        curl_slist_free_all(m_headers);
    }
    // Not copyable: libcurl holds a pointer to this object for its write callback, and two owners
    // would clean up the same handle twice.
    H2Transfer(const H2Transfer&) = delete;
    H2Transfer& operator=(const H2Transfer&) = delete;
    CURL* handle() const { return m_easy; }
    // Only for values that libcurl returns as a long, such as the response code, the HTTP version
    // and the number of connections opened.
    long info(CURLINFO what) const {
        long value = 0;
        curl_easy_getinfo(m_easy, what, &value);
        return value;
    }
    /// The events of a message stream received so far, each checked against its event line.
    std::vector<json> events() const {
        std::vector<json> out;
        std::size_t at = 0;
        // Goes over the whole body without consuming it, so it can be called again as more
        // arrives. An unfinished frame at the end is left out, since only text before a blank line
        // is cut.
        for (auto cut = body.find("\n\n"); cut != std::string::npos; cut = body.find("\n\n", at)) {
            const std::string frame = body.substr(at, cut - at);
            at = cut + 2;
            const auto data = frame.find("data: ");
            if (data == std::string::npos) continue;
            json event = json::parse(frame.substr(data + 6));
            EXPECT_EQ(frame.substr(0, frame.find('\n')), "event: " + event.at("kind").get<std::string>());
            out.push_back(std::move(event));
        }
        return out;
    }
    std::string body;
    bool done = false;
    CURLcode result = CURLE_OK;

private:
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
        static_cast<H2Transfer*>(self)->body.append(data, size * count);
        // Returning the full byte count tells libcurl that all of it was taken; any other number
        // makes it abort the transfer.
        return size * count;
    }
    CURL* m_easy;
    std::string m_body;
    curl_slist* m_headers = nullptr;
};

/// Drives the transfers of one multiplexed connection; `step` runs after every turn and may add
/// transfers. Returns when every transfer added has ended (or after two minutes).
void drive(CURLM* multi, const std::function<void()>& step, std::vector<H2Transfer*>& added) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        int running = 0;
        // Does whatever can be done without blocking; the waiting happens in the poll at the end
        // of the loop.
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // Finds the transfer that owns the finished handle and marks it. The marks are set
            // before step runs, so step sees the state of this turn.
            for (auto* t : added) {
                if (t->handle() != msg->easy_handle) continue;
                t->done = true;
                t->result = msg->data.result;
            }
        }
        // Runs before the check for the end, so that a transfer it adds now is counted and keeps
        // the loop going. This is why added is taken by reference.
        step();
        if (std::all_of(added.begin(), added.end(), [](const H2Transfer* t) { return t->done; })) return;
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the transfers did not end";
            return;
        }
        // Sleeps until a socket is ready, for 100 ms at most, so that the deadline and step get
        // their turn even when nothing arrives.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
}

// Shows that an open prompt stream does not block its connection: the approval that the prompt
// waits for travels on the same one. If the server handled one stream at a time, the two would
// wait for each other until the time limit.
TEST(AcpServe, ServesAPromptAndItsApprovalAsTwoStreamsOfOneHttp2Connection) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    FirstRun run;
    ASSERT_TRUE(run.ready()) << run.server.err.all();
    Server& server = run.server;
    const std::string& key = run.key;

    // A session made and prompted to its end with prior knowledge.
    H2Transfer created(server.url + "/v1/sessions", key, json::object());
    ASSERT_EQ(curl_easy_perform(created.handle()), CURLE_OK);
    // A status of 200 alone would not show the protocol, so the version in use is asked for as
    // well.
    EXPECT_EQ(created.info(CURLINFO_HTTP_VERSION), CURL_HTTP_VERSION_2_0);
    ASSERT_EQ(created.info(CURLINFO_RESPONSE_CODE), 200) << created.body;
    const std::string id = json::parse(created.body).at("session_id");
    H2Transfer hello(server.url + "/v1/sessions/" + id + "/prompt", key, json{{"text", "say hello"}});
    ASSERT_EQ(curl_easy_perform(hello.handle()), CURLE_OK);
    EXPECT_EQ(hello.info(CURLINFO_HTTP_VERSION), CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(kinds(hello.events()), (std::vector<std::string>{"text_delta", "done"}));

    // Through the h2c upgrade of the prompt's request (its answer on stream 1): the stream stays
    // open at its approval while the approval goes as a second stream of the same connection;
    // then the stream runs on to `done`. (libcurl 7.88 fails a second transfer on a connection
    // opened with prior knowledge before it sends it; after an upgrade it multiplexes.)
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // With one connection allowed per host, the approval has to share the prompt's or wait for it.
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    H2Transfer prompt(server.url + "/v1/sessions/" + id + "/prompt", key, json{{"text", "run it"}}, true);
    H2Transfer approval(server.url + "/v1/sessions/" + id + "/approvals/toolu_1/resolve", key,
                        json{{"approved", true}}, true);
    std::vector<H2Transfer*> added = {&prompt};
    curl_multi_add_handle(multi, prompt.handle());
    bool prompt_open_at_approval = false;
    drive(multi, [&] {
        // The size check makes this happen once. The approval is added only when its event has
        // arrived, as the server knows no such call before that.
        if (added.size() == 1 && prompt.body.find("event: approval_required") != std::string::npos) {
            added.push_back(&approval);
            curl_multi_add_handle(multi, approval.handle());
        }
        // Notes that the approval's answer was complete while the prompt was still running. Merely
        // finding both finished at the end would not tell whether they overlapped.
        if (added.size() == 2 && approval.done && !prompt_open_at_approval) prompt_open_at_approval = !prompt.done;
    }, added);
    // Goes through added and not both transfers by name, since the approval was never attached if
    // its event did not come. The easy handles must leave the multi handle before it is cleaned
    // up; their own objects free them later.
    for (auto* t : added) curl_multi_remove_handle(multi, t->handle());
    curl_multi_cleanup(multi);

    EXPECT_EQ(prompt.result, CURLE_OK);
    EXPECT_EQ(approval.result, CURLE_OK);
    EXPECT_TRUE(prompt_open_at_approval);
    EXPECT_EQ(approval.info(CURLINFO_RESPONSE_CODE), 200);
    EXPECT_EQ(approval.body, R"({"resolved":true,"call_id":"toolu_1","decision":"approved"})");
    const auto events = prompt.events();
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"tool_call", "approval_required", "tool_result", "text_delta", "done"}));
    // A failed expectation on the kinds does not end the test, so the size is checked before the
    // third event is read.
    if (events.size() == 5) {
        EXPECT_THAT(events[2].at("result").at("output").get<std::string>(), HasSubstr("approved-run"));
    }
    for (auto* t : {&prompt, &approval}) EXPECT_EQ(t->info(CURLINFO_HTTP_VERSION), CURL_HTTP_VERSION_2_0);
    // One connection carried both streams.
    EXPECT_EQ(prompt.info(CURLINFO_NUM_CONNECTS) + approval.info(CURLINFO_NUM_CONNECTS), 1);
}

// A server leaves a marker while it runs, and the next start reports it if it is still there. The
// test chains starts on one home so that each one judges how its predecessor ended.
TEST(AcpServe, SigtermAndSigintEndTheServerCleanlyWithoutACrashMarker) {
    if (!tools_available()) GTEST_SKIP() << "dbus-run-session, dbus-send, gnome-keyring-daemon or secret-tool missing";
    FreshHome fresh;
    ASSERT_FALSE(fresh.keyring.address.empty());
    const auto& keyring = fresh.keyring;
    const auto& project = fresh.project;
    for (int signal : {SIGTERM, SIGINT}) {
        Server server(keyring, project);
        ASSERT_FALSE(server.url.empty());
        // On the second pass this judges the SIGTERM of the first. The SIGINT of the second is
        // judged by the server started after the loop.
        EXPECT_EQ(server.err.all().find("did not shut down cleanly"), std::string::npos) << signal;
        EXPECT_EQ(server.stop(signal), 0) << signal << ": " << server.err.all();
    }
    // A start after those two finds no marker.
    Server last(keyring, project);
    ASSERT_FALSE(last.url.empty());
    EXPECT_EQ(last.err.all().find("did not shut down cleanly"), std::string::npos);
    // A real crash (SIGKILL) still leaves it for the next start.
    EXPECT_NE(last.stop(SIGKILL), 0);
    Server after_crash(keyring, project);
    ASSERT_FALSE(after_crash.url.empty());
    EXPECT_NE(after_crash.err.all().find("did not shut down cleanly"), std::string::npos);
}

// Three ways to fail at start, in the order the command meets them: a bad address, a keychain that
// cannot store, and a port in use. The first two need no keyring programs.
TEST(AcpServe, StartUpFailuresEndTheCommandWithTheirText) {
    qorva_testkit::TempHome home;
    // Before the keychain is touched: no D-Bus session is even reachable here.
    auto named = testing::run_cli({"acp", "serve", "--bind", "localhost:8080"},
                                  {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}});
    EXPECT_EQ(named.code, 1);
    // The bus given here does not exist either, so seeing the address error shows that the address
    // is checked before the keychain is tried.
    EXPECT_THAT(named.err, ::testing::EndsWith(
                               "quorvel-core acp: invalid bind address localhost:8080: invalid socket address syntax\n"));
    // A keychain that cannot store: the store failure's whole chain.
    auto no_store = testing::run_cli({"acp", "serve", "--bind", "127.0.0.1:0"},
                                     {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}});
    EXPECT_EQ(no_store.code, 1);
    EXPECT_THAT(no_store.err, HasSubstr("quorvel-core acp: keychain store failed: authentication error: keychain "
                                        "store failed: "));
    // A plain return, not a skip: the two cases above have been checked, and only the one that
    // needs a keyring is left out.
    if (!tools_available()) return;
    Keyring keyring;
    qorva_testkit::LoopbackServer anthropic([](const qorva_testkit::Request& r) { return model(r); });
    write_config(home, anthropic.url());
    Server holder(keyring, home.dir().make_dir("project"));
    ASSERT_FALSE(holder.url.empty());
    const std::string bind = holder.url.substr(std::string("http://").size());
    auto in_use = testing::run_cli({"acp", "serve", "--bind", bind},
                                   {.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring.address}}});
    // The keyring works in this case, so the command gets past the key and fails at the bind.
    EXPECT_EQ(in_use.code, 1);
    EXPECT_THAT(in_use.err, ::testing::EndsWith("quorvel-core acp: Address already in use\n"));
}

// A name such as localhost is refused, not looked up. A port is required and must fit in 16 bits,
// so 65536 is one too many; an IPv6 address needs brackets, and its scope must be a number: %2 is
// read and %x is not.
TEST(AcpServe, BindAddressesAreReadWithoutResolvingNames) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {{"127.0.0.1:8080", true}, {"[::1]:8080", true},      {"[fe80::1%2]:80", true},
                 {"0.0.0.0:0", true},      {"localhost:8080", false}, {"127.0.0.1", false},
                 {"127.0.0.1:65536", false}, {"[::1]", false},        {"[fe80::1%x]:80", false},
                 {"::1:80", false}};
    for (const auto& c : cases) {
        auto parsed = acp::parse_bind(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!parsed) {
            EXPECT_EQ(parsed.error(), "invalid socket address syntax");
        }
    }
    // The pattern is two version 4 UUIDs without dashes, run together. The 27 digits in the middle
    // are the last 15 of the first and the first 12 of the second: 12+1+3+1+27+1+3+1+15 = 64.
    const std::string key = acp::generate_api_key();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{27}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
        << key;
}

// A keyring whose default collection appears only after a number of stores were refused, as
// gnome-keyring's does while it is still making it; it can also hold a key stored by another
// process meanwhile.
class LateCollectionKeyring final : public qorva_config::SecretBackend {
public:
    explicit LateCollectionKeyring(int refusals) : m_refusals(refusals) {}
    std::expected<std::optional<std::string>, qorva_config::KeyringFailure> read(std::string_view,
                                                                                std::string_view) const override {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        // Reads are counted from 1, and the default of -1 matches none. The planted key is
        // returned for that read only and is not put into m_secret, so secret() still shows just
        // what was written through write().
        if (m_reads == m_planted_at) return std::optional<std::string>("planted-by-another-server");
        return m_secret;
    }
    std::expected<void, qorva_config::KeyringFailure> write(std::string_view, std::string_view,
                                                            std::string_view secret) const override {
        std::lock_guard lock(m_mutex);
        // Counts down once per write. Starting at 2, the first two writes are refused and the
        // third finds 0 and stores.
        if (m_refusals-- > 0)
            return std::unexpected(qorva_config::KeyringFailure{
                qorva_config::KeyringFailure::Kind::Other,
                "Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d"});
        m_secret = std::string(secret);
        return {};
    }
    std::expected<bool, qorva_config::KeyringFailure> erase(std::string_view, std::string_view) const override {
        // Reports that there was nothing to erase and leaves the stored secret alone.
        return false;
    }
    std::optional<std::string> secret() const {
        std::lock_guard lock(m_mutex);
        return m_secret;
    }
    /// The read at which another server's key shows up.
    void plant_at_read(int read) { m_planted_at = read; }

private:
    mutable std::mutex m_mutex;
    // Mutable, like the other counters and the secret, because the backend's interface is const
    // while this double has to change with each call.
    mutable int m_refusals;
    mutable int m_reads = 0;
    int m_planted_at = -1;
    mutable std::optional<std::string> m_secret;
};

TEST(AcpServeKey, AKeyringStillMakingItsCollectionIsAskedAgainAndThenTheErrorSaysWhatToDo) {
    // Refused twice, then stored: the server starts with the key it stored.
    auto late = std::make_shared<LateCollectionKeyring>(2);
    // The patience is long so that only the number of refusals decides the outcome, not the speed
    // of the machine.
    auto key = acp::server_api_key(late, std::chrono::seconds(60));
    ASSERT_TRUE(key) << key.error().display();
    // The key returned must be the one that was stored; otherwise clients reading the keyring
    // would present another.
    EXPECT_EQ(late->secret(), *key);

    // A key another server stored while this one waited is the one taken.
    auto raced = std::make_shared<LateCollectionKeyring>(1);
    // The first read finds nothing and the single refused write leads to a second read, which now
    // returns the planted key. The empty secret() below shows that the server did not store its
    // own on top.
    raced->plant_at_read(2);
    auto taken = acp::server_api_key(raced, std::chrono::seconds(60));
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, "planted-by-another-server");
    EXPECT_EQ(raced->secret(), std::nullopt);

    // Never stored within the patience: the keyring's own words and the remedy.
    auto never = std::make_shared<LateCollectionKeyring>(1 << 30);
    // With no patience at all and more refusals than could ever be used up, the call has to give
    // up, and the test does not wait.
    auto refused = acp::server_api_key(never, std::chrono::milliseconds(0));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().display(), HasSubstr("keychain store failed: "));
    EXPECT_THAT(refused.error().display(), HasSubstr("collection/login"));
    EXPECT_THAT(refused.error().display(), HasSubstr("start the keyring daemon before the server"));
}

} // namespace
} // namespace qorva_cli
