#pragma once
// A loopback IMAP4rev1 server over implicit TLS for tests of IMAP clients: one mailbox of
// messages with UIDs, one user, and the commands a poller uses (CAPABILITY, NOOP, LOGIN, SELECT,
// EXAMINE, SEARCH and UID SEARCH with UNSEEN, ALL and UID ranges, FETCH and UID FETCH of RFC822,
// RFC822.PEEK, BODY[] and BODY.PEEK[] with UID and FLAGS, UID STORE of flags, LOGOUT).
// Fetching RFC822 or BODY[] sets \Seen, as RFC 3501 says.
//
//     qorva_testkit::ImapServer server({.user = "bob", .password = "pw"});
//     server.deliver("From: alice@example.com\r\nSubject: hi\r\n\r\nbody\r\n");   // UID 1
//     ... point the client at 127.0.0.1:server.port(), trusting test_certificates().ca_file ...
//     EXPECT_EQ(server.commands()[1], R"(LOGIN "bob" "pw")");
//
// Faults: a silent server (accepts, then says nothing), a fixed answer to UID SEARCH, a NO for
// the fetch of chosen UIDs, and a stall (no reply) after a chosen command.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qorva_testkit {

struct ImapServerOptions {
    std::string user = "bob";
    std::string password = "pw";
    /// Accept connections and never send a byte (not even the TLS handshake).
    bool silent = false;
    /// Answer every UID SEARCH with these UIDs, whatever it asks.
    std::optional<std::vector<std::uint32_t>> search_answer;
    /// UID FETCH of these UIDs gets "NO".
    std::set<std::uint32_t> failing_fetch_uids;
    /// After receiving a command whose name (upper case, "UID FETCH" for UID commands) is this,
    /// send nothing more.
    std::optional<std::string> stall_after;
    /// Certificate and key of the server; the test CA's 127.0.0.1 certificate when empty.
    std::optional<std::pair<std::string, std::string>> certificate;
    /// Called after each completed FETCH of message data, with the UID.
    std::function<void(std::uint32_t)> on_fetch;
};

class ImapServer {
public:
    explicit ImapServer(ImapServerOptions options = {});
    ~ImapServer();
    ImapServer(const ImapServer&) = delete;
    ImapServer& operator=(const ImapServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// Stores a message with the next UID (1, 2, …) and returns that UID.
    std::uint32_t deliver(std::string message);
    /// Removes the message with that UID; the messages after it move up one sequence number.
    void expunge(std::uint32_t uid);
    /// Every command received, without its tag, in arrival order across connections.
    [[nodiscard]] std::vector<std::string> commands() const;
    [[nodiscard]] std::size_t connection_count() const;
    [[nodiscard]] bool is_seen(std::uint32_t uid) const;
    /// Number of completed LOGOUT commands.
    [[nodiscard]] std::size_t logouts() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qorva_testkit
