/*
 * Checks how a target text becomes a platform, chat and thread, and how the send tool passes the
 * message to its transport and words the outcome. parse_target knows just the fixed platform
 * names, while resolve_target looks at the registered channels as well. The tool refuses bad input
 * before the transport is called, then turns the transport's result into a JSON document. A
 * recording transport shared between test and tool shows what was sent.
 */
#include <qorva_tools/conversation/send_message.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace {

using nlohmann::json;
using qorva_tools::ToolOutput;
using qorva_tools::send_message::MessagePlatform;
using qorva_tools::send_message::MessageTarget;
using qorva_tools::send_message::parse_target;
using qorva_tools::send_message::SendMessageTool;

// The names in the order the error messages list them. The tests compare whole messages, so a new
// platform or another order in the tool needs the same change here.
constexpr const char* all_names =
    "telegram, discord, slack, whatsapp, signal, bluebubbles, qqbot, matrix, mattermost, "
    "homeassistant, dingtalk, feishu, wecom, wecom_callback, weixin, email, sms";

// The text before the first colon is the platform, trimmed and lower-cased; the next colon parts
// the chat from the thread, and later colons stay in the thread, so "discord:1:2:3" gives chat "1"
// and thread "2:3".
TEST(ParseTarget, Cases) {
    struct Case {
        std::string text;
        std::expected<MessageTarget, std::string> expected;
    };
    using P = MessagePlatform;
    // An empty chat and a missing chat are different results: "telegram::17" has the chat ""
    // because a thread follows, while "telegram:" has no chat at all. An empty thread, as in
    // "telegram:42:", counts as missing. The error quotes the platform in lower case, and as
    // nothing for ":123".
    const std::vector<Case> cases = {
        {"Telegram", MessageTarget{P::Telegram, std::nullopt, std::nullopt, "", ""}},
        {"  slack :  C012  ", MessageTarget{P::Slack, "C012", std::nullopt, "", ""}},
        {"telegram:-1001234567890:17585", MessageTarget{P::Telegram, "-1001234567890", "17585", "", ""}},
        // A Matrix room id carries its server after the colon: it is never split.
        {"matrix:!roomid:example.org", MessageTarget{P::Matrix, "!roomid:example.org", std::nullopt, "", ""}},
        {"matrix: #ops:matrix.org:8448 ", MessageTarget{P::Matrix, "#ops:matrix.org:8448", std::nullopt, "", ""}},
        {"telegram::17", MessageTarget{P::Telegram, "", "17", "", ""}},
        {"telegram:42:", MessageTarget{P::Telegram, "42", std::nullopt, "", ""}},
        {"telegram:", MessageTarget{P::Telegram, std::nullopt, std::nullopt, "", ""}},
        {"discord:1:2:3", MessageTarget{P::Discord, "1", "2:3", "", ""}},
        {"WECOM_CALLBACK:x", MessageTarget{P::WecomCallback, "x", std::nullopt, "", ""}},
        {":123", std::unexpected(std::string("Unknown platform: . Available: ") + all_names)},
        {"IRC:#chan", std::unexpected(std::string("Unknown platform: irc. Available: ") + all_names)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_target(c.text), c.expected) << c.text;
}

// A channel name is tried first and must match in letter case. A platform name is matched without
// regard to case and stands in for a channel when exactly one of that platform is registered; with
// two the choice would be a guess, so it is an error that lists both.
TEST(ResolveTarget, AChannelIsReachedByItsNameAndAPlatformByItsOneChannel) {
    using qorva_tools::send_message::RegisteredChannel;
    using qorva_tools::send_message::resolve_target;
    using P = MessagePlatform;
    // Pairs of channel name and platform. "msteams" is not among the names parse_target accepts,
    // and "home" says nothing of its platform, so these two show that the registered platform
    // governs how the target is read.
    const std::vector<RegisteredChannel> one_slack{{"team-slack", "slack"}, {"Ops", "msteams"}, {"home", "matrix"}};
    const std::vector<RegisteredChannel> two_slack{{"a-slack", "slack"}, {"b-slack", "slack"}};
    // Builds an expected target with the last two fields filled in: the channel that was chosen
    // and the platform it was registered under.
    auto to = [](P platform, std::optional<std::string> chat, std::optional<std::string> thread, std::string channel,
                 std::string channel_platform) {
        return MessageTarget{platform, std::move(chat), std::move(thread), std::move(channel), std::move(channel_platform)};
    };
    struct Case {
        std::string text;
        std::vector<RegisteredChannel> channels;
        std::expected<MessageTarget, std::string> expected;
    };
    // For "Ops" the enum field holds Telegram although the channel is registered as "msteams".
    // Code that needs the platform of a resolved channel must therefore read the last field, not
    // the enum. With no channel chosen, as for "telegram:5", both channel fields are empty and the
    // enum is what counts.
    const std::vector<Case> cases = {
        {"team-slack:C0123456789", one_slack, to(P::Slack, "C0123456789", std::nullopt, "team-slack", "slack")},
        // The platform is a fallback: the one Slack channel registered.
        {"SLACK:C1:171", one_slack, to(P::Slack, "C1", "171", "team-slack", "slack")},
        // A channel of a platform the tool does not list is reached by its name, case kept.
        {"Ops:19:abc@thread.v2", one_slack, to(P::Telegram, "19", "abc@thread.v2", "Ops", "msteams")},
        {"ops:19", one_slack,
         std::unexpected(std::string("Unknown platform: ops. Available: ") + all_names +
                         ". Registered channels: team-slack, Ops, home")},
        // A Matrix channel's room keeps its server part, whatever the channel is called.
        {"home:!room:example.org", one_slack, to(P::Matrix, "!room:example.org", std::nullopt, "home", "matrix")},
        {"slack:C1", two_slack,
         std::unexpected(std::string("Platform 'slack' has 2 registered channels (a-slack, b-slack): name the "
                                     "channel in the target instead, as '<channel>:<chat_id>'"))},
        {"b-slack:C2", two_slack, to(P::Slack, "C2", std::nullopt, "b-slack", "slack")},
        // No channel of the platform: the platform's own name, as before, for the manager to refuse.
        {"telegram:5", one_slack, to(P::Telegram, "5", std::nullopt, "", "")},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_target(c.text, c.channels), c.expected) << c.text;
}

/// Records what it is asked to send; answers with a fixed result.
class RecordingTransport final : public qorva_tools::send_message::MessageTransport {
public:
    explicit RecordingTransport(std::expected<std::optional<std::string>, std::string> answer)
        : m_answer(std::move(answer)) {}
    // The unexpected side is a failed delivery; an empty optional is a delivery for which the
    // transport has no message id. The cancel token is left unnamed because this transport answers
    // at once.
    std::expected<std::optional<std::string>, std::string>
    send(const MessageTarget& target, std::string_view text,
         const qorva_runtime::CancelToken&) override {
        // Guards the append to sent against parallel sends. The tests read sent without the lock,
        // which is sound as long as they do so after execute has returned.
        std::lock_guard lock(m_mutex);
        sent.emplace_back(target, std::string(text));
        return m_answer;
    }
    std::vector<std::pair<MessageTarget, std::string>> sent;

private:
    std::mutex m_mutex;
    std::expected<std::optional<std::string>, std::string> m_answer;
};

TEST(SendMessageTool, InputChecksComeInOrder) {
    // The test keeps its own pointer to the transport it gives to the tool, so that it can look at
    // sent afterwards.
    auto transport = std::make_shared<RecordingTransport>(std::optional<std::string>("m1"));
    const SendMessageTool tool(transport);
    struct Case {
        json input;
        std::string message;
    };
    // A target that is absent, not a text or blank gets the same message, and so does input that
    // is no object. With both parameters absent the target is named first.
    const std::vector<Case> cases = {
        {json::object(), "Missing required parameter: 'target'"},
        {{{"target", 12345}}, "Missing required parameter: 'target'"},
        {{{"target", "  "}, {"message", "x"}}, "Missing required parameter: 'target'"},
        {"telegram", "Missing required parameter: 'target'"},
        {{{"target", "telegram"}}, "Missing required parameter: 'message'"},
        {{{"target", "telegram"}, {"message", ""}}, "Missing required parameter: 'message'"},
        {{{"target", "irc"}, {"message", "x"}},
         std::string("Unknown platform: irc. Available: ") + all_names},
    };
    for (const auto& c : cases) EXPECT_EQ(tool.execute(c.input), ToolOutput::error(c.message));
    // No refused input may reach the transport, or a message could go out although the caller was
    // told of an error.
    EXPECT_TRUE(transport->sent.empty());
}

// Transport failures are answered as a JSON document with an error key, unlike the input checks,
// which answer in plain text.
TEST(SendMessageTool, DeliveredAndFailedDocuments) {
    struct Case {
        std::expected<std::optional<std::string>, std::string> answer;
        json input;
        ToolOutput expected;
    };
    // The first row carries a message of one blank: it is delivered, since the message check
    // refuses an empty text but not a blank one. That row also keeps chat_id as "", where the
    // second row, with no chat in its target, gives null.
    const std::vector<Case> cases = {
        {std::optional<std::string>("m-9"), {{"target", "telegram::17"}, {"message", " "}},
         ToolOutput::success(R"({"chat_id":"","message_id":"m-9","platform":"telegram",)"
                             R"("success":true,"thread_id":"17"})")},
        {std::optional<std::string>(), {{"target", "Telegram"}, {"message", "hi"}},
         ToolOutput::success(R"({"chat_id":null,"message_id":null,"platform":"telegram",)"
                             R"("success":true,"thread_id":null})")},
        {std::unexpected(std::string("channel down")), {{"target", "slack:C1"}, {"message", "hi"}},
         ToolOutput::error(R"({"error":"channel down"})")},
    };
    for (const auto& c : cases) {
        auto transport = std::make_shared<RecordingTransport>(c.answer);
        const SendMessageTool tool(transport);
        EXPECT_EQ(tool.execute(c.input), c.expected) << c.input.dump();
        // Stops the test here if nothing was recorded, because the next check reads the first
        // entry. The failing row counts as well: its message was handed over before the transport
        // reported the error.
        ASSERT_EQ(transport->sent.size(), 1u);
        // The message goes unchanged, blanks and all.
        EXPECT_EQ(transport->sent[0].second, c.input.at("message").get<std::string>());
    }
}

TEST(SendMessageTool, TheNullTransportNamesThePlatform) {
    const SendMessageTool tool(
        std::make_shared<qorva_tools::send_message::NullMessageTransport>());
    // The target is valid, so the call gets past the input checks and the error comes from the
    // transport. The tool reports itself available even with this transport in place.
    EXPECT_EQ(tool.execute({{"target", "discord:1:2"}, {"message", "hi"}}),
              ToolOutput::error(
                  R"({"error":"No message transport configured for platform 'discord'. Wire a )"
                  R"(MessageTransport implementation when constructing SendMessageTool."})"));
    EXPECT_TRUE(tool.is_available());
    EXPECT_EQ(tool.category(), qorva_tools::ToolCategory::Exec);
}

} // namespace
