/*
 * Starts a headless Chromium in a private folder and speaks the DevTools protocol with it over two
 * pipes, each message being JSON ended by a zero byte. call writes a command under a fresh id and
 * sleeps until the reader thread has filed the answer under that id; post writes one without
 * waiting; messages without an id go to the event callback on the reader thread. m_waiting and
 * m_answers, guarded by m_mutex, join the two sides. The destructor ends the process first, which
 * lets the reader finish. Free functions find the program, list proxy flags and end leftover
 * children.
 */
#include <qorva_browser/helper/cdp.hpp>

#include <qorva_base/thread.hpp>

#include "procfs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qorva_browser {

// The first executable candidate wins. None gives an empty path, which launch reports as an error.
std::filesystem::path find_chromium() {
    for (const char* candidate : {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

// Reaps any child of this process, also one that other code is waiting for, so it must not run
// while a CdpBrowser still counts on its own waitpid. At the limit it returns even if children are
// left.
void end_child_processes(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const pid_t self = ::getpid();
    for (;;) {
        // Reap what has ended; stop when no child is left.
        for (;;) {
            const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
            if (reaped > 0) continue;
            if (reaped < 0 && errno == EINTR) continue;
            if (reaped < 0) return; // ECHILD: none left
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
        // End the living ones (an orphan adopted after the last round is found in the next).
        for (const auto& [pid, parent] : detail::process_parents()) {
            // Only direct children are signalled; the next round, 10 ms later, reaps them.
            if (parent == self) ::kill(pid, SIGKILL);
        }
        ::usleep(10000);
    }
}

// The flags work as a set: leaving one out opens a way past the proxy, such as WebRTC's UDP
// traffic or early name lookups.
std::vector<std::string> proxied_chromium_flags(const std::string& proxy_server) {
    return {"--proxy-server=" + proxy_server,
            // Without this rule Chromium reaches loopback addresses directly, past the proxy.
            "--proxy-bypass-list=<-loopback>",
            // QUIC runs over UDP, which an HTTP proxy does not carry.
            "--disable-quic",
            "--dns-prefetch-disable",
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
            "--disable-features=DnsOverHttps"};
}

std::expected<std::unique_ptr<CdpBrowser>, std::string> CdpBrowser::launch(const ChromiumOptions& options) {
    const std::filesystem::path program = options.program.empty() ? find_chromium() : options.program;
    if (program.empty()) return std::unexpected("Chromium not found (install the Debian package `chromium`)");

    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    // mkdtemp writes the final name over the X's in place, so it needs a writable string, and it
    // makes the folder accessible to its owner only.
    std::string folder_template = (temp / "quorvel-browser-XXXXXX").string();
    if (::mkdtemp(folder_template.data()) == nullptr) {
        return std::unexpected(fmt::format("cannot create a private folder for the browser: {}", std::strerror(errno)));
    }
    const std::filesystem::path folder = folder_template;
    // Needed on each early return until the browser object exists; from then on the destructor
    // removes the folder.
    const auto drop_folder = [&folder] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    };
    std::filesystem::create_directory(folder / "profile", ec);
    if (!ec) std::filesystem::create_directory(folder / "tmp", ec);
    if (ec) {
        drop_folder();
        return std::unexpected(fmt::format("cannot create a private folder for the browser: {}", ec.message()));
    }
    int to_browser[2];
    int from_browser[2];
    // Close-on-exec keeps the pipe ends out of other programs started meanwhile. A stray copy of a
    // write end would keep the reading side from seeing end of file.
    if (::pipe2(to_browser, O_CLOEXEC) != 0) {
        drop_folder();
        return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    }
    if (::pipe2(from_browser, O_CLOEXEC) != 0) {
        ::close(to_browser[0]);
        ::close(to_browser[1]);
        drop_folder();
        return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    }

    std::vector<std::string> args = {program.string(),
                                     "--headless=new",
                                     "--remote-debugging-pipe",
                                     fmt::format("--user-data-dir={}", (folder / "profile").string()),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--metrics-recording-only",
                                     "--mute-audio",
                                     "--password-store=basic"};
    // Chromium's own sandbox cannot run as root; only then is it switched off.
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    if (!options.proxy_server.empty()) {
        for (auto& flag : proxied_chromium_flags(options.proxy_server)) args.push_back(std::move(flag));
    }
    for (const auto& flag : options.extra_flags) args.push_back(flag);
    args.emplace_back("about:blank");
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn; the same holds for environment and envp.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser reads commands on 3 and writes to 4; dup2 clears close-on-exec on the copies.
    posix_spawn_file_actions_adddup2(&actions, to_browser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from_browser[1], 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours (a listening socket above all) may live on in the browser.
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    // The browser's temporary files (its "org.chromium.Chromium.*" folders among them) go to
    // the private folder too.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An inherited TMPDIR is left out, because with two entries a lookup could find the old
        // one.
        if (!std::string_view(*entry).starts_with("TMPDIR=")) environment.emplace_back(*entry);
    }
    environment.push_back("TMPDIR=" + (folder / "tmp").string());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned)
    // below. The browser's two pipe ends are then closed here; holding from_browser[1] open would
    // keep the reader from ever seeing end of file.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    if (spawned != 0) {
        ::close(to_browser[1]);
        ::close(from_browser[0]);
        drop_folder();
        return std::unexpected(fmt::format("cannot start {}: {}", program.string(), std::strerror(spawned)));
    }

    // From here the object owns the process, the pipe ends and the folder, so a failed first call
    // is cleaned up by the destructor.
    std::unique_ptr<CdpBrowser> browser(new CdpBrowser());
    browser->m_pid = pid;
    browser->m_to_browser = to_browser[1];
    browser->m_from_browser = from_browser[0];
    browser->m_folder = folder;
    // Started after the fields are set, since read_loop reads m_from_browser. The raw pointer
    // holds because the destructor joins the thread.
    browser->m_reader = qorva_base::start_thread_or_throw([raw = browser.get()] { raw->read_loop(); });
    // A successful spawn shows only that the process began; an answer shows that the pipe works.
    auto version = browser->call("Browser.getVersion", nlohmann::json::object(), "", std::chrono::seconds(30));
    if (!version) return std::unexpected("Chromium did not answer on its DevTools pipe: " + version.error());
    return browser;
}

// Must not run on the reader thread, which it joins. The event callback can still be called until
// that join, so what it uses has to live as long.
CdpBrowser::~CdpBrowser() {
    if (m_to_browser >= 0) {
        (void)write_message("Browser.close", nlohmann::json::object(), "");
    }
    // Give the browser a moment to close by itself, then end it.
    for (int i = 0; i < 50 && m_pid > 0; ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // Once reaped, the number may go to another process, so it is cleared before the kill
            // below can use it.
            m_pid = -1;
            break;
        }
        ::usleep(20000);
    }
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_to_browser >= 0) ::close(m_to_browser);
    if (m_reader.joinable()) m_reader.join();
    if (m_from_browser >= 0) ::close(m_from_browser);
    std::error_code ec;
    // Comes last, when the browser can no longer write into the folder.
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
}

// The write lock is held for the whole message, so that two callers' bytes do not mix. The id is
// returned even when writing fails; m_closed then tells.
std::int64_t CdpBrowser::write_message(const std::string& method, nlohmann::json params, const std::string& session) {
    std::lock_guard write_lock(m_write_mutex);
    std::int64_t id = 0;
    {
        // m_mutex is released before the write: if the pipe is full, the reader must still be able
        // to file answers, or both sides could block each other.
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        // Entered before the write, because the answer may arrive first and read_loop drops
        // answers nobody waits for.
        m_waiting[id] = true;
    }
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    // Invalid UTF-8 is replaced instead of making dump throw. A zero byte inside a string is
    // escaped, so the one added next is the only one.
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\0');
    std::size_t written = 0;
    // A pipe may take part of a long message; the loop goes on from there.
    while (written < text.size()) {
        const ssize_t n = ::write(m_to_browser, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_closed = true;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return id;
}

// Must not be called from the event callback: that runs on the reader thread, which would then
// wait for an answer only it can read.
std::expected<nlohmann::json, std::string> CdpBrowser::call(const std::string& method, nlohmann::json params,
                                                            const std::string& session, std::chrono::milliseconds timeout) {
    if (m_closed) return std::unexpected("browser is gone");
    const std::int64_t id = write_message(method, std::move(params), session);
    std::unique_lock lock(m_mutex);
    const bool answered = m_cv.wait_for(lock, timeout, [&] { return m_answers.contains(id) || m_closed.load(); });
    // From now on a late answer to a timed-out call is dropped by read_loop instead of staying in
    // m_answers.
    m_waiting.erase(id);
    auto it = m_answers.find(id);
    if (!answered || it == m_answers.end()) {
        return std::unexpected(m_closed ? "browser is gone" : fmt::format("{} timed out", method));
    }
    nlohmann::json answer = std::move(it->second);
    m_answers.erase(it);
    lock.unlock();
    if (auto error = answer.find("error"); error != answer.end()) {
        return std::unexpected(error->value("message", std::string("protocol error")));
    }
    return answer.value("result", nlohmann::json::object());
}

// Waits for no answer, so an event callback can use it where call would block the reader; errors
// do not reach the caller.
void CdpBrowser::post(const std::string& method, nlohmann::json params, const std::string& session) {
    const std::int64_t id = write_message(method, std::move(params), session);
    std::lock_guard lock(m_mutex);
    m_waiting.erase(id);
}

void CdpBrowser::on_event(EventCallback callback) {
    std::lock_guard lock(m_mutex);
    // Shared ownership lets read_loop finish with the old callback while a new one is put in.
    m_callback = std::make_shared<EventCallback>(std::move(callback));
}

// Runs until end of file or a read error, on its own thread.
void CdpBrowser::read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(m_from_browser, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            // A chunk can hold several messages and end inside one. With "abc", a zero byte and
            // "de", end is 3 and start becomes 4; the erase below leaves "de" for the next read.
            const std::size_t end = buffer.find('\0', start);
            if (end == std::string::npos) break;
            auto message = nlohmann::json::parse(std::string_view(buffer).substr(start, end - start), nullptr, false);
            start = end + 1;
            if (!message.is_object()) continue;
            if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
                std::lock_guard lock(m_mutex);
                const auto key = id->get<std::int64_t>();
                if (m_waiting.contains(key)) m_answers[key] = std::move(message);
                m_cv.notify_all();
                continue;
            }
            std::shared_ptr<EventCallback> callback;
            {
                std::lock_guard lock(m_mutex);
                // Copied under the lock but run without it, so that the callback may itself use
                // post or on_event.
                callback = m_callback;
            }
            if (callback && *callback) (*callback)(message);
        }
        buffer.erase(0, start);
    }
    m_closed = true;
    // Taking the lock after setting m_closed means a caller about to sleep either sees the flag or
    // gets this wake-up.
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
}

} // namespace qorva_browser
