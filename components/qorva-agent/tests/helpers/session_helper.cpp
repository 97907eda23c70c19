// A child process for the session-store tests: several of them update one index at once, and
// one holds a session in the middle of a turn until the test kills it.
//
//   session_helper update-index <dir> <id-prefix> <count>
//       creates <count> sessions with ids <id-prefix> + 4 hex digits, one user message each, and
//       writes each one's index entry; an index lock that stays busy is retried (up to 100
//       times). Prints "retries=<n>" and exits 0, or prints the error and exits 1.
//   session_helper hold <dir> <id>
//       turn 1: user "yes", assistant "ok", saved and its log removed; turn 2: user "yes"
//       appended to the log. Prints "ready" and waits on standard input until killed.

#include <qorva_agent/session/store.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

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
    if (command == "hold" && argc == 4) return hold(argv[2], argv[3]);
    std::cerr << "usage: session_helper update-index DIR PREFIX COUNT | hold DIR ID\n";
    return 2;
}
