#pragma once
// The in-process hook interface: compiled-in observers (the write-verification hook) that the
// engine offers five events, in list order: the turn events from the turn loop, the tool-use
// events from the tool executor's stages. Both callers use this one interface (the engine names
// it `qorva_agent::engine::Hook`). Plugin hooks and the `[hooks]` commands are separate
// mechanisms and do not implement it. Every handler has a default body that
// answers Continue at once, so an implementation overrides only the events it serves.
//
//     class Audit final : public qorva_config::Hook {
//     public:
//         std::string name() const override { return "audit"; }
//         qorva_config::HookOutcome post_tool_use(std::string_view tool, std::string_view call_id,
//                                                 const qorva_json::Value& input, std::string_view output,
//                                                 bool is_error) const override;
//     };
//
// Handlers may block; the engine waits for each one before it offers the event to the next
// hook. Hooks hold no per-call state: one object serves every event of every turn, from the
// turn's thread and the tool executor's threads, so handlers are const and thread-safe.

#include <qorva_types/message.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_config {

/// What an in-process hook answers. The alternatives are in this order; the index is what
/// notices show as "Discriminant(n)".
struct HookOutcome {
    struct Continue {
        friend bool operator==(const Continue&, const Continue&) = default;
    };
    struct ModifyInput {
        qorva_json::Value input;
        friend bool operator==(const ModifyInput&, const ModifyInput&) = default;
    };
    struct Block {
        std::string reason;
        friend bool operator==(const Block&, const Block&) = default;
    };
    struct InjectMessage {
        qorva_types::Message message;
        friend bool operator==(const InjectMessage&, const InjectMessage&) = default;
    };
    struct SwitchModel {
        std::string model;
        friend bool operator==(const SwitchModel&, const SwitchModel&) = default;
    };

    std::variant<Continue, ModifyInput, Block, InjectMessage, SwitchModel> value;

    [[nodiscard]] static HookOutcome proceed() { return {Continue{}}; }
    [[nodiscard]] static HookOutcome modify_input(qorva_json::Value input) {
        return {ModifyInput{std::move(input)}};
    }
    [[nodiscard]] static HookOutcome block(std::string reason) {
        return {Block{std::move(reason)}};
    }
    [[nodiscard]] static HookOutcome inject(qorva_types::Message message) {
        return {InjectMessage{std::move(message)}};
    }
    [[nodiscard]] static HookOutcome switch_model(std::string model) {
        return {SwitchModel{std::move(model)}};
    }

    friend bool operator==(const HookOutcome&, const HookOutcome&) = default;
};

/// What an `on_turn_start` handler is told besides the turn index.
struct TurnStartContext {
    std::string model;
    std::uint64_t turn = 0;
    std::uint64_t message_count = 0;
    friend bool operator==(const TurnStartContext&, const TurnStartContext&) = default;
};

/// What an `on_turn_end` handler is told besides the turn index.
struct TurnEndSummary {
    std::uint64_t turn = 0;
    std::uint64_t tool_calls = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    friend bool operator==(const TurnEndSummary&, const TurnEndSummary&) = default;
};

/// What an `on_session_end` handler is told.
struct SessionEndContext {
    std::uint64_t turns = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    friend bool operator==(const SessionEndContext&, const SessionEndContext&) = default;
};

class Hook {
public:
    virtual ~Hook() = default;

    /// The name notices use ("[hook:<name>] …").
    [[nodiscard]] virtual std::string name() const = 0;

    /// Before a tool call, with the input as the model sent it.
    [[nodiscard]] virtual HookOutcome pre_tool_use(std::string_view tool_name,
                                                   const qorva_json::Value& input) const;
    /// After a tool call: its id, its input as the model sent it, its result text and whether
    /// the result is an error.
    [[nodiscard]] virtual HookOutcome post_tool_use(std::string_view tool_name, std::string_view call_id,
                                                    const qorva_json::Value& input, std::string_view output,
                                                    bool is_error) const;
    [[nodiscard]] virtual HookOutcome on_turn_start(std::uint64_t turn, const TurnStartContext& context) const;
    [[nodiscard]] virtual HookOutcome on_turn_end(std::uint64_t turn, const TurnEndSummary& summary) const;
    [[nodiscard]] virtual HookOutcome on_session_end(const SessionEndContext& context) const;
};

} // namespace qorva_config
