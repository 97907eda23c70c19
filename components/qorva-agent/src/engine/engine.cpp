#include <algorithm>
#include <fmt/format.h>
#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/user_model/style.hpp>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_agent/engine/text.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_agent::engine {

namespace {

constexpr std::string_view hooks_target = "qorva_agent::hooks";
constexpr std::string_view model_target = "qorva_agent::model";
constexpr std::string_view watch_target = "qorva_agent::watch";
constexpr std::string_view session_target = "qorva_agent::session";

constexpr std::chrono::seconds sweeper_period{30};
constexpr std::uint32_t default_thinking_budget = 10000;

std::string_view compaction_name(qorva_config::CompactionMode mode) {
    return qorva_config::spelling(mode);
}

std::optional<qorva_config::CompactionMode> parse_compaction(std::string_view text) {
    if (text == "off") return qorva_config::CompactionMode::Off;
    if (text == "safe") return qorva_config::CompactionMode::Safe;
    if (text == "full") return qorva_config::CompactionMode::Full;
    return std::nullopt;
}

} // namespace

std::string resolve_user_id(const qorva_base::Environment& env) {
    // A user id of blanks names nobody: it counts as unset, as for the host's output.
    return qorva_base::env_non_blank(env, "QUORVEL_USER_ID").value_or("default");
}

Engine::Engine(qorva_providers::SharedProvider provider_handle, AgentSettings settings_value,
               std::shared_ptr<qorva_tools::ToolRegistry> registry_handle,
               std::shared_ptr<const qorva_protocol::OutputSink> sink_handle,
               EngineEnvironment environment_value)
    : settings(std::move(settings_value)), environment(std::move(environment_value)),
      provider(std::move(provider_handle)), registry(std::move(registry_handle)),
      sink(std::move(sink_handle)) {
    if (!environment.clock) environment.clock = &qorva_base::system_clock();
    if (!environment.env) environment.env = &qorva_base::process_environment();
    if (!environment.sleep) {
        environment.sleep = [](std::chrono::milliseconds pause,
                               const qorva_runtime::CancelToken& token) {
            (void)qorva_runtime::sleep_for(pause, token);
        };
    }
    if (!registry) registry = std::make_shared<qorva_tools::ToolRegistry>();

    system_prompt = settings.system_prompt.value_or(std::string());
    prompt_tail = system_prompt;

    approval_policy = initial_approval_settings(settings);

    if (settings.session.enabled)
        session_store.emplace(settings.session.directory, settings.session.max_sessions,
                              *environment.clock);

    granted_tools = settings.tools.allow_list;
    compact = settings.compact;
    toon = settings.compact.toon;
    compaction_mode = settings.compact.compaction;

    approval_broker = approvals::ApprovalBroker::create();
    hooks = initial_hooks(settings);

    memory = std::make_shared<qorva_memory::NullMemory>();
    file_watcher = std::make_shared<SharedSlot<ExternalEditSource>>();
    user_id = resolve_user_id(*environment.env);
    style_window = std::make_shared<user_model::RollingStyleWindow>();
    compaction = std::make_shared<NullCompaction>();
    // Every run ends through the session-end sequence; the bootstrap replaces its services.
    lifecycle = std::make_shared<SessionEndTasks>(
        std::make_shared<const SessionLearning>(*environment.env),
        std::make_shared<DreamThrottle>(std::chrono::seconds(settings.dream_cycle_throttle_secs),
                                        *environment.clock));
    orchestration = std::make_shared<Orchestration>();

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

std::shared_ptr<ApprovalSettings> Engine::initial_approval_settings(const AgentSettings& settings) {
    auto policy = std::make_shared<ApprovalSettings>();
    policy->terminal = TerminalApproval::from_config(settings.tools.auto_approve, settings.tools.allow_list);
    policy->approval_mode = static_cast<std::uint8_t>(settings.approval_mode);
    return policy;
}

std::shared_ptr<HookSet> Engine::initial_hooks(const AgentSettings& settings) {
    auto set = std::make_shared<HookSet>();
    if (settings.tools.verify_edits) set->hooks.push_back(std::make_shared<VerifyWriteHook>());
    set->pre_tool_use = settings.hooks.pre_tool_use;
    set->post_tool_use = settings.hooks.post_tool_use;
    set->stop = settings.hooks.stop;
    return set;
}

Engine Engine::with_session(qorva_providers::SharedProvider provider, AgentSettings settings,
                            std::shared_ptr<qorva_tools::ToolRegistry> registry,
                            std::shared_ptr<const qorva_protocol::OutputSink> sink,
                            session::Session resumed, EngineEnvironment environment) {
    Engine engine(std::move(provider), std::move(settings), std::move(registry), std::move(sink),
                  std::move(environment));
    engine.conversation = resumed.messages;
    engine.usage = resumed.total_usage;
    engine.session = std::move(resumed);
    return engine;
}

// --- construction-time wiring -------------------------------------------------------------------

qorva_tools::ToolRegistry* Engine::registry_mut() {
    return registry && registry.use_count() == 1 ? registry.get() : nullptr;
}

void Engine::push_background_task(qorva_runtime::JoinHandle<void> handle) {
    background_tasks.push_back(std::move(handle));
}

void Engine::register_plugin_hooks(std::vector<PluginHookRegistration> entries) {
    if (hooks) hooks->register_plugin_hooks(std::move(entries));
}

void Engine::set_protocol_writer(std::shared_ptr<qorva_protocol::EventWriter> writer) {
    protocol_writer = std::move(writer);
    std::lock_guard lock(approval_policy->mutex);
    approval_policy->host_writer = protocol_writer;
}

void Engine::set_approval_registry(
    std::shared_ptr<qorva_protocol::ApprovalRegistry> registry_handle,
    qorva_runtime::Runtime* runtime) {
    if (runtime != nullptr && registry_handle) {
        auto sweeper = qorva_protocol::ApprovalRegistry::spawn_sweeper(registry_handle, *runtime,
                                                                       sweeper_period);
        if (sweeper) sweeper_tasks.push_back(std::move(*sweeper));
    }
    approval_registry = std::move(registry_handle);
    std::lock_guard lock(approval_policy->mutex);
    approval_policy->host_attached = approval_registry != nullptr;
    approval_policy->host_registry = approval_registry;
}

// --- settings at run time -----------------------------------------------------------------------

void Engine::switch_provider(qorva_providers::SharedProvider provider_handle,
                             qorva_config::ProviderCompat compat, std::string model_name) {
    provider = std::move(provider_handle);
    provider_compat = std::move(compat);
    model = std::move(model_name);
    model_pin.reset();
}

void Engine::set_system_prompt(std::string_view head) {
    if (!prompt_tail) {
        system_prompt = std::string(head);
        return;
    }
    const std::string_view trimmed = qorva_base::trim(head);
    const std::string& tail = *prompt_tail;
    if (trimmed.empty()) {
        system_prompt = tail;
    } else if (tail.empty()) {
        system_prompt = std::string(trimmed);
    } else {
        system_prompt = fmt::format("{}\n\n{}", trimmed, tail);
    }
}

void Engine::prepend_system_prompt(std::string_view text) {
    system_prompt =
        system_prompt.empty() ? std::string(text) : fmt::format("{}\n\n{}", text, system_prompt);
    if (!prompt_tail) {
        prompt_tail = system_prompt;
    } else if (prompt_tail->empty()) {
        prompt_tail = std::string(text);
    } else {
        prompt_tail = fmt::format("{}\n\n{}", text, *prompt_tail);
    }
}

void Engine::replace_messages(std::vector<qorva_types::Message> messages) {
    conversation = std::move(messages);
    model_pin.reset();
}

void Engine::clear_conversation() {
    conversation.clear();
    model_pin.reset();
}

void Engine::enter_plan_mode() {
    if (plan_mode) return;
    saved_granted_tools = granted_tools;
    plan_mode = true;
    if (plan_flag) plan_flag->store(true);
}

void Engine::leave_plan_mode() {
    if (!plan_mode) return;
    plan_mode = false;
    granted_tools = saved_granted_tools;
    if (plan_flag) plan_flag->store(false);
}

void Engine::switch_model_unless_pinned(std::string_view requested) {
    if (!model_pin) {
        model = std::string(requested);
        return;
    }
    QLOG_DEBUG(model_target,
               "D014: ignoring skill/hook switch_model; user has an explicit /model pin",
               {{"pinned", *model_pin}, {"requested", std::string(requested)}});
}

std::vector<std::string> Engine::apply_runtime_setting(
    std::optional<std::string> model_value, std::optional<std::string> thinking_value,
    std::optional<std::uint32_t> thinking_budget, std::optional<std::string> effort_value,
    std::optional<std::string> compaction_value) {
    std::vector<std::string> replies;
    if (model_value) {
        model_pin = *model_value;
        std::string old = std::exchange(model, *model_value);
        replies.push_back(fmt::format("model: {} \xE2\x86\x92 {}", old, model));
    }
    if (thinking_value) {
        const std::string& value = *thinking_value;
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
        if (thinking && thinking->is_enabled()) {
            thinking->budget_tokens = *thinking_budget;
            replies.push_back(fmt::format("thinking budget: {}", *thinking_budget));
        }
    }
    if (effort_value) {
        const std::string& value = *effort_value;
        const auto& levels = provider_compat.effort_levels;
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
        const std::string lowered = qorva_base::to_lowercase(*compaction_value);
        if (auto mode = parse_compaction(lowered)) {
            replies.push_back(fmt::format("compaction: {} \xE2\x86\x92 {}",
                                          compaction_name(compaction_mode),
                                          compaction_name(*mode)));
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

qorva_types::Message Engine::make_message(qorva_types::Role role,
                                          std::vector<qorva_types::ContentBlock> blocks) const {
    qorva_types::Message message;
    message.role = role;
    message.content = std::move(blocks);
    message.timestamp = environment.clock->now_system();
    return message;
}

void Engine::push_user_message(std::string_view text) {
    auto blocks = cancelled_tool_results(conversation.empty() ? nullptr : &conversation.back());
    // A blank text block would be refused by the providers on every later request.
    if (!qorva_base::trim(text).empty())
        blocks.emplace_back(qorva_types::TextBlock{std::string(text)});
    if (blocks.empty()) return;
    conversation.push_back(make_message(qorva_types::Role::User, std::move(blocks)));
}

void Engine::close_pending_tool_calls() {
    auto blocks = cancelled_tool_results(conversation.empty() ? nullptr : &conversation.back());
    if (blocks.empty()) return;
    conversation.push_back(make_message(qorva_types::Role::User, std::move(blocks)));
}

void Engine::apply_session_directives(
    const std::vector<std::optional<SessionDirective>>& directives) {
    for (const auto& entry : directives) {
        if (!entry) continue;
        const SessionDirective& directive = *entry;
        if (directive.model) switch_model_unless_pinned(*directive.model);
        if (directive.effort) effort = qorva_types::as_str(*directive.effort);
        for (const auto& name : directive.allowed_tools) {
            if (std::find(granted_tools.begin(), granted_tools.end(), name) == granted_tools.end())
                granted_tools.push_back(name);
            std::lock_guard lock(approval_policy->mutex);
            approval_policy->terminal.allowed.insert(name);
        }
        if (directive.approval_mode) {
            std::lock_guard lock(approval_policy->mutex);
            approval_policy->approval_mode = static_cast<std::uint8_t>(*directive.approval_mode);
        }
        switch (directive.plan.kind) {
        case PlanTransition::Kind::None:
            break;
        case PlanTransition::Kind::Enter:
            saved_granted_tools = granted_tools;
            plan_mode = true;
            if (plan_flag) plan_flag->store(true);
            break;
        case PlanTransition::Kind::Exit: {
            plan_mode = false;
            granted_tools = saved_granted_tools;
            if (plan_flag) plan_flag->store(false);
            const auto& plan = directive.plan.plan_text;
            if (plan && !plan->empty() && session && plan_store) {
                if (auto saved = plan_store->save_plan(session->id, *plan); !saved)
                    sink->emit(qorva_protocol::event::Info{
                        .message = fmt::format("[F16] failed to persist plan: {}", saved.error())});
            }
            break;
        }
        }
    }
}

std::optional<std::string> Engine::collect_external_edits() {
    auto source = file_watcher ? file_watcher->get() : nullptr;
    if (!source) return std::nullopt;
    auto notice = source->drain_notice();
    if (!notice) return std::nullopt;
    QLOG_INFO(watch_target, "external edits detected (transcript-suppressed): " +
                                truncate_with_marker(*notice, 240));
    return notice;
}

void Engine::push_external_edit_notice() {
    if (auto notice = collect_external_edits())
        conversation.push_back(
            make_message(qorva_types::Role::User, {qorva_types::TextBlock{std::move(*notice)}}));
}

void Engine::update_session_index(qorva_base::Flush flush) {
    close_pending_tool_calls();
    if (!session_store || !session) return;
    session->messages = conversation;
    session->total_usage = usage;
    session->updated_at = environment.clock->now_system();
    if (auto saved = session_store->save_session(*session, flush); saved) {
        // The log goes only once the file that holds its lines is sure to be on the disk: a
        // power loss could otherwise keep the log's removal and undo the file's rename.
        if (flush == qorva_base::Flush::Durable) session_store->remove_wal(*session);
    } else {
        report_session_store_failure(
            fmt::format("Failed to save session: {}", saved.error().display()));
    }
    if (auto indexed = session_store->update_index(*session, flush); !indexed)
        report_session_store_failure(
            fmt::format("Failed to update session index: {}", indexed.error().display()));
}

void Engine::report_session_store_failure(const std::string& message) const {
    session_store_failed = true;
    sink->emit(qorva_protocol::engine_error(std::string(message), false));
    // The sink of a host speaks on standard output; a conversation that did not reach the disk
    // is also said on standard error, whatever the mode.
    QLOG_ERROR(session_target, message);
}

std::optional<std::string> Engine::fire_hook_event(HookEffects effects) {
    if (effects.switch_model) switch_model_unless_pinned(*effects.switch_model);
    for (auto& message : effects.inject)
        conversation.push_back(std::move(message));
    for (const auto& line : effects.log_lines)
        QLOG_DEBUG(hooks_target, line);
    for (const auto& notice : effects.notices) {
        if (is_hook_notice(notice)) {
            QLOG_DEBUG(hooks_target, notice);
        } else {
            sink->emit(qorva_protocol::event::Info{.message = std::string(notice)});
        }
    }
    return std::move(effects.block);
}

std::optional<std::string> Engine::session_id() const {
    if (!session) return std::nullopt;
    return session->id;
}

} // namespace qorva_agent::engine
