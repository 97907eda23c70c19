#pragma once
// Chromium driven over its DevTools pipe: the browser is started with --remote-debugging-pipe,
// reads commands from its descriptor 3 and writes answers and events to its descriptor 4, each
// message a JSON text ended by a NUL byte. No debugging port is opened for other processes.
//
//     auto browser = qorva_browser::CdpBrowser::launch({.extra_flags = {"--host-resolver-rules=MAP *.test 127.0.0.1"}});
//     browser->on_event([](const nlohmann::json& message) { ... });      // on the reader thread
//     auto result = browser->call("Target.createBrowserContext", {}, "");  // expected<json, string>
//
// `call` may be used from any thread but never from inside an event callback (the reader thread
// delivers the answer); callbacks use `post`, which does not wait.
//
// The browser keeps everything it writes in one private folder (0700) under the temporary
// directory: its profile, and its temporary files (TMPDIR points there), which the destructor
// removes once the browser has ended.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace qorva_browser {

struct ChromiumOptions {
    /// Empty: /usr/lib/chromium/chromium, else "chromium" on the PATH.
    std::filesystem::path program;
    /// The proxy every connection of the browser goes through ("http://127.0.0.1:PORT"), loopback
    /// included, with QUIC, DNS prefetching and unproxied WebRTC traffic off. Empty: none.
    std::string proxy_server;
    std::vector<std::string> extra_flags;
};

/// The Chromium flags that send all of its traffic through `proxy_server`.
[[nodiscard]] std::vector<std::string> proxied_chromium_flags(const std::string& proxy_server);

/// Ends and reaps every child process this process still has (a subreaper's adopted orphans
/// included), waiting at most `limit`. For a program whose only children are its browser's.
void end_child_processes(std::chrono::milliseconds limit = std::chrono::seconds(5));

/// The Chromium executable this machine has, or an empty path.
[[nodiscard]] std::filesystem::path find_chromium();

class CdpBrowser {
public:
    using EventCallback = std::function<void(const nlohmann::json& message)>;

    [[nodiscard]] static std::expected<std::unique_ptr<CdpBrowser>, std::string> launch(const ChromiumOptions& options);
    ~CdpBrowser();
    CdpBrowser(const CdpBrowser&) = delete;
    CdpBrowser& operator=(const CdpBrowser&) = delete;

    /// Sends a command (to the page session `session`, or the browser when empty) and waits for
    /// its answer: the `result` object, or the protocol error's message.
    [[nodiscard]] std::expected<nlohmann::json, std::string>
    call(const std::string& method, nlohmann::json params, const std::string& session,
         std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Sends a command without waiting for its answer.
    void post(const std::string& method, nlohmann::json params, const std::string& session);
    /// Replaces the event callback (messages without an `id`).
    void on_event(EventCallback callback);

    [[nodiscard]] bool alive() const { return !m_closed.load(); }
    [[nodiscard]] pid_t pid() const { return m_pid; }

private:
    CdpBrowser() = default;
    std::int64_t write_message(const std::string& method, nlohmann::json params, const std::string& session);
    void read_loop();

    pid_t m_pid = -1;
    int m_to_browser = -1;
    int m_from_browser = -1;
    /// The private folder: profile/ and tmp/.
    std::filesystem::path m_folder;
    std::thread m_reader;
    std::atomic<bool> m_closed{false};
    std::mutex m_write_mutex;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::int64_t m_next_id = 1;
    std::map<std::int64_t, nlohmann::json> m_answers;
    std::map<std::int64_t, bool> m_waiting;
    std::shared_ptr<EventCallback> m_callback;
};

} // namespace qorva_browser
