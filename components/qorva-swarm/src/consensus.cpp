/*
 * Turns the results of a swarm's workers into a verdict and writes verdicts and results as JSON.
 * The core is a vote over the standard output of the workers that succeeded, where one ballot
 * needs a strict majority. A debate repeats that vote round by round and stops at the first
 * agreement, while a fleet is only counted. The two writers at the end share no state with the
 * voting, and both variants of a vote go through one helper, so a consensus report and a diverged
 * debate show an outcome in the same shape.
 */
#include <qorva_swarm/consensus.hpp>

#include <qorva_base/text.hpp>
#include <nlohmann/json.hpp>
#include <qorva_json/writer.hpp>

#include <algorithm>
#include <unordered_map>

namespace qorva_swarm {
namespace {

// Writes an object with one key that names the variant, for example {"Disputed": {"top_k":
// [["yes", 2], ["no", 2]], "total": 4}}. The caller must have written the key this object belongs
// to.
void write_consensus(qorva_json::Writer& w, const ConsensusOutcome& outcome) {
    w.begin_object();
    if (const auto* agreed = std::get_if<Agreed>(&outcome)) {
        w.key("Agreed");
        w.begin_object();
        w.key("value");
        w.write_string(agreed->value);
        w.key("votes");
        w.write_uint(agreed->votes);
        w.key("total");
        w.write_uint(agreed->total);
        w.end_object();
    } else {
        const auto& disputed = std::get<Disputed>(outcome);
        w.key("Disputed");
        w.begin_object();
        w.key("top_k");
        w.begin_array();
        for (const auto& [ballot, count] : disputed.top_k) {
            w.begin_array();
            w.write_string(ballot);
            w.write_uint(count);
            w.end_array();
        }
        w.end_array();
        w.key("total");
        w.write_uint(disputed.total);
        w.end_object();
    }
    w.end_object();
}

// Must not be given a Failed status: whatever is neither Succeeded nor TimedOut comes out as
// "Cancelled". write_workers_document handles Failed itself because that one carries text.
std::string status_name(const WorkerStatus& status) {
    if (std::holds_alternative<Succeeded>(status)) return "Succeeded";
    if (std::holds_alternative<TimedOut>(status)) return "TimedOut";
    return "Cancelled";
}

} // namespace

// These names are also the spellings parse_reduce_mode accepts, so changing one changes the
// accepted input.
std::string_view reduce_mode_name(ReduceMode mode) {
    switch (mode) {
    case ReduceMode::Mesh: return "mesh";
    case ReduceMode::Fleet: return "fleet";
    case ReduceMode::Consensus: return "consensus";
    case ReduceMode::Debate: return "debate";
    }
    return "mesh";
}

// Case and surrounding blanks don't matter, so " Fleet " gives Fleet. The error quotes the
// trimmed, lower-cased text.
std::expected<ReduceMode, std::string> parse_reduce_mode(std::string_view text) {
    const std::string mode = qorva_base::to_lowercase(qorva_base::trim(text));
    // A new mode has to be added to this list, to the switch above and to the error text below.
    for (ReduceMode candidate : {ReduceMode::Mesh, ReduceMode::Fleet, ReduceMode::Consensus, ReduceMode::Debate})
        if (mode == reduce_mode_name(candidate)) return candidate;
    return std::unexpected("unknown reduce mode '" + mode + "' (expected one of: mesh, fleet, consensus, debate)");
}

ConsensusOutcome tally_consensus(const std::vector<WorkerResult>& results, bool normalize) {
    std::unordered_map<std::string, std::uint64_t> counts;
    std::vector<std::string> order; // first-seen order stands in for the map's iteration order
    std::uint64_t total = 0;
    for (const auto& result : results) {
        // Workers that did not succeed leave the total too. With five workers of which two failed,
        // two equal ballots out of three are a majority.
        if (!std::holds_alternative<Succeeded>(result.status)) continue;
        ++total;
        // Without normalize, ballots must match byte for byte, so a trailing newline alone makes
        // two answers differ.
        std::string ballot = normalize ? qorva_base::to_lowercase(qorva_base::trim(result.stdout_text))
                                       : result.stdout_text;
        // The count goes up before the ballot is moved away, and the old count of 0 marks a new
        // ballot, so each distinct text enters the order once.
        if (counts[ballot]++ == 0) order.push_back(std::move(ballot));
    }
    // Without a vote there is no first pair, and the majority test below would read from an empty
    // vector.
    if (total == 0) return Disputed{{}, 0};
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    for (auto& ballot : order) {
        // The count is looked up before the next line moves the ballot, which is the lookup key.
        const auto count = counts[ballot];
        pairs.emplace_back(std::move(ballot), count);
    }
    // Being stable, the sort leaves ballots with equal counts in first-seen order, so the same
    // results give the same list.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // More than half is required: 3 of 5 agrees (6 > 5), 2 of 4 does not (4 > 4 is false).
    if (pairs.front().second * 2 > total) return Agreed{pairs.front().first, pairs.front().second, total};
    pairs.resize(std::min<std::size_t>(3, pairs.size()));
    return Disputed{std::move(pairs), total};
}

// Rounds after the first agreement are not looked at. If none agrees, the outcome holds the last
// round's dispute, and no rounds at all give an empty dispute with a count of 0.
MeshOutcome reduce_debate(const std::vector<Round>& rounds, bool normalize) {
    ConsensusOutcome last = Disputed{{}, 0};
    for (const auto& round : rounds) {
        last = tally_consensus(round.results, normalize);
        if (const auto* agreed = std::get_if<Agreed>(&last)) return Converged{agreed->value, round.number};
    }
    return Diverged{std::move(last), static_cast<std::uint32_t>(rounds.size())};
}

FleetReport fleet_report(const std::vector<WorkerResult>& results) {
    FleetReport report;
    report.total = results.size();
    report.succeeded = static_cast<std::uint64_t>(std::count_if(results.begin(), results.end(), [](const auto& r) {
        return std::holds_alternative<Succeeded>(r.status);
    }));
    // Timed-out and cancelled workers count as failed here.
    report.failed = report.total - report.succeeded;
    return report;
}

std::string write_swarm_report(const SwarmReport& report) {
    std::string out;
    qorva_json::Writer w(out, qorva_json::Style::Pretty);
    w.begin_object();
    // The key is written once, and each branch starts with its value. Fleet counts stand beside
    // "mode", while the other two modes nest theirs under "outcome".
    w.key("mode");
    if (const auto* fleet = std::get_if<FleetReport>(&report)) {
        w.write_string("fleet");
        w.key("total");
        w.write_uint(fleet->total);
        w.key("succeeded");
        w.write_uint(fleet->succeeded);
        w.key("failed");
        w.write_uint(fleet->failed);
    } else if (const auto* consensus = std::get_if<ConsensusReport>(&report)) {
        w.write_string("consensus");
        w.key("outcome");
        write_consensus(w, consensus->outcome);
    } else {
        const auto& debate = std::get<DebateReport>(report);
        w.write_string("debate");
        w.key("outcome");
        w.begin_object();
        if (const auto* converged = std::get_if<Converged>(&debate.outcome)) {
            w.key("Converged");
            w.begin_object();
            w.key("value");
            w.write_string(converged->value);
            w.key("converged_at_round");
            w.write_uint(converged->converged_at_round);
            w.end_object();
        } else {
            const auto& diverged = std::get<Diverged>(debate.outcome);
            w.key("Diverged");
            w.begin_object();
            w.key("final_round_outcome");
            write_consensus(w, diverged.final_round_outcome);
            w.key("rounds");
            w.write_uint(diverged.rounds);
            w.end_object();
        }
        w.end_object();
    }
    w.end_object();
    return out;
}

std::string write_workers_document(const std::vector<WorkerResult>& results) {
    qorva_json::Value workers = qorva_json::Value::array();
    for (const auto& r : results) {
        qorva_json::Value status;
        // Only Failed becomes an object, such as {"Failed": "exit Some(2)"}; the other statuses
        // are plain strings.
        if (const auto* failed = std::get_if<Failed>(&r.status)) status = {{"Failed", failed->text}};
        else status = status_name(r.status);
        workers.push_back({{"branch", r.branch},
                           {"duration", format_duration(r.duration)},
                           {"status", std::move(status)},
                           {"stderr", r.stderr_text},
                           {"stdout", r.stdout_text},
                           {"worker_id", r.worker_id}});
    }
    return qorva_json::to_pretty(qorva_json::Value{{"workers", std::move(workers)}});
}

} // namespace qorva_swarm
