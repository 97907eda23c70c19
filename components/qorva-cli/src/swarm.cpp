/*
 * Runs a swarm of workers for one command and prints one document from their results.
 * build_worker_spec makes the brief, either from a TOML file, through swarm_spec_read and the
 * BriefFile record, or from the command-line flags. swarm_command then creates the swarm on the
 * repository root, dispatches the brief with a cancel token tied to the signals, reduces what came
 * back, prints it and cleans up. A signal during the dispatch takes a path of its own, which skips
 * the reduction.
 */
#include <qorva_cli/swarm.hpp>

#include "output.hpp"

#include <qorva_cli/stop_signals.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_config/toml/codecs.hpp>
#include <qorva_config/toml/record.hpp>
#include <qorva_config/toml/source.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_swarm/consensus.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qorva_cli::swarm_brief {
namespace {

// Names the expectation both when the value is not a string and when the string does not parse, so
// the two errors read alike.
constexpr std::string_view duration_expected = "a duration";
constexpr std::string_view pair_expected = "a tuple of size 2";

} // namespace

/// The brief file as written: the record's fields under their own keys.
struct BriefFile {
    std::string task;
    std::string base_branch;
    std::string worker_branch_prefix;
    std::vector<std::string> worker_command;
    qorva_swarm::Duration timeout;
    // A list of pairs rather than a map: the order of the file is kept, and so is a name given
    // twice.
    std::vector<std::pair<std::string, std::string>> env;
    static const qorva_json::Record<BriefFile>& record();
};

namespace {

// Takes the timeout as a string only, then parses it; `out` is written only once both steps
// succeed.
qorva_json::Status read_timeout(qorva_json::Source& source, qorva_swarm::Duration& out) {
    auto text = qorva_json::expect_string(source, duration_expected);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = qorva_swarm::parse_duration(*text);
    if (!value)
        return std::unexpected(qorva_json::invalid_value(source, qorva_json::describe_string(*text), duration_expected));
    out = *value;
    return {};
}

void write_timeout(qorva_json::Writer& writer, const qorva_swarm::Duration& value) {
    writer.write_string(qorva_swarm::format_duration(value));
}

// Walks an array of arrays by hand and appends one pair per inner array: [["A","1"],["B","2","x"]]
// gives (A,1) and (B,2). Pairs are appended as they are read, so a failure further on leaves the
// earlier ones in `out`.
qorva_json::Status read_env(qorva_json::Source& source,
                            std::vector<std::pair<std::string, std::string>>& out) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != qorva_json::Kind::Array) return std::unexpected(qorva_json::invalid_type(source, "a sequence"));
    if (auto begun = source.begin_array(); !begun) return begun;
    for (;;) {
        auto more = source.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto element = source.peek();
        if (!element) return std::unexpected(std::move(element.error()));
        if (*element != qorva_json::Kind::Array)
            return std::unexpected(qorva_json::invalid_type(source, pair_expected));
        if (auto begun = source.begin_array(); !begun) return begun;
        std::pair<std::string, std::string> pair;
        for (std::size_t i = 0; i < 2; ++i) {
            auto has = source.next_element();
            if (!has) return std::unexpected(std::move(has.error()));
            // `i` is also the number of members found so far: [] is reported with length 0 and
            // ["A"] with length 1.
            if (!*has) return std::unexpected(qorva_json::invalid_length(source, i, pair_expected));
            auto text = qorva_json::expect_string(source);
            if (!text) return std::unexpected(std::move(text.error()));
            (i == 0 ? pair.first : pair.second) = std::string(*text);
        }
        // Members past the second are skipped unread.
        for (;;) {
            // Needed for an exact pair too: no other call here takes the source past the end of
            // the inner array, and the outer next_element relies on that.
            auto extra = source.next_element();
            if (!extra) return std::unexpected(std::move(extra.error()));
            if (!*extra) break;
            if (auto skipped = source.skip(); !skipped) return skipped;
        }
        out.push_back(std::move(pair));
    }
    return {};
}

// Writes the shape read_env accepts, an array of two-member arrays, so the two have to change
// together.
void write_env(qorva_json::Writer& writer, const std::vector<std::pair<std::string, std::string>>& env) {
    writer.begin_array();
    for (const auto& [name, value] : env) {
        writer.begin_array();
        writer.write_string(name);
        writer.write_string(value);
        writer.end_array();
    }
    writer.end_array();
}

} // namespace

// Built once, on the first call, and shared afterwards. Only `env` may be left out of a brief;
// `timeout` and `env` go through the custom readers and writers above.
const qorva_json::Record<BriefFile>& BriefFile::record() {
    static const auto r = qorva_json::Record<BriefFile>("SwarmBrief")
                              .required("task", &BriefFile::task)
                              .required("base_branch", &BriefFile::base_branch)
                              .required("worker_branch_prefix", &BriefFile::worker_branch_prefix)
                              .required("worker_command", &BriefFile::worker_command)
                              .required("timeout", &BriefFile::timeout, qorva_json::custom(read_timeout, write_timeout))
                              .defaulted("env", &BriefFile::env, qorva_json::custom(read_env, write_env));
    return r;
}

} // namespace qorva_cli::swarm_brief

QORVA_CONFIG_RECORD_CODEC(qorva_cli::swarm_brief::BriefFile);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_cli::swarm_brief::BriefFile);

namespace qorva_cli {

using swarm_brief::BriefFile;

// The fields are handed over by position. The first three are all strings, so swapping two of them
// would still compile and would mix up the task, the base branch and the prefix.
std::expected<qorva_swarm::SwarmBrief, std::string> swarm_spec_read(std::string_view text) {
    auto file = qorva_config::read_toml<BriefFile>(text, qorva_config::TomlKeyOrder::Document);
    if (!file) return std::unexpected(file.error().display());
    return qorva_swarm::SwarmBrief{std::move(file->task), std::move(file->base_branch),
                                   std::move(file->worker_branch_prefix), std::move(file->worker_command),
                                   file->timeout, std::move(file->env)};
}

// A brief file wins outright: when one is given, the task, branch, command and timeout flags are
// not looked at. Without it, the worker command is mandatory.
std::expected<qorva_swarm::SwarmBrief, std::string> build_worker_spec(const SwarmArgs& args) {
    if (args.brief) {
        std::ifstream in(*args.brief, std::ios::binary);
        std::error_code error;
        if (!in) {
            // errno is taken before any other call can overwrite it. A missing file ends as "No
            // such file or directory (os error 2)".
            error = std::error_code(errno, std::generic_category());
            return std::unexpected(fmt::format("failed to read --brief '{}': {} (os error {})", args.brief->string(),
                                               error.message(), error.value()));
        }
        std::ostringstream text;
        text << in.rdbuf();
        const std::string bytes = text.str();
        // Checked on the whole content before parsing, so bad bytes are reported as a read failure
        // and not as a TOML one.
        if (!qorva_base::is_valid_utf8(bytes)) {
            return std::unexpected(fmt::format("failed to read --brief '{}': stream did not contain valid UTF-8",
                                               args.brief->string()));
        }
        auto brief = swarm_spec_read(bytes);
        if (!brief) return std::unexpected("failed to parse --brief TOML: " + brief.error());
        return brief;
    }
    if (!args.worker_command) return std::unexpected(std::string("either --worker-command or --brief is required"));
    std::vector<std::string> pieces;
    std::string piece;
    // Splits on whitespace alone; quotes have no meaning. `sh -c "a b"` becomes four pieces: sh,
    // -c, "a and b", with the quote marks kept. An argument that contains a space needs a brief
    // file, where the command is a list.
    for (char c : *args.worker_command) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            // The exchange empties `piece` for the next word, and the check keeps a run of blanks
            // from adding empty pieces.
            if (!piece.empty()) pieces.push_back(std::exchange(piece, {}));
        } else {
            piece += c;
        }
    }
    // The last word has no blank after it to push it in the loop.
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.empty()) return std::unexpected(std::string("--worker-command is empty after whitespace split"));
    auto timeout = qorva_swarm::parse_duration(args.timeout);
    if (!timeout) return std::unexpected(fmt::format("invalid --timeout '{}': {}", args.timeout, timeout.error()));
    // The environment list stays empty on this path; only a brief can fill it.
    return qorva_swarm::SwarmBrief{args.task, args.base_branch, args.branch_prefix, std::move(pieces), *timeout, {}};
}

// Returns at the first step that fails, so a bad brief or an unreadable working directory is
// reported before any swarm is created.
std::expected<void, qorva_base::Error> swarm_command(const SwarmArgs& args) {
    // 1-2. The brief and the repository root.
    auto brief = build_worker_spec(args);
    if (!brief) return std::unexpected(qorva_base::Error(brief.error()));
    std::filesystem::path root;
    if (args.repo) {
        root = *args.repo;
    } else {
        std::error_code error;
        root = std::filesystem::current_path(error);
        if (error) return std::unexpected(qorva_base::Error(error.message()));
    }
    // 3-4. The swarm and its workers.
    auto swarm = qorva_swarm::Swarm::create(root);
    if (!swarm)
        return std::unexpected(
            qorva_base::Error(fmt::format("Swarm::new failed for {}: {}", root.string(), swarm.error().display())));
    // The workers sit in their own process groups, which no terminal signal reaches: Ctrl-C and
    // SIGTERM cancel the dispatch, which kills each group.
    auto results = [&] {
        // The scope ends `signals` as soon as the dispatch is over, before the reduction and the
        // printing. The callback holds its own copy of the token, and cancelling that copy is what
        // dispatch and the check below see.
        const qorva_runtime::CancelToken stop;
        StopSignals signals([stop] { stop.cancel(); });
        auto dispatched = swarm->dispatch(*brief, args.workers, stop);
        if (stop.is_cancelled()) {
            // A stopped swarm still says what each worker did: the finished ones with their
            // output, the stopped ones as cancelled. Its worktrees go as after a normal end.
            if (dispatched) write_out(qorva_swarm::write_workers_document(*dispatched) + "\n");
            (void)swarm->cleanup();
            // The number is read before release() and kept, since end_as_signalled needs it
            // afterwards.
            const int signal_number = signals.received();
            signals.release();
            end_as_signalled(signal_number);
        }
        return dispatched;
    }();
    if (!results) return std::unexpected(qorva_base::Error("swarm dispatch failed: " + results.error().display()));
    // 5-6. The reduction, printed.
    std::string text;
    // Mesh prints the workers' results as they are, the same document a stopped swarm prints; the
    // other modes reduce them to a report first.
    switch (args.reduce) {
    case ReduceMode::Mesh: text = qorva_swarm::write_workers_document(*results); break;
    case ReduceMode::Fleet: text = qorva_swarm::write_swarm_report(qorva_swarm::fleet_report(*results)); break;
    case ReduceMode::Consensus:
        text = qorva_swarm::write_swarm_report(
            qorva_swarm::ConsensusReport{qorva_swarm::tally_consensus(*results, /*normalize=*/true)});
        break;
    // The reduction takes a list of rounds; one dispatch supplies one, so the list holds a single
    // entry.
    case ReduceMode::Debate:
        text = qorva_swarm::write_swarm_report(qorva_swarm::DebateReport{
            qorva_swarm::reduce_debate({qorva_swarm::Round{*results, 1}}, /*normalize=*/true)});
        break;
    }
    // Printed ahead of the clean-up, so a clean-up that fails turns the command into an error but
    // does not cost the user the results.
    write_out(text + "\n");
    // Clean-up.
    if (auto cleaned = swarm->cleanup(); !cleaned)
        return std::unexpected(qorva_base::Error("swarm cleanup failed: " + cleaned.error().display()));
    return {};
}

} // namespace qorva_cli
