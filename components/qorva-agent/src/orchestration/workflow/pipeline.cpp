/*
 * Runs the stages of a pipeline over each element of a list, several elements at once, and records
 * the outcome in the run's state. run_over_pipeline finds the list and stores the results,
 * run_pipeline spreads the items over a window of workers, and run_item feeds one item through its
 * stages in order, each stage receiving the value the one before it produced. Workers share the
 * dispatch counter and the semaphore from the context; their outcomes are merged under a mutex.
 */
#include <qorva_agent/orchestration/workflow/pipeline.hpp>

#include <qorva_json/record.hpp>

#include <fmt/format.h>

#include <mutex>

namespace qorva_agent::orchestration::workflow {
namespace {

/// What one item yields when it ends.
struct ItemOutcome {
    // Stays null unless every stage succeeded, so a failed item shows up as a null in the result
    // list.
    qorva_json::Value value;
    std::vector<StageResult> lines;
    std::optional<std::uint64_t> budget_exceeded;
};

// A reply that passed its stage: `text` goes into the stage's record, while `value` is what the
// next stage receives.
struct Accepted {
    std::string text;
    qorva_json::Value value;
    std::uint64_t turns = 0;
    std::optional<std::string> stopped{};
};

/// A reservation of one dispatch: the refused number when the count before it had reached the limit.
std::optional<std::uint64_t> refuse_one(DispatchCounter& counter) {
    // The returned total includes this reservation, hence the minus one. With a limit of 10, the
    // tenth dispatch passes (9 < 10) and the eleventh is refused with the number 11. A refused
    // reservation is not given back.
    const std::uint64_t total = counter.reserve(1);
    if (total - 1 >= dispatch_limit) return total;
    return std::nullopt;
}

SubAgentRequest request_for(const std::string& name, std::string prompt, const DispatchSettings& settings) {
    SubAgentRequest request;
    request.name = name;
    request.prompt = std::move(prompt);
    request.max_turns = settings.max_turns;
    request.max_tokens = settings.max_tokens;
    return request;
}

/// Checks the reply against the schema, asking again at most twice. Accepted, or nothing when the
/// stage failed (its line is in `item.lines`; a refused retry sets `item.budget_exceeded`).
std::optional<Accepted> dispatch_with_schema_retry(const AgentSpec& stage, const std::string& node_id,
                                                   const qorva_json::Value& input, SubAgentResult reply,
                                                   const SchemaNode& schema, const DispatchContext& context,
                                                   const DispatchSettings& settings, ItemOutcome& item) {
    // Three checks allow two new requests: replies 0 and 1 may lead to another question, and a
    // mismatch on reply 2 ends the stage with the schema error as its text.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto checked = check_json_text_against_schema(reply.text, schema);
        if (checked) return Accepted{reply.text, std::move(*checked), reply.turns, reply.stopped};
        const std::string error = checked.error().display();
        if (attempt == 2) {
            item.lines.push_back(StageResult{node_id, error, reply.turns, true});
            return std::nullopt;
        }
        // A retry is a dispatch like any other and must be counted before it is sent, or schema
        // failures could exceed the limit unnoticed.
        if (auto refused = refuse_one(settings.dispatch_count)) {
            item.lines.push_back(StageResult{node_id, "dispatch budget exceeded", reply.turns, true});
            item.budget_exceeded = *refused;
            return std::nullopt;
        }
        // The prompt is rebuilt from the original each time, so it carries just the latest error
        // and does not grow from one retry to the next.
        std::string text = build_prompt(stage.prompt, input) + "\n\n" + schema_retry_sentence(error);
        auto permit = context.semaphore.acquire(context.cancel);
        if (!permit) {
            item.lines.push_back(StageResult{node_id, "pipeline semaphore closed", reply.turns, true});
            return std::nullopt;
        }
        auto next = context.spawner.spawn_sub_agent(request_for(node_id, std::move(text), settings), context.cancel);
        // The permit covers the call alone. It is given back before the reply is examined, so that
        // no worker holds one while it asks for another.
        permit->release();
        if (next.failed) {
            item.lines.push_back(StageResult{node_id, next.text, next.turns, true});
            return std::nullopt;
        }
        reply = std::move(next);
    }
    return std::nullopt;
}

ItemOutcome run_item(const std::string& id, const std::vector<AgentSpec>& stages, std::size_t index,
                     qorva_json::Value current, const DispatchContext& context, const DispatchSettings& settings) {
    ItemOutcome item;
    item.value = nullptr;
    for (const auto& stage : stages) {
        // The second item of pipeline `p` at stage `draft` is named `p[1]:draft`, which keeps
        // records apart when many items run the same stage.
        const std::string node_id = fmt::format("{}[{}]:{}", id, index, stage.id);
        // A stage's `input` is a path into the value that reached this stage, not into the
        // workflow state. Without it the stage gets the whole value.
        qorva_json::Value input = stage.input ? InputSpec::path(*stage.input).resolve(current) : current;
        std::string text = build_prompt(stage.prompt, input);
        // A refusal here leaves no line, since the stage was not sent; the number in
        // `budget_exceeded` is what tells the caller.
        if (auto refused = refuse_one(settings.dispatch_count)) {
            item.budget_exceeded = *refused;
            return item;
        }
        auto permit = context.semaphore.acquire(context.cancel);
        if (!permit) return item;
        auto reply = context.spawner.spawn_sub_agent(request_for(node_id, std::move(text), settings), context.cancel);
        permit->release();
        if (reply.failed) {
            item.lines.push_back(StageResult{node_id, reply.text, reply.turns, true});
            return item;
        }
        Accepted accepted;
        if (stage.schema) {
            // `at` throws for an unknown name, so the map must hold every schema the stages
            // mention. Compiling the plan checks this by refusing undeclared schema names.
            auto done = dispatch_with_schema_retry(stage, node_id, input, std::move(reply), settings.schemas.at(*stage.schema),
                                                   context, settings, item);
            if (!done) return item;
            accepted = std::move(*done);
        } else {
            // Without a schema the reply is passed on as a JSON string, even when its text happens
            // to be JSON.
            accepted = Accepted{reply.text, qorva_json::Value(reply.text), reply.turns, reply.stopped};
        }
        item.lines.push_back(
            StageResult{node_id, std::move(accepted.text), accepted.turns, false, std::move(accepted.stopped)});
        current = std::move(accepted.value);
    }
    item.value = std::move(current);
    return item;
}

std::string_view kind_phrase(const qorva_json::Value& value) {
    if (value.is_boolean()) return "a boolean";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    // The caller has already dealt with null and arrays, which leaves objects for this line.
    return "an object";
}

} // namespace

std::string build_prompt(std::string_view prompt, const qorva_json::Value& input) {
    if (input.is_null()) return std::string(prompt);
    // A string goes in as it is, without quotes or escapes; other values are written as JSON. A
    // null input adds no input section at all.
    if (input.is_string()) return fmt::format("{}\n\n--- input ---\n{}", prompt, input.get_ref<const std::string&>());
    return fmt::format("{}\n\n--- input ---\n{}", prompt, qorva_json::write(input));
}

std::string schema_retry_sentence(std::string_view error) {
    return fmt::format("Your previous output did not match the required schema: {}. Return only valid JSON matching the schema.",
                       error);
}

PipelineRun run_pipeline(const std::string& id, const std::vector<AgentSpec>& stages, std::vector<qorva_json::Value> items,
                         const DispatchContext& context, const DispatchSettings& settings) {
    PipelineRun run;
    // One slot per item is made in advance, so results keep the order of the items however the
    // workers finish. The lines are appended as items end, so those follow completion order, with
    // the lines of one item kept together.
    run.results.assign(items.size(), qorva_json::Value());
    std::mutex collected;
    qorva_runtime::for_each_in_window(items.size(), dispatch_permits, [&](std::size_t index) {
        ItemOutcome item = run_item(id, stages, index, std::move(items[index]), context, settings);
        std::lock_guard lock(collected);
        run.results[index] = std::move(item.value);
        for (auto& line : item.lines) run.lines.push_back(std::move(line));
        // Several items may be refused at about the same time. The lowest number is kept, so
        // refusals 12 and 11 report 11 whichever arrives first.
        if (item.budget_exceeded && (!run.refused || *item.budget_exceeded < *run.refused)) {
            run.refused = item.budget_exceeded;
        }
    });
    return run;
}

std::expected<void, WorkflowRunError> run_over_pipeline(const std::string& id, const OverPipeline& pipeline,
                                                        RunRecords& records, const DispatchContext& context,
                                                        const std::map<std::string, SchemaNode, std::less<>>& schemas) {
    qorva_json::Value items = InputSpec::path(pipeline.over).resolve(records.state);
    if (items.is_array() && !items.empty()) {
        // Refused as a whole before anything is sent, so no state entry is made for this step.
        if (items.size() > over_item_limit) {
            auto error = WorkflowRunError::budget_exceeded(items.size(), over_item_limit);
            error.set_partial(records.snapshot());
            return std::unexpected(std::move(error));
        }
        DispatchSettings settings{schemas, records.counter};
        std::vector<qorva_json::Value> elements(items.begin(), items.end());
        PipelineRun run = run_pipeline(id, pipeline.stages, std::move(elements), context, settings);
        // Results and lines are stored before the refusal is looked at, because the error carries
        // a snapshot of the records and should include the work already done.
        records.state[id] = qorva_json::Value(std::move(run.results));
        for (auto& line : run.lines) records.stages.push_back(std::move(line));
        if (run.refused) {
            auto error = WorkflowRunError::budget_exceeded(*run.refused, dispatch_limit);
            error.set_partial(records.snapshot());
            return std::unexpected(std::move(error));
        }
        return {};
    }
    std::string reason;
    bool is_error = true;
    if (items.is_null()) {
        reason = fmt::format("`{}` was not found in the workflow state — the step fans over a key nothing produced", pipeline.over);
    } else if (items.is_array()) {
        reason = fmt::format("`{}` was empty — nothing to fan over", pipeline.over);
        // An empty list is a legitimate outcome, so its line is not marked as an error, unlike a
        // missing key or a value that isn't a list.
        is_error = false;
    } else {
        reason = fmt::format("`{}` is {}, not a list — nothing to fan over", pipeline.over, kind_phrase(items));
    }
    records.stages.push_back(StageResult{id, fmt::format("Pipeline `{}` ran 0 agents: {}.", id, reason), 0, is_error});
    // The step still leaves an empty list under its id, so later steps that read it find a list.
    // In all three cases the run goes on.
    records.state[id] = qorva_json::Value::array();
    return {};
}

} // namespace qorva_agent::orchestration::workflow
