/*
 * Holds the state of one agent session and the operations that change it. The EngineState
 * constructor fills in defaults and copies settings into fields that may change at run time.
 * Engine owns one such state and mostly forwards to it, while session start, saving and hook
 * events go on to free functions that receive the parts they need. Host wiring is repeated in the
 * shared approval settings under their mutex. Whatever swaps the conversation also forgets the
 * served reads, and plan mode keeps the earlier grants aside until it ends.
 */
#include <algorithm>
#include <fmt/format.h>
#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/session_start.hpp>
#include <qorva_agent/user_model/style.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/engine/text.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_tools/framework/read_cache.hpp>

namespace qorva_agent::engine {

namespace {

constexpr std::chrono::seconds sweeper_period{30};
// Applies when thinking is enabled at run time without a budget.
constexpr std::uint32_t default_thinking_budget = 10000;

std::string_view compaction_name(qorva_config::CompactionMode mode) {
    return qorva_config::spelling(mode);
}

// Matches lower-case spellings only, so the caller lowers the text first: "Safe" passes through
// apply_runtime_setting but would give nullopt here.
std::optional<qorva_config::CompactionMode> parse_compaction(std::string_view text) {
    if (text == "off") return qorva_config::CompactionMode::Off;
    if (text == "safe") return qorva_config::CompactionMode::Safe;
    if (text == "full") return qorva_config::CompactionMode::Full;
    return std::nullopt;
}

// The blank line goes between paragraphs only, so a prompt that was empty does not begin with one.
void append_paragraph(std::string& prompt, std::string_view text) {
    prompt = prompt.empty() ? std::string(text) : fmt::format("{}\n\n{}", prompt, text);
}

} // namespace

std::string resolve_user_id(const qorva_base::Environment& env) {
    // A user id of blanks names nobody: it counts as unset, as for the host's output.
    return qorva_base::env_non_blank(env, "QUORVEL_USER_ID").value_or("default");
}

// The body reads the members settings and environment, since the parameters behind them have been
// moved from. A null clock, environment, sleep function or registry is replaced by a default, so
// later code can use them without a check; the provider and the sink are taken as given.
EngineState::EngineState(qorva_providers::SharedProvider provider_handle,
                         AgentSettings settings_value,
                         std::shared_ptr<qorva_tools::ToolRegistry> registry_handle,
                         std::shared_ptr<const qorva_protocol::OutputSink> sink_handle,
                         EngineEnvironment environment_value)
    : settings(std::move(settings_value)), environment(std::move(environment_value)),
      sink(std::move(sink_handle)) {
    provider = std::move(provider_handle);
    registry = std::move(registry_handle);
    if (!environment.clock) environment.clock = &qorva_base::system_clock();
    if (!environment.env) environment.env = &qorva_base::process_environment();
    if (!environment.sleep) {
        // The outcome of the pause is dropped, so a caller that must know whether it was cut short
        // has to ask the token.
        environment.sleep = [](std::chrono::milliseconds pause,
                               const qorva_runtime::CancelToken& token) {
            (void)qorva_runtime::sleep_for(pause, token);
        };
    }
    if (!registry) registry = std::make_shared<qorva_tools::ToolRegistry>();

    system_prompt = settings.system_prompt.value_or(std::string());
    // The tail is the part of the prompt that survives a change of head. Starting it with the
    // configured prompt makes set_system_prompt put its text in front of that prompt instead of
    // replacing it.
    prompt_tail = system_prompt;

    approval_policy = initial_approval_settings(settings);

    // With sessions disabled the store stays an empty optional, which users of it have to check.
    if (settings.session.enabled)
        session_store.emplace(settings.session.directory, settings.session.max_sessions,
                              *environment.clock);

    // This list is separate from the terminal's allowed set built above: an "always" answered on
    // the terminal is inserted there, not here.
    granted_tools = settings.tools.allow_list;
    compact = settings.compact;
    toon = settings.compact.toon;
    compaction_mode = settings.compact.compaction;

    approval_broker = approvals::ApprovalBroker::create();
    hooks = initial_hooks(settings);

    // Memory and compaction begin as null objects, not null pointers, so they can be called before
    // real services are put in.
    memory = std::make_shared<qorva_memory::NullMemory>();
    file_watcher = std::make_shared<ExternalEditSlot>();
    user_id = resolve_user_id(*environment.env);
    style_window = std::make_shared<user_model::RollingStyleWindow>();
    compaction = std::make_shared<NullCompaction>();
    // Every run ends through the session-end sequence; the bootstrap replaces its services.
    lifecycle = std::make_shared<SessionEndTasks>(
        std::make_shared<const SessionLearning>(*environment.env),
        std::make_shared<DreamThrottle>(std::chrono::seconds(settings.dream_cycle_throttle_secs),
                                        *environment.clock));
    orchestration = std::make_shared<Orchestration>();

    // From here on these fields hold the current values and settings holds the starting ones:
    // after a model change at run time, model differs from settings.model.
    model = settings.model;
    provider_compat = settings.provider_compat;
    max_tokens = settings.max_tokens;
    max_turns = settings.max_turns;
    thinking = settings.thinking;
    mcp_curation = settings.mcp_curation;
    skills_lifecycle = settings.observability.skills_lifecycle;
    online_evolution = settings.observability.online_evolution;
    workflow_detection_enabled = settings.observability.workflow_detection_enabled;
    workflow_live_mode = settings.observability.workflow_live_mode;
}

std::shared_ptr<ApprovalSettings> EngineState::initial_approval_settings(const AgentSettings& settings) {
    auto policy = std::make_shared<ApprovalSettings>();
    policy->terminal = TerminalApproval::from_config(settings.tools.auto_approve, settings.tools.allow_list);
    policy->approval_mode = static_cast<std::uint8_t>(settings.approval_mode);
    // TerminalApproval::passes_edits() reads this flag and not the mode, so AutoEdit has to be
    // recorded in both places.
    policy->terminal.auto_edit = settings.approval_mode == qorva_config::ApprovalMode::AutoEdit;
    return policy;
}

// Depends on the settings alone. The write check joins only when verify_edits is on; plugin hooks
// come later, through register_plugin_hooks.
std::shared_ptr<HookSet> EngineState::initial_hooks(const AgentSettings& settings) {
    auto set = std::make_shared<HookSet>();
    if (settings.tools.verify_edits) set->hooks.push_back(std::make_shared<VerifyWriteHook>());
    set->pre_tool_use = settings.hooks.pre_tool_use;
    set->post_tool_use = settings.hooks.post_tool_use;
    set->stop = settings.hooks.stop;
    return set;
}

// --- construction-time wiring -------------------------------------------------------------------

qorva_tools::ToolRegistry* EngineState::registry_mut() {
    // The registry may be changed only while this is its sole owner, so that no other holder sees
    // its tools change. As soon as a second shared_ptr exists the result is null, which callers
    // must check; registration therefore belongs before the registry is shared.
    return registry && registry.use_count() == 1 ? registry.get() : nullptr;
}

void EngineState::push_background_task(qorva_runtime::JoinHandle<void> handle) {
    background_tasks.push_back(std::move(handle));
}

// Without a hook set the entries are dropped.
void EngineState::register_plugin_hooks(std::vector<PluginHookRegistration> entries) {
    if (hooks) hooks->register_plugin_hooks(std::move(entries));
}

void EngineState::set_protocol_writer(std::shared_ptr<qorva_protocol::EventWriter> writer) {
    protocol_writer = std::move(writer);
    // The mutex guards the shared approval settings; the engine's own protocol_writer is set
    // outside it.
    std::lock_guard lock(approval_policy->mutex);
    approval_policy->host_writer = protocol_writer;
}

void EngineState::set_approval_registry(
    std::shared_ptr<qorva_protocol::ApprovalRegistry> registry_handle,
    qorva_runtime::Runtime* runtime) {
    // A sweeper needs both a runtime and a registry. Without a runtime, or when the sweeper cannot
    // be started, the registry is still installed. This step comes first because registry_handle
    // is moved from below.
    if (runtime != nullptr && registry_handle) {
        auto sweeper = qorva_protocol::ApprovalRegistry::spawn_sweeper(registry_handle, *runtime,
                                                                       sweeper_period);
        if (sweeper) sweeper_tasks.push_back(std::move(*sweeper));
    }
    approval_registry = std::move(registry_handle);
    std::lock_guard lock(approval_policy->mutex);
    // A null registry detaches the host: the flag becomes false together with the pointer, under
    // one lock, so a reader holding the mutex sees both change at once.
    approval_policy->host_attached = approval_registry != nullptr;
    approval_policy->host_registry = approval_registry;
}

// --- settings at run time -----------------------------------------------------------------------

void EngineState::switch_provider(qorva_providers::SharedProvider provider_handle,
                             qorva_config::ProviderCompat compat, std::string model_name) {
    provider = std::move(provider_handle);
    provider_compat = std::move(compat);
    model = std::move(model_name);
    // The pinned model was chosen while the former provider was in use, so it does not carry over
    // to the new one.
    model_pin.reset();
}

// Replaces the head and keeps the tail: with tail "T", setting "A" and then "B" gives "B", a blank
// line and "T", with nothing left of "A".
void EngineState::set_system_prompt(std::string_view head) {
    // With no tail there is nothing to keep, and the head is stored untrimmed.
    if (!prompt_tail) {
        system_prompt = std::string(head);
        return;
    }
    const std::string_view trimmed = qorva_base::trim(head);
    const std::string& tail = *prompt_tail;
    // A head of blanks removes the head, leaving the tail without blank lines in front.
    if (trimmed.empty()) {
        system_prompt = tail;
    } else if (tail.empty()) {
        system_prompt = std::string(trimmed);
    } else {
        system_prompt = fmt::format("{}\n\n{}", trimmed, tail);
    }
}

// The text joins the tail too, so that a later head does not erase it. Its place can shift by
// that: with head H and tail T, prepending X gives X, H, T, and setting head N afterwards gives N,
// X, T.
void EngineState::prepend_system_prompt(std::string_view text) {
    system_prompt =
        system_prompt.empty() ? std::string(text) : fmt::format("{}\n\n{}", text, system_prompt);
    if (!prompt_tail) {
        // system_prompt already contains the new text here, so the whole prompt becomes the tail.
        prompt_tail = system_prompt;
    } else if (prompt_tail->empty()) {
        prompt_tail = std::string(text);
    } else {
        prompt_tail = fmt::format("{}\n\n{}", text, *prompt_tail);
    }
}

void EngineState::append_system_prompt(std::string_view text) {
    append_paragraph(system_prompt, text);
    // The tail must grow along with the prompt, or the next set_system_prompt would lose the text.
    // Where there is no tail, none is started.
    if (prompt_tail) append_paragraph(*prompt_tail, text);
}

// Keeps the model pin, unlike replace_messages and clear_conversation, because the same
// conversation goes on in shorter form. The served reads are forgotten since file contents shown
// earlier may no longer be among the messages.
void EngineState::compact_conversation(std::vector<qorva_types::Message> compacted) {
    conversation = std::move(compacted);
    qorva_tools::forget_served_reads(read_cache);
}

void EngineState::replace_messages(std::vector<qorva_types::Message> messages) {
    conversation = std::move(messages);
    // Another conversation takes over, so neither the pinned model nor the reads served to the old
    // one apply.
    model_pin.reset();
    qorva_tools::forget_served_reads(read_cache);
}

void EngineState::clear_conversation() {
    conversation.clear();
    model_pin.reset();
    qorva_tools::forget_served_reads(read_cache);
}

void EngineState::enter_plan_mode() {
    // A second call must not save again: grants added during plan mode would then overwrite those
    // set aside on entry.
    if (plan_mode) return;
    saved_granted_tools = granted_tools;
    plan_mode = true;
    // The optional flag repeats plan_mode for whoever else holds it, so the two have to change
    // together.
    if (plan_flag) plan_flag->store(true);
}

void EngineState::leave_plan_mode() {
    // Outside plan mode the saved list is empty or out of date, and restoring it would wipe the
    // current grants.
    if (!plan_mode) return;
    plan_mode = false;
    // Grants added while planning end with the mode: entering with Read and leaving with Read and
    // Write gives Read alone again.
    granted_tools = saved_granted_tools;
    if (plan_flag) plan_flag->store(false);
}

// Handles each given value by itself, so a refused one does not stop the others, and an absent one
// leaves its setting alone. The replies follow the order model, thinking, effort, compaction.
std::vector<std::string> EngineState::apply_runtime_setting(
    std::optional<std::string> model_value, std::optional<std::string> thinking_value,
    std::optional<std::uint32_t> thinking_budget, std::optional<std::string> effort_value,
    std::optional<std::string> compaction_value) {
    std::vector<std::string> replies;
    if (model_value && qorva_base::trim(*model_value).empty()) {
        // A blank names no model: the vendor would refuse every request, where the provider
        // has no default, so the session keeps the one it has.
        replies.push_back(fmt::format("model: ignored a blank value ({} kept)", model));
    } else if (model_value) {
        // The pin records that the model was chosen here; set_model() changes the model without
        // it.
        model_pin = *model_value;
        std::string old = std::exchange(model, *model_value);
        replies.push_back(fmt::format("model: {} \xE2\x86\x92 {}", old, model));
    }
    if (thinking_value) {
        const std::string& value = *thinking_value;
        // A provider that does not state its support counts as having none.
        if (!provider_compat.supports_thinking.value_or(false)) {
            replies.emplace_back("thinking: not supported by current provider");
        } else if (value == "enabled") {
            const std::uint32_t budget_tokens = thinking_budget.value_or(default_thinking_budget);
            thinking = qorva_providers::ThinkingConfig::enabled(budget_tokens);
            replies.push_back(fmt::format("thinking: enabled (budget: {})", budget_tokens));
        } else if (value == "disabled") {
            thinking = qorva_providers::ThinkingConfig::disabled();
            replies.emplace_back("thinking: disabled");
        } else {
            replies.push_back(fmt::format("thinking: ignored invalid value \"{}\"", value));
        }
    } else if (thinking_budget) {
        // A budget sent alone adjusts thinking that is already on; otherwise it is dropped without
        // a reply. Sent along with a thinking value it is used in the branch above, and there only
        // by "enabled".
        if (thinking && thinking->is_enabled()) {
            thinking->budget_tokens = *thinking_budget;
            replies.push_back(fmt::format("thinking budget: {}", *thinking_budget));
        }
    }
    if (effort_value) {
        const std::string& value = *effort_value;
        // An absent or empty list sets no limit: the provider then takes any non-empty level,
        // provided it supports effort at all.
        const auto& levels = provider_compat.effort_levels;
        // Clearing is tested before support, so an effort left over from one provider can still be
        // removed under another that has none.
        if (value.empty()) {
            effort.reset();
            replies.emplace_back("effort: cleared");
        } else if (!provider_compat.supports_effort.value_or(false)) {
            replies.emplace_back("effort: not supported by current provider");
        } else if (levels && !levels->empty() &&
                   std::find(levels->begin(), levels->end(), value) == levels->end()) {
            replies.push_back(fmt::format("effort: invalid level \"{}\" (valid: {})", value,
                                          fmt::join(*levels, ", ")));
        } else {
            std::string old = effort.value_or("none");
            effort = value;
            replies.push_back(fmt::format("effort: {} \xE2\x86\x92 {}", old, value));
        }
    }
    if (compaction_value) {
        // Lowered because parse_compaction knows lower case only; a refusal therefore quotes the
        // lowered text.
        const std::string lowered = qorva_base::to_lowercase(*compaction_value);
        if (auto mode = parse_compaction(lowered)) {
            replies.push_back(fmt::format("compaction: {} \xE2\x86\x92 {}",
                                          compaction_name(compaction_mode),
                                          compaction_name(*mode)));
            // Assigned after the reply is built, as that still names the old mode.
            compaction_mode = *mode;
        } else {
            replies.push_back(fmt::format(
                "compaction: invalid (unknown compaction level: '{}' (expected: off, safe, full))",
                lowered));
        }
    }
    return replies;
}

// --- conversation bookkeeping
// ---------------------------------------------------------------------

qorva_types::Message
EngineState::make_message(qorva_types::Role role,
                          std::vector<qorva_types::ContentBlock> blocks) const {
    return stamped_message(role, std::move(blocks), *environment.clock);
}

void EngineState::push_user_message(std::string_view text) {
    // The engine:: qualifier is needed: the bare name would find this member instead of the free
    // function. The same holds for the forwarding calls below.
    engine::push_user_message(conversation, text, *environment.clock);
}

void EngineState::close_pending_tool_calls() {
    engine::close_pending_tool_calls(conversation, *environment.clock);
}

void EngineState::apply_session_directives(
    const std::vector<std::optional<SessionDirective>>& directives) {
    // The state is passed three times because it fills three of the parts the function asks for.
    engine::apply_session_directives({*this, *this, *this, plan_store.get(), *sink}, directives);
}

std::optional<std::string> EngineState::collect_external_edits() {
    return engine::collect_external_edits(file_watcher);
}

void EngineState::push_external_edit_notice() {
    // The notice enters the conversation as a user message; when there is nothing to report, no
    // message is added.
    if (auto notice = collect_external_edits())
        conversation.push_back(
            make_message(qorva_types::Role::User, {qorva_types::TextBlock{std::move(*notice)}}));
}

void EngineState::update_session_index(qorva_base::Flush flush) {
    save_session(*this, conversation, usage, *environment.clock, *sink, flush);
}

void EngineState::report_session_store_failure(const std::string& message) const {
    SessionRecords::report_session_store_failure(*sink, message);
}

std::optional<std::string> EngineState::fire_hook_event(HookEffects effects) {
    return engine::fire_hook_event(std::move(effects), *this, conversation, *sink);
}

// --- the engine ----------------------------------------------------------------------------------

EngineState& state_of(Engine& engine) { return engine.m_state; }
const EngineState& state_of(const Engine& engine) { return engine.m_state; }

Engine::Engine(qorva_providers::SharedProvider provider, AgentSettings settings,
               std::shared_ptr<qorva_tools::ToolRegistry> registry,
               std::shared_ptr<const qorva_protocol::OutputSink> sink,
               EngineEnvironment environment)
    : m_state(std::move(provider), std::move(settings), std::move(registry), std::move(sink),
              std::move(environment)) {}

// Builds an engine from the settings as usual and then lays the resumed conversation, usage and
// session over it. The model still comes from the settings, not from the session.
Engine Engine::with_session(qorva_providers::SharedProvider provider, AgentSettings settings,
                            std::shared_ptr<qorva_tools::ToolRegistry> registry,
                            std::shared_ptr<const qorva_protocol::OutputSink> sink,
                            session::Session resumed, EngineEnvironment environment) {
    Engine engine(std::move(provider), std::move(settings), std::move(registry), std::move(sink),
                  std::move(environment));
    // Copied, because resumed keeps its own messages when it is moved into the state as a whole.
    engine.m_state.conversation = resumed.messages;
    // Thinking stored before its producer was kept is the session's own model's: a run that goes
    // on with another model leaves it out rather than sending a signature that model refuses.
    if (!resumed.model.empty()) {
        // Only thinking without a producer is stamped; a block that already names one keeps it.
        for (auto& message : engine.m_state.conversation)
            for (auto& block : message.content)
                if (auto* thinking = std::get_if<qorva_types::ThinkingBlock>(&block); thinking && !thinking->producer)
                    thinking->producer = resumed.model;
    }
    engine.m_state.usage = resumed.total_usage;
    // Moved last, since the model and the usage are read from it above.
    engine.m_state.session = std::move(resumed);
    return engine;
}

std::shared_ptr<ApprovalSettings> Engine::initial_approval_settings(const AgentSettings& settings) {
    return EngineState::initial_approval_settings(settings);
}

std::shared_ptr<HookSet> Engine::initial_hooks(const AgentSettings& settings) {
    return EngineState::initial_hooks(settings);
}

void Engine::set_protocol_writer(std::shared_ptr<qorva_protocol::EventWriter> writer) {
    m_state.set_protocol_writer(std::move(writer));
}

// Adds to the managers already held, passing over null and repeated pointers: holding A and B and
// then B and C leaves A, B and C.
void Engine::hold_mcp_managers(const std::vector<std::shared_ptr<qorva_mcp::McpManager>>& managers) {
    auto& held = m_state.mcp_managers;
    for (const auto& manager : managers)
        if (manager && std::find(held.begin(), held.end(), manager) == held.end()) held.push_back(manager);
}

void Engine::set_approval_registry(std::shared_ptr<qorva_protocol::ApprovalRegistry> registry,
                                   qorva_runtime::Runtime* runtime) {
    m_state.set_approval_registry(std::move(registry), runtime);
}

qorva_tools::ToolRegistry* Engine::registry_mut() { return m_state.registry_mut(); }

// Only passes the state's session context on; a failure comes back to the caller in the result.
session::SessionResult<void> Engine::init_session(std::string_view working_dir,
                                                  std::string_view provider_name,
                                                  std::optional<std::string> requested_id) {
    return engine::init_session(m_state.session_start_context(), working_dir, provider_name,
                                std::move(requested_id));
}

void Engine::rebind_session_memory() {
    engine::rebind_session_memory(m_state.session, m_state.memory.get());
}

void Engine::fire_session_start() { engine::fire_session_start(m_state.hooks.get()); }

session::SessionResult<void> Engine::start_session(std::string_view working_dir,
                                                   std::string_view provider_name,
                                                   std::optional<std::string> requested_id) {
    return engine::start_session(m_state.session_start_context(), m_state.memory.get(),
                                 m_state.hooks.get(), working_dir, provider_name,
                                 std::move(requested_id));
}

void Engine::update_session_index(qorva_base::Flush flush) { m_state.update_session_index(flush); }

void Engine::switch_provider(qorva_providers::SharedProvider provider,
                             qorva_config::ProviderCompat compat, std::string model) {
    m_state.switch_provider(std::move(provider), std::move(compat), std::move(model));
}

// Leaves any pinned model as it was, whereas switch_provider drops it.
void Engine::set_model(std::string model) { m_state.model = std::move(model); }

// Copies the choices that another engine can take over through adopt_carried_settings; this engine
// stays unchanged. The saved grants go along with plan mode because leaving it restores them.
Engine::CarriedSettings Engine::carried_settings() const {
    return CarriedSettings{.granted_tools = m_state.granted_tools,
                           .saved_granted_tools = m_state.saved_granted_tools,
                           .plan_mode = m_state.plan_mode,
                           .model = m_state.model,
                           .model_pin = m_state.model_pin,
                           .effort = m_state.effort};
}

void Engine::adopt_carried_settings(CarriedSettings carried) {
    m_state.granted_tools = std::move(carried.granted_tools);
    m_state.saved_granted_tools = std::move(carried.saved_granted_tools);
    // Set directly and not through enter_plan_mode(), which would save the current grants over the
    // carried ones.
    m_state.plan_mode = carried.plan_mode;
    // Stored for false as well as true, so a flag still raised from before is lowered.
    if (m_state.plan_flag) m_state.plan_flag->store(carried.plan_mode);
    m_state.model = std::move(carried.model);
    m_state.model_pin = std::move(carried.model_pin);
    m_state.effort = std::move(carried.effort);
}

void Engine::set_system_prompt(std::string_view head) { m_state.set_system_prompt(head); }

void Engine::prepend_system_prompt(std::string_view text) { m_state.prepend_system_prompt(text); }

void Engine::append_system_prompt(std::string_view text) { m_state.append_system_prompt(text); }

std::vector<std::string> Engine::apply_runtime_setting(
    std::optional<std::string> model, std::optional<std::string> thinking,
    std::optional<std::uint32_t> thinking_budget, std::optional<std::string> effort,
    std::optional<std::string> compaction) {
    return m_state.apply_runtime_setting(std::move(model), std::move(thinking), thinking_budget,
                                         std::move(effort), std::move(compaction));
}

void Engine::enter_plan_mode() { m_state.enter_plan_mode(); }

void Engine::leave_plan_mode() { m_state.leave_plan_mode(); }

void Engine::push_user_message(std::string_view text) { m_state.push_user_message(text); }

void Engine::replace_messages(std::vector<qorva_types::Message> messages) {
    m_state.replace_messages(std::move(messages));
}

void Engine::compact_conversation(std::vector<qorva_types::Message> compacted) {
    m_state.compact_conversation(std::move(compacted));
}

void Engine::clear_conversation() { m_state.clear_conversation(); }

// Makes the cache forget what was served while the conversation stays as it is.
void Engine::forget_served_reads() { qorva_tools::forget_served_reads(m_state.read_cache); }

void Engine::set_before_write_hook(std::shared_ptr<qorva_tools::BeforeWriteHook> hook) {
    m_state.before_write_hook = std::move(hook);
}

} // namespace qorva_agent::engine
