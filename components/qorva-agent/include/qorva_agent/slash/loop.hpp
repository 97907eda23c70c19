#pragma once
// How a loop carries out what a slash command asked for. The line prompt loop, the one-shot
// prompt and the host protocol loop all hand each line they do not consume themselves to
// `handle_slash_line`; it parses the line, dispatches it and applies the result to the engine
// and the sink. The host protocol loop builds its registry with `build_host_slash_registry`,
// passes SlashLoop::Host, and closes each line that was not a user message with a stream-end
// event of its own.
//
//     switch (qorva_agent::slash::handle_slash_line(engine, registry, line, *sink,
//                                                   qorva_agent::slash::SlashLoop::Line)) {
//         case SlashLineAction::UserMessage: run_turn(line); break;   // not a (known) command
//         case SlashLineAction::Handled:
//         case SlashLineAction::Refused: break;                         // shown; next line
//         case SlashLineAction::Exit: return;
//     }

#include <qorva_agent/slash/registry.hpp>
#include <string_view>

namespace qorva_protocol {
class OutputSink;
} // namespace qorva_protocol

namespace qorva_agent::engine {
class Engine;
} // namespace qorva_agent::engine

namespace qorva_agent::slash {

/// Which loop applies the result; they differ in the notice after clearing.
enum class SlashLoop {
    Line, ///< the line prompt loop and the one-shot prompt: the screen is erased too
    Host, ///< the host protocol loop: "conversation cleared"
};

/// What the loop does next.
enum class SlashLineAction {
    UserMessage, ///< send the line, unchanged, to the model as a user turn
    Handled,     ///< the command ran and showed what it had to show; read the next line
    Refused,     ///< the command refused its arguments; the error was shown; read the next line
    Exit,        ///< end the session loop
};

/// The info text after a clear in the line loop: erase the screen, cursor home, then
/// "(conversation cleared)".
inline constexpr std::string_view kClearedNoticeLine = "\x1b[2J\x1b[H(conversation cleared)";
/// The info text after a clear in the host protocol loop.
inline constexpr std::string_view kClearedNoticeHost = "conversation cleared";

/// Appends `text` to the engine's system prompt after a blank line (the text alone when the
/// prompt is empty); the prompt's tail grows the same way so that a later change of the
/// prompt's head keeps it.
void append_system_prompt(engine::Engine& engine, std::string_view text);

/// Empties the conversation and drops the model pin.
void clear_history(engine::Engine& engine);

/// Applies one dispatch result: a reply as an info notice, a style through
/// `append_system_prompt` and "style updated", a clear through `clear_history` and the loop's
/// notice, a bad invocation as an engine error with "bad slash invocation: " in front
/// (Refused).
[[nodiscard]] SlashLineAction apply_slash_result(engine::Engine& engine, const SlashResult& result,
                                                 const qorva_protocol::OutputSink& sink,
                                                 SlashLoop loop);

/// Parses `line` and, for a command, dispatches and applies it. UserMessage when the line is no
/// command or names no registered command.
[[nodiscard]] SlashLineAction
handle_slash_line(engine::Engine& engine, const SlashRegistry& registry, std::string_view line,
                  const qorva_protocol::OutputSink& sink, SlashLoop loop);

} // namespace qorva_agent::slash
