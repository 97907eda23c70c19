#pragma once
// The in-process hook interface: compiled-in observers (the write-verification hook) that the
// engine offers five events, in list order. Plugin hooks and the `[hooks]` commands are separate
// mechanisms and do not implement it. Every handler has a default body that
// answers Continue at once, so an implementation overrides only the events it serves.
//
//     class Audit final : public qorva_config::Hook {
//     public:
//         std::string name() const override { return "audit"; }
//         qorva_config::HookOutcome post_tool_use(std::string_view tool, std::string_view call_id,
//                                                 const qorva_json::Value& input, std::string_view output,
//                                                 bool is_error) override;
//     };
//
// Handlers may block; the engine waits for each one before it offers the event to the next
// hook. Hooks hold no per-call state: one object serves every event of every turn.

#include <qorva_types/message.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_config {

/// No effect.
struct HookContinue {
    friend bool operator==(const HookContinue&, const HookContinue&) = default;
};
/// Replace the tool call's input.
struct HookModifyInput {
    qorva_json::Value input;
    friend bool operator==(const HookModifyInput&, const HookModifyInput&) = default;
};
/// Stop the tool call.
struct HookBlock {
    std::string reason;
    friend bool operator==(const HookBlock&, const HookBlock&) = default;
};
/// Add a message to the conversation.
struct HookInjectMessage {
    qorva_types::Message message;
    friend bool operator==(const HookInjectMessage&, const HookInjectMessage&) = default;
};
/// Switch the model for what follows.
struct HookSwitchModel {
    std::string model;
    friend bool operator==(const HookSwitchModel&, const HookSwitchModel&) = default;
};

/// The variants in this order; the index is what notices show as "Discriminant(n)".
using HookOutcome = std::variant<HookContinue, HookModifyInput, HookBlock, HookInjectMessage, HookSwitchModel>;

/// What `on_turn_start` is given.
struct TurnStartContext {
    std::string model;
    std::uint64_t turn = 0;
    std::uint64_t message_count = 0;
};

/// What `on_turn_end` is given.
struct TurnEndSummary {
    std::uint64_t turn = 0;
    std::uint64_t tool_calls = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

/// What `on_session_end` is given.
struct SessionEndContext {
    std::uint64_t turns = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

class Hook {
public:
    virtual ~Hook() = default;

    /// The name notices use ("[hook:<name>] …").
    [[nodiscard]] virtual std::string name() const = 0;

    /// Before a tool call, with the input as the model sent it.
    [[nodiscard]] virtual HookOutcome pre_tool_use(std::string_view tool_name, const qorva_json::Value& input);
    /// After a tool call, with its result text.
    [[nodiscard]] virtual HookOutcome post_tool_use(std::string_view tool_name, std::string_view call_id,
                                                    const qorva_json::Value& input, std::string_view output,
                                                    bool is_error);
    [[nodiscard]] virtual HookOutcome on_turn_start(std::uint64_t turn, const TurnStartContext& context);
    [[nodiscard]] virtual HookOutcome on_turn_end(std::uint64_t turn, const TurnEndSummary& summary);
    [[nodiscard]] virtual HookOutcome on_session_end(const SessionEndContext& context);
};

} // namespace qorva_config
