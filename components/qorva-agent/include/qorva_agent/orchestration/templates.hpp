#pragma once
// The orchestration templates: graph builders for the shapes that routing picks.
//
//     auto graph = qorva_agent::orchestration::parallel_fanout({"a", "b"}, JoinMode::Merge);
//     // "__fan_root__" -> a, b -> "__fan_join__"
//
// Each builder names its fixed node ids; every edge it adds is `Always`. A builder given no
// agents refuses with a TemplateError instead of building a graph that cannot run.

#include <cstdint>
#include <expected>
#include <qorva_agent/orchestration/graph.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_agent::orchestration {

inline constexpr std::string_view fan_root_id = "__fan_root__";
inline constexpr std::string_view fan_join_id = "__fan_join__";
inline constexpr std::string_view consensus_root_id = "__cons_root__";
inline constexpr std::string_view consensus_join_id = "__cons_join__";
inline constexpr std::string_view critique_loop_id = "__crit__";

/// A builder called without any agent.
class TemplateError {
public:
    enum class Kind {
        /// A caller bug: the templates of routing always pass their fixed agent names.
        NoAgents,
    };
    explicit TemplateError(std::string message) : m_message(std::move(message)) {}
    [[nodiscard]] Kind kind() const { return Kind::NoAgents; }
    /// "parallel_fanout requires ≥1 agent", "consensus requires ≥1 proposer",
    /// "sequential_pipeline requires ≥1 step".
    [[nodiscard]] const std::string& display() const { return m_message; }
    friend bool operator==(const TemplateError&, const TemplateError&) = default;

private:
    std::string m_message;
};

/// Root "__fan_root__" (the entry), one Agent per name reading the whole state, a Join
/// "__fan_join__" with `mode`; edges root -> each agent -> join.
[[nodiscard]] std::expected<OrchestrationGraph, TemplateError>
parallel_fanout(const std::vector<std::string>& agents, JoinMode mode);

/// Root "__cons_root__" (the entry), the proposers reading the whole state, a Merge Join
/// "__cons_join__", then the judge after the join; the key "vote" is reduced by Append.
[[nodiscard]] std::expected<OrchestrationGraph, TemplateError>
consensus(const std::vector<std::string>& proposers, const std::string& judge);

/// One Agent per step (name and input), chained in order; the first step is the entry.
[[nodiscard]] std::expected<OrchestrationGraph, TemplateError>
sequential_pipeline(const std::vector<std::pair<std::string, InputSpec>>& steps);

/// A single Loop "__crit__" (the entry): the doer, then the critic, both reading the whole
/// state, until "good_enough" equals true or `max_passes` passes are done.
[[nodiscard]] OrchestrationGraph template_self_critique(const std::string& doer,
                                                        const std::string& critic,
                                                        std::uint64_t max_passes);

/// One Agent node `agent` with `input`; it is the entry.
[[nodiscard]] OrchestrationGraph template_direct(const std::string& agent, InputSpec input);

} // namespace qorva_agent::orchestration
