/*
 * Answers a request by designing a workflow of sub-agents and running it once the user approves.
 * The design runs in a detached thread, and the turn waits for it through a shared, mutex-guarded
 * `Design`. The plan is then estimated against the working directory's changed files, put up for
 * approval and run, and its answer is emitted, added to the conversation and saved. An empty
 * result means that no answer was produced and the conversation was left as it was. One call id
 * ties the request, approval and result events together.
 */
#include <qorva_agent/engine/live_workflow.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_agent/orchestration/classify.hpp>
#include <qorva_agent/orchestration/workflow/estimate.hpp>
#include <qorva_agent/orchestration/workflow/runner.hpp>
#include <qorva_agent/workflow_synth/synth.hpp>

#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/record.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_runtime/git_settings.hpp>
#include <qorva_runtime/process.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qorva_agent::engine {
namespace {

namespace wf = orchestration::workflow;
namespace ev = qorva_protocol::event;

constexpr std::string_view engine_target = "qorva_agent::engine";
constexpr std::size_t answer_value_chars = 600;
constexpr std::string_view interrupted_text = "Weftline execution was interrupted before it could finish.";

void write(const LiveWorkflowContext& context, qorva_protocol::ProtocolEvent event) {
    // Without a writer the event is dropped. The write's result is ignored, so a failed write does
    // not stop the workflow.
    if (context.protocol_writer) (void)context.protocol_writer->write_event(event);
}

void send_info_notice(const LiveWorkflowContext& context, std::string message) {
    write(context, ev::Info{context.message_id, std::move(message)});
}

void tool_result(const LiveWorkflowContext& context, const std::string& call_id, bool ok,
                 std::string output) {
    ev::ToolResult result;
    result.msg_id = context.message_id;
    result.call_id = call_id;
    result.tool_name = "Workflow";
    result.status = ok ? qorva_protocol::ToolResultStatus::Success : qorva_protocol::ToolResultStatus::Error;
    result.output = std::move(output);
    write(context, std::move(result));
}

/// The first `limit` characters of `text`, "…" after them when there were more.
std::string cut_chars(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes are counted
        // and the cut never splits a character. With limit 2, "aéb" (four bytes) reaches the limit
        // at index 3 and gives "aé…", while "aé" comes back whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == limit) return text.substr(0, i) + "\xE2\x80\xA6";
        ++chars;
    }
    return text;
}

bool reportable(const std::string& key, const qorva_json::Value& value) {
    // `synthesize` puts these two keys into the state before the run, so they are not results of
    // it. Zero and false do pass as results; nulls and empty strings, arrays and objects do not.
    if (key == "cwd" || key == "changed_files" || value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if ((value.is_array() || value.is_object()) && value.empty()) return false;
    return true;
}

/// The design in a thread of its own, so that its time limit and the turn's cancellation can
/// end the wait for it; the thread finishes on its own once its token is cancelled.
struct Design {
    std::mutex mutex;
    // Notified both when the design ends and when the turn is cancelled.
    std::condition_variable changed;
    // Set under the mutex together with the two fields below, which the waiting turn reads only
    // after seeing it true.
    bool done = false;
    // Empty when the design threw; otherwise it holds a plan or the reason there is none.
    std::optional<std::expected<wf::WorkflowPlan, orchestration::WorkflowSynthError>> outcome;
    std::string abnormal;
};

// Best effort: an empty `cwd`, a git command that cannot be prepared and a failed run all give an
// empty list, which looks the same as a tree without changes.
std::vector<std::string> changed_files_in(const std::string& cwd, const qorva_runtime::CancelToken& cancel) {
    if (cwd.empty()) return {};
    // With -z git ends entries with NUL and leaves paths unquoted, so names with spaces or
    // newlines survive.
    auto status = qorva_runtime::host_git(cwd, {"status", "--porcelain=v1", "-z"});
    if (!status) {
        QLOG_WARN(engine_target, "workflow_live: changed files not listed", {{"error", status.error()}});
        return {};
    }
    auto output = qorva_runtime::run(status->stdout_capture(), cancel);
    if (!output || !output->success()) return {};
    return changed_files_from_porcelain(output->out.bytes);
}

} // namespace

std::vector<std::string> changed_files_from_porcelain(std::string_view output) {
    std::vector<std::string> files;
    for (const auto& entry : qorva_runtime::git_status_entries(output))
        files.push_back(qorva_base::name_as_text(entry.path));
    return files;
}

// Asks a sub-agent for a plan at most three times. Only an answer without a document, or with one
// that does not parse, earns another try; a failed or stopped sub-agent ends the design at once.
std::expected<wf::WorkflowPlan, orchestration::WorkflowSynthError>
synthesize_workflow(wf::WorkflowSpawner& spawner, std::string_view request, const qorva_runtime::CancelToken& cancel) {
    const auto signals = orchestration::detect_workflow_signals(request);
    std::string prompt = workflow_synth::build_synthesis_prompt(request, signals ? &signals->summary : nullptr);
    // The loop has no bound of its own: the two checks for attempt 3 end it, so a new retry path
    // needs the same check.
    for (std::uint64_t attempt = 1;; ++attempt) {
        wf::SubAgentRequest ask;
        ask.name = attempt == 1 ? "workflow-synth" : "workflow-synth-retry";
        ask.prompt = prompt;
        ask.system_prompt = std::string(workflow_synth::synthesis_system_prompt());
        ask.max_turns = 1;
        ask.max_tokens = wf::sub_agent_max_tokens;
        auto answer = spawner.spawn_sub_agent(std::move(ask), cancel);
        if (answer.failed) return std::unexpected(orchestration::WorkflowSynthError::sub_agent_failed(answer.text));
        // A design the limit cut short is no design, whatever RON it had begun.
        if (answer.stopped)
            return std::unexpected(orchestration::WorkflowSynthError::sub_agent_failed(
                answer.text.empty() ? fmt::format("stopped: {}", *answer.stopped)
                                    : fmt::format("stopped: {} Answer so far: {}", *answer.stopped, answer.text)));
        auto block = workflow_synth::extract_workflow_ron(answer.text);
        if (!block) {
            if (attempt == 3) return std::unexpected(orchestration::WorkflowSynthError::no_document(attempt));
            // Each try is a separate request, so the new prompt has to carry the user's request
            // again. The parse retry below also hands over the rejected document and its error.
            prompt = workflow_synth::build_no_ron_reprompt(request);
            continue;
        }
        auto plan = wf::read_workflow(*block);
        if (plan) return std::move(*plan);
        if (attempt == 3) return std::unexpected(orchestration::WorkflowSynthError::never_parsed(attempt, plan.error().display()));
        prompt = workflow_synth::build_synthesis_retry_prompt(request, *block, plan.error());
    }
}

std::string render_live_workflow_answer(std::string_view name,
                                        const std::expected<wf::RunOutput, wf::WorkflowRunError>& outcome) {
    if (!outcome) return fmt::format("Workflow `{}` failed: {}", name, outcome.error().display());
    std::string text = fmt::format("Workflow `{}` completed.\n", name);
    for (const auto& stage : outcome->stages) {
        // An error outranks a stop: a stage with both is shown as "[error]", and its stop reason
        // is left out.
        if (stage.stopped && !stage.is_error)
            text += fmt::format("- {} [stopped: {}]: {}\n", stage.name, *stage.stopped, stage.text);
        else
            text += fmt::format("- {} [{}]: {}\n", stage.name, stage.is_error ? "error" : "ok", stage.text);
    }
    std::string results;
    if (outcome->state.is_object()) {
        for (const auto& [key, value] : outcome->state.items()) {
            if (!reportable(key, value)) continue;
            // The limit applies to the value as written JSON, so the quotes of a string count
            // towards its 600 characters.
            results += fmt::format("- {}: {}\n", key, cut_chars(qorva_json::write(value), answer_value_chars));
        }
    }
    if (!results.empty()) text += "\nResults:\n" + results;
    return text;
}

// Gives a TurnResult once the workflow has run to an end, even a failed one, whose error text is
// then the answer. Refusal, cancellation, timeout and a failed design give nullopt.
std::optional<TurnResult>
WeftlineLiveWorkflow::synthesize(const LiveWorkflowContext& context, std::string_view request,
                                 const qorva_runtime::CancelToken& cancel) {
    // design -> changed files -> estimate -> approval -> run -> answer
    if (!context.approval_registry || !context.protocol_writer) return std::nullopt;
    auto spawner = m_spawner_factory(context.settings, context.provider);
    if (!spawner) return std::nullopt;
    send_info_notice(context, "Designing a workflow for this\xE2\x80\xA6");

    // Shared because the detached thread may still be running after this call has returned on a
    // timeout; its own reference keeps the mutex and fields alive.
    auto design = std::make_shared<Design>();
    // A token of its own lets the time limit stop the design without cancelling the turn.
    const auto design_cancel = cancel.child();
    // The request is copied into a string, since the view's text may be gone while the thread
    // still runs.
    qorva_base::start_thread_or_throw([design, spawner, text = std::string(request), design_cancel] {
        std::optional<std::expected<wf::WorkflowPlan, orchestration::WorkflowSynthError>> outcome;
        std::string abnormal;
        // An exception leaving a thread function would end the process, so it becomes a message
        // and `outcome` stays empty.
        try {
            outcome = synthesize_workflow(*spawner, text, design_cancel);
        } catch (const std::exception& e) {
            abnormal = e.what();
        } catch (...) {
            abnormal = "the design ended abnormally";
        }
        std::lock_guard lock(design->mutex);
        design->outcome = std::move(outcome);
        design->abnormal = std::move(abnormal);
        design->done = true;
        design->changed.notify_all();
    }).detach();
    {
        // Taking the mutex before notifying keeps a cancellation from slipping in between the
        // waiter's check and its sleep, where the wake-up would be lost. The callback is
        // registered before this thread locks the same mutex, so it cannot block on a lock held
        // here.
        auto wake = cancel.on_cancel_owned([design] {
            std::lock_guard lock(design->mutex);
            design->changed.notify_all();
        });
        std::unique_lock lock(design->mutex);
        const auto deadline = std::chrono::steady_clock::now() + m_options.synthesis_limit;
        // The condition is tested before sleeping and after each wake-up, so a design that is
        // already done returns at once and a spurious wake-up goes back to waiting.
        design->changed.wait_until(lock, deadline, [&] { return design->done || cancel.is_cancelled(); });
        // A finished design is used even if the deadline passed at the same moment.
        if (!design->done) {
            design_cancel.cancel();
            lock.unlock();
            if (cancel.is_cancelled()) return std::nullopt;
            QLOG_DEBUG(engine_target, "workflow_live: synthesis timed out; falling through");
            send_info_notice(context,
                             "Workflow design took too long \xE2\x80\x94 answering directly.");
            return std::nullopt;
        }
    }
    // From here on the fields are read without the lock: `done` was seen under it, and the thread
    // does not touch them after setting it.
    if (!design->outcome) {
        QLOG_DEBUG(engine_target, "workflow_live: synthesis task join failed; falling through", {{"error", design->abnormal}});
        send_info_notice(context,
                         "Couldn't design a workflow for this \xE2\x80\x94 answering directly.");
        return std::nullopt;
    }
    if (!*design->outcome) {
        // A design that failed because the turn was cancelled ends without a notice, since no
        // direct answer follows.
        if (cancel.is_cancelled()) return std::nullopt;
        QLOG_DEBUG(engine_target, "workflow_live: synthesis failed; falling through to normal turn",
                   {{"error", design->outcome->error().display()}});
        send_info_notice(context,
                         "Couldn't design a workflow for this \xE2\x80\x94 answering directly.");
        return std::nullopt;
    }
    const wf::WorkflowPlan plan = std::move(**design->outcome);

    // The error_code form does not throw when the directory cannot be read; `cwd` is then empty,
    // and git is not asked.
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    const std::string cwd = ec ? std::string() : qorva_base::to_utf8_lossy(current.string());
    nlohmann::json state{{"changed_files", changed_files_in(cwd, cancel)}, {"cwd", cwd}};
    const auto estimate = wf::estimate_workflow(plan, state);
    const std::string call_id = qorva_base::Uuid::new_v4().to_string();
    // Five agents at 0.4 dollars read "~5 agents / ~$0.40". The estimate comes before the approval
    // because the user decides on this text.
    const std::string summary = fmt::format("~{} agents / ~${:.2f}", estimate.agents, estimate.cost_usd);

    // Registered before the events go out, so that even an immediate reply finds its call waiting.
    auto decision = context.approval_registry->register_call(
        call_id, qorva_protocol::ToolCategory::Exec, "Workflow");
    nlohmann::json args = nlohmann::json::object();
    args["name"] = plan.meta.name;
    args["steps"] = estimate.agents;
    args["summary"] = summary;
    write(context, ev::ToolRequest{context.message_id, call_id,
                                   qorva_protocol::ProtocolToolInfo{
                                       "Workflow", qorva_protocol::ToolCategory::Exec,
                                       std::move(args), plan.meta.description}});
    write(context,
          ev::ApprovalRequired{call_id, call_id, call_id,
                               fmt::format("Run Weftline `{}`?", plan.meta.name), summary});
    auto answer = decision.recv(cancel);
    // Checked before the answer, so an approval that arrives along with a cancellation does not
    // start the run. The registration is removed because nobody waits for it any more.
    if (cancel.is_cancelled()) {
        context.approval_registry->remove(call_id);
        return std::nullopt;
    }
    // No answer at all counts as a refusal.
    if (!answer || !answer->is_approved()) {
        write(context, ev::ToolCancelled{context.message_id, call_id, "Weftline declined"});
        return std::nullopt;
    }

    // Stays empty if the run throws, which is handled below as an interruption.
    std::optional<std::expected<wf::RunOutput, wf::WorkflowRunError>> outcome;
    try {
        qorva_runtime::FairSemaphore permits(wf::dispatch_permits);
        wf::DispatchContext dispatch{*spawner, permits, cancel};
        // `state` is moved into the run and must not be used after this.
        outcome = wf::run_weftline(plan, std::move(state), dispatch);
    } catch (const std::exception& e) {
        QLOG_DEBUG(engine_target, "workflow_live: execution task join failed; falling through", {{"error", std::string(e.what())}});
    }
    // A cancelled turn discards even a run that completed. Run errors of other kinds are not
    // interruptions: they go on and become the answer text.
    const bool interrupted = !outcome || cancel.is_cancelled() ||
                             (!*outcome && outcome->error().kind() == wf::WorkflowRunError::Kind::Cancelled);
    if (interrupted) {
        // The call was announced and approved, so it still gets a result that closes it for the
        // client.
        tool_result(context, call_id, false, std::string(interrupted_text));
        return std::nullopt;
    }

    std::string text = render_live_workflow_answer(plan.meta.name, *outcome);
    context.sink.emit(qorva_protocol::event::TextDelta{.text = std::string(text),
                                                       .msg_id = std::string(context.message_id)});
    // The answer belongs to the conversation: the next turn's model and the saved session see it.
    context.conversation.push_back(stamped_message(qorva_types::Role::Assistant,
                                                   {qorva_types::TextBlock{text}}, context.clock));
    // Must follow the push above, or the saved session would lack this answer.
    save_session(context.session, context.conversation, context.usage, context.clock, context.sink);
    const bool ok = outcome->has_value();
    tool_result(context, call_id, ok,
                fmt::format("Weftline `{}` {}", plan.meta.name, ok ? "completed" : "failed"));
    // `text` is moved only here, after the event and the conversation have taken their copies. A
    // failed workflow also ends the turn normally.
    return TurnResult{std::move(text), context.usage, 1, qorva_providers::FinishReason::Stop,
                      StopReason::EndTurn};
}

} // namespace qorva_agent::engine
