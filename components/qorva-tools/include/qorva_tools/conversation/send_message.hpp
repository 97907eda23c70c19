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

    friend bool operator==(const MessageTarget&, const MessageTarget&) = default;
};

/// The target, or "Unknown platform: <p>. Available: <the 17 names joined by ", ">".
[[nodiscard]] std::expected<MessageTarget, std::string> parse_target(std::string_view text);

/// How messages are delivered. Thread-safe: calls may run at once.
class MessageTransport {
public:
    virtual ~MessageTransport() = default;
    /// The platform's message id when it gave one, or the error text of any delivery problem.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string>
    send(const MessageTarget& target, std::string_view text,
         const qorva_runtime::CancelToken& cancel) = 0;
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
