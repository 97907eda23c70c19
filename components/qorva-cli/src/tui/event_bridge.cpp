/*
 * Applies engine events to the terminal UI's App state, one at a time and under its lock.
 * run_protocol_bridge receives an event, translate_engine_event picks the handling by type, and
 * WakeSignal then wakes the thread that waits for changes. A turn runs from StreamStart to
 * StreamEnd or Error; its text gathers in stream_text and moves into the open transcript entry at
 * a tool call or at the turn's end. Tool cards and pending file changes are tied to later events
 * by call id. The helpers at the end bring tool input and error text into display form.
 */
#include <qorva_cli/tui/event_bridge.hpp>

#include <qorva_cli/tui/rewind.hpp>
#include <qorva_cli/tui/views/result_views.hpp>

#include <qorva_agent/orchestration/execute.hpp>
#include <qorva_base/log.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unistd.h>

namespace qorva_cli::tui {

namespace qp = qorva_protocol;
namespace ev = qorva_protocol::event;
using Kind = ActivityState::Kind;

namespace {

constexpr std::string_view kTarget = "qorva_cli::tui::event_bridge";

// The bell lives in a function-local static, so it exists from its first use on and set_bell can
// replace it. The default sends the BEL byte to stderr with write, past any stdio buffer, and
// ignores the result because a bell that fails changes nothing else.
std::function<void()>& bell_slot() {
    static std::function<void()> bell = [] {
        (void)!::write(STDERR_FILENO, "\a", 1);
    };
    return bell;
}

// Gives a string only when v is an object and the member is itself a string; any other shape gives
// nullopt. Callers can therefore pass tool input or nested event JSON without checking it first.
std::optional<std::string> text_field(const qorva_json::Value& v, std::string_view key) {
    if (!v.is_object()) return std::nullopt;
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Kind and start time change together, so every call restarts the time counted from
// activity_since. A handler for frequent events has to test the current kind first, as the
// TextDelta branch does.
void set_activity(App& app, ActivityState state, Instant now) {
    app.activity = std::move(state);
    app.activity_since = now;
}

/// The open entry, opening a new Assistant entry when none is.
TranscriptEntry& open_entry(App& app) {
    // The open entry is kept as an index, taken after the push: with 3 entries in the transcript,
    // the new one gets index 3. StreamEnd and Error reset it, and until then later calls of the
    // turn add to the same entry.
    if (!app.open_entry) {
        app.transcript.push_back(TranscriptEntry{TranscriptRole::Assistant, {}});
        app.open_entry = app.transcript.size() - 1;
    }
    return app.transcript.edit(*app.open_entry);
}

/// How a call that names a file it may change ended, as far as that file goes.
enum class FileOpEnd {
    /// It may have changed the file: it succeeded, or the turn's stop cut it while it ran.
    MayHaveChanged,
    /// It changed nothing: vetoed by a hook, refused, denied, cancelled, or failed.
    Unchanged,
};

/// What a call's result says of its file.
FileOpEnd file_op_end(const ev::ToolResult& result) {
    if (result.status == qp::ToolResultStatus::Success) return FileOpEnd::MayHaveChanged;
    // The text has to stand at the very start of the output; a failed result that merely contains
    // it further on counts as unchanged.
    if (result.output.starts_with(qorva_agent::orchestration::stopped_while_running_text))
        return FileOpEnd::MayHaveChanged;
    return FileOpEnd::Unchanged;
}

/// The one place "Files changed" is fed: the call's pending file counts once the call has
/// ended and may have changed it.
void settle_file_op(App& app, std::string_view call_id, FileOpEnd end) {
    // Erasing the record makes this a one-time step, so a second result for the same call finds
    // nothing and returns. Calls with no pending file, such as a Read, leave here too.
    const auto it = app.pending_file_ops.find(call_id);
    if (it == app.pending_file_ops.end()) return;
    // The path is moved out first because erase destroys the map element that owns it.
    std::string path = std::move(it->second);
    app.pending_file_ops.erase(it);
    if (end == FileOpEnd::MayHaveChanged) app.record_touched_file(std::move(path));
}

// Common end of a turn for StreamEnd and Error. It does not touch stream_text: both callers have
// already taken the text out, and a new caller must do so as well or the text stays in the buffer.
void end_stream_state(App& app, Instant now) {
    app.stream_thinking.clear();
    app.streaming = false;
    set_activity(app, ActivityState{}, now);
    // These are the keys StreamStart inserts; the pulse with key 5, set for sub-agents, is left to
    // run on.
    for (std::uint8_t key : {0, 1, 3}) app.pulses.erase(key);
}

// Places the call in the transcript and creates the card that later events look up by call id.
// Text streamed so far is moved into a block first, so that it stands above the call, and the
// emptied buffer means StreamEnd adds only what came afterwards.
void on_tool_request(App& app, const ev::ToolRequest& e, Instant now) {
    TranscriptEntry& entry = open_entry(app);
    if (!app.stream_text.empty()) entry.blocks.emplace_back(TextBlock{std::exchange(app.stream_text, {})});
    entry.blocks.emplace_back(ToolCallBlock{e.call_id});
    const std::string& name = e.tool.name;
    const qorva_json::Value& input = e.tool.args;
    if (name == "Read" || name == "Edit" || name == "Write") {
        // Two forms of the path are kept. For "/src/a.cpp" the display form "src/a.cpp" is
        // recorded at once, while the pending record keeps "/src/a.cpp" as given, since it may
        // later go into the turn's file list and its checkpoint.
        if (auto path = text_field(input, "file_path")) {
            app.record_touched_path(display_path(*path));
            // Only a file the call may change is one the turn changed; a read changes nothing.
            if (name != "Read") app.record_pending_file_op(e.call_id, *path);
        }
    }
    // An EnterPlanMode call's plan is taken once the call runs (`take_plan_of_running_call`):
    // the review must not open while the call still waits for its approval, or after a denial.
    std::optional<std::string> plan;
    // The plan's body is copied to this call's card and the pending plan is cleared, so one plan
    // is not attached to two calls. With no plan pending, the card simply has none.
    if (name == "ExitPlanMode") {
        if (app.pending_plan) plan = app.pending_plan->body;
        app.pending_plan.reset();
    }
    set_activity(app, ActivityState::of(Kind::CallingTool, name), now);
    // The card starts as Running even if an approval follows: on_approval switches it to
    // AwaitingApproval, and ToolRunning sets it back.
    app.tool_cards.push_back(ToolCard{e.call_id, name, tool_call_summary(name, input),
                                      pretty_input_json(input), {}, std::nullopt,
                                      tool_call_edit(name, input), std::move(plan),
                                      ToolCardStatus::Running});
}

/// Once an EnterPlanMode call runs (approved, or never asked), its plan awaits the review.
void take_plan_of_running_call(App& app, std::string_view call_id) {
    const ToolCard* card = app.card(call_id);
    if (card == nullptr || card->tool_name != "EnterPlanMode") return;
    // The input is read back from the JSON text stored on the card. A null input was stored as an
    // empty string, which fails to parse without throwing, and the result is a plan with an empty
    // body titled "Proposed plan".
    const auto input = qorva_json::Value::parse(card->input_json, nullptr, /*allow_exceptions=*/false);
    app.pending_plan = plan_from_input(input.is_discarded() ? qorva_json::Value() : input);
}

/// Every request of a turn leaves its trace: the context meter follows the prompt the last
/// one sent, so that it nears the window before an automatic compaction does.
void on_request_trace(App& app, const ev::TraceEvent& e) {
    if (!e.trace.is_object()) return;
    const auto input = e.trace.find("input_tokens");
    // A missing, fractional or negative count leaves the meter at its last value; zero is
    // accepted.
    if (input == e.trace.end() || !input->is_number_integer() || input->get<std::int64_t>() < 0) return;
    // The snapshot has to come before the write, so that publish is given the state from both
    // sides of it.
    const ViewSnapshot before = app.view_snapshot();
    app.context_tokens = input->is_number_unsigned() ? input->get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(input->get<std::int64_t>());
    app.publish(before, app.view_snapshot());
}

// Closes a turn. The remaining text, its sources, the reasoning and the changed files go into the
// open entry, or into a new one if the turn opened none; a turn that leaves nothing of these adds
// no entry. The activity returns to idle last, after the checkpoint.
void on_stream_end(App& app, const ev::StreamEnd& e, Instant now) {
    // The turn is over, and every child still running went with it.
    for (auto& agent : app.subagents)
        if (agent.state == SubAgentState::Running) agent.state = SubAgentState::Stopped;
    std::uint64_t output_tokens = 0;
    if (e.usage) {
        output_tokens = e.usage->output_tokens;
        const auto max = std::numeric_limits<std::uint64_t>::max();
        // The sum stops at the maximum instead of wrapping round to a small count. With max - 5
        // stored and 10 arriving, the room of 5 is less than 10, so the total becomes max.
        app.stream_output_tokens = max - app.stream_output_tokens < output_tokens
                                       ? max
                                       : app.stream_output_tokens + output_tokens;
    }
    std::optional<ThinkingBlock> thinking;
    if (std::string reasoning = app.reasoning_filter.take_reasoning(); !reasoning.empty()) {
        // A clock reading that is not after the start gives 0, so the cast to an unsigned count
        // never sees a negative number. Seconds are cut, not rounded: 2.9 s is stored as 2.
        const auto elapsed = now > app.stream_started_at
                                 ? std::chrono::duration_cast<std::chrono::seconds>(now - app.stream_started_at).count()
                                 : 0;
        thinking = ThinkingBlock{std::move(reasoning), static_cast<std::uint64_t>(elapsed), output_tokens};
    }
    std::optional<FilesBlock> files;
    // turn_files_start is the length touched_files had at StreamStart, so whatever lies beyond it
    // was added during this turn: a start of 3 and a size of 5 list the entries 3 and 4.
    if (app.touched_files.size() > app.turn_files_start) {
        FilesBlock block;
        for (std::size_t i = app.turn_files_start; i < app.touched_files.size(); ++i)
            block.paths.push_back(app.touched_files[i]); // whole, as the tool was given it
        files = std::move(block);
    }
    std::string text = std::exchange(app.stream_text, {});
    // Sources are collected before the text is moved into its block, as the string is not usable
    // for this afterwards. After a tool call, the text here is only what was streamed since the
    // last one.
    auto urls = collect_sources(text, app.tool_cards);
    std::optional<SourcesBlock> sources;
    if (!urls.empty()) sources = SourcesBlock{std::move(urls)};

    // Moves out of the optionals without resetting them, so it may run only once per turn; the two
    // branches below exclude each other. The blocks keep a fixed order: text, sources, thinking,
    // files.
    auto append_rest = [&](TranscriptEntry& entry) {
        if (sources) entry.blocks.emplace_back(std::move(*sources));
        if (thinking) entry.blocks.emplace_back(std::move(*thinking));
        if (files) entry.blocks.emplace_back(std::move(*files));
    };
    if (app.open_entry) {
        TranscriptEntry& entry = app.transcript.edit(*app.open_entry);
        if (!text.empty()) entry.blocks.emplace_back(TextBlock{std::move(text)});
        append_rest(entry);
        app.open_entry.reset();
    } else if (!text.empty() || sources || thinking || files) {
        TranscriptEntry entry{TranscriptRole::Assistant, {}};
        if (!text.empty()) entry.blocks.emplace_back(TextBlock{std::move(text)});
        append_rest(entry);
        app.transcript.push_back(std::move(entry));
    }
    // The checkpoint is taken before the turn shows as ended: a file the user changes after
    // that belongs to the next checkpoint, not to this one.
    if (!app.touched_files.empty())
        write_turn_checkpoint(app, fmt::format("turn end · {} file(s)", app.touched_files.size()),
                              app.touched_files);
    // Ends what open_turn began at StreamStart, once the checkpoint above has been written.
    if (app.turn_start_copies) app.turn_start_copies->close_turn();
    end_stream_state(app, now);
}

// Shows the failure as a notice and ends the turn, but keeps the reply text that had already
// arrived, together with its sources. The code picks the wording, and one without its own wording
// is shown in brackets: "overloaded" gives "Error [overloaded]: ...".
void on_error(App& app, const ev::Error& e, Instant now) {
    const std::string message = error_display_message(e.error.message);
    QLOG_DEBUG(kTarget, "engine error event: " + message);
    const std::string& code = e.error.code;
    if (code == "rate_limit")
        app.push_notice(fmt::format("Rate limit: {}", message));
    else if (code == "engine_error")
        app.push_notice(fmt::format("Error: {}", message));
    else if (code == "engine_panic")
        app.push_notice(fmt::format("Turn ended unexpectedly: {}", message));
    else
        app.push_notice(fmt::format("Error [{}]: {}", code, message));
    std::string text = std::exchange(app.stream_text, {});
    auto urls = collect_sources(text, app.tool_cards);
    if (app.open_entry) {
        TranscriptEntry& entry = app.transcript.edit(*app.open_entry);
        if (!text.empty()) entry.blocks.emplace_back(TextBlock{std::move(text)});
        if (!urls.empty()) entry.blocks.emplace_back(SourcesBlock{std::move(urls)});
        app.open_entry.reset();
    } else if (!text.empty()) {
        TranscriptEntry entry{TranscriptRole::Assistant, {TextBlock{std::move(text)}}};
        if (!urls.empty()) entry.blocks.emplace_back(SourcesBlock{std::move(urls)});
        app.transcript.push_back(std::move(entry));
    }
    end_stream_state(app, now);
}

// Gives 0 for a missing key, a negative number, a fraction or a value that is no number, so a
// malformed count cannot lower a total. There are two number tests because the JSON library keeps
// signed and unsigned integers as separate kinds.
std::uint64_t non_negative(const qorva_json::Value& v, std::string_view key) {
    if (!v.is_object()) return 0;
    const auto it = v.find(key);
    if (it == v.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return 0;
}

// Folds one event of a child agent into its activity record, which is found by parent_call_id and
// created by the first event seen for that id. The "type" string inside the inner JSON decides
// what is updated; without one, only the record and its last-event time are affected.
void on_sub_agent(App& app, const ev::SubAgentEvent& e, Instant now) {
    auto it = std::find_if(app.subagents.begin(), app.subagents.end(),
                           [&](const SubAgentActivity& a) { return a.key == e.parent_call_id; });
    if (it == app.subagents.end()) {
        app.subagents.push_back(SubAgentActivity{e.parent_call_id, e.agent_name, {}, 0, 0, SubAgentState::Running});
        // push_back can invalidate iterators, so the position is taken again from the end.
        it = app.subagents.end() - 1;
        app.subagents_started.insert_or_assign(e.parent_call_id, now);
        if (!app.subagents_first_seen) app.subagents_first_seen = now;
    }
    SubAgentActivity& agent = *it;
    app.subagents_last_event.insert_or_assign(agent.key, now);
    const auto type = text_field(e.inner, "type");
    if (!type) return;
    auto finish = [&] {
        app.subagents_finished.insert_or_assign(agent.key, now);
        app.set_pulse(5, true);
    };
    if (*type == "info") {
        if (auto m = text_field(e.inner, "message")) append_text_lines(agent, *m);
        agent.state = SubAgentState::Finished;
    } else if (*type == "error") {
        agent.state = SubAgentState::Failed;
        const auto err = e.inner.find("error");
        if (err != e.inner.end())
            if (auto m = text_field(*err, "message")) agent.lines.push_back("error: " + *m);
    } else if (*type == "text_delta") {
        if (auto t = text_field(e.inner, "text")) append_text_lines(agent, *t);
    } else if (*type == "stream_end") {
        // Tokens add up over the child's turns: a usage of 100 input and 20 output tokens adds
        // 120, and counts that are absent or malformed add 0.
        agent.turns += 1;
        const auto usage = e.inner.find("usage");
        if (usage != e.inner.end())
            agent.tokens += non_negative(*usage, "input_tokens") + non_negative(*usage, "output_tokens");
    } else if (*type == "tool_result") {
        if (auto n = text_field(e.inner, "tool_name")) agent.lines.push_back("✓ " + *n);
    } else if (*type == "tool_request") {
        const auto tool = e.inner.find("tool");
        if (tool != e.inner.end())
            if (auto n = text_field(*tool, "name")) agent.lines.push_back("→ " + *n);
    }
    finish();
}

// A call with a card has that card marked as waiting. An id that begins with "egress:" and has no
// card gets one made here, so there is something to carry the question. For any other unknown id
// only a notice is shown, and neither approval_pending nor the bell is touched.
void on_approval(App& app, const ev::ApprovalRequired& e, Instant now) {
    ToolCard* card = app.card(e.call_id);
    if (card != nullptr) {
        card->status = ToolCardStatus::AwaitingApproval;
        // The detail starts afresh from the reason and is then extended. With reason R, context C
        // and a sub-agent labelled A, it ends as "A asks · R · C".
        card->detail = e.reason;
        // The question's own text where it says more than the card (a tool from outside the
        // program names its server or plugin there).
        if (!e.context.empty() && e.context != card->summary) card->detail += " \u00b7 " + e.context;
        // With several children at work the user must see which one wants what.
        if (e.sub_agent) card->detail = qorva_protocol::asker_label(*e.sub_agent) + " asks \u00b7 " + card->detail;
    } else if (e.call_id.size() >= 7 && e.call_id.starts_with("egress:")) {
        app.tool_cards.push_back(ToolCard{e.call_id, "egress", e.reason, {}, e.reason, std::nullopt,
                                          std::nullopt, std::nullopt, ToolCardStatus::AwaitingApproval});
        // The pointer is taken after the push, since growing the container may move the cards.
        card = &app.tool_cards.back();
    } else {
        app.push_notice(fmt::format("Approval required: {}", e.reason));
        return;
    }
    // Counted once this call's card has its new status, so it is included: with one other call
    // waiting, the result is 2.
    const auto waiting = static_cast<std::size_t>(std::count_if(
        app.tool_cards.begin(), app.tool_cards.end(),
        [](const ToolCard& c) { return c.status == ToolCardStatus::AwaitingApproval; }));
    const std::string asked_for =
        e.sub_agent ? card->tool_name + " \u00b7 " + qorva_protocol::asker_label(*e.sub_agent) : card->tool_name;
    set_activity(app, ActivityState::of(Kind::AwaitingApproval, asked_for, waiting), now);
    app.approval_pending = true;
    // An empty function given to set_bell turns the bell off; without this test, calling it would
    // throw std::bad_function_call.
    if (bell_slot()) bell_slot()();
}

} // namespace

void set_bell(std::function<void()> bell) { bell_slot() = std::move(bell); }

// Leaves a permit that stays until a wait takes it, so a notify that comes before the wait is not
// lost. Permits do not add up: three calls ahead of one wait let it through once. The lock is
// released before notify_one so that the woken thread can take the mutex straight away.
void WakeSignal::notify() {
    {
        std::lock_guard lock(m_mutex);
        m_permit = true;
    }
    m_cv.notify_one();
}

// Returns true if a permit was already there or arrived within the timeout, and false otherwise.
// The predicate filters out spurious wakeups. The permit is cleared under the same lock, so a
// later notify counts for the next wait.
bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const bool woke = m_cv.wait_for(lock, timeout, [&] { return m_permit; });
    m_permit = false;
    return woke;
}

// Applies one event to the app; the caller must hold the lock that guards it, as
// run_protocol_bridge does. The event is taken by value and visited as mutable, so that branches
// can move its strings out. A return inside a branch leaves only the visitor, and a type without a
// branch changes nothing.
void translate_engine_event(App& app, qp::ProtocolEvent event) {
    // One clock reading serves the whole event, so the times it sets, such as the stream's start
    // and its last delta, are exactly equal.
    const Instant now = app.now();
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::StreamStart>) {
                app.streaming = true;
                app.stream_text.clear();
                app.stream_thinking.clear();
                app.reasoning_filter.reset();
                app.turn_files_start = app.touched_files.size();
                if (app.turn_start_copies) {
                    std::error_code ec;
                    auto project = std::filesystem::current_path(ec);
                    // The error_code overload reports a failure instead of throwing, and "." then
                    // stands in for the project directory.
                    if (ec) project = ".";
                    app.turn_start_copies->open_turn(checkpoint_root(app), std::move(project));
                }
                set_activity(app, ActivityState::of(Kind::Thinking), now);
                app.stream_started_at = app.last_delta_at = now;
                app.stream_output_tokens = 0;
                // Adding 1 before multiplying keeps a seed of 0 from staying 0 on every turn.
                app.turn_seed = (app.turn_seed + 1) * 0x9e3779b1ULL;
                for (std::uint8_t key : {0, 1, 3}) app.pulses.insert_or_assign(key, std::make_pair(now, false));
            } else if constexpr (std::is_same_v<T, ev::TextDelta>) {
                // A delta outside a turn is dropped. Within one, only the text the filter hands
                // back is shown; the reasoning is fetched from the filter at StreamEnd.
                if (!app.streaming) return;
                app.stream_text += app.reasoning_filter.push(e.text);
                // The activity is set only when the kind changes; otherwise each chunk would
                // restart activity_since and the elapsed time would never grow.
                if (app.activity.kind != Kind::DraftingReply)
                    set_activity(app, ActivityState::of(Kind::DraftingReply), now);
                app.last_delta_at = now;
            } else if constexpr (std::is_same_v<T, ev::Thinking>) {
                if (!app.streaming) return;
                app.stream_thinking += e.text;
                // Thinking replaces only an idle state, so reasoning that arrives while a tool
                // call or a reply is on show does not hide it.
                if (app.activity.kind == Kind::Idle) set_activity(app, ActivityState::of(Kind::Thinking), now);
            } else if constexpr (std::is_same_v<T, ev::ToolRequest>) {
                on_tool_request(app, e, now);
            } else if constexpr (std::is_same_v<T, ev::ToolRunning>) {
                // The file stays pending: a veto or a refusal comes after the call starts.
                take_plan_of_running_call(app, e.call_id);
                if (ToolCard* c = app.card(e.call_id)) c->status = ToolCardStatus::Running;
                set_activity(app, ActivityState::of(Kind::RunningTool, e.tool_name), now);
            } else if constexpr (std::is_same_v<T, ev::ToolResult>) {
                // Must run before the output is moved into the card below, because file_op_end
                // looks at how that output starts.
                settle_file_op(app, e.call_id, file_op_end(e));
                if (ToolCard* c = app.card(e.call_id)) {
                    c->status = e.status == qp::ToolResultStatus::Success ? ToolCardStatus::Done
                                                                          : ToolCardStatus::Failed;
                    // The final output replaces whatever ToolChunk events had gathered on the
                    // card.
                    c->output = std::move(e.output);
                }
            } else if constexpr (std::is_same_v<T, ev::ToolCancelled>) {
                settle_file_op(app, e.call_id, FileOpEnd::Unchanged);
                if (ToolCard* c = app.card(e.call_id)) c->status = ToolCardStatus::Cancelled;
            } else if constexpr (std::is_same_v<T, ev::StreamEnd>) {
                on_stream_end(app, e, now);
            } else if constexpr (std::is_same_v<T, ev::Error>) {
                on_error(app, e, now);
            } else if constexpr (std::is_same_v<T, ev::Info>) {
                app.push_notice(std::move(e.message));
            } else if constexpr (std::is_same_v<T, ev::ConfigChanged>) {
                app.status.long_term_memory = e.capabilities.non_destructive_compact;
            } else if constexpr (std::is_same_v<T, ev::McpReady>) {
                std::string label = fmt::format("{} ready · {} tools", e.name, e.tools.size());
                const ViewSnapshot before = app.view_snapshot();
                // The coming state is built on a copy and published before the app's own fields
                // are written. The label is copied into the snapshot first and moved into the
                // app's toast only at the end.
                ViewSnapshot after = before;
                after.mcp_servers.insert_or_assign(e.name, e.tools.size());
                after.toast = label;
                after.toast_at = now;
                app.publish(before, after);
                app.mcp_servers.insert_or_assign(e.name, e.tools.size());
                app.toast = std::move(label);
                app.toast_at = now;
            } else if constexpr (std::is_same_v<T, ev::SessionCost>) {
                CostReport report{e.session_id, {}, e.total_cost_usd};
                for (const auto& row : e.per_turn)
                    report.per_turn.push_back(CostTurnRow{row.model, row.provider, row.turn, row.cost_usd});
                const ViewSnapshot before = app.view_snapshot();
                ViewSnapshot after = before;
                after.session_cost = report;
                app.publish(before, after);
                app.session_cost = std::move(report);
            } else if constexpr (std::is_same_v<T, ev::SubAgentEvent>) {
                on_sub_agent(app, e, now);
            } else if constexpr (std::is_same_v<T, ev::ToolChunk>) {
                if (ToolCard* c = app.card(e.call_id)) {
                    // The output is optional, so the first chunk creates the string that later
                    // chunks are appended to.
                    if (!c->output) c->output.emplace();
                    *c->output += e.chunk;
                }
            } else if constexpr (std::is_same_v<T, ev::ProviderCircuitEvent>) {
                std::string text = fmt::format("Provider `{}` circuit {}", e.primary, e.state);
                if (e.fallback) text += fmt::format(" → fallback `{}`", *e.fallback);
                if (e.error) text += fmt::format(" ({})", *e.error);
                app.push_notice(std::move(text));
            } else if constexpr (std::is_same_v<T, ev::ApprovalRequired>) {
                on_approval(app, e, now);
            } else if constexpr (std::is_same_v<T, ev::BudgetExceeded>) {
                app.push_notice(fmt::format("Budget exceeded ({}): {} > {}", e.reason, e.observed, e.limit));
            } else if constexpr (std::is_same_v<T, ev::ToolPanicked>) {
                if (ToolCard* c = app.card(e.call_id)) {
                    c->status = ToolCardStatus::Failed;
                    c->output = fmt::format("Tool panicked: {}", e.panic_message);
                }
            } else if constexpr (std::is_same_v<T, ev::PluginRegistrationFailed>) {
                app.push_notice(fmt::format("Plugin `{}` failed to register {}: {}", e.plugin_name,
                                            e.surface, e.message));
            } else if constexpr (std::is_same_v<T, ev::BrowserPolicyDenied>) {
                app.push_notice(fmt::format("Browser blocked `{}`: {}", e.url, e.reason));
            } else if constexpr (std::is_same_v<T, ev::CuaPolicyDenied>) {
                app.push_notice(fmt::format("Computer-use op `{}` blocked: {}", e.op, e.reason));
            } else if constexpr (std::is_same_v<T, ev::TraceEvent>) {
                on_request_trace(app, e);
            }
            // ready, suspend, approval_resume, plugin, evolution, browser and
            // computer-use events, pong: nothing to show.
        },
        event);
}

// Runs until recv yields no event or the app state is poisoned. It waits for an event without the
// lock but holds the lock while applying one, so other threads see an event's changes together.
// Streaming is set to false on every way out, so the UI does not show a turn as running once
// nobody feeds it.
void run_protocol_bridge(EventReceiver& events, SharedApp& shared, WakeSignal& wake,
                         const qorva_runtime::CancelToken& cancel) {
    for (;;) {
        auto event = events.recv(cancel);
        if (!event) break;
        std::unique_lock lock(shared.mutex);
        // The event just received is dropped here, since a poisoned app takes no more changes; the
        // wake lets the waiting thread notice the flag.
        if (shared.poisoned) {
            shared.app.streaming = false;
            lock.unlock();
            wake.notify();
            return;
        }
        try {
            translate_engine_event(shared.app, std::move(*event));
            (void)shared.app.trim_transcript();
            ++shared.redraw_generation;
        } catch (...) {
            // An exception may leave an event half applied, so the state is marked instead of
            // being built on further. redraw_generation stays as it was, but the wake is still
            // sent.
            shared.poisoned = true;
            shared.app.streaming = false;
            lock.unlock();
            wake.notify();
            return;
        }
        // The lock is given up before the wake, so the woken thread does not run straight into it.
        lock.unlock();
        wake.notify();
    }
    std::lock_guard lock(shared.mutex);
    shared.app.streaming = false;
}

qorva_runtime::JoinHandle<void> spawn_protocol_bridge(qorva_runtime::Runtime& runtime,
                                                      EventReceiver events,
                                                      std::shared_ptr<SharedApp> app,
                                                      std::shared_ptr<WakeSignal> wake) {
    // The job shares ownership of the receiver, the app and the signal, so they live as long as
    // the loop needs them, even after this function has returned. It runs as a blocking job
    // because the loop waits inside recv.
    auto rx = std::make_shared<EventReceiver>(std::move(events));
    return runtime.spawn_blocking([rx, app, wake](const qorva_runtime::CancelToken& cancel) {
        run_protocol_bridge(*rx, *app, *wake, cancel);
    });
}

// --- card helpers --------------------------------------------------------------------------------

std::optional<FileEdit> tool_call_edit(std::string_view tool_name, const qorva_json::Value& input) {
    // Only Write and Edit give an edit, and only when each string they need is present. A Write
    // has an empty old side, so its whole content counts as new. The path is kept as given, not in
    // display form.
    const auto path = text_field(input, "file_path");
    if (!path) return std::nullopt;
    if (tool_name == "Write") {
        auto content = text_field(input, "content");
        if (!content) return std::nullopt;
        return FileEdit{*path, {}, std::move(*content)};
    }
    if (tool_name == "Edit") {
        auto old_s = text_field(input, "old_string");
        auto new_s = text_field(input, "new_string");
        if (!old_s || !new_s) return std::nullopt;
        return FileEdit{*path, std::move(*old_s), std::move(*new_s)};
    }
    return std::nullopt;
}

// Null becomes an empty string instead of the text "null"; take_plan_of_running_call relies on
// that text failing to parse when it reads the card back.
std::string pretty_input_json(const qorva_json::Value& input) {
    if (input.is_null()) return {};
    return qorva_json::to_pretty(input);
}

// The body comes from the first of the three keys that holds a string, and even an empty string
// ends the search. The title is the given one, else the first line of the body that is not blank,
// else a fixed text: "\n\nAdd tests\nRun them" is titled "Add tests".
PlanProposal plan_from_input(const qorva_json::Value& input) {
    PlanProposal plan;
    for (auto key : {"plan", "content", "description"})
        if (auto body = text_field(input, key)) {
            plan.body = std::move(*body);
            break;
        }
    if (auto title = text_field(input, "title")) {
        plan.title = std::move(*title);
        return plan;
    }
    std::size_t start = 0;
    while (start <= plan.body.size()) {
        // Without a further newline, find returns npos and min turns that into the body's size, so
        // a last line with no newline is still examined. Start then passes the size and the loop
        // ends.
        const std::size_t end = std::min(plan.body.find('\n', start), plan.body.size());
        const std::string_view line = std::string_view(plan.body).substr(start, end - start);
        if (line.find_first_not_of(" \t\r\f\v") != std::string_view::npos) {
            plan.title = std::string(line);
            return plan;
        }
        start = end + 1;
    }
    plan.title = "Proposed plan";
    return plan;
}

// Brings both separator styles to forward slashes and drops the leading ones: "\src\a.cpp" and
// "/src/a.cpp" both give "src/a.cpp". A path made only of slashes gives an empty string. The
// result is for display and no longer names an absolute path.
std::string display_path(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    const auto first = out.find_first_not_of('/');
    return first == std::string::npos ? std::string() : out.substr(first);
}

// Limits a message to 500 characters, the ellipsis included: 500 pass unchanged, while 501 become
// the first 499 plus "…".
std::string clip_message(std::string_view text) {
    std::size_t chars = 0, cut = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes are skipped, so characters are counted instead of bytes and the
        // cut falls at the start of a character, never inside one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == 499) cut = i;
        ++chars;
    }
    if (chars <= 500) return std::string(text);
    return std::string(text.substr(0, cut)) + "…";
}

// Adds each line that is not blank to the agent's lines, without trailing whitespace but with its
// indentation: "a  \n\n  b" adds "a" and "  b". Empty text adds nothing.
void append_text_lines(SubAgentActivity& agent, std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (!line.empty()) agent.lines.emplace_back(line);
        if (end == text.size()) break;
        start = end + 1;
    }
}

// Reduces a provider's error text to the part worth reading, in three steps: drop a leading label,
// shorten an API status prefix, then take the message out of a JSON body. 'Provider error: API
// error 429: {"error":{"message":"Too many"}}' becomes "API 429: Too many".
std::string error_display_message(std::string_view message) {
    auto trim = [](std::string_view s) {
        const auto b = s.find_first_not_of(" \t\r\n\f\v");
        if (b == std::string_view::npos) return std::string_view();
        const auto e = s.find_last_not_of(" \t\r\n\f\v");
        return s.substr(b, e - b + 1);
    };
    std::string_view rest = trim(message);
    constexpr std::string_view kSep = " error: ";
    // Only a label of plain letters is dropped: "Network error: timed out" leaves "timed out". A
    // label with spaces or digits stays, and so does "API error: ...".
    if (const auto at = rest.find(kSep); at != std::string_view::npos && at > 0) {
        const std::string_view label = rest.substr(0, at);
        const bool letters = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        std::string lower(label);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (letters && lower != "api") rest = rest.substr(at + kSep.size());
    }
    std::string lowered(rest);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string prefix;
    std::string_view body = rest;
    constexpr std::string_view kApi = "api error ";
    if (lowered.size() > 9 && lowered.starts_with(kApi)) {
        // The search starts behind "api error ", so what lies before the colon is the status: "API
        // error 429: body" gives the prefix "API 429: ". If nothing follows the colon, the text is
        // left whole.
        const auto colon = rest.find(": ", kApi.size());
        if (colon != std::string_view::npos && colon + 2 < rest.size()) {
            prefix = fmt::format("API {}: ", trim(rest.substr(kApi.size(), colon - kApi.size())));
            body = rest.substr(colon + 2);
            while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
        }
    }
    // A body that is not JSON is an ordinary case, so parsing reports it without throwing. The
    // text after label removal is then returned with its original "API error 429: " wording, and
    // the shortened prefix goes unused.
    const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) {
        std::optional<std::string> found;
        if (parsed.is_object()) {
            // The order of preference is the message inside an "error" object, then "error" as a
            // plain string, then a top-level "message". JSON with none of these is shown as it
            // came.
            const auto err = parsed.find("error");
            if (err != parsed.end() && err->is_object()) found = text_field(*err, "message");
            if (!found && err != parsed.end() && err->is_string()) found = err->get<std::string>();
            if (!found) found = text_field(parsed, "message");
        }
        if (found) return clip_message(prefix + *found);
    }
    return clip_message(rest);
}

} // namespace qorva_cli::tui
