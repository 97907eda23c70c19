// A child process for the session-store tests: several of them update one index at once, and
// one holds a session in the middle of a turn until the test kills it.
//
//   session_helper update-index <dir> <id-prefix> <count>
//       creates <count> sessions with ids <id-prefix> + 4 hex digits, one user message each, and
//       writes each one's index entry; an index lock that stays busy is retried (up to 100
//       times). Prints "retries=<n>" and exits 0, or prints the error and exits 1.
//   session_helper save-burst <dir> <id-prefix> <threads>
//       starts <threads> threads, each with a store of its own, that save one new session each
//       (ids <id-prefix> + 4 hex digits, one user message) all at once. Prints "saved=<n>" and
//       exits 0 when every save succeeded, else 1. The threads take turns at the two ways of
//       saving a session with its entry (save, save_with_entry).
//   session_helper save-until-killed <dir> <id-prefix>
//       saves new sessions from 4 threads at once, round after round, printing "saved <n>" after
//       each round, until killed.
//   session_helper hold <dir> <id>
//       turn 1: user "yes", assistant "ok", saved and its log removed; turn 2: user "yes"
//       appended to the log. Prints "ready" and waits on standard input until killed.

#include <qorva_agent/session/store.hpp>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using qorva_agent::session::SessionError;
using qorva_agent::session::SessionStore;
using qorva_types::Message;
using qorva_types::Role;

int fail(const SessionError& error) {
    std::cout << "error: " << error.display() << std::endl;
    return 1;
}

int update_index(const std::string& dir, const std::string& prefix, int count) {
    SessionStore store(dir, 1000);
    int retries = 0;
    for (int i = 0; i < count; ++i) {
        auto session = store.create_session("p", "m", "/", fmt::format("{}{:04x}", prefix, i));
        if (!session) return fail(session.error());
        session->messages.push_back(Message::text(Role::User, fmt::format("message {}", i)));
        for (;;) {
            auto written = store.update_index(*session);
            if (written) break;
            if (written.error().kind() != SessionError::Kind::LockTimeout || ++retries > 100) {
                return fail(written.error());
            }
        }
    }
    std::cout << "retries=" << retries << std::endl;
    return 0;
}

/// Saves one new session per thread, all released together; how many saves succeeded.
int save_at_once(const std::string& dir, const std::string& prefix, int first, int threads) {
    std::mutex mutex;
    std::condition_variable go;
    int waiting = 0;
    std::atomic<int> saved{0};
    std::vector<std::thread> savers;
    for (int t = 0; t < threads; ++t) {
        savers.emplace_back([&, t] {
            SessionStore store(dir, 100000); // a store per session, as each engine of a server has
            auto session = store.create_session("p", "m", "/", fmt::format("{}{:04x}", prefix, first + t));
            if (!session) {
                std::cout << "error: " << session.error().display() << std::endl;
            } else {
                session->messages.push_back(Message::text(Role::User, fmt::format("message {}", first + t)));
            }
            {
                std::unique_lock lock(mutex);
                ++waiting;
                go.notify_all();
                go.wait(lock, [&] { return waiting == threads; });
            }
            if (!session) return;
            // Both ways a session is saved with its entry, the first save's and the engine's.
            if (t % 2 == 0) {
                if (auto done = store.save(*session)) {
                    ++saved;
                } else {
                    std::cout << "error: " << done.error().display() << std::endl;
                }
                return;
            }
            const auto both = store.save_with_entry(*session);
            if (both.file && both.index) {
                ++saved;
            } else {
                std::cout << "error: " << (both.file ? both.index : both.file).error().display() << std::endl;
            }
        });
    }
    for (auto& saver : savers) saver.join();
    return saved.load();
}

int save_burst(const std::string& dir, const std::string& prefix, int threads) {
    const int saved = save_at_once(dir, prefix, 0, threads);
    std::cout << "saved=" << saved << std::endl;
    return saved == threads ? 0 : 1;
}

int save_until_killed(const std::string& dir, const std::string& prefix) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 0xffff / kThreads; ++round) {
        const int saved = save_at_once(dir, prefix, round * kThreads, kThreads);
        std::cout << "saved " << saved << std::endl;
    }
    return 0;
}

int hold(const std::string& dir, const std::string& id) {
    SessionStore store(dir, 20);
    auto session = store.create_session("p", "m", "/work", id);
    if (!session) return fail(session.error());

    if (auto a = store.append_user_message(*session, "yes"); !a) return fail(a.error());
    session->messages.push_back(Message::text(Role::User, "yes"));
    session->messages.push_back(Message::text(Role::Assistant, "ok"));
    session->updated_at = qorva_base::system_clock().now_system();
    if (auto saved = store.save(*session); !saved) return fail(saved.error());
    store.remove_wal(*session);

    // The next turn starts: its user message is durable before the model is asked.
    if (auto a = store.append_user_message(*session, "yes"); !a) return fail(a.error());
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "update-index" && argc == 5) return update_index(argv[2], argv[3], std::atoi(argv[4]));
    if (command == "save-burst" && argc == 5) return save_burst(argv[2], argv[3], std::atoi(argv[4]));
    if (command == "save-until-killed" && argc == 4) return save_until_killed(argv[2], argv[3]);
    if (command == "hold" && argc == 4) return hold(argv[2], argv[3]);
    std::cerr << "usage: session_helper update-index DIR PREFIX COUNT | save-burst DIR PREFIX THREADS |"
                 " save-until-killed DIR PREFIX | hold DIR ID\n";
    return 2;
}
