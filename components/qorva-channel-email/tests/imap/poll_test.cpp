// The mailbox poll against the loopback IMAP server of the testkit (implicit TLS with a
// certificate of the test CA, which reaches the client through its settings).

#include <gtest/gtest.h>
#include <qorva_base/log.hpp>
#include <qorva_channel_email/imap/poll.hpp>
#include <qorva_testkit/imap_server.hpp>
#include <qorva_testkit/tls_certs.hpp>
#include <thread>

namespace {
namespace poll_test {

using namespace std::chrono_literals;
using namespace qorva_channel_email;
using namespace qorva_channel_email::imap;
using qorva_channels::InboundMessage;
using qorva_runtime::CancelToken;

// Takes a generic lambda so that a test can change one default option inline, in the expression
// that constructs the server.
template <class F> qorva_testkit::ImapServerOptions imap_options(F change) {
    qorva_testkit::ImapServerOptions options;
    change(options);
    return options;
}

// The server must already be running, since its port is read here. The allow list stays at its
// default, which lets every sender through, and the short limits keep a hanging test to seconds.
ImapPollSettings settings_for(const qorva_testkit::ImapServer& server) {
    ImapPollSettings s;
    s.endpoint.host = "127.0.0.1";
    s.endpoint.port = server.port();
    s.endpoint.connect_timeout = 5s;
    s.endpoint.reply_timeout = 5s;
    s.user = "bob";
    s.password = "pw";
    s.extra_ca_file = qorva_testkit::test_certificates().ca_file;
    return s;
}

// The subject doubles as the local part of the Message-ID, so a test recognises a mail by one
// word. With an empty body the parsed text is the subject alone.
std::string mail(const std::string& from, const std::string& subject, const std::string& body) {
    return "From: " + from + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@test>\r\n\r\n" + body + "\r\n";
}

// Holds what has to survive from one poll to the next: the queue and the highest UID seen. A test
// can alter the settings between construction and poll().
struct Poller {
    explicit Poller(ImapPollSettings s) : settings(std::move(s)) {}
    ImapPollSettings settings;
    qorva_channels::InboundQueue queue;
    LastSeenUid last_seen;

    // The allow set is rebuilt from the settings on every call, so a list assigned after
    // construction still takes effect.
    std::expected<void, EmailError> poll() {
        return imap_poll_once(settings, allowed_sender_set(settings.allowed_senders), queue,
                              last_seen, CancelToken::never());
    }
    // Draining empties the queue, so each call returns only what arrived since the previous one.
    // Events that are not messages are dropped.
    std::vector<InboundMessage> messages() {
        std::vector<InboundMessage> out;
        for (auto& event : queue.drain()) {
            if (const auto* m = event.as_message()) out.push_back(*m);
        }
        return out;
    }
};

// Takes the text up to the first line break. Without one, find gives npos and substr returns the
// whole text, which is the case for mail with an empty body.
std::vector<std::string> subjects(const std::vector<InboundMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(m.text.substr(0, m.text.find('\n')));
    return out;
}

TEST(ImapPoll, FirstPollTakesTheWholeMailboxThenOnlyNewUids) {
    qorva_testkit::ImapServer server;
    for (const char* subject : {"one", "two", "three"})
        server.deliver(mail("alice@example.com", subject, "text"));
    Poller p(settings_for(server));

    // The streamed p.poll() is evaluated only when the assertion fails. On success this line polls
    // once, which the connection count at the end relies on.
    ASSERT_TRUE(p.poll()) << p.poll().error().display();
    const auto first = p.messages();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(subjects(first), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(first[0].message_id, "one@test");
    EXPECT_EQ(first[0].conversation_id, "alice@example.com");
    EXPECT_EQ(first[0].sender, "alice@example.com");
    EXPECT_EQ(first[0].text, "one\n\ntext");
    EXPECT_TRUE(first[0].attachments.empty());
    EXPECT_EQ(p.last_seen.get(), 3u);
    // Nothing reads the inbound messages here: the mail is read without marking it \Seen.
    EXPECT_FALSE(server.is_seen(1) || server.is_seen(2) || server.is_seen(3));
    // The whole dialogue is compared in order. Nothing was seen yet, so the search starts at 0 +
    // 1, and each mail is fetched by a command of its own.
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{R"(LOGIN "bob" "pw")", R"(SELECT "INBOX")",
                                        "UID SEARCH UID 1:*", "UID FETCH 1 BODY.PEEK[]",
                                        "UID FETCH 2 BODY.PEEK[]", "UID FETCH 3 BODY.PEEK[]", "LOGOUT"}));

    server.deliver(mail("alice@example.com", "four", "more"));
    ASSERT_TRUE(p.poll());
    EXPECT_EQ(subjects(p.messages()), std::vector<std::string>{"four"});
    ASSERT_TRUE(p.poll());
    EXPECT_TRUE(p.messages().empty());
    const auto commands = server.commands();
    // The first poll logged seven commands, indexes 0 to 6. The second adds LOGIN at 7, SELECT at
    // 8 and its search at 9, which starts at 3 + 1.
    EXPECT_EQ(commands[9], "UID SEARCH UID 4:*");
    EXPECT_EQ(commands.back(), "LOGOUT");
    EXPECT_EQ(server.connection_count(), 3u); // one connection per poll
}

TEST(ImapPoll, MailIsMarkedSeenOnlyWhileSomethingReadsTheInboundMessages) {
    qorva_testkit::ImapServer server;
    server.deliver(mail("alice@example.com", "unread", "text"));
    bool reading = false;
    auto settings = settings_for(server);
    // The callback reads the local flag by reference, so flipping it later changes the next poll
    // without rebuilding the settings.
    settings.inbound_read = [&] { return reading; };
    Poller p(std::move(settings));
    ASSERT_TRUE(p.poll());
    EXPECT_EQ(subjects(p.messages()), std::vector<std::string>{"unread"});
    EXPECT_FALSE(server.is_seen(1));
    reading = true;
    server.deliver(mail("alice@example.com", "read", "text"));
    ASSERT_TRUE(p.poll());
    EXPECT_EQ(subjects(p.messages()), std::vector<std::string>{"read"});
    // Mail 1 stays unseen although reading has begun, because its UID is already behind the mark
    // and it is not fetched again.
    EXPECT_FALSE(server.is_seen(1));
    EXPECT_TRUE(server.is_seen(2));
    const auto commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("UID FETCH 1 BODY.PEEK[]")), 1);
    // In IMAP a fetch of RFC822 sets \Seen as a side effect, while BODY.PEEK[] leaves the flag
    // alone. The choice of fetch item is therefore what marks the mail.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("UID FETCH 2 RFC822")), 1);
}

// Message sequence numbers and UIDs part ways once mail is expunged; the search must ask by
// UID or two messages that arrive between polls lose the first of them.
TEST(ImapPoll, NewMailIsFoundByUidAfterOlderMailWasExpunged) {
    qorva_testkit::ImapServer server;
    for (const char* subject : {"a", "b", "c"})
        server.deliver(mail("x@y.z", subject, ""));
    Poller p(settings_for(server));
    ASSERT_TRUE(p.poll());
    ASSERT_EQ(p.messages().size(), 3u);
    server.expunge(1);
    server.expunge(2);
    server.deliver(mail("x@y.z", "d", "")); // UID 4, sequence number 2
    server.deliver(mail("x@y.z", "e", "")); // UID 5, sequence number 3
    // "c" keeps UID 3 but moves to sequence number 1. A search for sequence numbers 4:* with three
    // mails left would mean 3:4 and find only "e"; UID 4:* finds both.
    ASSERT_TRUE(p.poll());
    EXPECT_EQ(subjects(p.messages()), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(p.last_seen.get(), 5u);
}

// In IMAP "*" stands for the highest UID and a range may run either way. With 7 as the highest,
// 8:* covers 7 to 8 and matches mail 7 again, so the poll has to drop answers that are not above
// the mark.
TEST(ImapPoll, TheHighestUidAnsweredForAnEmptyRangeIsNotFetched) {
    qorva_testkit::ImapServer server(imap_options([](auto& o) { o.search_answer = std::vector<std::uint32_t>{7}; }));
    Poller p(settings_for(server));
    // Setting the mark directly stands in for an earlier poll that reached UID 7.
    p.last_seen.value = 7;
    ASSERT_TRUE(p.poll());
    EXPECT_TRUE(p.messages().empty());
    EXPECT_EQ(p.last_seen.get(), 7u);
    for (const auto& command : server.commands())
        EXPECT_FALSE(command.starts_with("UID FETCH")) << command;
    EXPECT_EQ(server.commands()[2], "UID SEARCH UID 8:*");
}

// One bad mail must not block those behind it. The price is that it is given up: the mark moves to
// 12, the next search starts at 13, and UID 11 is not asked for again.
TEST(ImapPoll, AFailedFetchIsSkippedAndNotRetriedOnceAHigherUidWasFetched) {
    qorva_testkit::ImapServer server(imap_options([](auto& o) { o.failing_fetch_uids = {11}; }));
    Poller p(settings_for(server));
    for (std::uint32_t uid = 1; uid <= 12; ++uid)
        server.deliver(mail("x@y.z", "m" + std::to_string(uid), ""));
    // With the mark at 10, only 11 and 12 of the twelve mails are new.
    p.last_seen.value = 10;
    qorva_base::LogCapture logs;
    ASSERT_TRUE(p.poll());
    EXPECT_EQ(subjects(p.messages()), std::vector<std::string>{"m12"});
    EXPECT_EQ(p.last_seen.get(), 12u);
    // Read before the second poll, so the single warning belongs to the first one.
    const auto warnings = logs.records_for(kImapLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "uid_fetch failed; skipping");
    ASSERT_TRUE(p.poll());
    const auto commands = server.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), std::string("UID FETCH 11 BODY.PEEK[]")), 1);
}

// Both sides are normalised before they are compared, so case, display name and quotes do not
// matter. An empty list admits everyone.
TEST(ImapPoll, TheAllowListComparesNormalisedAddresses) {
    struct Case {
        std::vector<std::string> allowed;
        std::vector<std::string> queued;
    };
    const std::vector<Case> cases = {
        {{"Alice <ALICE@EXAMPLE.COM>"}, {"bare", "quoted"}},
        {{}, {"bare", "quoted", "longer", "nofrom"}},
    };
    for (const auto& c : cases) {
        qorva_testkit::ImapServer server;
        server.deliver(mail("alice@example.com", "bare", ""));
        server.deliver(mail("\"Alice\" <Alice@Example.com>", "quoted", ""));
        // This address begins with the allowed one. It guards against a comparison by prefix or
        // substring instead of by the whole address.
        server.deliver(mail("alice@example.com.evil.test", "longer", ""));
        // Without a From header the sender is built from the UID, here 4. It matches no listed
        // address, so a non-empty list drops the mail.
        server.deliver("Subject: nofrom\r\n\r\n");
        Poller p(settings_for(server));
        p.settings.allowed_senders = c.allowed;
        qorva_base::LogCapture logs;
        ASSERT_TRUE(p.poll());
        const auto messages = p.messages();
        EXPECT_EQ(subjects(messages), c.queued);
        // The mark reaches 4 in both cases: dropped mail counts as seen, otherwise each later poll
        // would fetch and log it again.
        EXPECT_EQ(p.last_seen.get(), 4u);
        if (c.allowed.empty()) {
            EXPECT_EQ(messages.back().sender, "unknown@uid-4");
            EXPECT_EQ(messages.back().conversation_id, "unknown@uid-4");
            EXPECT_EQ(messages.back().message_id, "uid:4");
        } else {
            const auto records = logs.records_for(kImapLogTarget);
            // The two records belong to "longer" and "nofrom".
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(records[0].level, qorva_base::LogLevel::Info);
            EXPECT_EQ(records[0].message, "dropping inbound message: From: not in allowed_senders");
        }
    }
}

TEST(ImapPoll, AMessageThatIsNotUtf8IsDroppedButCounted) {
    qorva_testkit::ImapServer server;
    // The bytes 0xFF and 0xFE never occur in UTF-8, so parsing this mail fails. The poll still
    // succeeds and goes on to the next one.
    server.deliver("From: a@b.c\r\nSubject: bad\r\n\r\n\xFF\xFE\r\n");
    server.deliver(mail("a@b.c", "good", ""));
    Poller p(settings_for(server));
    qorva_base::LogCapture logs;
    ASSERT_TRUE(p.poll());
    EXPECT_EQ(subjects(p.messages()), std::vector<std::string>{"good"});
    EXPECT_EQ(p.last_seen.get(), 2u);
    const auto records = logs.records_for(kImapLogTarget);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "rfc5322 parse failed; dropping message");
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[1].first, "error");
}

// Each row breaks one step of the poll and expects the error text to open with that step. Some
// rows change the server, some the client settings, and some both.
TEST(ImapPoll, FailuresNameTheirStep) {
    struct Case {
        const char* name;
        qorva_testkit::ImapServerOptions options;
        std::function<void(ImapPollSettings&)> change;
        EmailError::Kind kind;
        std::string starts_with;
    };
    const auto& certs = qorva_testkit::test_certificates();
    // The expected connect texts stop before the port, which differs from server to server.
    const std::vector<Case> cases = {
        {"wrong password", {}, [](auto& s) { s.password = "nope"; }, EmailError::Kind::Auth,
         "imap login: NO [AUTHENTICATIONFAILED] Authentication failed."},
        {"unknown mailbox", {}, [](auto& s) { s.mailbox = "Archive"; },
         EmailError::Kind::ImapTransport, "select Archive: NO [NONEXISTENT]"},
        {"untrusted certificate", {}, [](auto& s) { s.extra_ca_file.reset(); },
         EmailError::Kind::ImapTransport, "connect 127.0.0.1:"},
        {"certificate for another host",
         imap_options([&](auto& o) {
             o.certificate = std::pair{certs.wrong_host_cert_file.string(),
                                       certs.wrong_host_key_file.string()};
         }),
         [](auto&) {}, EmailError::Kind::ImapTransport, "connect 127.0.0.1:"},
        {"silent server", imap_options([](auto& o) { o.silent = true; }), [](auto& s) { s.endpoint.connect_timeout = 300ms; },
         EmailError::Kind::ImapTransport, "connect 127.0.0.1:"},
        {"stall after LOGIN", imap_options([](auto& o) { o.stall_after = "LOGIN"; }),
         [](auto& s) { s.endpoint.reply_timeout = 300ms; }, EmailError::Kind::ImapTransport,
         "imap login: timed out"},
        {"stall after SELECT", imap_options([](auto& o) { o.stall_after = "SELECT"; }),
         [](auto& s) { s.endpoint.reply_timeout = 300ms; }, EmailError::Kind::ImapTransport,
         "select INBOX: timed out"},
        {"CA file missing", {}, [](auto& s) { s.extra_ca_file = "/nonexistent/ca.pem"; },
         EmailError::Kind::ImapTransport, "tls init: cannot load the CA file /nonexistent/ca.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_testkit::ImapServer server(c.options);
        server.deliver(mail("a@b.c", "x", ""));
        Poller p(settings_for(server));
        // Applied after settings_for, so a row overrides the working defaults and everything else
        // stays valid.
        c.change(p.settings);
        auto polled = p.poll();
        ASSERT_FALSE(polled);
        EXPECT_EQ(polled.error().kind(), c.kind);
        EXPECT_TRUE(polled.error().text().starts_with(c.starts_with)) << polled.error().text();
        // A failed poll leaves the mark untouched, so the next successful one still begins at UID
        // 1 and loses no mail.
        EXPECT_EQ(p.last_seen.get(), 0u);
        // Error text must not carry the password. A failure path that echoed the LOGIN command
        // would show up here.
        EXPECT_EQ(polled.error().text().find("pw"), std::string::npos);
    }
}

// Several failures share the connect prefix and the error kind, so the text also has to give the
// reason for the refusal.
TEST(ImapPoll, VerificationFailuresSayWhy) {
    const auto& certs = qorva_testkit::test_certificates();
    qorva_testkit::ImapServer server(imap_options([&](auto& o) {
        o.certificate =
            std::pair{certs.wrong_host_cert_file.string(), certs.wrong_host_key_file.string()};
    }));
    Poller p(settings_for(server));
    auto polled = p.poll();
    ASSERT_FALSE(polled);
    EXPECT_NE(polled.error().text().find("certificate verify failed"), std::string::npos)
        << polled.error().text();
    // The handshake fails before any command is sent, so the login data never goes out to a host
    // with the wrong certificate.
    EXPECT_TRUE(server.commands().empty());
}

TEST(ImapPoll, QuotedArgumentsAreEscapedAndLineBreaksRefusedBeforeConnecting) {
    {
        qorva_testkit::ImapServer server(imap_options([](auto& o) { o.password = "p\"w\\x"; }));
        Poller p(settings_for(server));
        p.settings.password = "p\"w\\x";
        ASSERT_TRUE(p.poll()) << p.poll().error().display();
        // Inside an IMAP quoted string a quote and a backslash each need a backslash in front, so
        // p"w\x travels as p\"w\\x. The server accepts the login only if it decodes back to the
        // same password.
        EXPECT_EQ(server.commands()[0], R"(LOGIN "bob" "p\"w\\x")");
    }
    // A line break ends an IMAP command, so the rest of such a password would be read as another
    // command, and escaping cannot prevent that. The NUL case passes its length of 3 because the
    // string constructor would otherwise stop at the NUL.
    for (const std::string& bad : {std::string("pw\r\nA1 DELETE INBOX"), std::string("pw\n"),
                                  std::string("p\0w", 3)}) {
        qorva_testkit::ImapServer server;
        Poller p(settings_for(server));
        p.settings.password = bad;
        auto polled = p.poll();
        ASSERT_FALSE(polled);
        EXPECT_EQ(polled.error().display(),
                  "auth: smtp/imap credentials missing or rejected: imap login: password contains "
                  "a line break or NUL");
        // The check comes before the connect, so a password that cannot be sent costs no
        // connection.
        EXPECT_EQ(server.connection_count(), 0u);
    }
}

TEST(ImapPollLoop, PollsUntilStoppedAndStopEndsAPollInProgress) {
    qorva_testkit::ImapServer server;
    server.deliver(mail("a@b.c", "first", ""));
    auto settings = settings_for(server);
    settings.poll_interval_secs = 0; // counts as one second
    qorva_channels::InboundQueue queue;
    LastSeenUid last_seen;
    CancelToken stop;
    // The loop works on the caller's settings, queue, mark and token by reference, so they have to
    // outlive the thread; the join below ensures it.
    std::thread loop([&] { run_imap_poll_loop(settings, queue, last_seen, stop); });
    // Waits at most 500 times 10 ms, about 5 s, and leaves early once the first mail is counted.
    // The second mail is then delivered after the first poll has searched, so a further poll has
    // to find it.
    for (int i = 0; i < 500 && last_seen.get() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    server.deliver(mail("a@b.c", "second", ""));
    for (int i = 0; i < 500 && last_seen.get() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    stop.cancel();
    loop.join();
    std::vector<std::string> seen;
    // Drained only after the join, when the loop can no longer add events. The exact comparison
    // also shows that no mail was queued twice.
    for (auto& event : queue.drain())
        seen.push_back(event.as_message()->text);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));

    // A server that never answers: the loop is stopped in the middle of its poll.
    qorva_testkit::ImapServer silent(imap_options([](auto& o) { o.silent = true; }));
    auto stalled = settings_for(silent);
    CancelToken stop_stalled;
    std::thread stuck([&] { run_imap_poll_loop(stalled, queue, last_seen, stop_stalled); });
    // Waits for the connection so that the stop arrives during the poll and not before it has
    // begun.
    for (int i = 0; i < 500 && silent.connection_count() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(silent.connection_count(), 1u);
    stop_stalled.cancel();
    stuck.join(); // the connect and reply limits are 5 s; the join returns on the stop
}

} // namespace poll_test
} // namespace
