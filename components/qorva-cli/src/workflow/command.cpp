/*
 * Handles the workflow subcommands: checking one document, listing the saved ones and running one
 * by name. workflow_command picks the branch from the command variant, and each branch reads its
 * document through the same size cap and parser before doing anything else. A run then calls the
 * spawner factory, which loads the configuration, installs the egress guard and wires the
 * sub-agents, so nothing of that happens for a document that does not parse. Results go to the out
 * stream, progress and warnings to err, which keeps a run's printed JSON apart from its messages.
 * Failures come back as an error value for the caller to report.
 */
#include <qorva_cli/workflow/command.hpp>

#include <qorva_agent/agents/bus.hpp>
#include <qorva_agent/agents/observer.hpp>
#include <qorva_agent/agents/session_wiring.hpp>
#include <qorva_agent/agents/spawner.hpp>
#include <qorva_agent/orchestration/workflow/agent_dispatch.hpp>
#include <qorva_agent/orchestration/workflow/estimate.hpp>
#include <qorva_agent/orchestration/workflow/plan.hpp>
#include <qorva_agent/orchestration/workflow/runner.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_cli/stop_signals.hpp>
#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_providers/factory.hpp>
#include <qorva_json/record.hpp>
#include <quorvel_ollama/provider.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace qorva_cli {
namespace {

namespace wf = qorva_agent::orchestration::workflow;

/// Saved documents above this size are refused before they are read whole.
constexpr std::size_t max_saved_document_bytes = 4 * wf::max_workflow_bytes;

std::string path_text(const std::filesystem::path& path) { return path.string(); }

/// "{n} nodes, ~{agents} agents" and the floor note.
std::string summary(const wf::WorkflowPlan& plan) {
    // The estimate is made against an empty input object, as a run is also started with one. When
    // the estimate marks itself as a floor, the text says so, because the agent count can then
    // only be read as a lower bound.
    const auto estimate = wf::estimate_workflow(plan, nlohmann::json::object());
    return fmt::format("{} nodes, ~{} agents{}", plan.graph.nodes.size(), estimate.agents,
                       estimate.floor ? " (floor \xE2\x80\x94 unresolved `over:` collection)" : "");
}

// Reads and parses only: no spawner is made, so a document can be checked without a provider or a
// configuration. Both errors are prefixed with the file's path.
std::expected<void, qorva_base::Error> validate(const WorkflowValidate& args, const WorkflowStreams& streams) {
    auto text = qorva_base::read_file_capped(args.file, max_saved_document_bytes);
    if (!text) return std::unexpected(qorva_base::Error(fmt::format("failed to read '{}': {}", path_text(args.file), text.error().display())));
    auto plan = wf::read_workflow(*text);
    if (!plan) return std::unexpected(qorva_base::Error(fmt::format("{}: {}", path_text(args.file), plan.error().display())));
    streams.out(fmt::format("OK {} `{}`: {}\n", path_text(args.file), plan->meta.name, summary(*plan)));
    return {};
}

std::expected<void, qorva_base::Error> list(const std::filesystem::path& cwd, const WorkflowStreams& streams) {
    const auto dir = saved_workflows_dir(cwd);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // With the error_code overload a missing or unreadable directory counts as "not a directory"
    // instead of throwing, and the list ends in the "no saved workflows" line with success.
    if (std::filesystem::is_directory(dir, ec)) {
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.path().extension() == ".ron") files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order, so the paths are sorted to give the same listing
    // on every call.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        streams.out(fmt::format("no saved workflows in {}\n", path_text(dir)));
        return {};
    }
    for (const auto& file : files) {
        const std::string name = file.stem().string();
        auto text = qorva_base::read_file_capped(file, max_saved_document_bytes);
        // One bad file does not end the listing. An unreadable one is a warning on err and is left
        // out; one that reads but does not parse keeps its line on out, with the parse error in
        // place of the summary.
        if (!text) {
            streams.err(fmt::format("warning: skipping {}: {}\n", path_text(file), text.error().display()));
            continue;
        }
        auto plan = wf::read_workflow(*text);
        if (!plan) {
            streams.out(fmt::format("{}: {}\n", name, plan.error().display()));
        } else {
            streams.out(fmt::format("{}: {}\n", name, summary(*plan)));
        }
    }
    return {};
}

/// Whether the run's error carries the stages that ran and the state they left.
bool has_partial(const wf::WorkflowRunError& error) {
    using Kind = wf::WorkflowRunError::Kind;
    // Only for these kinds does run() ask the error for its partial output. A new kind falls to
    // the default and is reported by its message alone until it is added here.
    switch (error.kind()) {
    case Kind::StageFailed:
    case Kind::SchemaValidationFailed:
    case Kind::BudgetExceeded:
    case Kind::Cancelled: return true;
    default: return false;
    }
}

/// The printed form of a run: every stage with its answer, and the state, under `state_key`.
nlohmann::json run_summary(const std::string& workflow, const wf::RunOutput& output,
                           std::string_view state_key = "final_state") {
    nlohmann::json stages = nlohmann::json::array();
    for (const auto& stage : output.stages)
        stages.push_back({{"node", stage.name}, {"is_error", stage.is_error}, {"turns", stage.turns}, {"text", stage.text}});
    // The key is made a std::string because state_key is a view. A finished run uses
    // "final_state"; a run cut short passes "state", so a reader can tell the two apart.
    return {{"workflow", workflow}, {"stages", std::move(stages)}, {std::string(state_key), output.state}};
}

std::expected<void, qorva_base::Error> run(const WorkflowRun& args, const std::filesystem::path& cwd,
                                           const WorkflowSpawnerFactory& spawner_factory, const WorkflowStreams& streams) {
    const auto file = saved_workflows_dir(cwd) / (args.name + ".ron");
    auto text = qorva_base::read_file_capped(file, max_saved_document_bytes);
    if (!text) {
        return std::unexpected(
            qorva_base::Error(fmt::format("workflow '{}' not found at {}: {}", args.name, path_text(file), text.error().display())));
    }
    auto plan = wf::read_workflow(*text);
    if (!plan) return std::unexpected(qorva_base::Error(fmt::format("{}: {}", path_text(file), plan.error().display())));
    // Called only once the document has parsed, so a typo in a workflow is reported without
    // touching the configuration or the provider.
    auto spawner = spawner_factory();
    if (!spawner) return std::unexpected(std::move(spawner.error()));
    const auto estimate = wf::estimate_workflow(*plan, nlohmann::json::object());
    streams.err(fmt::format("running Weftline '{}' (~{} agents, ~${:.2f})\n", plan->meta.name, estimate.agents, estimate.cost_usd));

    qorva_runtime::FairSemaphore permits(wf::dispatch_permits);
    // SIGTERM, SIGHUP and Ctrl-C stop the children; what they had answered is still printed.
    const qorva_runtime::CancelToken stop;
    StopSignals signals([stop] { stop.cancel(); });
    wf::DispatchContext context{**spawner, permits, stop};
    auto output = wf::run_weftline(*plan, nlohmann::json::object(), context);
    // The signal number is copied before the handlers are released, since it decides further down
    // how the command ends. Zero means that no signal came.
    const int signal_number = signals.received();
    signals.release();
    if (output) {
        streams.out(qorva_json::write(run_summary(plan->meta.name, *output), qorva_json::Style::Pretty) + "\n");
        return {};
    }
    const auto& error = output.error();
    // The partial summary has the shape of a finished one plus "failed", and "failed_stage" when
    // the error names a stage. It is written before the signal check, so that a run stopped by a
    // signal still prints it.
    if (has_partial(error)) {
        nlohmann::json partial = run_summary(plan->meta.name, error.partial(), "state");
        partial["failed"] = error.display();
        if (!error.stage().empty()) partial["failed_stage"] = error.stage();
        streams.out(qorva_json::write(partial, qorva_json::Style::Pretty) + "\n");
    }
    if (signal_number != 0) {
        streams.err(fmt::format("workflow '{}' stopped: {}\n", args.name, error.display()));
        end_as_signalled(signal_number);
    }
    return std::unexpected(qorva_base::Error(fmt::format("workflow '{}' failed: {}", args.name, error.display())));
}

} // namespace

// Returns a factory and does no work itself: configuration, guard and provider are set up when the
// factory is called. The runtime is captured by reference and must outlive the factory and the
// spawner made from it.
WorkflowSpawnerFactory configured_workflow_spawner(qorva_runtime::Runtime& runtime, WorkflowApprovals approvals) {
    return [&runtime, approvals]() -> std::expected<std::shared_ptr<wf::WorkflowSpawner>, qorva_base::Error> {
        qorva_config::ConfigOverrides overrides;
        overrides.auto_approve = approvals == WorkflowApprovals::AutoApprove;
        auto config = qorva_config::load_config(overrides);
        if (!config) return std::unexpected(qorva_base::Error(config.error().display()));
        // Before the provider or any child can reach the network.
        qorva_egress::install_egress_guard(
            qorva_egress::EgressGuardSettings{config->security.enabled, config->security.egress_allow, config->base_url});
        // The guard is installed and settled before the provider chain is built from the same
        // configuration; moving the provider above this would let it be made with no guard in
        // place.
        qorva_egress::settle_egress_guard();
        auto provider = quorvel_ollama::provider::configured_provider_chain(*config);
        if (!provider) return std::unexpected(qorva_base::Error(provider.error().display()));
        // The agents run their tools as a session's sub-agents do: the session's executors,
        // orchestration and protected paths. Nobody answers questions while many agents run
        // unattended: what the approval state lets through runs, the rest is refused.
        const auto settings = qorva_agent::bootstrap::settings_from_config(*config);
        qorva_agent::orchestration::TurnNodeExecutorOptions executor;
        executor.questions = qorva_agent::orchestration::TurnNodeExecutorOptions::Questions::NobodyToAsk;
        auto wiring = qorva_agent::agents::wire_sub_agents(
            {.settings = settings,
             .provider = std::move(*provider),
             .approvals = qorva_agent::engine::Engine::initial_approval_settings(settings)},
            runtime, qorva_agent::bootstrap::sub_agent_tool_factories(*config), std::move(executor));
        // Detached: it ends when the spawner, the bus's last sender, goes with the run.
        (void)qorva_agent::agents::AgentBusObserver::spawn(wiring.bus, runtime);
        return std::make_shared<wf::AgentSpawnerDispatch>(std::move(wiring.spawner));
    };
}

// Walks from cwd towards the root and takes the nearest directory that holds .quorvel. From /a/b/c
// with only /a/.quorvel present the result is /a/.quorvel/workflows. The returned directory itself
// need not exist.
std::filesystem::path saved_workflows_dir(const std::filesystem::path& cwd) {
    std::error_code ec;
    for (auto dir = cwd; !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::is_directory(dir / ".quorvel", ec)) return dir / ".quorvel" / "workflows";
        // The parent of a root path is the root itself, so without this check the loop would never
        // end. A relative cwd ends through the empty-path condition instead.
        if (dir == dir.parent_path()) break;
    }
    // No project folder was found on the way up: the path under cwd is given anyway, so that
    // messages can name where a document was expected.
    return cwd / ".quorvel" / "workflows";
}

std::expected<void, qorva_base::Error> workflow_command(const WorkflowCommand& command, const std::filesystem::path& cwd,
                                                        const WorkflowSpawnerFactory& spawner_factory,
                                                        const WorkflowStreams& streams) {
    if (const auto* v = std::get_if<WorkflowValidate>(&command)) return validate(*v, streams);
    if (std::holds_alternative<WorkflowList>(command)) return list(cwd, streams);
    // std::get throws when the variant holds another type, so a new command alternative needs its
    // own branch above this line.
    return run(std::get<WorkflowRun>(command), cwd, spawner_factory, streams);
}

} // namespace qorva_cli
