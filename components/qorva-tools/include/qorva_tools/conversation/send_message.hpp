#pragma once
// `send_message`: the model sends a text to a chat platform through a `MessageTransport`; the
// tool knows no chat service itself.
//
//     auto transport = std::make_shared<qorva_tools::send_message::NullMessageTransport>();
//     qorva_tools::send_message::SendMessageTool tool(transport);
//     tool.execute({{"target", "telegram:-100123:17"}, {"message", "done"}});
//     // {"{\"error\":\"No message transport configured for platform 'telegram'. …\"}", true}
//
// Targets are 'platform', 'platform:chat_id' or 'platform:chat_id:thread_id' (`parse_target`):
// the text is split at its first colon, the platform part is ASCII-lower-cased and looked up
// among the 17 platforms, and the rest is split at its first colon again, so further colons
// stay in the thread id; a Matrix target's rest is its room id whole ("matrix:!room1:localhost"),
// the server part included. One send per call, never retried.
//
// The first part may also be the name of a registered channel ("team-slack:C0123"), matched
// exactly before any platform (`resolve_target`): a channel's file names it as it likes, and a
// platform of one registered channel reaches that channel.

#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::send_message {

/// The platforms a target may name, in the order of the "Available" list.
enum class MessagePlatform {
    Telegram,
    Discord,
    Slack,
    Whatsapp,
    Signal,
    Bluebubbles,
    Qqbot,
    Matrix,
    Mattermost,
    Homeassistant,
    Dingtalk,
    Feishu,
    Wecom,
    WecomCallback,
    Weixin,
    Email,
    Sms,
};

/// Every platform, in declaration order.
[[nodiscard]] std::span<const MessagePlatform> all_platforms();
/// The canonical lower-case name: "telegram", …, "wecom_callback", "weixin", "email", "sms".
[[nodiscard]] std::string_view platform_name(MessagePlatform platform);
/// The platform whose canonical name is `name`, byte for byte; nothing otherwise.
[[nodiscard]] std::optional<MessagePlatform> platform_from_name(std::string_view name);

/// A parsed target. `chat_id` is absent when nothing follows the platform and present but empty
/// when an empty chat part stands before a thread part; `thread_id` is never empty.
struct MessageTarget {
    MessagePlatform platform = MessagePlatform::Telegram;
    std::optional<std::string> chat_id;
    std::optional<std::string> thread_id;
    /// The registered channel the message goes through; empty: the one named after `platform`.
    std::string channel;
    /// That channel's platform word ("slack", "msteams"); empty with `channel`.
    std::string channel_platform;

    /// The platform word a result names: the channel's when one was chosen.
    [[nodiscard]] std::string platform_word() const;
    /// The channel to send through: `channel`, else the platform's name.
    [[nodiscard]] std::string channel_name() const;

    friend bool operator==(const MessageTarget&, const MessageTarget&) = default;
};

/// A registered channel a target may name: its name and its platform word.
struct RegisteredChannel {
    std::string name;
    std::string platform;
};

/// The target, or "Unknown platform: <p>. Available: <the 17 names joined by ", ">".
[[nodiscard]] std::expected<MessageTarget, std::string> parse_target(std::string_view text);

/// The target among the registered channels: a first part equal (bytes and case) to a channel's
/// name chooses it; otherwise the part is a platform (`parse_target`), and when channels of that
/// platform are registered, the one of them is chosen, while two or more are refused naming
/// them. An unknown first part also lists the registered names.
[[nodiscard]] std::expected<MessageTarget, std::string>
resolve_target(std::string_view text, std::span<const RegisteredChannel> channels);

/// How messages are delivered. Thread-safe: calls may run at once.
class MessageTransport {
public:
    virtual ~MessageTransport() = default;
    /// The platform's message id when it gave one, or the error text of any delivery problem.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string>
    send(const MessageTarget& target, std::string_view text,
         const qorva_runtime::CancelToken& cancel) = 0;
    /// The channels a target may name; none by default.
    [[nodiscard]] virtual std::vector<RegisteredChannel> channels() const { return {}; }
};

/// The transport before the chat channels are wired: every send fails with "No message transport
/// configured for platform '<name>'. Wire a MessageTransport implementation when constructing
/// SendMessageTool.".
class NullMessageTransport final : public MessageTransport {
public:
    [[nodiscard]] std::expected<std::optional<std::string>, std::string>
    send(const MessageTarget& target, std::string_view text,
         const qorva_runtime::CancelToken& cancel) override;
};

class SendMessageTool final : public CatalogTool {
public:
    explicit SendMessageTool(std::shared_ptr<MessageTransport> transport);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`, the send watching the call's cancellation.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<MessageTransport> m_transport;
};

} // namespace qorva_tools::send_message
