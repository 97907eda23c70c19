/*
 * Builds the prompts that ask a language model to turn a task into a RON `Workflow(...)` document,
 * pulls that document out of the reply, and renders the outcome of a run as text. A first request
 * comes from build_synthesis_prompt. If extract_workflow_ron finds nothing in the answer,
 * build_no_ron_reprompt words a fresh request, while build_synthesis_retry_prompt serves a
 * document that was found but failed to parse. The functions share only constant text and keep no
 * state between calls, so the caller drives the sequence and carries the task and previous answer
 * along.
 */
#include <qorva_agent/workflow_synth/synth.hpp>

#include <qorva_json/record.hpp>

#include <fmt/format.h>

namespace qorva_agent::workflow_synth {
namespace {

// Goes into every user prompt built below, retries included, so a change here alters what the
// model is told at each attempt. The hex escapes spell a UTF-8 em dash; the space after them
// matters, because a C++ hex escape swallows any hex digits that follow it.
constexpr std::string_view grammar =
    "A Workflow is a RON document with this exact shape:\n"
    "\n"
    "Workflow(\n"
    "    meta: (name: \"short-id\", description: \"one line\", est_agents: 4),\n"
    "    // Optional named JSON Schemas a step may reference by name.\n"
    "    schemas: { \"findings\": \"{ \\\"type\\\": \\\"object\\\" }\" },\n"
    "    phases: [\n"
    "        Phase(\n"
    "            title: \"label\",\n"
    "            steps: [\n"
    "                // A single sub-agent call.\n"
    "                Agent((id: \"scan\", prompt: \"scan the diff\")),\n"
    "                // An ordered chain; each stage may read a prior node's output\n"
    "                // via `input: Some(\"<prior node id>\")`.\n"
    "                Pipeline(id: \"review\", stages: [\n"
    "                    (id: \"lint\",   prompt: \"lint it\"),\n"
    "                    (id: \"verify\", prompt: \"verify\", schema: Some(\"findings\"), input: Some(\"lint\")),\n"
    "                ]),\n"
    "                // 2+ sibling agents that fan into a join (Collect | Merge | Concat).\n"
    "                Parallel(id: \"vote\", branches: [\n"
    "                    (id: \"judge_a\", prompt: \"judge a\"),\n"
    "                    (id: \"judge_b\", prompt: \"judge b\"),\n"
    "                ], join: Collect),\n"
    "            ],\n"
    "        ),\n"
    "    ],\n"
    ")\n"
    "\n"
    "Rules you MUST follow:\n"
    "- Every node `id` is unique across the whole workflow.\n"
    "- A step's `input` (and a stage's) may only reference an EARLIER node's id.\n"
    "- A `schema: Some(\"name\")` must name a key declared in the top-level `schemas`.\n"
    "- `Parallel` needs at least two branches.\n"
    "- A `Pipeline` may add `over: Some(\"<state key>\")` to stream each element of a\n"
    "  state array through its stages independently (a per-item map).\n"
    "- The initial state is pre-seeded with two keys you may reference directly from\n"
    "  `over:` or `input:`: `changed_files` (an array of the repo's changed file\n"
    "  paths) and `cwd` (the working-directory string). To fan work across the\n"
    "  changed files, use `over: Some(\"changed_files\")`. Only reference `over:` keys\n"
    "  that are either one of these seeded keys or an EARLIER node's id \xE2\x80\x94 referencing\n"
    "  an unset key fans over nothing and the workflow does no work.\n"
    "- `meta.name` is required; `description`/`est_agents`/`schemas` are optional.";

// Presented to the model as valid, so it has to obey the grammar's own rules: ids are unique, and
// each `input` names an earlier node, as `verify_a` does with `per_file`. It leaves out `schemas`,
// which is optional.
constexpr std::string_view example =
    "Workflow(\n"
    "    meta: (name: \"review-each-file\", description: \"review every changed file\", est_agents: 3),\n"
    "    phases: [\n"
    "        Phase(title: \"review\", steps: [\n"
    "            Pipeline(id: \"per_file\", over: Some(\"changed_files\"), stages: [\n"
    "                (id: \"read_file\", prompt: \"read the file\"),\n"
    "                (id: \"review_file\", prompt: \"review it for bugs\", input: Some(\"read_file\")),\n"
    "            ]),\n"
    "            Parallel(id: \"verify\", branches: [\n"
    "                (id: \"verify_a\", prompt: \"double-check the findings\", input: Some(\"per_file\")),\n"
    "                (id: \"verify_b\", prompt: \"rate severity\", input: Some(\"per_file\")),\n"
    "            ], join: Collect),\n"
    "        ]),\n"
    "    ],\n"
    ")";

constexpr std::string_view system_prompt =
    "You are a workflow compiler. Your ONLY job is to translate the user's task into a single RON `Workflow(...)` "
    "document. You MUST NOT call any tools, read or search files, or explore the codebase. You MUST NOT write prose, "
    "explanations, or markdown fences. Respond with the `Workflow(...)` document and nothing else.";

// The headings and the closing text begin with two newlines because the pieces before them are
// appended without a trailing one.
constexpr std::string_view example_heading = "\n\n--- worked example (valid Workflow) ---\n";
constexpr std::string_view task_heading = "\n\n--- task ---\n";
constexpr std::string_view closing =
    "\n\nOutput ONLY the RON document. It MUST start with `Workflow(`. Do NOT use tools, do NOT explore files, do "
    "NOT write any prose or markdown fences.";

} // namespace

// The returned views point at string literals, which live as long as the program, so callers may
// keep them without copying.
std::string_view workflow_ron_grammar() { return grammar; }
std::string_view workflow_worked_example() { return example; }
std::string_view synthesis_system_prompt() { return system_prompt; }

namespace {
/// The introduction, the grammar, the worked example, the task, the detector section when given
/// and the closing instruction.
std::string teaching_prompt(std::string_view introduction, std::string_view task, const std::string* detector_context) {
    std::string out(introduction);
    out += grammar;
    out += example_heading;
    out += example;
    out += task_heading;
    out += task;
    // Only a null pointer drops the section; an empty string still prints its heading.
    if (detector_context != nullptr) {
        out += "\n\n--- detector context (advisory) ---\n";
        out += *detector_context;
    }
    out += closing;
    return out;
}
} // namespace

std::string build_synthesis_prompt(std::string_view task, const std::string* detector_context) {
    return teaching_prompt(
        "You design multi-agent workflows. Convert the user's task into a workflow expressed in the RON grammar below.\n\n",
        task, detector_context);
}

// Restates the whole lesson, since the earlier answer held nothing to correct. Detector context is
// not accepted here, so the section is absent from this prompt.
std::string build_no_ron_reprompt(std::string_view task) {
    return teaching_prompt("You did not output a RON block. Respond with ONLY a `Workflow(...)` document and nothing else "
                           "\xE2\x80\x94 no prose, no tool calls, no markdown.\n\n",
                           task, nullptr);
}

// Leaves out the worked example and instead shows the model its own document with the parser's
// message, so that it can repair that text rather than start over.
std::string build_synthesis_retry_prompt(std::string_view task, std::string_view previous,
                                         const orchestration::workflow::WorkflowError& error) {
    std::string out(grammar);
    out += task_heading;
    out += task;
    out += "\n\n--- your previous RON ---\n";
    out += previous;
    out += "\n\nYour RON did not parse: ";
    out += error.display();
    out += ". Emit ONLY a valid Workflow(...) RON block.";
    return out;
}

// Returns the text from `Workflow(` to its matching parenthesis, dropping any prose around it. The
// result is only balanced, not checked as RON; parsing is left to the caller.
std::optional<std::string> extract_workflow_ron(std::string_view answer) {
    std::string_view region = answer;
    if (const auto fence = answer.find("```"); fence != std::string_view::npos) {
        // Skips the rest of the opening fence line, so a language tag such as "ron" stays out of
        // the body.
        const auto line_end = answer.find('\n', fence + 3);
        if (line_end != std::string_view::npos) {
            const std::string_view body = answer.substr(line_end + 1);
            const auto closing_fence = body.find("```");
            // A fence that is never closed leaves the region as the whole answer, so the search
            // can still succeed.
            if (closing_fence != std::string_view::npos) region = body.substr(0, closing_fence);
        }
    }
    const auto start = region.find("Workflow(");
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t depth = 0;
    // "Workflow" has 8 letters, so the scan starts on its opening parenthesis and depth becomes 1
    // before any decrement, which keeps the unsigned counter from wrapping. In "Workflow(a(b))"
    // depth runs 1, 2, 1, 0 and reaches zero at index 13, giving 14 characters.
    for (std::size_t i = start + 8; i < region.size(); ++i) {
        if (region[i] == '(') {
            ++depth;
        } else if (region[i] == ')') {
            if (--depth == 0) return std::string(region.substr(start, i + 1 - start));
        }
    }
    // The text ended before the parentheses balanced, as with a reply cut off midway.
    return std::nullopt;
}

namespace {

/// Whether a report shows each stage's answer under its line: a finished run's state holds
/// them, a run that ended early has no other record of them.
enum class StageTexts : std::uint8_t { Left, Shown };

std::string report_with_heading(std::string_view heading, std::string_view state_heading,
                                const orchestration::workflow::RunOutput& output, StageTexts texts) {
    std::string out = fmt::format("{}\n\n## Stages\n", heading);
    for (const auto& stage : output.stages) {
        // An error takes precedence: a stage that is both stopped and failed prints as ERROR,
        // without the stop reason.
        if (stage.stopped && !stage.is_error)
            out += fmt::format("- {} [STOPPED] (turns: {}): {}\n", stage.name, stage.turns, *stage.stopped);
        else
            out += fmt::format("- {} [{}] (turns: {})\n", stage.name, stage.is_error ? "ERROR" : "OK", stage.turns);
        if (texts == StageTexts::Left || stage.text.empty()) continue;
        std::string_view rest = stage.text;
        // Indents each line by two spaces to keep it under its stage's bullet. "a\nb" gives two
        // indented lines, and a final newline adds no blank one.
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            out += fmt::format("  {}\n", rest.substr(0, end));
            // The check for npos is needed because npos + 1 wraps to 0, which would restart the
            // same line forever.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    out += fmt::format("\n{}\n", state_heading);
    out += qorva_json::write(output.state, qorva_json::Style::Pretty);
    return out;
}

} // namespace

std::string render_workflow_report(const orchestration::workflow::RunOutput& output) {
    return report_with_heading("# Workflow complete", "## Final state", output, StageTexts::Left);
}

// A stage "scan" that finished in 2 turns with the answer "a" appears as "- scan [OK] (turns: 2)"
// followed by an indented "a".
std::string render_partial_workflow_report(const orchestration::workflow::RunOutput& output) {
    return report_with_heading("# Workflow stopped before its end", "## State when it stopped", output,
                               StageTexts::Shown);
}

} // namespace qorva_agent::workflow_synth
