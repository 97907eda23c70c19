// The views a run hands its phases and services, and the state's contexts.
#include <qorva_agent/engine/state.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <algorithm>

namespace qorva_agent::engine {

// The one EngineState fills seven members, from request to session, each seeing it as a different
// part. Code that takes a RunContext can thus be handed a single part without knowing the whole
// state.
RunContext EngineState::run_context() {
    return RunContext{.settings = settings,
                      .environment = environment,
                      .sink = sink,
                      .memory = memory,
                      .user_id = user_id,
                      .engine_token = cancel_token,
                      .file_watcher = file_watcher,
                      .before_write_hook = before_write_hook,
                      .request = *this,
                      .talk = *this,
                      .cost = *this,
                      .compaction = *this,
                      .tools = *this,
                      .services = *this,
                      .session = *this};
}

// Dereferences the environment's env and clock as well as the sink, so all three must be set
// before a session starts.
SessionStartContext EngineState::session_start_context() {
    return SessionStartContext{.records = *this,
                               .model = model,
                               .env = *environment.env,
                               .clock = *environment.clock,
                               .sink = *sink};
}

// Stamps the message with the run's own clock, the same one that save_session and the views below
// use.
qorva_types::Message RunContext::message(qorva_types::Role role,
                                         std::vector<qorva_types::ContentBlock> blocks) const {
    return stamped_message(role, std::move(blocks), *environment.clock);
}

void RunContext::save_session(qorva_base::Flush flush, SaveTiming timing) const {
    // The engine:: prefix is needed: inside the class the plain name finds this member and hides
    // the free function. The same holds for the next two methods.
    engine::save_session(session, talk.conversation, cost.usage, *environment.clock, *sink, flush, timing);
}

std::optional<std::string> RunContext::fire_hook_event(HookEffects effects) const {
    return engine::fire_hook_event(std::move(effects), request, talk.conversation, *sink);
}

void RunContext::close_pending_tool_calls() const {
    engine::close_pending_tool_calls(talk.conversation, *environment.clock);
}

// The run's start goes in as a pointer to the field, not as a copied index. run_end_view later
// cuts the conversation at that same field, so whoever shortens or rewrites the conversation has
// to keep the two in step.
CompactionContext RunContext::compaction_view() const {
    return CompactionContext{.conversation = talk.conversation,
                             .state = compaction,
                             .last_input_tokens = cost.last_input_tokens,
                             .provider = request.provider,
                             .model = request.model,
                             .clock = *environment.clock,
                             .sink = *sink,
                             .read_cache = talk.read_cache,
                             .run_start = &talk.run_start};
}

// The callback captures the RunContext by value, so it does not depend on this object still being
// there when usage is reported. The model to be billed is read at that moment, not when the view
// is made.
EvolutionContext RunContext::evolution_view() const {
    return EvolutionContext{.provider = request.provider,
                            .model = request.model,
                            .system_prompt = request.system_prompt,
                            .env = *environment.env,
                            .events = tools.protocol_writer.get(),
                            .cancel = engine_token,
                            // The paraphrase is asked of the session's model at its end.
                            .billed = [run = *this](const qorva_types::TokenUsage& usage) {
                                count_late_side_request(run, run.request.model, usage);
                            }};
}

RunEndContext RunContext::run_end_view() const {
    // A refused turn takes its messages back out: the start may lie past the end.
    const auto conversation = std::span<const qorva_types::Message>(talk.conversation);
    // With 10 messages and a start of 4 the span covers the last six; with a start of 12 it is
    // clamped to 10 and is empty, where subspan(12) would be undefined. The span points into the
    // conversation, so no message may be added or removed while the view is in use. Hooks and
    // memory are lent as raw pointers and may be null; the session-end tasks check them and skip
    // the steps that need them.
    return RunEndContext{.hooks = tools.hooks.get(),
                         .usage = cost.usage,
                         .run_prompt = talk.run_prompt,
                         .run_messages = conversation.subspan(std::min(talk.run_start, conversation.size())),
                         .memory = memory.get(),
                         .user_id = user_id,
                         .session_id = session.session_id(),
                         .turn_costs = cost.turn_costs,
                         .skills_lifecycle = services.skills_lifecycle,
                         .online_evolution = services.online_evolution,
                         .evolution = evolution_view(),
                         .clock = *environment.clock,
                         .sink = *sink};
}

// With skills_lifecycle off, SessionEndTasks returns before it records the turn's tool calls, so
// nothing is learned from them later.
SkillStagingContext RunContext::skill_staging_view() const {
    return SkillStagingContext{.skills_lifecycle = services.skills_lifecycle,
                               .memory = memory.get(),
                               .clock = *environment.clock,
                               .sink = *sink};
}

// Hands over the protocol writer's smart pointer itself, where evolution_view lends only the raw
// pointer.
LiveWorkflowContext RunContext::live_workflow_view() const {
    return LiveWorkflowContext{.settings = settings,
                               .provider = request.provider,
                               .approval_registry = tools.approval_registry,
                               .protocol_writer = tools.protocol_writer,
                               .message_id = talk.current_message_id,
                               .sink = *sink,
                               .conversation = talk.conversation,
                               .session = session,
                               .usage = cost.usage,
                               .clock = *environment.clock};
}

} // namespace qorva_agent::engine
