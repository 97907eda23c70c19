// The e-mail channel over the loopback IMAP and SMTP servers of the testkit, with its secrets in
// a real credentials file.

#include <gtest/gtest.h>

#include <mutex>
#include <qorva_base/log.hpp>
#include <qorva_channel_email/channel.hpp>
#include <qorva_testkit/imap_server.hpp>
#include <qorva_testkit/smtp_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_testkit/tls_certs.hpp>
#include <thread>

namespace {
namespace channel_test {

using namespace std::chrono_literals;
using namespace qorva_channel_email;
using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;
using qorva_channels::OutgoingMessage;
using qorva_runtime::CancelToken;
using qorva_testkit::SmtpStage;

// Serves as the password on both sides, and as the text that the last two tests look for in errors
// and log records.
const std::string kSecret = "SECRET-MARKER-5b2e";

// The server's password has to match the "smtp-pass" entry that Fixture stores, or the login in
// every sending test would fail.
qorva_testkit::SmtpServerOptions smtp_options() {
    qorva_testkit::SmtpServerOptions options;
    options.password = kSecret;
    return options;
}

qorva_testkit::ImapServerOptions imap_options() {
    qorva_testkit::ImapServerOptions options;
    options.password = kSecret;
    return options;
}

// Fills only the recipient and the text. On this channel the conversation id is the recipient's
// address.
OutgoingMessage to(std::string conversation_id, std::string text) {
    OutgoingMessage message;
    message.conversation_id = std::move(conversation_id);
    message.text = std::move(text);
    return message;
}

// Holds what one test needs: stored credentials, the servers and the recorded retry delays. The
// member order counts, since store builds its path from dir. A channel made here calls back into
// the fixture, so the fixture must outlive it and stay in place.
struct Fixture {
    qorva_testkit::TempDir dir{"qorva-email-channel"};
    std::shared_ptr<qorva_config::PlainFileStore> store =
        std::make_shared<qorva_config::PlainFileStore>(dir.path() / "credentials.toml");
    qorva_testkit::SmtpServer smtp{smtp_options()};
    // Stays null until config(true) is called; tests without IMAP must not touch it.
    std::unique_ptr<qorva_testkit::ImapServer> imap;
    // The delays the channel asked for between attempts, in order. They are recorded and not
    // slept, which keeps the retry tests quick and exact.
    std::vector<std::chrono::milliseconds> waits;

    // The handle names must equal those in config, because the channel looks its secrets up by
    // them.
    Fixture() {
        EXPECT_TRUE(store->set("smtp-user", "bot"));
        EXPECT_TRUE(store->set("smtp-pass", kSecret));
        EXPECT_TRUE(store->set("imap-user", "bob"));
        EXPECT_TRUE(store->set("imap-pass", kSecret));
    }

    qorva_channels::config::EmailConfig config(bool with_imap) {
        qorva_channels::config::EmailConfig c;
        c.from_address = "Quorvel <bot@example.com>";
        c.smtp.host = "127.0.0.1";
        c.smtp.port = smtp.port();
        c.smtp.user_credential_handle = "smtp-user";
        c.smtp.password_credential_handle = "smtp-pass";
        if (with_imap) {
            // The server is created on first use and then kept, so a second call returns a config
            // with the same port.
            if (!imap) imap = std::make_unique<qorva_testkit::ImapServer>(
                           imap_options());
            qorva_channels::config::ImapConfig i;
            i.host = "127.0.0.1";
            i.port = imap->port();
            i.user_credential_handle = "imap-user";
            i.password_credential_handle = "imap-pass";
            // One second keeps polling well inside the five seconds or so that the tests below
            // wait.
            i.poll_interval_secs = 1;
            c.imap = i;
        }
        return c;
    }

    EmailChannel channel(bool with_imap = false) {
        EmailChannelOptions options;
        // Lets the client accept the certificate of the local test server; without it the
        // handshake after STARTTLS would fail.
        options.extra_ca_file = qorva_testkit::test_certificates().ca_file;
        options.smtp_timeout = 5s;
        options.imap_connect_timeout = 5s;
        options.imap_reply_timeout = 5s;
        // Takes the place of the real pause between attempts and returns at once.
        options.attempt_wait = [this](std::chrono::milliseconds delay, const CancelToken&) {
            waits.push_back(delay);
        };
        return EmailChannel("mail", config(with_imap), store, std::move(options));
    }
};

// Takes the queued events out of the channel, so a second call right after shows only what is new.
// It uses EXPECT_TRUE because ASSERT_TRUE needs a function that returns void; a failed poll is
// reported and gives an empty list.
std::vector<ChannelEvent> events_of(EmailChannel& channel) {
    auto polled = channel.poll_events();
    EXPECT_TRUE(polled);
    return polled ? *polled : std::vector<ChannelEvent>{};
}

// Follows the channel through stop, start, start again and stop, and checks that each real change
// of state queues exactly one event.
TEST(EmailChannel, StartsStopsAndQueuesItsStatus) {
    Fixture f;
    auto channel = f.channel();
    EXPECT_EQ(channel.name(), "mail");
    EXPECT_EQ(channel.kind(), "email");
    EXPECT_NE(channel.config_schema().find("from_address"), std::string_view::npos);
    ASSERT_TRUE(channel.stop()); // never started: nothing queued
    EXPECT_TRUE(events_of(channel).empty());

    ASSERT_TRUE(channel.start(CancelToken::never()));
    ASSERT_TRUE(channel.start(CancelToken::never())); // the second start does nothing
    EXPECT_EQ(channel.state(), ChannelStatus::Started);
    EXPECT_FALSE(channel.polling()); // no IMAP section: inbound mail is never read
    // One event after two calls to start shows that the second call queued nothing.
    EXPECT_EQ(events_of(channel), std::vector<ChannelEvent>{ChannelEvent::status(ChannelStatus::Started)});
    EXPECT_TRUE(events_of(channel).empty());
    ASSERT_TRUE(channel.stop());
    EXPECT_EQ(channel.state(), ChannelStatus::Stopped);
    EXPECT_EQ(events_of(channel), std::vector<ChannelEvent>{ChannelEvent::status(ChannelStatus::Stopped)});

    // The address is valid, so the refusal comes from the stopped state alone.
    auto sent = channel.send(to("alice@example.com", "x"),
                             CancelToken::never());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), ChannelError::not_started());
}

// Removes one of the four secrets at a time. The error must name both the missing item and its
// handle, so that a user can find the entry to fix.
TEST(EmailChannel, MissingSecretsFailTheStart) {
    struct Case {
        const char* remove;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"smtp-user", "smtp user not found at credential_handle smtp-user"},
        {"smtp-pass", "smtp password not found at credential_handle smtp-pass"},
        {"imap-user", "imap user not found at credential_handle imap-user"},
        {"imap-pass", "imap password not found at credential_handle imap-pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        // Each case gets its own store, otherwise the removals would add up from case to case.
        Fixture f;
        ASSERT_TRUE(f.store->remove(c.remove));
        // IMAP is switched on for all cases, since the two IMAP secrets are needed only then.
        auto channel = f.channel(true);
        auto started = channel.start(CancelToken::never());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), ChannelError::auth_failed(c.text));
        EXPECT_EQ(channel.state(), ChannelStatus::Starting);
        EXPECT_FALSE(channel.polling());
        // The SMTP secrets are dealt with before the IMAP ones. When only an IMAP secret is
        // missing, the sending half is therefore ready although start reported a failure.
        const bool smtp_part_done = std::string(c.remove).starts_with("imap");
        // The half-started channel still sends, and a second start does not repair it.
        auto sent = channel.send(to("alice@example.com", "x"),
                                 CancelToken::never());
        EXPECT_EQ(sent.has_value(), smtp_part_done);
        if (smtp_part_done) {
            ASSERT_TRUE(channel.start(CancelToken::never()));
            EXPECT_FALSE(channel.polling());
            // The failed start queued nothing of its own besides Started, even though state() had
            // still said Starting after it.
            EXPECT_EQ(events_of(channel),
                      std::vector<ChannelEvent>{ChannelEvent::status(ChannelStatus::Started)});
        }
    }
}

// Checks one successful send from both ends: the result handed to the caller, and the envelope and
// data that the server received.
TEST(EmailChannel, SendsOneMessageAndNamesItByTheQueueId) {
    Fixture f;
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // The recipient has a display name, to show that the envelope gets the bare address while the
    // To header keeps the full form.
    auto message = to("Alice <alice@example.com>", "build done");
    // reply_to must have no effect: the send still succeeds, and the message carries no
    // In-Reply-To header.
    message.reply_to = "ignored@x";
    auto sent = channel.send(message, CancelToken::never());
    ASSERT_TRUE(sent) << sent.error().display();
    // The id is read from the server's final reply and is not the "smtp-" hash that
    // message_id_from_reply falls back to.
    EXPECT_EQ(sent->message_id, "4F2A81C0");
    EXPECT_EQ(sent->conversation_id, "Alice <alice@example.com>");
    // The bound lies in November 2023, so this only checks that the value is a current time in
    // Unix seconds.
    EXPECT_GT(sent->timestamp, 1700000000);
    const auto messages = f.smtp.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, "bot@example.com");
    EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string>{"alice@example.com"});
    const std::string& data = messages[0].data;
    EXPECT_TRUE(data.starts_with("From: Quorvel <bot@example.com>\r\nTo: Alice "
                                 "<alice@example.com>\r\nSubject: \r\n"))
        << data;
    EXPECT_NE(data.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    // The blank line parts headers from body. The last CRLF was added by build_message, as the
    // text itself has none.
    EXPECT_TRUE(data.ends_with("\r\n\r\nbuild done\r\n"));
    EXPECT_EQ(data.find("In-Reply-To"), std::string::npos);
    // No recorded delay means that the first attempt succeeded.
    EXPECT_TRUE(f.waits.empty());
}

// Ties each class of SMTP failure to its channel error and its number of attempts: a 451 is tried
// again, while a 535 or 550 ends the send at once.
TEST(EmailChannel, RetriesOnlyTransientFailures) {
    struct Case {
        const char* name;
        SmtpStage stage;
        std::string reply;
        ChannelError::Kind kind;
        std::size_t connections;
        std::vector<std::chrono::milliseconds> waits;
    };
    // Five attempts have four pauses between them, each twice the one before: 200, 400, 800 and
    // 1600 ms. The other two cases stop after one connection with no pause.
    const std::vector<Case> cases = {
        {"451 every time", SmtpStage::Data, "451 4.3.0 try again later",
         ChannelError::Kind::Transport, 5, {200ms, 400ms, 800ms, 1600ms}},
        {"535", SmtpStage::Auth, "535 5.7.8 Authentication credentials invalid",
         ChannelError::Kind::AuthFailed, 1, {}},
        {"550", SmtpStage::Rcpt, "550 5.1.1 mailbox unavailable", ChannelError::Kind::Rejected, 1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The server gives this reply at the chosen stage on every connection, so trying again
        // cannot succeed.
        f.smtp.always(c.stage, c.reply);
        auto channel = f.channel();
        ASSERT_TRUE(channel.start(CancelToken::never()));
        auto sent = channel.send(to("alice@example.com", "x"),
                                 CancelToken::never());
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().kind(), c.kind);
        // The server's own words must survive into the error, since they tell the user what went
        // wrong.
        EXPECT_NE(sent.error().text().find(c.reply), std::string::npos) << sent.error().text();
        // Each attempt opens its own connection, so the connection count equals the number of
        // attempts.
        EXPECT_EQ(f.smtp.connection_count(), c.connections);
        EXPECT_EQ(f.waits, c.waits);
    }
    // A transient failure, then success.
    Fixture f;
    // Two failing replies and then normal service: the third attempt succeeds after pauses of 200
    // and 400 ms. 421 is a 4xx code and is retried just like 451.
    f.smtp.script(SmtpStage::Data, {"451 4.3.0 later", "421 4.4.2 timeout"});
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto sent = channel.send(to("alice@example.com", "x"),
                             CancelToken::never());
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
    // The refused attempts must leave no copy behind, so that the recipient gets the mail once.
    EXPECT_EQ(f.smtp.messages().size(), 1u);
}

// A send that hangs must produce one note naming the server and its port, so that a user can see
// what the program is waiting for.
TEST(EmailChannel, ASendHeldUpByASilentServerIsNamedOnce) {
    Fixture f;
    // A mail server that takes the connection and never says a word.
    auto silent_options = imap_options();
    // An IMAP test server can stand in for the mail server here: it never speaks, so its protocol
    // makes no difference. The client is left waiting for the SMTP greeting.
    silent_options.silent = true;
    qorva_testkit::ImapServer silent(silent_options);
    auto config = f.config(false);
    config.smtp.port = silent.port();
    // Guards notes, as the callback may run on a thread other than the one that sends. Both are
    // declared before the channel because the callback refers to them.
    std::mutex mutex;
    std::vector<std::string> notes;
    EmailChannelOptions options;
    options.extra_ca_file = qorva_testkit::test_certificates().ca_file;
    // Far longer than the 10 ms after which a send counts as slow, so the note is due well before
    // the first attempt gives up.
    options.smtp_timeout = 300ms;
    // Does nothing, so any further attempts follow without a pause.
    options.attempt_wait = [](std::chrono::milliseconds, const CancelToken&) {};
    options.slow_send_after = 10ms;
    options.slow_send_note = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        notes.emplace_back(line);
    };
    EmailChannel channel("mail", config, f.store, std::move(options));
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto sent = channel.send(to("alice@example.com", "x"), CancelToken::never());
    ASSERT_FALSE(sent);
    // The lock is taken for reading as well, in case the callback is still at work.
    std::lock_guard lock(mutex);
    // Comparing the whole list checks the wording and also that the note came only once.
    EXPECT_EQ(notes, std::vector<std::string>{"quorvel-core: e-mail channel mail: still waiting for the SMTP server "
                                              "127.0.0.1:" + std::to_string(silent.port())});
}

// The recipient must be exactly one mailbox. Anything else is refused with the reason from
// read_mailbox, followed by a hint on how to set the address.
TEST(EmailChannel, RefusesRecipientsThatAreNotOneMailbox) {
    // The cases cover empty text, text without '@', line breaks that would start a new header
    // line, and two addresses in one string. The line break check runs first, so those cases
    // report the break and not an invalid address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "envelope: to : empty address"},
        {"email", "envelope: to email: missing '@'"},
        {"alice@example.com\r\nBcc: eve@evil.test", "envelope: to alice@example.com\r\nBcc: "
                                                    "eve@evil.test: contains a line break or NUL"},
        {"alice@example.com\nSubject: pwned", "envelope: to alice@example.com\nSubject: pwned: "
                                              "contains a line break or NUL"},
        {"alice@example.com, eve@evil.test", "envelope: to alice@example.com, eve@evil.test: "
                                             "invalid address"},
    };
    Fixture f;
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    const std::string hint = " (the e-mail channel needs a recipient address as the conversation id; a cron "
                             "channel job sends to the channel's name, so name the channel file after the address)";
    for (const auto& [recipient, text] : cases) {
        auto sent = channel.send(to(recipient, "x"), CancelToken::never());
        ASSERT_FALSE(sent) << recipient;
        EXPECT_EQ(sent.error(), ChannelError::rejected(text + hint));
    }
    // The count stays at zero because the recipient is checked before any connection is opened.
    EXPECT_EQ(f.smtp.connection_count(), 0u);

    Fixture bad_from;
    auto config = bad_from.config(false);
    // The sender address goes through the same check, but only when a message is sent: start still
    // succeeds with this value.
    config.from_address = "bot@example.com\r\nBcc: eve@evil.test";
    EmailChannelOptions options;
    options.extra_ca_file = qorva_testkit::test_certificates().ca_file;
    EmailChannel from_channel("mail", config, bad_from.store, options);
    ASSERT_TRUE(from_channel.start(CancelToken::never()));
    auto sent =
        from_channel.send(to("alice@example.com", "x"), CancelToken::never());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ChannelError::Kind::Rejected);
    // The word "from" in the prefix tells a bad sender setting apart from a bad recipient.
    EXPECT_TRUE(sent.error().text().starts_with("envelope: from ")) << sent.error().text();
}

// Runs the whole exchange: a mail is fetched over IMAP, becomes an event, and its conversation id
// serves as the address of the reply.
TEST(EmailChannel, PollsTheMailboxWhileStartedAndRepliesToTheSender) {
    Fixture f;
    auto channel = f.channel(true);
    // Delivered before the start, so the mail is already waiting when polling begins.
    f.imap->deliver("From: Alice <alice@example.com>\r\nSubject: status?\r\nMessage-ID: "
                    "<q1@example.com>\r\nDate: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nhow is it "
                    "going\r\n");
    // Capture begins before the start, so that log records from the login are included too.
    qorva_base::LogCapture logs;
    ASSERT_TRUE(channel.start(CancelToken::never()));
    EXPECT_TRUE(channel.polling());
    std::vector<ChannelEvent> events;
    // Polling runs in the background, so the test asks again every 10 ms, up to 500 times, which
    // is about five seconds. Events are gathered over several calls because each call empties the
    // queue.
    for (int i = 0; i < 500 && events.size() < 2; ++i) {
        for (auto& e : events_of(channel))
            events.push_back(std::move(e));
        if (events.size() < 2) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], ChannelEvent::status(ChannelStatus::Started));
    const auto* message = events[1].as_message();
    ASSERT_NE(message, nullptr);
    // The id comes without the angle brackets of the Message-ID header.
    EXPECT_EQ(message->message_id, "q1@example.com");
    EXPECT_EQ(message->sender, "Alice <alice@example.com>");
    // The subject comes first, then an empty line, then the body without its final line break.
    EXPECT_EQ(message->text, "status?\n\nhow is it going");
    // 10:00 at +0200 is 08:00 UTC on 1 July 2025, which is 1751356800 in Unix seconds. Ignoring
    // the offset would give a value 7200 higher.
    EXPECT_EQ(message->timestamp, 1751356800);
    EXPECT_EQ(channel.last_seen_uid(), 1u);

    // The conversation id is passed on unchanged, which shows that it is a valid recipient by
    // itself.
    auto sent = channel.send(to(message->conversation_id, "all good"),
                             CancelToken::never());
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_EQ(f.smtp.messages().size(), 1u);
    EXPECT_EQ(f.smtp.messages()[0].rcpt_to, std::vector<std::string>{"alice@example.com"});

    ASSERT_TRUE(channel.stop());
    EXPECT_FALSE(channel.polling());
    // Only the Stopped event is left, so neither the reply nor later polls queued the same mail
    // again.
    EXPECT_EQ(events_of(channel), std::vector<ChannelEvent>{ChannelEvent::status(ChannelStatus::Stopped)});
    // The last UID survives a stop and start of the same object.
    ASSERT_TRUE(channel.start(CancelToken::never()));
    EXPECT_EQ(channel.last_seen_uid(), 1u);
    ASSERT_TRUE(channel.stop());

    // Both the message and the separate fields are searched, since a secret could turn up in
    // either.
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find(kSecret), std::string::npos) << record.message;
        for (const auto& [name, value] : record.fields)
            EXPECT_EQ(value.to_text().find(kSecret), std::string::npos) << name;
    }
}

// Makes both logins fail, SMTP through the server's answer and IMAP through an unusable password,
// and then searches every text this produces.
TEST(EmailChannel, NoFailureTextOrLogLineCarriesTheSecret) {
    Fixture f;
    f.smtp.always(SmtpStage::Auth, "535 5.7.8 Authentication credentials invalid");
    // The value still begins with kSecret, so the searches below would find it. The line break
    // would end the IMAP command early and turn the rest into a second command.
    ASSERT_TRUE(f.store->set("imap-pass", kSecret + "\r\nA9 LOGOUT"));
    qorva_base::LogCapture logs;
    auto channel = f.channel(true);
    // The start succeeds although the IMAP password cannot be used; the problem shows only in the
    // log of the polling.
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto sent = channel.send(to("alice@example.com", "x"),
                             CancelToken::never());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display().find(kSecret), std::string::npos);
    // Waits up to about five seconds for the first IMAP log record, as the failed poll happens in
    // the background.
    for (int i = 0; i < 500 && logs.records_for(kImapLogTarget).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // Polling is stopped before the records are read, so that they are not still growing.
    ASSERT_TRUE(channel.stop());
    const auto imap_logs = logs.records_for(kImapLogTarget);
    ASSERT_FALSE(imap_logs.empty());
    EXPECT_EQ(imap_logs[0].message, "imap poll iteration failed; will retry");
    // No connection was made: the password is refused before the client contacts the server.
    EXPECT_EQ(f.imap->connection_count(), 0u);
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find(kSecret), std::string::npos) << record.message;
        for (const auto& [name, value] : record.fields)
            EXPECT_EQ(value.to_text().find(kSecret), std::string::npos) << name;
    }
}

} // namespace channel_test
} // namespace
