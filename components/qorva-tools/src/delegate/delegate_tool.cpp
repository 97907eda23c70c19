/*
 * Turns the JSON of a tool call into one or more sub-agent runs and packs their outcomes into one
 * JSON document. The input is read either as a batch, when "tasks" is an array, or as a single
 * top-level task; both end up as DelegateTask values, so the later steps are the same for both.
 * Input checks come first, then the spawner check, then one thread per task, all joined before a
 * result is read. Bad input is returned as an error output, while a sub-agent that fails becomes
 * an entry in the results.
 */
#include <qorva_tools/delegate/delegate_tool.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_tools/framework/catalog.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <expected>
#include <thread>

namespace qorva_tools::delegate {
namespace {

constexpr std::string_view no_spawner_text =
    "Delegate tool has no spawner wired — engine bootstrap did not inject a Spawner. This is a "
    "configuration bug, not user error.";

/// The trimmed goal when `value` holds a usable one.
std::optional<std::string> usable_goal(const nlohmann::json& value) {
    // A batch element may be of another JSON type, such as a bare string; it then counts as having
    // no goal.
    if (!value.is_object()) return std::nullopt;
    const auto goal = value.find("goal");
    if (goal == value.end() || !goal->is_string()) return std::nullopt;
    const std::string_view trimmed = qorva_base::trim(goal->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Expects `value` to be an object, which usable_goal has established for both callers. Optional
// fields are read leniently: a context of another type is dropped, and toolsets ["Read", 5] keeps
// just "Read".
DelegateTask task_of(const nlohmann::json& value, std::string goal) {
    DelegateTask task{std::move(goal), std::nullopt, {}};
    const auto context = value.find("context");
    if (context != value.end() && context->is_string()) task.context = context->get<std::string>();
    const auto toolsets = value.find("toolsets");
    if (toolsets != value.end() && toolsets->is_array())
        for (const auto& name : *toolsets)
            if (name.is_string()) task.toolsets.push_back(name.get<std::string>());
    return task;
}

// Falls back instead of failing: -1, 2.5 and "10" all give the default, while 0 is passed on as 0.
std::uint64_t max_iterations_of(const nlohmann::json& input) {
    if (!input.is_object()) return default_max_iterations;
    const auto value = input.find("max_iterations");
    if (value == input.end()) return default_max_iterations;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // The JSON library stores parsed non-negative numbers as unsigned, but a value built in C++
    // from an int is signed even when positive, so the sign is tested before the cast.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return default_max_iterations;
}

} // namespace

// Uses the first word of the goal: "refactor the parser" gives "delegate-refactor", and an empty
// goal gives "delegate-". Names are not unique within a batch; task_index in the results tells
// such tasks apart.
std::string delegate_name(std::string_view trimmed_goal) {
    const auto words = qorva_base::split_whitespace(trimmed_goal);
    const std::string_view first = words.empty() ? std::string_view() : words.front();
    return "delegate-" + std::string(qorva_base::truncate_to_code_points(first, 24));
}

// Blank context leaves out the CONTEXT section altogether; other context goes in untrimmed, so its
// indentation survives.
std::string delegate_prompt(const DelegateTask& task) {
    std::string prompt = "You are a focused subagent working on a specific delegated task.\n\nYOUR TASK:\n";
    prompt += task.goal;
    if (task.context && !qorva_base::trim(*task.context).empty()) {
        prompt += "\n\nCONTEXT:\n";
        prompt += *task.context;
    }
    prompt +=
        "\n\nComplete this task using the tools available to you. When finished, provide a clear, "
        "concise summary of what you did, what you found, any files you modified, and any issues "
        "encountered. Be thorough but concise — your response is returned to the parent agent as a "
        "summary.";
    return prompt;
}

std::string_view DelegateTool::description() const {
    return *catalog_entry(ToolKind::Delegate).description;
}

nlohmann::json DelegateTool::input_schema() const {
    using nlohmann::json;
    const json string_items{{"type", "string"}};
    // The JSON library makes an object of a braced list when each element is a pair starting with
    // a string, and an array otherwise; so {"goal"} under "required" becomes an array.
    return json{
        {"type", "object"},
        {"properties",
         {{"context",
           {{"type", "string"},
            {"description", "Background info the subagent needs: file paths, error messages, constraints."}}},
          {"goal",
           {{"type", "string"},
            {"description",
             "What the subagent should accomplish. Be specific — the subagent knows nothing about "
             "your conversation."}}},
          {"max_iterations",
           {{"type", "integer"}, {"description", "Max conversation turns per subagent (default 50)."}}},
          {"tasks",
           {{"type", "array"},
            {"description", "Batch mode: parallel tasks (up to 5). When set, top-level goal/context are ignored."},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"context", {{"type", "string"}}},
                {"goal", {{"type", "string"}}},
                {"toolsets", {{"type", "array"}, {"items", string_items}}}}},
              {"required", {"goal"}}}}}},
          {"toolsets",
           {{"type", "array"},
            {"items", string_items},
            {"description",
             "Tool whitelist for this subagent. Empty = read-only (Read, Grep, Glob). To grant "
             "Bash/Write/Edit you must name them explicitly; the subagent inherits the parent's "
             "approval posture (it does not silently auto-approve destructive tools)."}}}}}};
}

// Follows the same precedence as run, where a "tasks" array wins over a goal, but validates
// nothing: an empty array reads "Delegate: 0 parallel task(s)".
std::string DelegateTool::tool_call_summary(const nlohmann::json& input) const {
    if (input.is_object()) {
        const auto tasks = input.find("tasks");
        if (tasks != input.end() && tasks->is_array())
            return fmt::format("Delegate: {} parallel task(s)", tasks->size());
        const auto goal = input.find("goal");
        if (goal != input.end() && goal->is_string())
            return "Delegate: " +
                   std::string(qorva_base::truncate_to_bytes(goal->get_ref<const std::string&>(), 80));
    }
    return "Delegate: (no goal)";
}

ToolOutput DelegateTool::execute(nlohmann::json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput DelegateTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

ToolOutput DelegateTool::run(const nlohmann::json& input, const qorva_runtime::CancelToken& cancel) const {
    // 1-4. The turn limit, the mode and the tasks.
    const std::uint64_t max_turns = max_iterations_of(input);
    std::vector<DelegateTask> tasks;
    const auto batch = input.is_object() ? input.find("tasks") : input.end();
    // A "tasks" member that is not an array, null for instance, does not select batch mode; the
    // call is then read as a single task.
    if (input.is_object() && batch != input.end() && batch->is_array()) {
        // An empty batch is an error even when a top-level goal is present.
        if (batch->empty()) return ToolOutput::error("No tasks provided.");
        if (batch->size() > max_delegate_tasks) {
            return ToolOutput::error(fmt::format(
                "Too many tasks: {} provided, but the per-call limit is {}.", batch->size(), max_delegate_tasks));
        }
        // One bad element refuses the whole batch before any sub-agent starts. The index in the
        // message counts from 0, as task_index does.
        for (std::size_t i = 0; i < batch->size(); ++i) {
            const auto& element = (*batch)[i];
            auto goal = usable_goal(element);
            if (!goal) return ToolOutput::error(fmt::format("Task {} is missing a non-empty 'goal'.", i));
            tasks.push_back(task_of(element, std::move(*goal)));
        }
    } else {
        auto goal = usable_goal(input);
        if (!goal) return ToolOutput::error("Provide either 'goal' (single task) or 'tasks' (batch).");
        tasks.push_back(task_of(input, std::move(*goal)));
    }
    // The spawner, after the input checks.
    if (!m_spawner) return ToolOutput::error(std::string(no_spawner_text));

    // 6-7. All tasks start together and are awaited together, results in task order.
    std::vector<SubAgentResult> results(tasks.size());
    {
        // A jthread joins in its destructor, so leaving this block is what waits for the tasks. If
        // starting a later thread throws, the earlier ones are joined during unwinding, before
        // `tasks` and `results` are destroyed.
        std::vector<std::jthread> running;
        running.reserve(tasks.size());
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            // `i` is captured by value because the loop goes on changing it. The vectors are
            // shared by reference without a lock: neither is resized now, and each thread writes
            // just its own slot.
            running.push_back(qorva_base::start_jthread_or_throw([&, i, spawner = m_spawner] {
                const DelegateTask& task = tasks[i];
                // The sub-agent prompt replaces the child's system prompt; the goal is its
                // user message.
                const SubAgentRequest request{delegate_name(task.goal), task.goal, delegate_prompt(task),
                                              max_turns, delegate_max_tokens};
                // An exception that leaves a thread function ends the process, so a std::exception
                // from spawn becomes this task's error result and the other tasks carry on.
                try {
                    results[i] = spawner->spawn(request, SpawnOptions{task.toolsets, std::nullopt, std::nullopt},
                                                cancel);
                } catch (const std::exception& error) {
                    results[i] = SubAgentResult{request.name, std::string("Sub-agent error: ") + error.what(),
                                                0, 0, 0, 0, 0, true};
                }
            }));
        }
    }

    // The results document.
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        nlohmann::json entry{{"name", r.name},
                             {"status", r.is_error ? "error" : r.stopped ? "stopped" : "completed"},
                             {"summary", r.text},
                             {"task_index", i},
                             {"tokens", {{"input", r.input_tokens}, {"output", r.output_tokens}}},
                             {"turns", r.turns}};
        // An error outranks a stop: a result with both has status "error" and no stop_reason.
        if (r.stopped && !r.is_error) entry["stop_reason"] = *r.stopped;
        list.push_back(std::move(entry));
    }
    // One completed task is enough for the call to count as a success; the failures are then
    // visible in the entries alone. `results` has at least one element here, so all_of cannot be
    // true for want of tasks.
    const bool all_failed = std::all_of(results.begin(), results.end(),
                                        [](const SubAgentResult& r) { return r.is_error || r.stopped; });
    return ToolOutput{qorva_json::to_compact(nlohmann::json{{"results", std::move(list)}}), all_failed};
}

} // namespace qorva_tools::delegate
