#include <qorva_cli/tui/engine_bridge.hpp>

#include <qorva_cli/prompt_modes.hpp>

#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_base/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::tui {

namespace qp = qorva_protocol;
namespace ev = qorva_protocol::event;
namespace qe = qorva_agent::engine;

namespace {
bool is_egress_id(std::string_view id) { return id.size() >= 7 && id.starts_with("egress:"); }
} // namespace

std::uint64_t LockedEngine::take_ticket() {
    std::lock_guard lock(m_mutex);
    return m_next++;
}

LockedEngine::Guard LockedEngine::wait(std::uint64_t ticket) {
    std::unique_lock lock(m_mutex);
    m_served.wait(lock, [&] { return m_serving == ticket; });
    return Guard(this);
}

void LockedEngine::release() {
    {
        std::lock_guard lock(m_mutex);
        ++m_serving;
    }
    m_served.notify_all();
}

EngineBridge::EngineBridge(std::shared_ptr<LockedEngine> engine,
                           std::shared_ptr<qp::ApprovalRegistry> approvals, EventSender events,
                           qorva_runtime::Runtime& runtime, std::shared_ptr<MutedTurns> muted)
    : m_engine(std::move(engine)), m_approvals(std::move(approvals)), m_events(std::move(events)),
      m_runtime(runtime), m_muted(muted ? std::move(muted) : std::make_shared<MutedTurns>()) {}

void EngineBridge::post(qp::ProtocolEvent event) { (void)m_events.send(std::move(event)); }

bool EngineBridge::turn_in_progress() const { return m_turn_task && !m_turn_task->is_finished(); }

void EngineBridge::submit_turn(std::string text, std::string turn_id) {
    if (turn_in_progress()) return;
    m_turn_cancel = qorva_runtime::CancelToken();
    m_turn_id = turn_id;
    m_turn_task = m_runtime.spawn_blocking(
        [engine = m_engine, ticket = m_engine->take_ticket(), events = m_events, token = m_turn_cancel,
         id = std::move(turn_id), text = std::move(text)]() mutable {
            const auto held = engine->wait(ticket);
            qe::Engine& eng = *engine->engine;
            auto outcome = qe::engine_turn_body(eng, text, id, token);
            // A cancelled turn reports nothing: its end was posted when it was cancelled.
            if (token.is_cancelled()) return;
            if (outcome) {
                qp::ProtocolUsage usage{outcome->usage.input_tokens, outcome->usage.output_tokens,
                                        std::nullopt, std::nullopt};
                if (outcome->usage.cache_read_tokens != 0) usage.cache_read_tokens = outcome->usage.cache_read_tokens;
                if (outcome->usage.cache_creation_tokens != 0)
                    usage.cache_write_tokens = outcome->usage.cache_creation_tokens;
                (void)events.send(ev::StreamEnd{id, stream_finish_reason(outcome->flag), usage});
            } else {
                (void)events.send(ev::Error{id, qp::ProtocolErrorInfo{"engine_error", outcome.error().display(), false}});
                (void)events.send(ev::StreamEnd{id, qp::StreamFinishReason::Error, std::nullopt});
            }
        });
}

void EngineBridge::cancel_turn() {
    if (!turn_in_progress()) return;
    m_turn_task.reset(); // released, not joined: the task ends at its next wait
    m_muted->mute(m_turn_id);
    m_turn_cancel.cancel();
    post(ev::Info{std::string(), "Turn cancelled."});
    post(ev::StreamEnd{std::string(), qp::StreamFinishReason::Error, std::nullopt});
}

void compact_messages(std::vector<qorva_types::Message>& conversation, std::size_t keep) {
    if (conversation.size() <= keep + 2) return;
    const std::size_t folded = conversation.size() - 1 - keep;
    qorva_types::Message summary;
    summary.role = qorva_types::Role::User;
    summary.content.emplace_back(qorva_types::TextBlock{fmt::format(
        "[Previous conversation summary: {} messages exchanged, including tool calls and results. "
        "Key context preserved in recent messages.]",
        folded)});
    std::vector<qorva_types::Message> out;
    out.reserve(keep + 2);
    out.push_back(std::move(conversation.front()));
    out.push_back(std::move(summary));
    for (std::size_t i = conversation.size() - keep; i < conversation.size(); ++i)
        out.push_back(std::move(conversation[i]));
    conversation = std::move(out);
}

void EngineBridge::compact() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), events = m_events]() mutable {
        std::size_t before = 0, after = 0;
        {
            const auto held = engine->wait(ticket);
            auto& conversation = engine->engine->conversation;
            before = conversation.size();
            compact_messages(conversation, 8);
            after = conversation.size();
        }
        std::string text = before == after
                               ? std::string("Nothing to compact yet — the conversation is still short.")
                               : fmt::format("Context compacted: {} → {} messages (older turns folded "
                                             "into a summary).",
                                             before, after);
        (void)events.send(ev::Info{std::string(), std::move(text)});
    });
    (void)detached;
}

void EngineBridge::set_model(std::string model) {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), model = std::move(model)] {
        const auto held = engine->wait(ticket);
        engine->engine->model = model;
    });
    (void)detached;
}

void EngineBridge::show_models() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), events = m_events]() mutable {
        std::string current;
        {
            const auto held = engine->wait(ticket);
            current = engine->engine->model;
        }
        (void)events.send(ev::Info{std::string(),
                                   fmt::format("Current model: {}. Switch with /model <name>.", current)});
    });
    (void)detached;
}

void EngineBridge::run_skill(std::string name, std::optional<std::string> arguments) {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), events = m_events,
                                              name = std::move(name), arguments = std::move(arguments)]() mutable {
        std::shared_ptr<qorva_tools::ToolRegistry> registry;
        {
            const auto held = engine->wait(ticket);
            registry = engine->engine->registry;
        }
        std::shared_ptr<const qorva_tools::Tool> tool;
        if (registry)
            for (const auto& tool_name : registry->tool_names())
                if (tool_name == "Skill") {
                    tool = registry->find(tool_name);
                    break;
                }
        if (!tool) {
            (void)events.send(ev::Info{std::string(), "No skill runner is loaded in this session."});
            return;
        }
        nlohmann::json input = {{"skill", name}};
        if (arguments && !qorva_base::trim(*arguments).empty()) input["args"] = *arguments;
        auto output = tool->execute(std::move(input));
        (void)events.send(ev::Info{std::string(), std::move(output.output)});
    });
    (void)detached;
}

void EngineBridge::clear_conversation() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket()] {
        const auto held = engine->wait(ticket);
        engine->engine->clear_conversation();
    });
    (void)detached;
}

void EngineBridge::enter_plan_mode() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket()] {
        const auto held = engine->wait(ticket);
        engine->engine->enter_plan_mode();
    });
    (void)detached;
}

void EngineBridge::exit_plan_mode() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket()] {
        const auto held = engine->wait(ticket);
        engine->engine->leave_plan_mode();
    });
    (void)detached;
}

void EngineBridge::replace_conversation(std::vector<qorva_types::Message> messages) {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(),
                                              messages = std::move(messages)]() mutable {
        const auto held = engine->wait(ticket);
        engine->engine->replace_messages(std::move(messages));
    });
    (void)detached;
}

std::optional<qorva_agent::session::Session> EngineBridge::find_session(std::string_view id_or_prefix) const {
    if (!sessions_dir) return std::nullopt;
    const qorva_agent::session::SessionStore store(sessions_dir->directory, sessions_dir->max_sessions);
    auto index = store.load_index();
    if (!index) return std::nullopt;
    for (const auto& entry : *index) {
        if (!entry.id.starts_with(id_or_prefix)) continue;
        auto loaded = store.load_session(entry.id);
        if (!loaded) return std::nullopt;
        return std::move(*loaded);
    }
    return std::nullopt;
}

std::vector<qorva_agent::session::SessionMeta> EngineBridge::list_sessions() const {
    if (!sessions_dir) return {};
    const qorva_agent::session::SessionStore store(sessions_dir->directory, sessions_dir->max_sessions);
    auto index = store.load_index();
    if (!index) return {};
    return std::move(*index);
}

void EngineBridge::approve(std::string_view request_id, std::optional<std::string> answer,
                           const qp::ApprovalScope& scope) {
    if (is_egress_id(request_id)) {
        respond_egress_approval(request_id, true, std::holds_alternative<qp::ApprovalScope::Always>(scope.value));
        return;
    }
    m_approvals->approve(request_id, scope, std::move(answer));
}

void EngineBridge::deny_approval(std::string_view request_id, std::string reason) {
    if (is_egress_id(request_id)) {
        respond_egress_approval(request_id, false, false);
        return;
    }
    m_approvals->complete(request_id, qp::ApprovalDecision::denied(std::move(reason)));
}

void EngineBridge::respond_egress_approval(std::string_view request_id, bool approved, bool always) {
    std::shared_ptr<qorva_agent::approvals::ApprovalBroker> broker;
    {
        // The broker handle is read without waiting for a turn: a turn that waits for this very
        // answer holds the engine.
        broker = m_engine->engine->approval_broker;
    }
    if (!broker) return;
    qorva_agent::approvals::ApprovalDecision decision{approved, std::nullopt};
    if (approved && always) decision.answer = nlohmann::json{{"egress_scope", "always"}};
    (void)broker->resolve(request_id, std::move(decision));
}

} // namespace qorva_cli::tui
