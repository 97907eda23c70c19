#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/parts.hpp>
#include <qorva_agent/engine/services.hpp>
#include <qorva_agent/engine/text.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_sandbox/sandbox.hpp>
#include <utility>

namespace qorva_agent::engine {

ApprovalSettings::ApprovalSettings(std::shared_ptr<ApprovalSettings> parent)
    : m_parent(std::move(parent)), mutex(m_parent->mutex) {}

std::shared_ptr<ApprovalSettings> ApprovalSettings::layer_over(std::shared_ptr<ApprovalSettings> parent) {
    std::shared_ptr<ApprovalSettings> layer(new ApprovalSettings(parent));
    std::lock_guard lock(layer->mutex);
    layer->terminal.inherited = std::shared_ptr<const TerminalApproval>(parent, &parent->terminal);
    layer->approval_mode = parent->approval_mode;
    layer->host_attached = parent->host_attached;
    layer->host_writer = parent->host_writer;
    if (parent->host_registry) layer->host_registry = qorva_protocol::ApprovalRegistry::layer_over(parent->host_registry);
    return layer;
}

namespace {

constexpr std::string_view hooks_target = "qorva_agent::hooks";
constexpr std::string_view model_target = "qorva_agent::model";
constexpr std::string_view watch_target = "qorva_agent::watch";
constexpr std::string_view session_target = "qorva_agent::session";

} // namespace

void RequestSettings::switch_model_unless_pinned(std::string_view requested) {
    if (!model_pin) {
        model = std::string(requested);
        return;
    }
    QLOG_DEBUG(model_target,
               "D014: ignoring skill/hook switch_model; user has an explicit /model pin",
               {{"pinned", *model_pin}, {"requested", std::string(requested)}});
}

std::optional<std::string> SessionRecords::session_id() const {
    if (!session) return std::nullopt;
    return session->id;
}

namespace {

void say_session_store_failure(const qorva_protocol::OutputSink& sink, const std::string& message) {
    sink.emit(qorva_protocol::engine_error(std::string(message), false));
    // The sink of a host speaks on standard output; a conversation that did not reach the disk
    // is also said on standard error, whatever the mode.
    QLOG_ERROR(session_target, message);
}

} // namespace

void SessionRecords::report_session_store_failure(const qorva_protocol::OutputSink& sink,
                                                  const std::string& message) const {
    session_store_failed = true;
    say_session_store_failure(sink, message);
}

bool settle_session_save(std::future<std::vector<std::string>>& save,
                         const qorva_protocol::OutputSink& sink) {
    if (!save.valid()) return true;
    std::vector<std::string> failures;
    try {
        failures = save.get();
    } catch (const std::exception& e) {
        // A pool that stopped before the save began drops it, which breaks its promise.
        failures.push_back(fmt::format("Failed to save session: {}", e.what()));
    }
    for (const auto& failure : failures) say_session_store_failure(sink, failure);
    return failures.empty();
}

session::CopyRevision SessionRecords::refresh_copy(std::optional<MirrorChanges> tracked) {
    session::CopyRevision revision;
    if (beside_copy && beside_copy_settled) {
        refresh_saved_copy(*beside_copy, *session, tracked ? CopyMessages::AlreadyEqual : CopyMessages::Refresh);
        // Only changes counted message by message tell the disk which messages to compare.
        if (tracked && !tracked->cut) {
            revision.base = copy_revision;
            revision.base_size = tracked->before;
            revision.replaced = std::move(tracked->replaced);
        }
    } else {
        // The last one may still be read by a save the front end took to settle itself.
        beside_copy = std::make_shared<session::Session>(*session);
    }
    revision.revision = ++copy_revision;
    return revision;
}

void SessionRecords::start_save_beside(
    const qorva_protocol::OutputSink& sink,
    std::function<std::vector<std::string>(const session::SessionStore&, const session::Session&,
                                           const session::CopyRevision&)>
        write,
    std::optional<MirrorChanges> tracked) {
    settle_pending_save(sink);
    if (!session_store || !session) return;
    // Copies: the run goes on changing its own session while this one is written.
    auto store = *session_store;
    session::CopyRevision revision = refresh_copy(std::move(tracked));
    beside_copy_settled = false;
    std::shared_ptr<const session::Session> saved = beside_copy;
    if (save_runtime == nullptr) {
        pending_save = std::async(std::launch::async, [write = std::move(write), store = std::move(store),
                                                       saved = std::move(saved), revision = std::move(revision)] {
            return write(store, *saved, revision);
        });
        return;
    }
    store.write_files_on(save_runtime);
    auto outcome = std::make_shared<std::promise<std::vector<std::string>>>();
    pending_save = outcome->get_future();
    // A job the pool drops unrun takes the promise with it: the settling then hears of it.
    (void)save_runtime->spawn_blocking([outcome, write = std::move(write), store = std::move(store),
                                        saved = std::move(saved), revision = std::move(revision)] {
        try {
            outcome->set_value(write(store, *saved, revision));
        } catch (...) {
            outcome->set_exception(std::current_exception());
        }
    });
}

void SessionRecords::settle_pending_save(const qorva_protocol::OutputSink& sink) {
    const bool pending = pending_save.valid();
    if (!settle_session_save(pending_save, sink)) session_store_failed = true;
    // Waited for here: the save that had the copy is over, whatever it met.
    if (pending) beside_copy_settled = true;
    if (pending) take_disk_notices(sink);
}

void SessionRecords::take_disk_notices(const qorva_protocol::OutputSink& sink) {
    if (!on_disk) return;
    // Another program wrote the session meanwhile, and this one's turns went to a new session:
    // the run goes on as that one, its log and index entry with it.
    if (session && on_disk->moved_from && session->id == *on_disk->moved_from && on_disk->written) {
        session->id = on_disk->written->id;
        session->created_at = on_disk->written->created_at;
        on_disk->moved_from.reset();
    }
    for (auto& notice : std::exchange(on_disk->notices, {})) {
        QLOG_DEBUG(session_target, notice);
        sink.emit(qorva_protocol::event::Info{.message = std::move(notice)});
    }
}

qorva_types::Message stamped_message(qorva_types::Role role,
                                     std::vector<qorva_types::ContentBlock> blocks,
                                     const qorva_base::Clock& clock) {
    qorva_types::Message message;
    message.role = role;
    message.content = std::move(blocks);
    message.timestamp = clock.now_system();
    return message;
}

void push_user_message(std::vector<qorva_types::Message>& conversation, std::string_view text,
                       const qorva_base::Clock& clock, std::span<const std::string> reminders) {
    auto blocks = cancelled_tool_results(conversation.empty() ? nullptr : &conversation.back());
    // A blank text block would be refused by the providers on every later request.
    if (!qorva_base::trim(text).empty()) {
        blocks.emplace_back(qorva_types::TextBlock{std::string(text)});
        for (const auto& reminder : reminders)
            blocks.emplace_back(qorva_types::TextBlock{reminder});
    }
    if (blocks.empty()) return;
    conversation.push_back(stamped_message(qorva_types::Role::User, std::move(blocks), clock));
}

void close_pending_tool_calls(std::vector<qorva_types::Message>& conversation,
                              const qorva_base::Clock& clock) {
    auto blocks = cancelled_tool_results(conversation.empty() ? nullptr : &conversation.back());
    if (blocks.empty()) return;
    conversation.push_back(stamped_message(qorva_types::Role::User, std::move(blocks), clock));
}

namespace {

/// How much of the session a save writes.
enum class SaveExtent { Round, Whole };

/// The session's round or its whole file, then its index entry, as `save_session` writes
/// them; the failures met.
std::vector<std::string> write_session(const session::SessionStore& store, const session::Session& session,
                                       session::SessionOnDisk& disk, qorva_base::Flush flush, SaveExtent extent,
                                       const session::CopyRevision* revision = nullptr) {
    std::vector<std::string> failures;
    const auto [saved, indexed] = extent == SaveExtent::Whole ? store.save_whole(session, disk, flush)
                                                              : store.save_round(session, disk, flush, revision);
    if (!saved) failures.push_back(fmt::format("Failed to save session: {}", saved.error().display()));
    if (!indexed)
        failures.push_back(fmt::format("Failed to update session index: {}", indexed.error().display()));
    return failures;
}

} // namespace

session::SessionResult<void> SessionRecords::hold_session() {
    if (!session_store || !session || (claim && claim->id() == session->id)) return {};
    auto taken = session::SessionClaim::take(*session_store, session->id, session_holder);
    if (!taken && taken.error().kind() == session::SessionError::Kind::Held) return std::unexpected(taken.error());
    if (!taken) {
        // The claim could not be written (a full disk): the run goes on, and its saves say
        // what the disk refuses.
        QLOG_WARN(session_target, "could not claim the session for this run",
                  {{"session", session->id}, {"error", taken.error().display()}});
        return {};
    }
    claim.emplace(std::move(*taken));
    return {};
}

void SessionRecords::close_log() noexcept {
    if (!on_disk || !(on_disk->log_pending || on_disk->entry_pending) || !on_disk->written || !session_store ||
        last_save_beside_exit || on_disk->directory != session_store->directory())
        return;
    try {
        const auto [saved, indexed] = session_store->save_written(*on_disk);
        // No sink is left to hear it: the log and standard error.
        for (const auto& notice : std::exchange(on_disk->notices, {})) {
            QLOG_WARN(session_target, notice);
            qorva_base::write_standard_error("quorvel-core: " + notice + "\n");
        }
        if (!saved) QLOG_ERROR(session_target, fmt::format("Failed to save session: {}", saved.error().display()));
        if (!indexed)
            QLOG_ERROR(session_target, fmt::format("Failed to update session index: {}", indexed.error().display()));
    } catch (const std::exception& e) {
        // The log stays: every reader replays it.
        QLOG_ERROR(session_target, fmt::format("Failed to save session: {}", e.what()));
    }
}

namespace {

/// Makes `saved[i]` equal to `now`; whether it had to be replaced.
bool refresh_one(std::vector<qorva_types::Message>& saved, std::size_t i, const qorva_types::Message& now) {
    if (saved[i] == now) return false;
    saved[i] = now;
    return true;
}

/// Brings `saved` up to date with `conversation` from message `from` on (those before are so);
/// with `changes`, counts what it replaced and cut.
void refresh_from(std::vector<qorva_types::Message>& saved, const std::vector<qorva_types::Message>& conversation,
                  std::size_t from, MirrorChanges* changes = nullptr) {
    if (saved.size() > conversation.size()) {
        saved.resize(conversation.size());
        if (changes != nullptr) changes->cut = true;
    }
    for (std::size_t i = from; i < saved.size(); ++i)
        if (refresh_one(saved, i, conversation[i]) && changes != nullptr) changes->replaced.push_back(i);
    saved.insert(saved.end(), conversation.begin() + static_cast<std::ptrdiff_t>(saved.size()),
                 conversation.end());
}

} // namespace

MirrorChanges refresh_saved_messages(std::vector<qorva_types::Message>& saved,
                                     const std::vector<qorva_types::Message>& conversation,
                                     std::vector<qorva_types::Message>* mirror) {
    // The copy a save writes (beside the run, on another thread) is brought up to date message
    // by message: what it already holds unchanged is compared, not copied again, so that a save
    // costs what changed since the last one and not the length of the session.
    MirrorChanges changes;
    std::size_t both = 0;
    if (mirror != nullptr) {
        auto& copy = *mirror;
        changes.before = copy.size();
        both = std::min({saved.size(), copy.size(), conversation.size()});
        for (std::size_t i = 0; i < both; ++i) {
            (void)refresh_one(saved, i, conversation[i]);
            if (refresh_one(copy, i, saved[i])) changes.replaced.push_back(i);
        }
        refresh_from(copy, conversation, both, &changes);
    }
    refresh_from(saved, conversation, both);
    return changes;
}

void refresh_saved_copy(session::Session& copy, session::Session& session, CopyMessages messages) {
    // Everything but the messages is copied whole (it is small); the messages are brought up to
    // date one by one. The session's own messages step aside for the copy and come back on
    // every path, a throwing copy included.
    auto copied = std::move(copy.messages);
    struct Restore {
        session::Session& session;
        std::vector<qorva_types::Message> messages;
        ~Restore() { session.messages = std::move(messages); }
    } own{session, std::move(session.messages)};
    copy = session;
    copy.messages = std::move(copied);
    if (messages == CopyMessages::Refresh) refresh_saved_messages(copy.messages, own.messages);
}

void save_session(SessionRecords& records, std::vector<qorva_types::Message>& conversation,
                  const qorva_types::TokenUsage& usage, const qorva_base::Clock& clock,
                  const qorva_protocol::OutputSink& sink, qorva_base::Flush flush, SaveTiming timing) {
    close_pending_tool_calls(conversation, clock);
    // A save still running beside the run writes an older copy: this one comes after it.
    records.settle_pending_save(sink);
    if (!records.session_store || !records.session) return;
    auto& session = *records.session;
    // Saves write the records' copy of the session where no save reads it any more (always
    // beside the run, where it can): brought up to date in the same pass, and what changed in
    // it is counted, so that the save compares only that with the disk.
    session::Session* const copy = records.reusable_copy();
    auto mirrored = refresh_saved_messages(session.messages, conversation, copy != nullptr ? &copy->messages : nullptr);
    session.total_usage = usage;
    session.updated_at = clock.now_system();
    // The process ends after the one-shot's last save: its file then holds the whole session.
    const auto extent = records.last_save_beside_exit && flush == qorva_base::Flush::Durable ? SaveExtent::Whole
                                                                                          : SaveExtent::Round;
    if (timing == SaveTiming::BesideRun) {
        // The run's last save, which the front end settles once the engine has closed: what it
        // is to tell goes to standard error, the one-shot's own.
        const bool last = records.last_save_beside_exit;
        records.start_save_beside(sink, [flush, extent, last, disk = records.on_disk](const session::SessionStore& store,
                                                                                    const session::Session& saved,
                                                                                    const session::CopyRevision& revision) {
            auto failures = write_session(store, saved, *disk, flush, extent, &revision);
            if (last) {
                for (const auto& notice : std::exchange(disk->notices, {}))
                    qorva_base::write_standard_error("quorvel-core: " + notice + "\n");
            }
            return failures;
        }, copy != nullptr ? std::optional<MirrorChanges>(std::move(mirrored)) : std::nullopt);
        return;
    }
    std::vector<std::string> failures;
    if (copy != nullptr) {
        const session::CopyRevision revision = records.refresh_copy(std::move(mirrored));
        failures = write_session(*records.session_store, *copy, *records.on_disk, flush, extent, &revision);
    } else {
        failures = write_session(*records.session_store, session, *records.on_disk, flush, extent);
    }
    for (const auto& failure : failures) records.report_session_store_failure(sink, failure);
    records.take_disk_notices(sink);
}

std::optional<std::string> fire_hook_event(HookEffects effects, RequestSettings& request,
                                           std::vector<qorva_types::Message>& conversation,
                                           const qorva_protocol::OutputSink& sink) {
    if (effects.switch_model) request.switch_model_unless_pinned(*effects.switch_model);
    for (auto& message : effects.inject)
        conversation.push_back(std::move(message));
    for (const auto& line : effects.log_lines)
        QLOG_DEBUG(hooks_target, line);
    for (const auto& notice : effects.notices) {
        if (is_hook_notice(notice)) {
            QLOG_DEBUG(hooks_target, notice);
        } else {
            sink.emit(qorva_protocol::event::Info{.message = std::string(notice)});
        }
    }
    return std::move(effects.block);
}

void announce_sandbox_notes(const qorva_protocol::OutputSink& sink) {
    std::error_code error;
    const auto here = std::filesystem::current_path(error);
    if (error) return;
    const auto notes = qorva_sandbox::take_user_notes(std::filesystem::weakly_canonical(here, error));
    if (notes.empty()) return;
    std::string message;
    for (const auto& note : notes) message += (message.empty() ? "" : "\n") + note;
    sink.emit(qorva_protocol::event::Info{.message = std::move(message)});
}

std::optional<std::string>
collect_external_edits(const std::shared_ptr<ExternalEditSlot>& file_watcher) {
    auto source = file_watcher ? file_watcher->get() : nullptr;
    if (!source) return std::nullopt;
    auto notice = source->drain_notice();
    if (!notice) return std::nullopt;
    QLOG_INFO(watch_target, "external edits detected (transcript-suppressed): " +
                                truncate_with_marker(*notice, 240));
    return notice;
}

void apply_session_directives(const DirectiveTargets& targets,
                              const std::vector<std::optional<SessionDirective>>& directives) {
    RequestSettings& request = targets.request;
    RunTools& tools = targets.tools;
    for (const auto& entry : directives) {
        if (!entry) continue;
        const SessionDirective& directive = *entry;
        if (directive.model) request.switch_model_unless_pinned(*directive.model);
        if (directive.effort) request.effort = qorva_types::as_str(*directive.effort);
        std::vector<std::string> withheld;
        for (const auto& name : directive.allowed_tools) {
            // A skill grants only what the session may use: a tool its agent leaves out stays out.
            if (tools.registry && !tools.registry->find(name)) {
                withheld.push_back(name);
                continue;
            }
            if (std::find(tools.granted_tools.begin(), tools.granted_tools.end(), name) ==
                tools.granted_tools.end())
                tools.granted_tools.push_back(name);
            std::lock_guard lock(tools.approval_policy->mutex);
            tools.approval_policy->terminal.allowed.insert(name);
        }
        if (!withheld.empty())
            targets.sink.emit(qorva_protocol::event::Info{
                .message = fmt::format("Tools a skill named were not granted, since this session may not use them: {}.",
                                       fmt::join(withheld, ", "))});
        if (directive.approval_mode) {
            std::lock_guard lock(tools.approval_policy->mutex);
            tools.approval_policy->approval_mode =
                static_cast<std::uint8_t>(*directive.approval_mode);
            tools.approval_policy->terminal.auto_edit = *directive.approval_mode == qorva_config::ApprovalMode::AutoEdit;
        }
        switch (directive.plan.kind) {
        case PlanTransition::Kind::None:
            break;
        case PlanTransition::Kind::Enter:
            tools.saved_granted_tools = tools.granted_tools;
            tools.plan_mode = true;
            if (tools.plan_flag) tools.plan_flag->store(true);
            break;
        case PlanTransition::Kind::Exit: {
            tools.plan_mode = false;
            tools.granted_tools = tools.saved_granted_tools;
            if (tools.plan_flag) tools.plan_flag->store(false);
            const auto& plan = directive.plan.plan_text;
            const auto& session = targets.session.session;
            if (plan && !plan->empty() && session && targets.plan_store) {
                if (auto saved = targets.plan_store->save_plan(session->id, *plan); !saved)
                    targets.sink.emit(qorva_protocol::event::Info{
                        .message = fmt::format("[F16] failed to persist plan: {}", saved.error())});
            }
            break;
        }
        }
    }
}

void SideRequestLedger::open_turn(std::shared_ptr<SharedSessionBudget> budget,
                                  std::string session_id,
                                  std::optional<budget::BudgetTracker> run_budget) {
    std::lock_guard lock(m_mutex);
    m_budget = std::move(budget);
    m_session_id = std::move(session_id);
    m_run_budget = std::move(run_budget);
    m_cap.reset();
    m_cap_text.clear();
    m_stop = qorva_runtime::CancelToken::never().child();
}

void SideRequestLedger::reach(budget::BlockReason cap, std::string stop_text) {
    if (m_cap) return;
    m_cap = std::move(cap);
    m_cap_text = std::move(stop_text);
    m_stop.cancel();
}

std::optional<budget::BlockReason> SideRequestLedger::charge(const qorva_types::TokenUsage& usage,
                                                             double cost_usd) {
    std::lock_guard lock(m_mutex);
    m_pending.usage += usage;
    m_pending.cost_usd += cost_usd;
    if (m_budget) {
        const std::uint64_t tokens =
            qorva_base::saturating_add(usage.input_tokens, usage.output_tokens);
        std::optional<budget::BlockReason> blocked;
        {
            std::lock_guard budget_lock(m_budget->mutex);
            blocked = m_budget->budget.record_session_usage(m_session_id, tokens, cost_usd);
        }
        if (blocked) {
            std::string text = budget::block_message(*blocked);
            reach(std::move(*blocked), std::move(text));
        }
    }
    return m_cap;
}

std::optional<budget::BlockReason> SideRequestLedger::cap_reached() {
    std::lock_guard lock(m_mutex);
    if (!m_cap && m_run_budget) {
        if (auto cap = m_run_budget->first_exceeded()) {
            budget::BlockReason reason{*cap, m_run_budget->limit_text(*cap),
                                       m_run_budget->observed_text(*cap)};
            std::string text = m_run_budget->stop_message(reason);
            reach(std::move(reason), std::move(text));
        }
    }
    return m_cap;
}

std::optional<budget::BlockReason> SideRequestLedger::session_cap_reached() const {
    std::lock_guard lock(m_mutex);
    if (!m_cap ||
        (m_cap->kind != budget::kPerSessionTokens && m_cap->kind != budget::kPerSessionUsd))
        return std::nullopt;
    return m_cap;
}

std::optional<std::string> SideRequestLedger::cap_stop_text() {
    if (!cap_reached()) return std::nullopt;
    std::lock_guard lock(m_mutex);
    return m_cap_text;
}

qorva_runtime::CancelToken SideRequestLedger::stop_token() const {
    std::lock_guard lock(m_mutex);
    return m_stop;
}

SideRequestLedger::Billed SideRequestLedger::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_pending, {});
}

} // namespace qorva_agent::engine
