#pragma once
// Reducing a swarm's results: the reduce modes, the consensus tally over the workers' outputs,
// the reduction of rounds into a converged or diverged outcome, and the report with its JSON.
//
//     auto outcome = qorva_swarm::tally_consensus(results, /*normalize=*/true);
//     std::string json = qorva_swarm::write_swarm_report(qorva_swarm::ConsensusReport{outcome});
//     // {"mode": "consensus", "outcome": {"Agreed": {"value": "yes", "votes": 3, "total": 3}}}

#include <qorva_swarm/dispatch.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_swarm {

enum class ReduceMode { Mesh, Fleet, Consensus, Debate };

/// "mesh", "fleet", "consensus", "debate".
[[nodiscard]] std::string_view reduce_mode_name(ReduceMode mode);
/// Trimmed and lower-cased, then "mesh", "fleet", "consensus" or "debate"; otherwise
/// "unknown reduce mode '{text}' (expected one of: mesh, fleet, consensus, debate)".
[[nodiscard]] std::expected<ReduceMode, std::string> parse_reduce_mode(std::string_view text);

struct Agreed {
    std::string value;
    std::uint64_t votes = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Agreed&, const Agreed&) = default;
};
struct Disputed {
    std::vector<std::pair<std::string, std::uint64_t>> top_k; ///< at most 3, most votes first
    std::uint64_t total = 0;
    friend bool operator==(const Disputed&, const Disputed&) = default;
};
using ConsensusOutcome = std::variant<Agreed, Disputed>;

struct Converged {
    std::string value;
    std::uint32_t converged_at_round = 0;
    friend bool operator==(const Converged&, const Converged&) = default;
};
struct Diverged {
    ConsensusOutcome final_round_outcome;
    std::uint32_t rounds = 0;
    friend bool operator==(const Diverged&, const Diverged&) = default;
};
using MeshOutcome = std::variant<Converged, Diverged>;

/// The results of one dispatch and the round's number (from 1).
struct Round {
    std::vector<WorkerResult> results;
    std::uint32_t number = 1;
};

/// Only succeeded workers vote, with their stdout (trimmed and lower-cased when `normalize`); a
/// strict majority agrees.
[[nodiscard]] ConsensusOutcome tally_consensus(const std::vector<WorkerResult>& results, bool normalize);
/// The first round that agrees converges; otherwise the last round's outcome, diverged.
[[nodiscard]] MeshOutcome reduce_debate(const std::vector<Round>& rounds, bool normalize);

struct FleetReport {
    std::uint64_t total = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
};
struct ConsensusReport {
    ConsensusOutcome outcome;
};
struct DebateReport {
    MeshOutcome outcome;
};
using SwarmReport = std::variant<FleetReport, ConsensusReport, DebateReport>;

/// The fleet counts of a dispatch (timed-out and cancelled workers count as failed).
[[nodiscard]] FleetReport fleet_report(const std::vector<WorkerResult>& results);

/// The report as JSON indented by two spaces, "mode" first.
[[nodiscard]] std::string write_swarm_report(const SwarmReport& report);

/// The mesh mode's document {"workers": [{branch, duration, status, stderr, stdout, worker_id}]}
/// indented by two spaces; a failure's status is {"Failed": text}.
[[nodiscard]] std::string write_workers_document(const std::vector<WorkerResult>& results);

} // namespace qorva_swarm
