/*
 * Drives a ChannelManager with real background pollers against fake channels, most of them
 * answering from a shared Script. The test keeps one pointer to the Script and the adapter
 * another, so answers can be set and counters read after the adapter has moved into the manager.
 * Tests that read events subscribe before start_all, since an event sent with no receiver is
 * dropped. Polling runs on other threads, so the checks wait for a counter or an event with a time
 * limit instead of expecting an immediate result.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <qorva_base/log.hpp>
#include <qorva_channels/manager/manager.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace qorva_channels;
using qorva_runtime::CancelToken;

/// A channel whose answers a test sets; counts its calls.
struct Script {
    // Guards polls only; the counters and flags are atomics instead.
    std::mutex mutex;
    std::vector<std::expected<std::vector<ChannelEvent>, ChannelError>>
        polls; // front first; then empty lists
    // Read inside start, which start_all runs on the calling thread, so a test may change it
    // between two calls without a lock.
    std::optional<ChannelError> start_error;
    std::atomic<int> starts{0};
    std::atomic<int> poll_count{0};
    std::atomic<int> sends{0};
    std::atomic<bool> in_poll{false};
    std::atomic<bool> send_overlapped_poll{false};
    // To be set before start_all, as the poller reads it without a lock.
    std::chrono::milliseconds poll_delay{0};
};

class ScriptedChannel final : public ChannelAdapter {
public:
    ScriptedChannel(std::string name, std::shared_ptr<Script> script)
        : m_name(std::move(name)), m_script(std::move(script)) {}
    std::string name() const override { return m_name; }
    std::string kind() const override { return "test"; }
    std::expected<void, ChannelError> start(const CancelToken&) override {
        // Counted before the failure check, so a refused start counts as well.
        ++m_script->starts;
        // Copied, not moved, so the same error comes back on each start until the test resets it.
        if (m_script->start_error) return std::unexpected(*m_script->start_error);
        return {};
    }
    std::expected<void, ChannelError> stop() override { return {}; }
    std::expected<std::vector<ChannelEvent>, ChannelError> poll_events() override {
        // Stays raised through the delay, so a send running at the same time can notice the
        // overlap.
        m_script->in_poll = true;
        ++m_script->poll_count;
        // Sleeps without the script mutex but inside the manager's channel lock, which stretches
        // the time a send has to wait.
        if (m_script->poll_delay.count() > 0) std::this_thread::sleep_for(m_script->poll_delay);
        // The answer once the script has run dry: a success with no events.
        std::expected<std::vector<ChannelEvent>, ChannelError> answer = std::vector<ChannelEvent>{};
        {
            std::lock_guard lock(m_script->mutex);
            if (!m_script->polls.empty()) {
                answer = std::move(m_script->polls.front());
                m_script->polls.erase(m_script->polls.begin());
            }
        }
        m_script->in_poll = false;
        return answer;
    }
    std::expected<SendReceipt, ChannelError> send(OutgoingMessage message,
                                                  const CancelToken&) override {
        ++m_script->sends;
        if (m_script->in_poll) m_script->send_overlapped_poll = true;
        // Built from the message so a test can tell which one went out: text "hi" to "conv" gives
        // id "m-hi" and conversation "conv".
        return SendReceipt{"m-" + message.text, message.conversation_id, 7};
    }
    std::string_view config_schema() const override { return "{}"; }

private:
    std::string m_name;
    std::shared_ptr<Script> m_script;
};

// Only the id varies, and it is what tells two messages apart in comparisons.
InboundMessage message(std::string id) {
    return InboundMessage{std::move(id), "c", "s", "t", {}, 1};
}

// Tries for about five seconds, 500 times 10 ms, and checks one last time after the final sleep.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(ChannelError, DisplayTexts) {
    EXPECT_EQ(ChannelError::not_started().display(), "channel not started");
    EXPECT_EQ(ChannelError::auth_failed("x").display(), "auth failed: x");
    EXPECT_EQ(ChannelError::transport("timeout").display(), "transport: timeout");
    EXPECT_EQ(ChannelError::config("x").display(), "config: x");
    EXPECT_EQ(ChannelError::rejected("status 400").display(), "rejected by platform: status 400");
    // An empty reason keeps the prefix and its trailing space.
    EXPECT_EQ(ChannelError::rejected("").display(), "rejected by platform: ");
    EXPECT_EQ(ChannelError::other("x").display(), "channel error: x");
}

TEST(ChannelManager, EmptyManagerStartsNothingAndUnknownNamesAreRefused) {
    ChannelManager manager;
    EXPECT_TRUE(manager.start_all(CancelToken::never()));
    EXPECT_TRUE(manager.start_all(CancelToken::never()));
    // The refusal comes from the name lookup, as a config error, before an adapter is involved.
    auto sent = manager.send("discord", {"1", "hi", std::nullopt}, CancelToken::never());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "config: unknown channel: discord");
}

TEST(ChannelManager, PollsAndBroadcastsEventsInOrderWithTheChannelName) {
    auto script = std::make_shared<Script>();
    // One poll returns three events, so the order within a single pass is tested too.
    script->polls.push_back(std::vector<ChannelEvent>{
        ChannelEvent::message(message("a")), ChannelEvent::status(ChannelStatus::Connected),
        ChannelEvent::message(message("b"))});
    ChannelManager manager(20ms);
    auto events = manager.subscribe();
    manager.register_channel(std::make_unique<ScriptedChannel>("one", script));
    ASSERT_TRUE(manager.start_all(CancelToken::never()));
    EXPECT_TRUE(manager.has_poller("one"));
    std::vector<NamedChannelEvent> got;
    for (int i = 0; i < 3; ++i) {
        auto next = events.recv_for(5s, CancelToken::never());
        ASSERT_TRUE(next) << i;
        got.push_back(std::move(*next));
    }
    EXPECT_EQ(got[0].first, "one");
    EXPECT_EQ(got[0].second, ChannelEvent::message(message("a")));
    EXPECT_EQ(got[1].second, ChannelEvent::status(ChannelStatus::Connected));
    EXPECT_EQ(got[2].second, ChannelEvent::message(message("b")));
    // Polling goes on; empty passes broadcast nothing.
    ASSERT_TRUE(eventually([&] { return script->poll_count >= 3; }));
    // At least three polls have begun and only the first had events to give, so nothing more may
    // be waiting in the receiver.
    EXPECT_FALSE(events.try_recv());
    // A second start_all starts nothing again.
    ASSERT_TRUE(manager.start_all(CancelToken::never()));
    EXPECT_EQ(script->starts, 1);
}

TEST(ChannelManager, NotStartedEndsPollingSilentlyAndTransportErrorsWarn) {
    qorva_base::LogCapture logs;
    auto quiet = std::make_shared<Script>();
    quiet->polls.push_back(std::unexpected(ChannelError::not_started()));
    auto noisy = std::make_shared<Script>();
    noisy->polls.push_back(std::unexpected(ChannelError::transport("timeout")));
    noisy->polls.push_back(std::vector<ChannelEvent>{ChannelEvent::message(message("after"))});
    ChannelManager manager(20ms);
    auto events = manager.subscribe();
    manager.register_channel(std::make_unique<ScriptedChannel>("quiet", quiet));
    manager.register_channel(std::make_unique<ScriptedChannel>("noisy", noisy));
    ASSERT_TRUE(manager.start_all(CancelToken::never()));
    // The quiet channel sends nothing and noisy fails on its first poll, so the first event to
    // arrive proves that noisy went on after its error.
    auto next = events.recv_for(5s, CancelToken::never());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, "noisy");
    // Polled once, and then no more: a while after its one poll it has still had only that one.
    ASSERT_TRUE(eventually([&] { return quiet->poll_count >= 1; }));
    // At a 20 ms period this leaves room for about five more polls if the loop were still running.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(quiet->poll_count, 1);
    std::vector<qorva_base::LogRecord> warnings;
    for (auto& record : logs.records_for(kManagerLogTarget)) {
        if (record.message == "poll_events errored; backing off one tick")
            warnings.push_back(record);
    }
    // One warning for noisy's transport error and none for quiet, whose NotStarted ends the loop
    // without a log line.
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].level, qorva_base::LogLevel::Warn);
    ASSERT_EQ(warnings[0].fields.size(), 2U);
    EXPECT_EQ(warnings[0].fields[0].first, "channel");
    EXPECT_EQ(warnings[0].fields[0].second, qorva_base::LogValue("noisy"));
    EXPECT_EQ(warnings[0].fields[1].second, qorva_base::LogValue("transport: timeout"));
}

TEST(ChannelManager, AFailingStartIsLoggedTheOthersStartAndALaterCallRetries) {
    auto first = std::make_shared<Script>();
    auto failing = std::make_shared<Script>();
    failing->start_error = ChannelError::auth_failed("no token");
    auto third = std::make_shared<Script>();
    ChannelManager manager(20ms);
    manager.register_channel(std::make_unique<ScriptedChannel>("a", first));
    manager.register_channel(std::make_unique<ScriptedChannel>("b", failing));
    manager.register_channel(std::make_unique<ScriptedChannel>("c", third));
    qorva_base::LogCapture logs;
    auto started = manager.start_all(CancelToken::never());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "auth failed: no token");
    EXPECT_TRUE(manager.has_poller("a"));
    // A failed start leaves no poller, which is why the next start_all tries b again.
    EXPECT_FALSE(manager.has_poller("b"));
    EXPECT_TRUE(manager.has_poller("c"));
    EXPECT_EQ(third->starts, 1);
    const auto warnings = logs.records_for(kManagerLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "channel failed to start; the others go on");
    failing->start_error.reset();
    ASSERT_TRUE(manager.start_all(CancelToken::never()));
    // Channels a and c already have pollers and are skipped, so only b's count moves, from 1 to 2.
    EXPECT_EQ(first->starts, 1);
    EXPECT_EQ(failing->starts, 2);
    EXPECT_EQ(third->starts, 1);
    EXPECT_TRUE(manager.has_poller("b"));
}

TEST(ChannelManager, ChannelsLearnWhetherTheBroadcastHasAReader) {
    struct Probing final : ChannelAdapter {
        // Points at a variable of the test that must outlive the adapter; it is declared before
        // the manager and so destroyed after it.
        std::function<bool()>* out;
        explicit Probing(std::function<bool()>* o) : out(o) {}
        std::string name() const override { return "p"; }
        std::string kind() const override { return "test"; }
        std::expected<void, ChannelError> start(const CancelToken&) override { return {}; }
        std::expected<void, ChannelError> stop() override { return {}; }
        std::expected<std::vector<ChannelEvent>, ChannelError> poll_events() override {
            return std::vector<ChannelEvent>{};
        }
        std::expected<SendReceipt, ChannelError> send(OutgoingMessage, const CancelToken&) override {
            return SendReceipt{};
        }
        std::string_view config_schema() const override { return "{}"; }
        void set_inbound_reader(std::function<bool()> has_reader) override { *out = std::move(has_reader); }
    };
    std::function<bool()> has_reader;
    ChannelManager manager(20ms);
    manager.register_channel(std::make_unique<Probing>(&has_reader));
    ASSERT_TRUE(manager.start_all(CancelToken::never()));
    // The callback must have been handed over by now; calling an empty std::function would throw.
    ASSERT_TRUE(has_reader);
    EXPECT_FALSE(has_reader());
    {
        // The scope ends this subscription, after which the callback must report no reader again:
        // it looks at the live count, not at a value taken at start.
        auto reader = manager.subscribe();
        EXPECT_TRUE(has_reader());
    }
    EXPECT_FALSE(has_reader());
}

TEST(ChannelManager, ReRegisteringReplacesTheChannelAndStopsItsPoller) {
    auto old_script = std::make_shared<Script>();
    ChannelManager manager(10ms);
    manager.register_channel(std::make_unique<ScriptedChannel>("x", old_script));
    ASSERT_TRUE(manager.start_all(CancelToken::never()));
    // Makes sure the old poller is really running before its channel is replaced.
    ASSERT_TRUE(eventually([&] { return old_script->poll_count >= 2; }));
    auto new_script = std::make_shared<Script>();
    manager.register_channel(std::make_unique<ScriptedChannel>("x", new_script));
    // The entry goes at once, even if the old loop is still finishing a pass.
    EXPECT_FALSE(manager.has_poller("x"));
    // Gives the old loop five periods of 10 ms to notice the stop; after that its count must stand
    // still for another ten.
    std::this_thread::sleep_for(50ms);
    const int polled = old_script->poll_count;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(old_script->poll_count, polled);
    ASSERT_TRUE(manager.start_all(CancelToken::never()));
    EXPECT_EQ(new_script->starts, 1);
    auto sent = manager.send("x", {"conv", "hi", std::nullopt}, CancelToken::never());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (SendReceipt{"m-hi", "conv", 7}));
    EXPECT_EQ(new_script->sends, 1);
    EXPECT_EQ(old_script->sends, 0);
}

TEST(ChannelManager, ASendWaitsForARunningPoll) {
    auto script = std::make_shared<Script>();
    // Polls of 30 ms on a 1 ms interval keep the channel busy nearly the whole time, so without
    // the lock the sends below would very likely run into one and set send_overlapped_poll.
    script->poll_delay = 30ms;
    ChannelManager manager(1ms);
    manager.register_channel(std::make_unique<ScriptedChannel>("slow", script));
    ASSERT_TRUE(manager.start_all(CancelToken::never()));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(manager.send("slow", {"c", "t", std::nullopt}, CancelToken::never()));
    }
    EXPECT_FALSE(script->send_overlapped_poll);
    EXPECT_EQ(script->sends, 20);
}

} // namespace
