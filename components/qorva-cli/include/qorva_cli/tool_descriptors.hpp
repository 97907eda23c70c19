#pragma once
// The names and model-facing descriptions of seven built-in tools: fixed texts that live as long
// as the program.
//
//     qorva_cli::kClarifyTool.name          // "clarify"
//     qorva_cli::kClarifyTool.description   // twelve lines joined by "\n"

#include <array>
#include <string_view>

namespace qorva_cli {

struct ToolDescriptor {
    std::string_view name;
    std::string_view description;
};

inline constexpr ToolDescriptor kClarifyTool{
    "clarify",
    "Ask the user a question when you need clarification, feedback, or a decision before "
    "proceeding. Supports two modes:\n"
    "\n"
    "1. Multiple choice — provide up to 4 choices. The user picks one or types their own answer "
    "via a 5th 'Other' option.\n"
    "2. Open-ended — omit choices entirely. The user types a free-form response.\n"
    "\n"
    "Use this tool when:\n"
    "- The task is ambiguous and you need the user to choose an approach\n"
    "- You want post-task feedback ('How did that work out?')\n"
    "- You want to offer to save a skill or update memory\n"
    "- A decision has meaningful trade-offs the user should weigh in on\n"
    "\n"
    "Do NOT use this tool for simple yes/no confirmation of dangerous commands. Prefer making a "
    "reasonable default choice yourself when the decision is low-stakes."};

inline constexpr ToolDescriptor kRepoMapTool{
    "RepoMap",
    "Return a compact, queryable index of the repository's symbols (Rust + TypeScript). "
    "Parameters: `query` (substring filter), `file_limit` (cap rendered files, default 100), "
    "`symbol_limit` (cap symbols per file, default 50). Read-only."};

inline constexpr ToolDescriptor kSkillTool{
    "Skill",
    "Invoke a named skill by name. Use the skill name exactly as listed in the system prompt. "
    "Optionally pass arguments as a single string."};

inline constexpr ToolDescriptor kSpawnTool{
    "Spawn",
    "Spawn one or more sub-agents to handle tasks in parallel. Each sub-agent has its own "
    "conversation context and tool access.\n"
    "\n"
    "- Maximum 5 sub-agents per call.\n"
    "- Each sub-agent runs up to 200 conversation turns with a 4096 token output limit.\n"
    "- Use for independent, parallelizable tasks (e.g., searching different modules, running "
    "separate analyses).\n"
    "- Do NOT use for tasks that need shared state or sequential coordination."};

inline constexpr ToolDescriptor kJsonlTool{
    "Jsonl",
    "Works with JSON Lines (.jsonl) files — newline-delimited JSON — in a large-file-friendly, "
    "streaming way (the file is never loaded whole).\n"
    "\n"
    "operation:\n"
    "- \"slice\": return `limit` lines starting at `offset` (0-based).\n"
    "- \"head\": like slice with offset defaulting to 0.\n"
    "- \"count\": return the total number of lines.\n"
    "- \"filter\": return lines whose top-level JSON object has key == value.\n"
    "- \"validate\": report 1-based line numbers of malformed JSON lines.\n"
    "\n"
    "file_path must be an absolute path."};

inline constexpr ToolDescriptor kDelegateTool{
    "Delegate",
    "Spawn one or more focused subagents to work on delegated tasks in isolated contexts. Each "
    "subagent gets its own conversation, tool set, and turn budget; only the final summary is "
    "returned to the parent.\n"
    "\n"
    "Two modes:\n"
    "- Single: provide `goal` (+ optional `context`, `toolsets`).\n"
    "- Batch:  provide `tasks` array (each entry has its own `goal`, `context`, `toolsets`). Up "
    "to 5 run concurrently.\n"
    "\n"
    "Subagents do not share the parent's conversation history — pass any needed file paths, "
    "error messages, or constraints via `context`."};

inline constexpr ToolDescriptor kGcloudTool{
    "gcloud",
    "Runs the host `gcloud` (Google Cloud) CLI with READ-ONLY operations only.\n"
    "\n"
    "A gcloud command's verb is the LAST word of the command group, e.g. `gcloud compute "
    "instances list` (group=[compute, instances], verb=list) or `gcloud projects describe` "
    "(group=[projects], verb=describe).\n"
    "\n"
    "Only read-only verbs are permitted: list, describe, info, versions, and get-* / describe-* "
    "families (e.g. get-iam-policy). Mutating verbs (create, delete, update, set-*, add-*, "
    "remove-*, deploy, enable, disable, reset, start, stop) are rejected before execution.\n"
    "\n"
    "Provide the command group, the verb, optional positional args, and optional --project / "
    "--format flag values separately."};

/// The seven, in the order above.
inline constexpr std::array<ToolDescriptor, 7> kBuiltinToolDescriptors{
    kClarifyTool, kRepoMapTool, kSkillTool, kSpawnTool, kJsonlTool, kDelegateTool, kGcloudTool};

} // namespace qorva_cli
