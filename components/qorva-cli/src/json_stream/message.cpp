// A host's message: a slash command answered at once, or one engine turn during which the host's
// commands are still read and handled.

#include "json_stream/session.hpp"

#include <qorva_cli/prompt_modes.hpp>

#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_agent/slash/loop.hpp>
#include <qorva_protocol/reader.hpp>
#include <qorva_runtime/pool.hpp>

#include <fmt/format.h>

namespace qorva_cli::json_stream::detail {

namespace qe = qorva_agent::engine;
namespace qp = qorva_protocol;
namespace qs = qorva_agent::slash;

namespace {

void stream_end_zero(InterruptEnd& interrupt, const qp::ProtocolOutput& sink,
                     std::string_view msg_id, qp::StreamFinishReason reason) {
    const auto ending = interrupt.end_message();
    sink.emit(qorva_protocol::event::StreamEnd{.msg_id = std::string(msg_id),
                                               .finish_reason = reason,
                                               .usage = qorva_protocol::stream_usage(0, 0, 0, 0),
                                               .turns = 0});
}

} // namespace

Next StreamSession::handle_message(const qp::command::Message& message) {
    m_sink->set_msg_id(message.msg_id);
    m_interrupt->begin_message(message.msg_id);
    const auto invocation = qs::split_command_words(message.content);
    if (!invocation) return run_turn(message);
    auto result = m_slash->dispatch(*invocation);
    if (!result) {
        if (result.error().kind() == qs::SlashError::Kind::UnknownCommand)
            return run_turn(message);
        m_sink->emit(qorva_protocol::engine_error(
            fmt::format("bad slash invocation: {}", result.error().text()), false));
        stream_end_zero(*m_interrupt, *m_sink, message.msg_id, qp::StreamFinishReason::Error);
        return Next::Continue;
    }
    return std::visit(
        [&](auto& outcome) -> Next {
            using T = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<T, qs::SlashReply>) {
                m_sink->emit(qorva_protocol::event::Info{.message = std::string(outcome.text)});
            } else if constexpr (std::is_same_v<T, qs::SlashExit>) {
                stream_end_zero(*m_interrupt, *m_sink, message.msg_id, qp::StreamFinishReason::Stop);
                return Next::Abandon;
            } else if constexpr (std::is_same_v<T, qs::SlashSetStyle>) {
                qs::append_system_prompt(engine(), outcome.instruction);
                m_sink->emit(qorva_protocol::event::Info{.message = "style updated"});
            } else if constexpr (std::is_same_v<T, qs::SlashClearConversation>) {
                engine().clear_conversation();
                m_sink->emit(qorva_protocol::event::Info{.message = "conversation cleared"});
            }
            stream_end_zero(*m_interrupt, *m_sink, message.msg_id, qp::StreamFinishReason::Stop);
            return Next::Continue;
        },
        *result);
}

Next StreamSession::run_turn(const qp::command::Message& message) {
    m_stop = false;
    m_mode_changed = false;
    m_deferred.reset();

    // The turn owns the engine until its task has returned; the loop below touches only the
    // registry, the writer and its own bookkeeping meanwhile.
    const qorva_runtime::CancelToken run_token = engine().new_run_token();
    auto task = m_inputs.runtime->spawn_blocking(
        [&eng = engine(), content = message.content, msg_id = message.msg_id, run_token,
         done = m_loop_tx]() mutable {
            auto outcome = qe::engine_turn_body(eng, content, msg_id, run_token);
            (void)done.send(TurnEnded{});
            return outcome;
        });

    // Once the host's input has ended nobody can answer an approval: each is denied at once, and
    // the turn that asked ends instead of making another model request for nobody.
    const auto input_closed = [&] {
        m_input_closed = true;
        m_approvals->close_host_input([run_token] { run_token.cancel(); });
    };
    if (m_input_closed) input_closed();
    for (;;) {
        if (m_input_closed) break; // no more commands: let the turn finish
        auto input = m_loop_rx.recv(qorva_runtime::CancelToken::never());
        if (!input || std::holds_alternative<TurnEnded>(*input)) break;
        if (const auto* closed = std::get_if<InputClosed>(&*input)) {
            note_input_closed(*closed);
            if (m_input_error) {
                // Said now, under the running message's id; its own stream end follows.
                write(qp::event::Error{.msg_id = message.msg_id,
                                       .error = {.code = "input_error", .message = *m_input_error, .retryable = false}});
                m_input_error_reported = true;
            }
            input_closed();
            break;
        }
        if (handle_during_turn(std::get<qp::ProtocolCommand>(std::move(*input)))) {
            m_stop = true;
            break;
        }
    }

    if (m_stop) {
        // Nothing the abandoned turn still reports may follow its stream end: the gate drops it
        // until the task has returned. It closes before the cancellation wakes the turn, which
        // would otherwise report its end (the session's cost) ahead of the stream end.
        m_gate->close();
        run_token.cancel();
        {
            const auto ending = m_interrupt->end_message();
            (void)m_out->write_event(qp::event::StreamEnd{.msg_id = message.msg_id,
                                                          .finish_reason = qp::StreamFinishReason::Stop,
                                                          .usage = qp::ProtocolUsage{}});
        }
        (void)task.join();
        m_gate->open();
    } else {
        auto joined = task.join();
        if (joined && *joined) {
            const qe::TurnResult& turn = **joined;
            const auto ending = m_interrupt->end_message();
            m_sink->emit(qorva_protocol::event::StreamEnd{
                .msg_id = std::string(message.msg_id),
                .finish_reason = stream_finish_reason(turn.flag),
                .usage = qorva_protocol::stream_usage(
                    turn.usage.input_tokens, turn.usage.output_tokens,
                    turn.usage.cache_creation_tokens, turn.usage.cache_read_tokens),
                .turns = turn.turns});
        } else {
            // The vendor's refusal is worded for people; the model is the one this turn asked
            // (a set_config may have changed it since the start).
            qorva_providers::ErrorParty party = qorva_providers::error_party(m_inputs.config);
            party.model = engine().model();
            const std::string text =
                joined ? joined->error().display_for(party) : fmt::format("turn task failed: {}",
                                                                          joined.error().display());
            m_sink->emit(qorva_protocol::engine_error(std::string(text), false));
            stream_end_zero(*m_interrupt, *m_sink, message.msg_id, qp::StreamFinishReason::Error);
        }
    }
    after_turn();
    return m_stop ? Next::End : Next::Continue;
}

bool StreamSession::handle_during_turn(qp::ProtocolCommand command) {
    namespace cmd = qp::command;
    return std::visit(
        [this](auto& c) -> bool {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::Stop>) {
                return true;
            } else if constexpr (std::is_same_v<T, cmd::ToolApprove> ||
                                 std::is_same_v<T, cmd::ToolDeny>) {
                deliver_answer(*m_approvals, c);
            } else if constexpr (std::is_same_v<T, cmd::SetMode>) {
                apply_set_mode(c.mode, true);
            } else if constexpr (std::is_same_v<T, cmd::SetConfig>) {
                m_deferred = std::move(c);
                write_info("set_config: queued, will apply after current response");
            } else if constexpr (std::is_same_v<T, cmd::Ping>) {
                write(qp::event::Pong{});
            } else {
                qp::write_stderr_line(
                    "[protocol] Ignoring command during active message processing");
            }
            return false;
        },
        command);
}

void StreamSession::after_turn() {
    if (m_deferred) {
        const auto& c = *m_deferred;
        auto changes = engine().apply_runtime_setting(c.model, c.thinking, c.thinking_budget,
                                                      c.effort, c.compaction);
        if (!changes.empty())
            write_info(fmt::format("config applied: {}", fmt::join(changes, ", ")));
        write_config_changed();
    } else if (m_mode_changed) {
        write_config_changed();
    }
    m_deferred.reset();
}

} // namespace qorva_cli::json_stream::detail
