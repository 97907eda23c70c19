/*
 * Resolves a textual delivery target to a platform, chat and thread, then hands one message to a
 * MessageTransport and reports the outcome as JSON. The tool asks its transport for the registered
 * channels on each send, since a channel's name may replace the platform name and a platform with
 * one channel is routed to that channel. NullMessageTransport refuses each send, so a tool built
 * with it still resolves targets but delivers nothing.
 */
#include <qorva_tools/conversation/send_message.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace qorva_tools::send_message {
namespace {

using nlohmann::json;
using P = MessagePlatform;

// Lookup by name, the error text and all_platforms go through this array, so a new enum value must
// be added here as well as to the switch in platform_name. The order is the one shown in the error
// text.
constexpr std::array<MessagePlatform, 17> platforms{
    P::Telegram, P::Discord,       P::Slack,    P::Whatsapp, P::Signal, P::Bluebubbles,
    P::Qqbot,    P::Matrix,        P::Mattermost, P::Homeassistant, P::Dingtalk, P::Feishu,
    P::Wecom,    P::WecomCallback, P::Weixin,   P::Email,    P::Sms};

std::string available_names() {
    std::string out;
    for (auto platform : platforms) {
        if (!out.empty()) out += ", ";
        out += platform_name(platform);
    }
    return out;
}

json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

} // namespace

std::span<const MessagePlatform> all_platforms() {
    return platforms;
}

std::string_view platform_name(MessagePlatform platform) {
    switch (platform) {
    case P::Telegram: return "telegram";
    case P::Discord: return "discord";
    case P::Slack: return "slack";
    case P::Whatsapp: return "whatsapp";
    case P::Signal: return "signal";
    case P::Bluebubbles: return "bluebubbles";
    case P::Qqbot: return "qqbot";
    case P::Matrix: return "matrix";
    case P::Mattermost: return "mattermost";
    case P::Homeassistant: return "homeassistant";
    case P::Dingtalk: return "dingtalk";
    case P::Feishu: return "feishu";
    case P::Wecom: return "wecom";
    case P::WecomCallback: return "wecom_callback";
    case P::Weixin: return "weixin";
    case P::Email: return "email";
    case P::Sms: return "sms";
    }
    // Reached only for a value outside the listed enumerators; without it control would run off
    // the end of a non-void function.
    return "telegram";
}

// Exact, case-sensitive match; resolve_target lower-cases a typed platform name before looking it
// up here.
std::optional<MessagePlatform> platform_from_name(std::string_view name) {
    for (auto platform : platforms) {
        if (platform_name(platform) == name) return platform;
    }
    return std::nullopt;
}

// The channel's own platform word wins, because it may be one that has no MessagePlatform value,
// and then the platform field says nothing about it.
std::string MessageTarget::platform_word() const {
    return channel_platform.empty() ? std::string(platform_name(platform)) : channel_platform;
}

std::string MessageTarget::channel_name() const {
    return channel.empty() ? std::string(platform_name(platform)) : channel;
}

namespace {

/// The chat and thread parts after the first colon of `trimmed`.
void read_rest(MessageTarget& target, std::string_view trimmed, std::size_t colon) {
    // The caller must have set the platform fields already, since the matrix case below depends on
    // platform_word. Without a colon, or with nothing after it, chat_id and thread_id stay unset.
    if (colon == std::string_view::npos) return;
    const auto rest = qorva_base::trim(trimmed.substr(colon + 1));
    if (rest.empty()) return;
    const auto second = rest.find(':');
    // A Matrix room id ("!room1:localhost") or alias holds its server after a colon, and Matrix
    // rooms have no thread part: the rest is the room, whole.
    if (target.platform_word() == "matrix") {
        target.chat_id = std::string(rest);
        return;
    }
    // For "telegram: 12 : 7" the rest is "12 : 7", giving chat "12" and thread "7". Only the first
    // colon of the rest splits, so "12:7:8" gives thread "7:8".
    target.chat_id = std::string(qorva_base::trim(rest.substr(0, second)));
    if (second != std::string_view::npos) {
        const auto thread = qorva_base::trim(rest.substr(second + 1));
        if (!thread.empty()) target.thread_id = std::string(thread);
    }
}

std::string joined_names(std::span<const RegisteredChannel> channels) {
    std::string out;
    for (const auto& channel : channels) out += (out.empty() ? "" : ", ") + channel.name;
    return out;
}

} // namespace

std::expected<MessageTarget, std::string> parse_target(std::string_view text) {
    return resolve_target(text, {});
}

// Order of precedence: a channel's exact name, then a platform name in any ASCII case. For a
// platform, no registered channel gives a plain target, exactly one is chosen implicitly, and
// several are refused because the text does not say which is meant. Failures come back as a
// message listing names that could be used instead.
std::expected<MessageTarget, std::string>
resolve_target(std::string_view text, std::span<const RegisteredChannel> channels) {
    const auto trimmed = qorva_base::trim(text);
    const auto colon = trimmed.find(':');
    // Without a colon, colon is npos and substr takes the whole text as the head.
    const auto head = qorva_base::trim(trimmed.substr(0, colon));
    MessageTarget target;
    // A channel's own name first, exactly: it is what the channel's file calls it.
    const auto named = std::find_if(channels.begin(), channels.end(),
                                    [&](const RegisteredChannel& c) { return c.name == head; });
    if (named != channels.end()) {
        target.channel = named->name;
        target.channel_platform = named->platform;
        // An unrecognised platform word leaves target.platform at its default; channel_platform
        // still carries the word itself.
        if (auto platform = platform_from_name(named->platform)) target.platform = *platform;
        read_rest(target, trimmed, colon);
        return target;
    }
    const std::string name = qorva_base::to_ascii_lowercase(head);
    const auto platform = platform_from_name(name);
    if (!platform) {
        std::string message = fmt::format("Unknown platform: {}. Available: {}", name, available_names());
        if (!channels.empty()) message += fmt::format(". Registered channels: {}", joined_names(channels));
        return std::unexpected(std::move(message));
    }
    target.platform = *platform;
    std::vector<RegisteredChannel> of_platform;
    for (const auto& channel : channels)
        if (channel.platform == name) of_platform.push_back(channel);
    if (of_platform.size() > 1) {
        return std::unexpected(fmt::format("Platform '{}' has {} registered channels ({}): name the channel "
                                           "in the target instead, as '<channel>:<chat_id>'",
                                           name, of_platform.size(), joined_names(of_platform)));
    }
    if (of_platform.size() == 1) {
        target.channel = of_platform.front().name;
        target.channel_platform = of_platform.front().platform;
    }
    read_rest(target, trimmed, colon);
    return target;
}

std::expected<std::optional<std::string>, std::string>
NullMessageTransport::send(const MessageTarget& target, std::string_view,
                           const qorva_runtime::CancelToken&) {
    return std::unexpected(fmt::format(
        "No message transport configured for platform '{}'. Wire a MessageTransport "
        "implementation when constructing SendMessageTool.",
        target.platform_word()));
}

// The transport must not be null, as run calls it without a test.
SendMessageTool::SendMessageTool(std::shared_ptr<MessageTransport> transport)
    : CatalogTool(ToolKind::SendMessage), m_transport(std::move(transport)) {}

json SendMessageTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"target",
           {{"type", "string"},
            {"description", "Delivery target. Format: 'platform', 'platform:chat_id', or "
                            "'platform:chat_id:thread_id'; a registered channel's name may stand "
                            "for the platform ('team-slack:C0123')."}}},
          {"message", {{"type", "string"}, {"description", "The message text to send."}}}}},
        {"required", json::array({"target", "message"})},
    };
}

ToolOutput SendMessageTool::execute(json input) const {
    // Without a context there is no cancel signal to pass on, so the send gets the never token.
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput SendMessageTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

ToolOutput SendMessageTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    // target → message → parse → one send → document.
    const auto target = input.is_object() ? input.find("target") : input.end();
    if (!input.is_object() || target == input.end() || !target->is_string() ||
        qorva_base::trim(target->get_ref<const std::string&>()).empty()) {
        return ToolOutput::error("Missing required parameter: 'target'");
    }
    const auto message = input.find("message");
    // Unlike the target, the message is not trimmed: text of spaces alone passes and is sent as
    // given.
    if (message == input.end() || !message->is_string() ||
        message->get_ref<const std::string&>().empty()) {
        return ToolOutput::error("Missing required parameter: 'message'");
    }
    // Held in a local because resolve_target sees the channels only as a span, whose storage must
    // outlive the call.
    const auto registered = m_transport->channels();
    auto parsed = resolve_target(target->get_ref<const std::string&>(), registered);
    if (!parsed) return ToolOutput::error(std::move(parsed.error()));
    auto sent = m_transport->send(*parsed, message->get_ref<const std::string&>(), cancel);
    // Transport failures are wrapped as a JSON object, whereas the input errors above are plain
    // text.
    if (!sent) return ToolOutput::error(qorva_json::to_compact(json{{"error", sent.error()}}));
    return ToolOutput::success(qorva_json::to_compact(json{
        {"chat_id", optional_text(parsed->chat_id)},
        {"message_id", optional_text(*sent)},
        {"platform", parsed->platform_word()},
        {"success", true},
        {"thread_id", optional_text(parsed->thread_id)},
    }));
}

} // namespace qorva_tools::send_message
