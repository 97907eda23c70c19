/*
 * Carries the UI's requests to the engine without making the UI wait for it. Methods such as
 * submit_turn and set_model draw a ticket on the calling thread and leave the work to a blocking
 * task that waits for that ticket, so the engine has one holder at a time and serves requests in
 * the order they were made. Outcomes return as protocol events. Rebinds resolve the configuration
 * at the call and queue only the switch. Approval answers bypass the queue, because the turn that
 * waits for one is holding the engine.
 */
#include <qorva_cli/tui/engine_bridge.hpp>

#include <qorva_cli/prompt_modes.hpp>
#include <qorva_cli/providers/model_family.hpp>
#include <qorva_cli/tui/engine_bridge/indexing.hpp>
#include <qorva_cli/tui/engine_bridge/mcp_add.hpp>

#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/provider_type.hpp>
#include <quorvel_ollama/provider.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_types/model_aliases.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::tui {

namespace qp = qorva_protocol;
namespace ev = qorva_protocol::event;
namespace qe = qorva_agent::engine;

namespace {
constexpr std::string_view kLogTarget = "qorva_cli::tui::engine_bridge";

// The prefix alone decides which way an answer goes: "egress:42" is sent to
// respond_egress_approval with the prefix still on it.
bool is_egress_id(std::string_view id) { return id.size() >= 7 && id.starts_with("egress:"); }

/// What the profile `name` of the user file sets of the connection (its `extends` followed);
/// nothing for a profile the file does not hold.
RebindChange profile_change(std::string_view name) {
    RebindChange change;
    auto config = qorva_config::parse_config_file(qorva_config::user_config_path());
    // An unreadable file or an unresolvable profile yields a change with nothing set, so no start
    // override is dropped on its account. rebind_profile still resolves the full configuration
    // afterwards and reports what fails there.
    if (!config) return change;
    std::vector<std::string> visited;
    auto profile = qorva_config::resolve_profile(config->profiles, name, visited);
    if (!profile) return change;
    // A provider of its own brings its own endpoint, key and model.
    change.provider = profile->provider.has_value();
    change.model = change.provider || profile->model.has_value();
    change.base_url = change.provider || profile->base_url.has_value();
    change.api_key = change.provider || profile->api_key.has_value();
    // Unlike the three fields above, the turn limit is not tied to the provider: only a profile
    // that sets it replaces the start's value.
    change.max_turns = profile->max_turns.has_value();
    return change;
}

bool holds_tool_results(const qorva_types::Message& message) {
    for (const auto& block : message.content)
        if (std::holds_alternative<qorva_types::ToolResultBlock>(block)) return true;
    return false;
}

// The first field is the turn id, left empty because adding a server belongs to no turn. Only the
// refusal during a running turn is marked retryable.
ev::Error mcp_add_error(std::string message, bool retryable) {
    return ev::Error{std::nullopt, qp::ProtocolErrorInfo{"mcp_add", std::move(message), retryable}};
}

/// Marks the engine as held by a turn for the guard's life.
class TurnRunning {
public:
    // Being tied to a scope, the flag falls on an early return or an exception too. submit_turn
    // builds this after its engine guard, so it is destroyed first and the flag is already down
    // when the engine is released. add_mcp_server reads the flag without holding the engine.
    explicit TurnRunning(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    TurnRunning(const TurnRunning&) = delete;
    TurnRunning& operator=(const TurnRunning&) = delete;
    ~TurnRunning() { m_flag = false; }

private:
    std::atomic<bool>& m_flag;
};

/// Why a rebind's configuration did not resolve, as the user is shown it: the loader's text,
/// and the way to mend it where the UI itself has one.
std::string unresolved_text(const qorva_config::LoadError& error) {
    std::string text = error.display();
    using Kind = qorva_config::LoadError::Kind;
    if (error.kind() == Kind::MissingApiKey) text += " Run /setup to configure it, then retry.";
    else if (error.kind() == Kind::Profile) text += " (`/profile` lists configured profiles)";
    return text;
}

} // namespace

// Takes the start's overrides and drops those that the change replaces, so that the newly resolved
// configuration shows through. `start` itself is untouched, and each rebind begins from it again.
// A picked model counts only when the change brings no model: with start model "a", picking "b"
// gives "b", while change.model gives no override at all.
qorva_config::ConfigOverrides rebind_overrides(const qorva_config::ConfigOverrides& start, const RebindChange& change) {
    qorva_config::ConfigOverrides out = start;
    if (change.provider) out.provider.reset();
    if (change.model) out.model.reset();
    else if (change.picked_model) out.model = change.picked_model;
    if (change.base_url) out.base_url.reset();
    if (change.api_key) out.api_key.reset();
    if (change.max_turns) out.max_turns.reset();
    return out;
}

// An unknown provider and one without a default model both give nullopt; rebind_provider then
// leaves the model without an override.
std::optional<std::string> provider_default_model(std::string_view provider) {
    const auto type = qorva_config::ProviderType::parse(provider);
    if (!type) return std::nullopt;
    const std::string_view model = qorva_config::default_model_for(*type);
    if (model.empty()) return std::nullopt;
    return std::string(model);
}

// Both parts are trimmed first. An empty prompt with user " dev " gives "You are talking to dev.";
// with a prompt, a blank line separates the two. Without a user, or with a blank one, only the
// trimmed prompt remains.
std::string prepend_user_name(std::string_view prompt, std::optional<std::string_view> user) {
    const std::string_view p = qorva_base::trim(prompt);
    const std::string_view u = user ? qorva_base::trim(*user) : std::string_view();
    if (u.empty()) return std::string(p);
    const std::string greeting = fmt::format("You are talking to {}.", u);
    return p.empty() ? greeting : greeting + "\n\n" + std::string(p);
}

// Call this on the thread that makes the request, before the task is spawned: tasks may start in
// any order, and the number is what keeps the order of the requests. A ticket that is drawn must
// also be waited for and released, or the queue stops at it and every later ticket waits forever.
std::uint64_t LockedEngine::take_ticket() {
    std::lock_guard lock(m_mutex);
    return m_next++;
}

// The mutex is held only while the numbers are compared, not for the life of the guard. Holding
// the engine means being the ticket in m_serving, and release() passes that on.
LockedEngine::Guard LockedEngine::wait(std::uint64_t ticket) {
    std::unique_lock lock(m_mutex);
    m_served.wait(lock, [&] { return m_serving == ticket; });
    return Guard(this);
}

// Draws its ticket and waits under one lock, and gives up after `limit`. The condition is tested
// once more at the timeout, so a ticket whose number has come by then is served and not given up.
std::optional<LockedEngine::Guard> LockedEngine::lock_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = m_next++;
    if (m_served.wait_for(lock, limit, [&] { return m_serving == ticket; })) return Guard(this);
    // The number stays in the sequence, so it has to be recorded; otherwise release() would reach
    // it and wait for a holder that never comes.
    m_abandoned.insert(ticket);
    return std::nullopt;
}

void LockedEngine::release() {
    {
        std::lock_guard lock(m_mutex);
        // With ticket 4 ending and 5 and 6 given up, the count goes to 5, skips both and stops at
        // 7.
        ++m_serving;
        // A ticket given up while waiting is skipped, not served.
        while (m_abandoned.erase(m_serving) != 0) ++m_serving;
    }
    // All waiters share one condition variable and only one holds the matching number, so waking a
    // single thread could wake the wrong one and leave the right one asleep.
    m_served.notify_all();
}

// A null `muted` gets a set of its own, so m_muted is never null and cancel_turn uses it without a
// test.
EngineBridge::EngineBridge(std::shared_ptr<LockedEngine> engine,
                           std::shared_ptr<qp::ApprovalRegistry> approvals, EventSender events,
                           qorva_runtime::Runtime& runtime, std::shared_ptr<MutedTurns> muted)
    : m_engine(std::move(engine)), m_approvals(std::move(approvals)), m_events(std::move(events)),
      m_runtime(runtime), m_muted(muted ? std::move(muted) : std::make_shared<MutedTurns>()) {
    // Rebinds and saved_status both load through this callable. rebind_from_config and
    // saved_status pass NotNeeded, while the switches to a profile or a provider pass Required.
    // The model is settled only on a configuration that loaded, before the caller sees it.
    resolve_config = [](const qorva_config::ConfigOverrides& overrides, qorva_config::ModelNeed need) {
        qorva_config::LoadContext context;
        context.warn = [](std::string_view line) { QLOG_WARN(kLogTarget, std::string(line)); };
        context.model_need = need;
        auto config = qorva_config::load_config(overrides, context);
        if (config) {
            if (auto line = providers::settle_foreign_model(*config, overrides)) QLOG_INFO(kLogTarget, *line);
        }
        return config;
    };
}

// The sink shares the muted set instead of copying it, so a turn that cancel_turn mutes later is
// muted for sinks handed out earlier as well.
std::shared_ptr<const qorva_protocol::OutputSink> EngineBridge::ui_sink() const {
    return std::make_shared<ChannelSink>(m_events, m_muted);
}

// When the configuration does not resolve, the engine is left as it was and the returned text is
// meant for the user; the log gets the loader's own wording.
std::expected<RebindResult, std::string> EngineBridge::rebind_from_config(bool keep_mode, const RebindChange& change) {
    // The caller shows the status of what it bound, a missing model included.
    auto config = resolve_config(rebind_overrides(start_overrides, change), qorva_config::ModelNeed::NotNeeded);
    if (!config) {
        QLOG_WARN(kLogTarget, fmt::format("rebind skipped: config did not resolve ({})", config.error().display()));
        return std::unexpected(unresolved_text(config.error()));
    }
    return rebind(*config, keep_mode);
}

// Resolves the same way as rebind_from_config but binds nothing: it shows the status such a rebind
// would have. A failure is neither logged nor explained, only nullopt.
std::optional<StatusSnapshot> EngineBridge::saved_status(const RebindChange& change) const {
    auto config = resolve_config(rebind_overrides(start_overrides, change), qorva_config::ModelNeed::NotNeeded);
    if (!config) return std::nullopt;
    return build_status_snapshot(*config);
}

std::expected<RebindResult, std::string> EngineBridge::rebind_profile(std::string_view profile, bool keep_mode,
                                                                     std::optional<std::string> picked_model) {
    RebindChange change = profile_change(profile);
    // The picked model survives only a profile that brings neither provider nor model. A profile
    // that sets just a turn limit keeps the pick; one that names a provider drops it, because a
    // model chosen for the old provider need not exist at the new one.
    if (!change.provider && !change.model) change.picked_model = std::move(picked_model);
    qorva_config::ConfigOverrides overrides = rebind_overrides(start_overrides, change);
    // Set after rebind_overrides, whose result still carries the profile the program was started
    // with.
    overrides.profile = std::string(profile);
    auto config = resolve_config(overrides, qorva_config::ModelNeed::Required);
    if (!config) {
        QLOG_WARN(kLogTarget, fmt::format("/profile rebind skipped: config/profile did not resolve ({})",
                                       config.error().display()));
        return std::unexpected(unresolved_text(config.error()));
    }
    return rebind(*config, keep_mode);
}

// Nothing of the old connection may carry over, so all four connection overrides are cleared
// before the new provider is set. The turn limit given at the start stays.
std::expected<RebindResult, std::string> EngineBridge::rebind_provider(std::string_view provider, bool keep_mode) {
    // The start's endpoint, key and model were the old provider's.
    RebindChange change;
    change.provider = change.model = change.base_url = change.api_key = true;
    qorva_config::ConfigOverrides overrides = rebind_overrides(start_overrides, change);
    overrides.provider = std::string(provider);
    // Names the new provider's default model outright. When it has none, no model override is set
    // and the loader, called with Required, has to find one.
    overrides.model = provider_default_model(provider);
    auto config = resolve_config(overrides, qorva_config::ModelNeed::Required);
    if (!config) {
        QLOG_WARN(kLogTarget, fmt::format("/provider rebind skipped: config did not resolve ({})", config.error().display()));
        return std::unexpected(unresolved_text(config.error()));
    }
    return rebind(*config, keep_mode);
}

// The provider chain is built here, on the calling thread, so a failure is returned before
// anything is queued. Success means that the switch is queued, not that the engine has changed
// yet.
std::expected<RebindResult, std::string> EngineBridge::rebind(const qorva_config::LoadedConfig& config, bool keep_mode) {
    auto provider = quorvel_ollama::provider::configured_provider_chain(config);
    if (!provider) {
        QLOG_WARN(kLogTarget, fmt::format("rebind skipped: the provider could not be built ({})", provider.error().display()));
        return std::unexpected(provider.error().display());
    }
    const qorva_config::ApprovalMode mode = config.approval_mode;
    const auto user = qorva_config::configured_user_name();
    // The base prompt is empty, so the engine's system prompt becomes the greeting alone, or an
    // empty string when no user name is configured.
    std::string prompt = prepend_user_name("", user ? std::optional<std::string_view>(*user) : std::nullopt);
    // Describes the new configuration even though the engine may still be finishing a turn on the
    // old one. With `keep_mode` the mode given here is the configured one, which the registry does
    // not take over.
    RebindResult result{mode, build_status_snapshot(config)};
    // The engine changes once it is free: a turn in progress keeps its provider to its end.
    auto detached = m_runtime.spawn_blocking(
        [engine = m_engine, ticket = m_engine->take_ticket(), approvals = m_approvals, keep_mode, mode,
         chain = std::move(*provider), compat = config.compat, model = config.model, prompt = std::move(prompt),
         party = qorva_providers::error_party(config)]() mutable {
            const auto held = engine->wait(ticket);
            // Changed while the engine is held, because a failing turn reads it under the same
            // hold to word its error.
            engine->party = std::move(party);
            // Waits for the ticket like the rest, so a running turn also keeps the approval mode
            // it began with.
            if (!keep_mode) approvals->set_mode(qp::approval_mode_of(mode));
            engine->engine->switch_provider(std::move(chain), std::move(compat), std::move(model));
            engine->engine->set_system_prompt(prompt);
        });
    (void)detached;
    return result;
}


void EngineBridge::post(qp::ProtocolEvent event) { (void)m_events.send(std::move(event)); }

// True from the submission on, including the time the task waits for its ticket. After cancel_turn
// it is false at once, although the cancelled task may still hold the engine; a new turn then
// simply queues behind it.
bool EngineBridge::turn_in_progress() const { return m_turn_task && !m_turn_task->is_finished(); }

void EngineBridge::submit_turn(std::string text, std::string turn_id) {
    // A second submission is dropped without an event while a turn is in progress.
    if (turn_in_progress()) return;
    // Every turn gets a fresh token, since the one cancelled with the last turn stays cancelled
    // and would stop this one too.
    m_turn_cancel = qorva_runtime::CancelToken();
    m_turn_id = turn_id;
    m_turn_task = m_runtime.spawn_blocking(
        [engine = m_engine, ticket = m_engine->take_ticket(), events = m_events, token = m_turn_cancel,
         id = std::move(turn_id), text = std::move(text)]() mutable {
            // Waited for even when the turn was cancelled in the queue: its ticket must be served
            // and released for the later ones to move.
            const auto held = engine->wait(ticket);
            const TurnRunning running(engine->turn_running);
            qe::Engine& eng = *engine->engine;
            // The turn runs under its own token, so that cancelling it stops what the engine
            // waits for (a held stream, a request) and lets go of the engine at once.
            eng.set_cancel_token(token);
            auto outcome = qe::engine_turn_body(eng, text, id, token);
            // A cancelled turn reports nothing: its end was posted when it was cancelled.
            if (token.is_cancelled()) return;
            // Either outcome closes the turn with a StreamEnd under its id; a failure sends its
            // Error first, so the reason arrives before the end.
            if (outcome) {
                qp::ProtocolUsage usage{outcome->usage.input_tokens, outcome->usage.output_tokens,
                                        std::nullopt, std::nullopt};
                // Cache counts of zero are sent as absent, not as 0.
                if (outcome->usage.cache_read_tokens != 0) usage.cache_read_tokens = outcome->usage.cache_read_tokens;
                if (outcome->usage.cache_creation_tokens != 0)
                    usage.cache_write_tokens = outcome->usage.cache_creation_tokens;
                (void)events.send(ev::StreamEnd{id, stream_finish_reason(outcome->flag), usage});
            } else {
                // Works on a copy and fills in the engine's current model: set_model changes the
                // model without touching `party`, which would otherwise name the one from the last
                // rebind.
                qorva_providers::ErrorParty party = engine->party;
                party.model = eng.model();
                (void)events.send(ev::Error{
                    id, qp::ProtocolErrorInfo{
                            "engine_error",
                            outcome.error().display_for(party, qorva_providers::ModelListRoad::SlashCommand), false}});
                (void)events.send(ev::StreamEnd{id, qp::StreamFinishReason::Error, std::nullopt});
            }
        });
}

void EngineBridge::cancel_turn() {
    if (!turn_in_progress()) return;
    m_turn_task.reset(); // released, not joined: the task ends at its next wait
    // Muted before the token is cancelled, so whatever the task emits while it winds down already
    // belongs to a muted turn.
    m_muted->mute(m_turn_id);
    m_turn_cancel.cancel();
    // Both events carry an empty id and not the muted one. They are posted here because the task
    // reports nothing once its token is cancelled.
    post(ev::Info{std::string(), "Turn cancelled."});
    post(ev::StreamEnd{std::string(), qp::StreamFinishReason::Error, std::nullopt});
}

// Keeps the first message and the last `keep`, with one summary in place of those between. With 20
// messages and keep 8, the tail starts at index 12, 11 messages are folded and 10 remain. If
// message 12 holds tool results, the tail starts at 11, 10 are folded and 11 remain. `keep` must
// be at least 1, or conversation[tail] would lie past the end.
void compact_messages(std::vector<qorva_types::Message>& conversation, std::size_t keep) {
    // At this size the first message, a summary and the tail would be no shorter than what is
    // there.
    if (conversation.size() <= keep + 2) return;
    std::size_t tail = conversation.size() - keep;
    // The results' calls sit in the message before them.
    if (holds_tool_results(conversation[tail])) --tail;
    // Message 0 is kept, so the folded ones are those at indexes 1 to tail - 1.
    const std::size_t folded = tail - 1;
    qorva_types::Message summary;
    summary.role = qorva_types::Role::User;
    // The text records only how many messages were folded; nothing of their content is carried
    // over.
    summary.content.emplace_back(qorva_types::TextBlock{fmt::format(
        "[Previous conversation summary: {} messages exchanged, including tool calls and results. "
        "Key context preserved in recent messages.]",
        folded)});
    std::vector<qorva_types::Message> out;
    out.reserve(keep + 2);
    out.push_back(std::move(conversation.front()));
    out.push_back(std::move(summary));
    for (std::size_t i = tail; i < conversation.size(); ++i) out.push_back(std::move(conversation[i]));
    conversation = std::move(out);
}

// The caller must hold the engine, as compact() does. The messages are folded in a local copy,
// which is then handed back to the engine. Equal counts are reported as nothing to compact.
std::string compact_conversation_now(qorva_agent::engine::Engine& engine) {
    auto conversation = engine.conversation();
    const std::size_t before = conversation.size();
    compact_messages(conversation, 8);
    const std::size_t after = conversation.size();
    engine.compact_conversation(std::move(conversation));
    return before == after ? std::string("Nothing to compact yet — the conversation is still short.")
                           : fmt::format("Context compacted: {} → {} messages (older turns folded "
                                         "into a summary).",
                                         before, after);
}

void EngineBridge::compact() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), events = m_events]() mutable {
        std::string text;
        {
            // The hold ends with this block, so the engine is free for the next ticket before the
            // event is sent.
            const auto held = engine->wait(ticket);
            text = compact_conversation_now(*engine->engine);
        }
        (void)events.send(ev::Info{std::string(), std::move(text)});
    });
    (void)detached;
}

// Queued behind a running turn, so that turn keeps its model; a turn submitted after this call
// draws a later ticket and runs with the new one.
void EngineBridge::set_model(std::string model) {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), model = std::move(model)] {
        const auto held = engine->wait(ticket);
        engine->engine->set_model(model);
    });
    (void)detached;
}

void EngineBridge::show_models() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), events = m_events]() mutable {
        std::string current;
        qorva_providers::SharedProvider provider;
        {
            // Only the name and the provider handle are taken under the hold. Listing the models
            // can take long, and doing it here would keep turns waiting. The shared handle keeps
            // the provider usable even if a rebind replaces it in the meantime.
            const auto held = engine->wait(ticket);
            current = engine->engine->model();
            provider = engine->engine->provider();
        }
        std::vector<qorva_providers::ModelInfo> models;
        std::string name;
        if (provider) {
            name = provider->name();
            // The listing has a token of its own that is never cancelled, so cancel_turn does not
            // stop it.
            models = provider->list_models(qorva_runtime::CancelToken::never());
            // A provider that lists nothing falls back to the aliases known for its name; only
            // when those are empty too is the user asked to type an id.
            if (models.empty()) models = qorva_providers::model_aliases(name);
        }
        const std::string label = name.empty() ? std::string("the active provider") : name;
        std::string text;
        if (models.empty()) {
            text = fmt::format("{} returned no models — type `/model <id>` to set one directly.\nCurrent model: {}", label,
                               current);
        } else {
            text = fmt::format("Models for {} (● = current) — type `/model <name>` to switch:\n", label);
            for (const auto& m : models) {
                // The engine's model may be held as an id or as a label, so either match marks the
                // row as current.
                const char* mark = m.id == current || m.label == current ? "●" : "○";
                if (m.id == m.label) text += fmt::format("  {} {}\n", mark, m.id);
                else text += fmt::format("  {} {}  ({})\n", mark, m.label, m.id);
            }
        }
        (void)events.send(ev::Info{std::string(), std::move(text)});
    });
    (void)detached;
}

// Runs the skill through the registry's "Skill" tool directly, not as a turn. The output goes to
// the UI as an Info event; nothing here adds it to the conversation.
void EngineBridge::run_skill(std::string name, std::optional<std::string> arguments) {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), events = m_events,
                                              name = std::move(name), arguments = std::move(arguments)]() mutable {
        std::shared_ptr<qorva_tools::ToolRegistry> registry;
        {
            // The engine is held just long enough to fetch the registry. The tool runs after the
            // release, so a long skill does not block turns, and the shared pointer keeps the
            // registry alive.
            const auto held = engine->wait(ticket);
            registry = engine->engine->tool_registry();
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
        // Blank arguments leave "args" out of the input altogether; others are passed on as typed,
        // surrounding spaces included.
        if (arguments && !qorva_base::trim(*arguments).empty()) input["args"] = *arguments;
        auto output = tool->execute(std::move(input));
        (void)events.send(ev::Info{std::string(), std::move(output.output)});
    });
    (void)detached;
}

// As in run_skill, the engine is released before the tool runs. The tool keeps the recording
// state, and its answer decides which of the two messages is shown.
void EngineBridge::toggle_voice() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(), events = m_events]() mutable {
        std::shared_ptr<qorva_tools::ToolRegistry> registry;
        {
            const auto held = engine->wait(ticket);
            registry = engine->engine->tool_registry();
        }
        std::shared_ptr<const qorva_tools::Tool> tool;
        if (registry)
            for (const auto& tool_name : registry->tool_names())
                if (tool_name == "voice_mode") {
                    tool = registry->find(tool_name);
                    break;
                }
        if (!tool) {
            (void)events.send(ev::Info{std::string(), "Voice capture unavailable — run /doctor for details."});
            return;
        }
        auto output = tool->execute(nlohmann::json{{"action", "toggle_record"}});
        if (output.is_error) {
            QLOG_WARN(kLogTarget, fmt::format("voice_mode toggle_record failed: {}", output.output));
            (void)events.send(ev::Info{std::string(), fmt::format("Voice toggle failed: {}", output.output)});
            return;
        }
        // With exceptions off, malformed JSON gives a discarded value for which is_object() is
        // false. Anything but an object with is_recording set to true is therefore read as
        // stopped.
        const auto answer = nlohmann::json::parse(output.output, nullptr, /*allow_exceptions=*/false);
        // The order of these tests matters: indexing a const object by an absent key is undefined,
        // and get<bool>() throws on another type.
        const bool recording = answer.is_object() && answer.contains("is_recording") &&
                               answer["is_recording"].is_boolean() && answer["is_recording"].get<bool>();
        (void)events.send(ev::Info{std::string(), recording ? "Recording started…" : "Recording stopped, transcribing…"});
    });
    (void)detached;
}

// Draws no ticket, so indexing runs alongside a turn instead of waiting for it.
void EngineBridge::index_project() {
    // Two tasks are used so that the outer one can join the inner one and turn a run without a
    // report into a message. The runtime is captured by pointer and has to outlive both; the root
    // and the event sender are copies.
    auto detached = m_runtime.spawn_blocking([runtime = &m_runtime, root = project_root, events = m_events]() mutable {
        auto job = runtime->spawn_blocking([root] { return run_repomap_index(root); });
        auto report = job.join();
        (void)events.send(ev::Info{std::string(), report ? std::move(*report) : std::string("Indexing task failed to complete.")});
    });
    (void)detached;
}

void EngineBridge::add_mcp_server(std::string name, std::string_view spec) {
    // Parsed on the calling thread, so a malformed spec is reported at once and starts no
    // connection.
    auto entry = parse_mcp_server_spec(spec);
    if (!entry) {
        post(mcp_add_error(mcp_add_error_text(name, entry.error()), false));
        return;
    }
    // No ticket is drawn here, unlike in the other methods that change the engine: connecting may
    // last up to the time limit, and a ticket drawn now would stall everything asked for after it.
    auto detached = m_runtime.spawn_blocking([engine = m_engine, events = m_events, added = m_added_mcp,
                                              options = mcp_connect_options, name = std::move(name),
                                              entry = std::move(*entry)]() mutable {
        auto [server, connected] =
            qorva_mcp::mcp_connect_with_timeout(name, entry, qorva_mcp::connect_limit, options);
        if (!connected) {
            (void)events.send(mcp_add_error(
                fmt::format("Couldn't connect MCP server '{}': {}", name, connected.error().display()), false));
            return;
        }
        auto manager = std::make_shared<qorva_mcp::McpManager>();
        manager->insert(std::move(*connected));
        // The server is already connected at this point, so refusing also has to shut its manager
        // down. The error is marked retryable because the same request can succeed once the turn
        // is over.
        const auto refuse_while_turn_runs = [&] {
            (void)events.send(mcp_add_error(
                fmt::format("Can't add '{}' while a turn is running. Try /mcp add again once it's idle.", name), true));
            manager->shutdown();
        };
        // A turn sees the tools it started with: adding under it is refused, not deferred.
        if (engine->turn_running) {
            refuse_while_turn_runs();
            return;
        }
        // Held to the end of the task, so no turn can start between the registration of the tools
        // and the engine taking hold of their manager.
        const auto held = engine->lock();
        const auto registry = engine->engine->tool_registry();
        if (!registry) {
            (void)events.send(mcp_add_error(fmt::format("Couldn't connect MCP server '{}': no tool registry", name), false));
            return;
        }
        // Read before the registration, so the reserved names are exactly those of tools already
        // present, including tools from servers added earlier.
        const auto names = registry->tool_names();
        const qorva_mcp::ReservedNames reserved(names.begin(), names.end());
        qorva_mcp::register_mcp_server_tools(*registry, manager, name, reserved, /*deferred=*/false);
        engine->engine->hold_mcp_managers({manager});
        std::size_t count = 0;
        // Counts only tools listed under this server's name, which is the number the message
        // reports.
        for (const auto& [owner, tool] : manager->list_all_tools())
            if (owner == name) ++count;
        {
            // This list has its own mutex because mcp_listing reads it without holding the engine.
            // It is shared with the task, not reached through the bridge.
            std::lock_guard lock(added->mutex);
            added->servers.emplace_back(name, manager);
        }
        (void)events.send(ev::Info{std::string(),
                                   fmt::format("MCP server '{}' connected. {} tool(s) available now. Type /mcp to see all servers.",
                                               name, count)});
    });
    (void)detached;
}

// Servers known from the start come first, with the status stored for them; those added later
// follow, and each is asked at this moment whether it is alive.
std::vector<McpServerStatus> EngineBridge::mcp_listing() const {
    std::vector<McpServerStatus> out = mcp_servers;
    std::lock_guard lock(m_added_mcp->mutex);
    for (const auto& [name, manager] : m_added_mcp->servers) out.push_back({name, manager->is_server_alive(name)});
    return out;
}

// The ticket puts the clearing after a turn in progress and before any turn submitted later, which
// then starts from the empty conversation.
void EngineBridge::clear_conversation() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket()] {
        const auto held = engine->wait(ticket);
        engine->engine->clear_conversation();
    });
    (void)detached;
}

void EngineBridge::forget_served_reads() {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket()] {
        const auto held = engine->wait(ticket);
        engine->engine->forget_served_reads();
    });
    (void)detached;
}

// Takes effect once the engine is free: a running turn ends in the mode it began with, and the
// next one submitted sees plan mode.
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

// The messages move into the task, and the exchange keeps its place in the queue, so a turn
// submitted right after this call continues the replaced conversation.
void EngineBridge::replace_conversation(std::vector<qorva_types::Message> messages) {
    auto detached = m_runtime.spawn_blocking([engine = m_engine, ticket = m_engine->take_ticket(),
                                              messages = std::move(messages)]() mutable {
        const auto held = engine->wait(ticket);
        engine->engine->replace_messages(std::move(messages));
    });
    (void)detached;
}

// Returns the first session, in index order, whose id begins with the given text. An ambiguous
// prefix is not reported, and an empty one matches the first entry.
std::optional<qorva_agent::session::Session> EngineBridge::find_session(std::string_view id_or_prefix) const {
    if (!sessions_dir) return std::nullopt;
    const qorva_agent::session::SessionStore store(sessions_dir->directory, sessions_dir->max_sessions);
    auto index = store.load_index();
    if (!index) return std::nullopt;
    for (const auto& entry : *index) {
        if (!entry.id.starts_with(id_or_prefix)) continue;
        auto loaded = store.load_session(entry.id);
        // A matching entry that cannot be loaded ends the search; later entries with the same
        // prefix are not tried.
        if (!loaded) return std::nullopt;
        return std::move(*loaded);
    }
    return std::nullopt;
}

// No session directory and an unreadable index both give an empty list.
std::vector<qorva_agent::session::SessionMeta> EngineBridge::list_sessions() const {
    if (!sessions_dir) return {};
    const qorva_agent::session::SessionStore store(sessions_dir->directory, sessions_dir->max_sessions);
    auto index = store.load_index();
    if (!index) return {};
    return std::move(*index);
}

// An answer goes to one of three places, tried in order: egress ids to the egress path, then the
// session's broker, and last the approval registry. The order matters because a request the broker
// accepts must not reach the registry as well. `answer` is used only by the registry, and of
// `scope` the egress path sees only whether it is Always.
void EngineBridge::approve(std::string_view request_id, std::optional<std::string> answer,
                           const qp::ApprovalScope& scope) {
    if (is_egress_id(request_id)) {
        respond_egress_approval(request_id, true, std::holds_alternative<qp::ApprovalScope::Always>(scope.value));
        return;
    }
    if (resolve_broker_request(request_id, true)) return;
    m_approvals->approve(request_id, scope, std::move(answer));
}

// Follows the same order as approve(). The reason reaches only requests held by the registry; the
// other two paths carry a plain refusal.
void EngineBridge::deny_approval(std::string_view request_id, std::string reason) {
    if (is_egress_id(request_id)) {
        respond_egress_approval(request_id, false, false);
        return;
    }
    if (resolve_broker_request(request_id, false)) return;
    m_approvals->complete(request_id, qp::ApprovalDecision::denied(std::move(reason)));
}

// True means that the broker took the answer; false, also given when there is no broker, sends the
// caller on to the registry. No ticket is drawn, since the turn that waits for the answer may be
// the one holding the engine.
bool EngineBridge::resolve_broker_request(std::string_view request_id, bool approved) {
    // Requests that tools file with the session's broker (a computer-use approval, a gated
    // script step) are answered there; the broker knows nothing of the other ids.
    const auto broker = m_engine->engine->approval_broker();
    return broker && broker->resolve(request_id, {approved, std::nullopt});
}

void EngineBridge::respond_egress_approval(std::string_view request_id, bool approved, bool always) {
    std::shared_ptr<qorva_agent::approvals::ApprovalBroker> broker;
    {
        // The broker handle is read without waiting for a turn: a turn that waits for this very
        // answer holds the engine.
        broker = m_engine->engine->approval_broker();
    }
    // Without a broker the answer is dropped and nothing is reported.
    if (!broker) return;
    qorva_agent::approvals::ApprovalDecision decision{approved, std::nullopt};
    // The lasting scope is attached only to an approval; a refusal never carries it, whatever
    // `always` says.
    if (approved && always) decision.answer = nlohmann::json{{"egress_scope", "always"}};
    (void)broker->resolve(request_id, std::move(decision));
}

} // namespace qorva_cli::tui

namespace qorva_cli::tui {

// Returns copies, so a panel can go on showing them while servers are being added. Skills that the
// user cannot invoke are included with their flag, and the servers come from mcp_listing(), which
// briefly takes the lock on the added ones.
EngineLists EngineBridge::panel_lists() const {
    EngineLists lists;
    for (const auto& s : skill_commands) lists.skills.push_back(SkillInfo{s.name, s.description, s.user_invocable});
    for (const auto& m : mcp_listing()) lists.mcp_servers.push_back(McpServerInfo{m.name, m.alive});
    for (const auto& h : hooks) lists.hooks.push_back(HookInfo{h.name, h.event, h.event});
    return lists;
}

} // namespace qorva_cli::tui
