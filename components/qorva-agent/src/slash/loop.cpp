/*
 * Takes one input line through parsing and dispatch, then applies the outcome to the engine and
 * the output sink. The returned SlashLineAction tells the caller whether to send the line on as a
 * user message, leave the session or read on.
 */
#include <fmt/format.h>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/slash/loop.hpp>
#include <qorva_protocol/output_sink.hpp>

namespace qorva_agent::slash {

void append_system_prompt(engine::Engine& engine, std::string_view text) {
    engine.append_system_prompt(text);
}

void clear_history(engine::Engine& engine) {
    engine.clear_history();
}

// Commands only describe what they want; the engine is changed here.
SlashLineAction apply_slash_result(engine::Engine& engine, const SlashResult& result,
                                   const qorva_protocol::OutputSink& sink, SlashLoop loop) {
    if (!result) {
        // An unknown name is not reported: the line goes on as an ordinary message, so text such
        // as "/tmp is full" still reaches the agent when no command is called "tmp".
        if (result.error().kind() == SlashError::Kind::UnknownCommand)
            return SlashLineAction::UserMessage;
        sink.emit(qorva_protocol::engine_error(
            fmt::format("bad slash invocation: {}", result.error().display()), false));
        return SlashLineAction::Refused;
    }
    return std::visit(
        [&](const auto& outcome) {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, SlashReply>) {
                sink.emit(qorva_protocol::event::Info{.message = std::string(outcome.text)});
            } else if constexpr (std::is_same_v<T, SlashExit>) {
                // Exit returns at once; the other outcomes fall through to Handled.
                return SlashLineAction::Exit;
            } else if constexpr (std::is_same_v<T, SlashSetStyle>) {
                append_system_prompt(engine, outcome.instruction);
                sink.emit(qorva_protocol::event::Info{.message = "style updated"});
            } else if constexpr (std::is_same_v<T, SlashClearConversation>) {
                clear_history(engine);
                sink.emit(qorva_protocol::event::Info{
                    .message = std::string(loop == SlashLoop::Line ? kClearedNoticeLine
                                                                   : kClearedNoticeHost)});
            }
            return SlashLineAction::Handled;
        },
        *result);
}

SlashLineAction handle_slash_line(engine::Engine& engine, const SlashRegistry& registry,
                                  std::string_view line, const qorva_protocol::OutputSink& sink,
                                  SlashLoop loop) {
    const auto invocation = split_command_words(line);
    // Lines that don't have the form of a command are passed on before the registry is asked.
    if (!invocation) return SlashLineAction::UserMessage;
    return apply_slash_result(engine, registry.dispatch(*invocation), sink, loop);
}

} // namespace qorva_agent::slash
