/*
 * Runs a small in-memory IMAP server with one mailbox, INBOX, which the owning program fills and
 * inspects while clients talk to it. The constructor hands the line server a handler that runs
 * State::serve for a connection; serve reads a line, splits it into tag, command and arguments,
 * and answers before reading the next. Login and mailbox selection are local to a connection,
 * while messages, seen flags, the command log and the logout count live in State and are shared
 * under its mutex. Options can make the server stay silent, stall at a chosen command, refuse
 * certain fetches or replace search results.
 */
#include <qorva_testkit/imap_server.hpp>

#include "line_server.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace qorva_testkit {

namespace {

// The position in the message list gives the sequence number, index plus one, so it shifts on
// removal, while uid stays fixed. With UIDs 1, 2 and 3, expunging 2 leaves UID 3 at sequence
// number 2.
struct StoredMessage {
    std::uint32_t uid = 0;
    std::string bytes;
    bool seen = false;
};

/// Splits the arguments of a command: atoms, quoted strings (unescaped) and parenthesised lists
/// (kept whole, parentheses included).
std::vector<std::string> arguments(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::string item;
        if (text[i] == '"') {
            // A backslash is dropped and the character after it kept, so "a\"b" yields a"b and the
            // escaped quote doesn't end the string. An empty pair of quotes still yields an empty
            // argument, and a missing closing quote takes the rest of the line.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                item.push_back(text[i]);
            }
            ++i;
        } else if (text[i] == '(') {
            // The depth count lets nested lists stay in one argument: "(A (B) C) D" gives "(A (B)
            // C)" and then "D".
            int depth = 0;
            for (; i < text.size(); ++i) {
                item.push_back(text[i]);
                if (text[i] == '(') ++depth;
                if (text[i] == ')' && --depth == 0) {
                    ++i;
                    break;
                }
            }
        } else {
            while (i < text.size() && text[i] != ' ') item.push_back(text[i++]);
        }
        out.push_back(std::move(item));
    }
    return out;
}

// Reads one bound of a sequence set. The whole text must be a number: "12x", an empty text, zero
// and values beyond 32 bits all give nullopt. A star is returned as given.
std::optional<std::uint32_t> number(std::string_view text, std::uint32_t star) {
    if (text == "*") return star;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

/// Whether `value` is in the sequence set `set` ("1:3,7,9:*"), '*' standing for `star`.
std::optional<bool> in_set(std::string_view set, std::uint32_t value, std::uint32_t star) {
    bool found = false;
    while (!set.empty()) {
        // Without a comma, find returns npos, which is clamped to the length so that the last item
        // is the whole remainder.
        const auto comma = std::min(set.find(','), set.size());
        const std::string_view item = set.substr(0, comma);
        const auto colon = item.find(':');
        const auto a = number(item.substr(0, colon), star);
        const auto b = colon == std::string_view::npos ? a : number(item.substr(colon + 1), star);
        // One bad item voids the whole set, even after an earlier match, which is why the loop
        // doesn't stop once found is true.
        if (!a || !b) return std::nullopt;
        // The bounds may come in either order. For "9:*" with a star of 5 the range is 5 to 9, so
        // the last message matches although its number is below 9.
        if (value >= std::min(*a, *b) && value <= std::max(*a, *b)) found = true;
        set.remove_prefix(std::min(comma + 1, set.size()));
    }
    return found;
}

} // namespace

struct ImapServer::State {
    ImapServerOptions options;
    mutable std::mutex mutex;
    // Kept in ascending UID order: deliver appends with a growing UID and expunge preserves the
    // order. The handlers rely on this when they take back().uid as the highest UID.
    std::vector<StoredMessage> messages;
    // Only ever grows, so the UID of an expunged message isn't handed out again.
    std::uint32_t next_uid = 1;
    std::vector<std::string> commands;
    std::size_t logouts = 0;
    std::shared_ptr<SSL_CTX> tls;
    // Declared last and so destroyed first, while the state its handler uses still exists.
    std::unique_ptr<detail::LineServer> server;

    void serve(detail::LineConnection& connection);
};

void ImapServer::State::serve(detail::LineConnection& connection) {
    // Checked before the TLS handshake, so the client gets neither a handshake nor a greeting.
    if (options.silent) {
        // Hold the connection open and quiet until the client gives up or the server stops.
        while (connection.read_line()) {
        }
        return;
    }
    if (!connection.accept_tls(tls.get())) return;
    if (!connection.write("* OK [CAPABILITY IMAP4rev1] qorva test IMAP ready\r\n")) return;
    bool logged_in = false;
    bool selected = false;
    for (;;) {
        auto line = connection.read_line();
        if (!line) return;
        const auto space = line->find(' ');
        if (space == std::string::npos) {
            // With no space there is no tag to separate from a command, so the answer is untagged.
            connection.write("* BAD missing command\r\n");
            continue;
        }
        const std::string tag = line->substr(0, space);
        std::string rest = line->substr(space + 1);
        const auto name_end = std::min(rest.find(' '), rest.size());
        std::string name = detail::ascii_upper(rest.substr(0, name_end));
        std::string args = name_end < rest.size() ? rest.substr(name_end + 1) : std::string();
        // UID is a prefix, not a command: "UID FETCH 5 FLAGS" becomes the name FETCH with the
        // arguments "5 FLAGS", and the flag records that numbers are UIDs.
        bool uid_command = false;
        if (name == "UID") {
            uid_command = true;
            const auto sub_end = std::min(args.find(' '), args.size());
            name = detail::ascii_upper(args.substr(0, sub_end));
            args = sub_end < args.size() ? args.substr(sub_end + 1) : std::string();
        }
        {
            std::lock_guard lock(mutex);
            // Logged without the tag but otherwise as received, before any checks, so rejected and
            // stalled commands appear too.
            commands.push_back(rest);
        }
        const std::string full_name = uid_command ? "UID " + name : name;
        // The comparison is with the upper-case name including the prefix, so "UID FETCH" stalls
        // that form and leaves a plain FETCH alone. Further lines are read and dropped without an
        // answer until reading fails.
        if (options.stall_after && *options.stall_after == full_name) {
            while (connection.read_line()) {
            }
            return;
        }
        const auto ok = [&](std::string_view text) {
            return connection.write(fmt::format("{} OK {}\r\n", tag, text));
        };
        const auto no = [&](std::string_view text) {
            return connection.write(fmt::format("{} NO {}\r\n", tag, text));
        };
        const auto bad = [&](std::string_view text) {
            return connection.write(fmt::format("{} BAD {}\r\n", tag, text));
        };
        const auto argv = arguments(args);

        // The order of the branches enforces the session state: those up to LOGIN work at any
        // time, the ones after the login check need a login, and the ones after the selection
        // check also need a mailbox. A new command belongs below the checks it depends on.
        if (name == "CAPABILITY") {
            connection.write("* CAPABILITY IMAP4rev1\r\n");
            ok("CAPABILITY completed");
        } else if (name == "NOOP") {
            ok("NOOP completed");
        } else if (name == "LOGOUT") {
            connection.write("* BYE logging out\r\n");
            ok("LOGOUT completed");
            std::lock_guard lock(mutex);
            ++logouts;
            return;
        } else if (name == "LOGIN") {
            if (argv.size() != 2) {
                bad("LOGIN needs a user name and a password");
            } else if (argv[0] == options.user && argv[1] == options.password) {
                logged_in = true;
                ok("LOGIN completed");
            } else {
                no("[AUTHENTICATIONFAILED] Authentication failed.");
            }
        } else if (!logged_in) {
            bad("log in first");
        } else if (name == "SELECT" || name == "EXAMINE") {
            if (argv.size() != 1 || detail::ascii_upper(argv[0]) != "INBOX") {
                no("[NONEXISTENT] Mailbox doesn't exist");
                continue;
            }
            selected = true;
            std::lock_guard lock(mutex);
            connection.write(fmt::format("* FLAGS (\\Seen)\r\n* {} EXISTS\r\n* 0 RECENT\r\n"
                                         "* OK [UIDVALIDITY 1] UIDs valid\r\n"
                                         "* OK [UIDNEXT {}] Predicted next UID\r\n",
                                         messages.size(), next_uid));
            ok("[READ-WRITE] SELECT completed");
        } else if (!selected) {
            bad("select a mailbox first");
        } else if (name == "SEARCH") {
            std::vector<std::uint32_t> found;
            bool parsed = true;
            {
                std::lock_guard lock(mutex);
                const std::uint32_t count = static_cast<std::uint32_t>(messages.size());
                // The value of '*' for UID sets. It is the highest UID present, which can be lower
                // than next_uid - 1 after an expunge.
                const std::uint32_t max_uid = messages.empty() ? 0 : messages.back().uid;
                for (std::uint32_t seq = 1; seq <= count; ++seq) {
                    const auto& m = messages[seq - 1];
                    bool match = true;
                    // All criteria must hold together. "UNSEEN UID 2:*" first tests the seen flag,
                    // then consumes two arguments, the key and its set. An unsupported key falls
                    // through to the set parser, fails there and leads to BAD.
                    for (std::size_t i = 0; i < argv.size(); ++i) {
                        const std::string key = detail::ascii_upper(argv[i]);
                        if (key == "ALL") continue;
                        if (key == "UNSEEN") {
                            match = match && !m.seen;
                        } else if (key == "SEEN") {
                            match = match && m.seen;
                        } else if (key == "UID" && i + 1 < argv.size()) {
                            const auto in = in_set(argv[++i], m.uid, max_uid);
                            if (!in) parsed = false;
                            match = match && in.value_or(false);
                        } else {
                            // A bare set is of message sequence numbers, also under UID SEARCH.
                            const auto in = in_set(argv[i], seq, count);
                            if (!in) parsed = false;
                            match = match && in.value_or(false);
                        }
                    }
                    // The UID prefix changes what is reported, not how a bare set is read: UID
                    // SEARCH 2 selects the second message and returns its UID.
                    if (match) found.push_back(uid_command ? m.uid : seq);
                }
            }
            if (!parsed) {
                bad("invalid search criteria");
                continue;
            }
            // The configured answer replaces the real result only for UID SEARCH, and only once
            // the criteria have parsed.
            if (uid_command && options.search_answer) found = *options.search_answer;
            std::string reply = "* SEARCH";
            for (const auto n : found)
                reply += " " + std::to_string(n);
            connection.write(reply + "\r\n");
            ok("SEARCH completed");
        } else if (name == "FETCH" || name == "STORE") {
            if (argv.size() < 2) {
                bad("missing arguments");
                continue;
            }
            const std::string items = detail::ascii_upper(argv[1]);
            // Replies are built under the lock and sent after it is released, so a slow client
            // doesn't block deliver or other connections.
            std::vector<std::string> replies;
            std::vector<std::uint32_t> fetched;
            bool failed = false;
            {
                std::lock_guard lock(mutex);
                const std::uint32_t count = static_cast<std::uint32_t>(messages.size());
                const std::uint32_t max_uid = messages.empty() ? 0 : messages.back().uid;
                for (std::uint32_t seq = 1; seq <= count; ++seq) {
                    auto& m = messages[seq - 1];
                    const auto in = uid_command ? in_set(argv[0], m.uid, max_uid)
                                                : in_set(argv[0], seq, count);
                    if (!in || !*in) continue;
                    // Only UID FETCH can fail this way. With 2 in the failing set, UID FETCH 1:3
                    // still sends messages 1 and 3, then ends with NO instead of OK.
                    if (name == "FETCH" && uid_command &&
                        options.failing_fetch_uids.contains(m.uid)) {
                        failed = true;
                        continue;
                    }
                    std::string reply = fmt::format("* {} FETCH (UID {}", seq, m.uid);
                    if (name == "STORE") {
                        const std::string flags = argv.size() > 2 ? detail::ascii_upper(argv[2]) : "";
                        const bool has_seen = flags.find("\\SEEN") != std::string::npos;
                        if (items == "+FLAGS" || items == "+FLAGS.SILENT") {
                            m.seen = m.seen || has_seen;
                        } else if (items == "-FLAGS" || items == "-FLAGS.SILENT") {
                            m.seen = m.seen && !has_seen;
                        } else {
                            // Any other item, such as plain FLAGS, replaces the flags, so a list
                            // without \Seen clears it.
                            m.seen = has_seen;
                        }
                        reply += m.seen ? " FLAGS (\\Seen))" : " FLAGS ())";
                        replies.push_back(reply + "\r\n");
                        continue;
                    }
                    const bool peek = items.find("PEEK") != std::string::npos;
                    const bool body = items.find("RFC822") != std::string::npos ||
                                      items.find("BODY[]") != std::string::npos ||
                                      items.find("BODY.PEEK[]") != std::string::npos;
                    // Reading a body without PEEK marks the message seen. This comes before the
                    // flags are written, so the same reply already shows \Seen.
                    if (body && !peek) m.seen = true;
                    if (items.find("FLAGS") != std::string::npos)
                        reply += m.seen ? " FLAGS (\\Seen)" : " FLAGS ()";
                    if (body) {
                        const std::string item =
                            items.find("RFC822") != std::string::npos ? "RFC822" : "BODY[]";
                        // The body goes out as a literal: its byte count in braces, a line break,
                        // then the raw bytes. A five-byte message is announced as {5}; the doubled
                        // braces in the format string stand for single ones.
                        reply += fmt::format(" {} {{{}}}\r\n", item, m.bytes.size());
                        reply += m.bytes;
                        fetched.push_back(m.uid);
                    }
                    replies.push_back(reply + ")\r\n");
                }
            }
            for (const auto& reply : replies)
                connection.write(reply);
            if (failed) {
                no("message could not be read");
            } else {
                ok(name + " completed");
            }
            // Runs after the replies and with the mutex released, so the callback may call deliver
            // or expunge, which lock the same non-recursive mutex. It is called for messages whose
            // body was sent, not for flag-only fetches.
            if (options.on_fetch) {
                for (const auto uid : fetched)
                    options.on_fetch(uid);
            }
        } else {
            bad("unknown command");
        }
    }
}

ImapServer::ImapServer(ImapServerOptions options) : m_state(std::make_shared<State>()) {
    m_state->options = std::move(options);
    m_state->tls = detail::test_server_tls_context(m_state->options.certificate);
    // The handler holds a raw pointer because a shared one would form a cycle: State owns the
    // server, which owns the handler. Options and the TLS context are set before the server is
    // created, since serve reads them without locking.
    State* state = m_state.get();
    m_state->server = std::make_unique<detail::LineServer>(
        [state](detail::LineConnection& connection) { state->serve(connection); });
}

ImapServer::~ImapServer() {
    // Stops the server before the state is released, because the handler works through a raw
    // pointer to it.
    m_state->server->stop();
}

std::uint16_t ImapServer::port() const {
    return m_state->server->port();
}

// Appends the message as unseen and returns its UID, starting at 1. Open connections see it with
// their next command, as serve reads the shared list each time.
std::uint32_t ImapServer::deliver(std::string message) {
    std::lock_guard lock(m_state->mutex);
    const std::uint32_t uid = m_state->next_uid++;
    m_state->messages.push_back({uid, std::move(message), false});
    return uid;
}

// An unknown UID changes nothing. Later messages move down one sequence number but keep their
// UIDs, and connected clients aren't notified.
void ImapServer::expunge(std::uint32_t uid) {
    std::lock_guard lock(m_state->mutex);
    std::erase_if(m_state->messages, [&](const StoredMessage& m) { return m.uid == uid; });
}

std::vector<std::string> ImapServer::commands() const {
    std::lock_guard lock(m_state->mutex);
    // Returns a copy made under the lock, so the caller can read it while connections go on
    // logging.
    return m_state->commands;
}

std::size_t ImapServer::connection_count() const {
    return m_state->server->connection_count();
}

// False means either unseen or no longer present, so an expunged message can't be told from an
// unread one.
bool ImapServer::is_seen(std::uint32_t uid) const {
    std::lock_guard lock(m_state->mutex);
    for (const auto& m : m_state->messages) {
        if (m.uid == uid) return m.seen;
    }
    return false;
}

std::size_t ImapServer::logouts() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->logouts;
}

} // namespace qorva_testkit
