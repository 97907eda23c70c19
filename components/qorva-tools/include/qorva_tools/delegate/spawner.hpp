#pragma once
// The one-operation interface through which tools start a sub-agent, and its records. The
// agent's `AgentSpawner` implements it; a tool depends on this header only.
//
//     qorva_tools::delegate::SubAgentRequest request{.name = "delegate-fix", .prompt = task,
//                                                    .max_turns = 50, .max_tokens = 4096};
//     auto result = spawner->spawn(request, {.allowed_tools = {"Read", "Bash"}}, context.cancel);
//     if (result.is_error) ...;   // "Sub-agent error: …", zero usage
//     if (result.stopped) ...;    // a limit stopped it: why, and its text so far
//
// `spawn` never fails: a child that cannot run comes back as a result with `is_error` set.

#include <qorva_runtime/cancel.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_tools::delegate {

/// One child's task.
struct SubAgentRequest {
    std::string name; ///< shown in bus events, relay labels and the result
    std::string prompt; ///< the user message of the child's single turn
    std::optional<std::string> system_prompt{}; ///< absent: the parent's
    std::uint64_t max_turns = 0;
    std::uint32_t max_tokens = 0; ///< output tokens per model request

    friend bool operator==(const SubAgentRequest&, const SubAgentRequest&) = default;
};

/// What a `Spawner` request adds.
struct SpawnOptions {
    /// The child's tools among Read, Write, Edit, Bash, Grep, Glob; empty: Read, Grep, Glob.
    std::vector<std::string> allowed_tools{};
    std::optional<std::string> model{};
    std::optional<std::string> reasoning_effort{};
    /// The agent definition the child runs as, when one was named: its questions say so.
    std::optional<std::string> agent{};

    friend bool operator==(const SpawnOptions&, const SpawnOptions&) = default;
};

/// One child's outcome.
struct SubAgentResult {
    std::string name;
    std::string text; ///< the final answer, or the error text when `is_error`
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t turns = 0;
    bool is_error = false;
    /// Set when a limit (turns, request size, budget, output tokens) stopped the child before it
    /// finished: the line that says which. `text` is then whatever answer it had written.
    std::optional<std::string> stopped{};

    friend bool operator==(const SubAgentResult&, const SubAgentResult&) = default;
};

class Spawner {
public:
    virtual ~Spawner() = default;
    /// Runs one child on the calling thread and returns its outcome; cancelling `cancel` stops
    /// the child at its next turn.
    [[nodiscard]] virtual SubAgentResult spawn(const SubAgentRequest& request,
                                               const SpawnOptions& options,
                                               const qorva_runtime::CancelToken& cancel) const = 0;
};

using SharedSpawner = std::shared_ptr<const Spawner>;

} // namespace qorva_tools::delegate
