/*
 * Carries out one parsed subcommand and turns its outcome into an exit status. dispatch_subcommand
 * picks a branch by the index of the command variant, unpacks the alternative held there and
 * passes it to the module that does the work, or to a helper above it. The runtime is handed on to
 * the branches that need it: workflow, ACP and setup. Most failures pass through report, which
 * prints a prefix and the error chain on standard error, so each branch mainly decides which
 * prefix the user sees.
 */
#include "dispatch.hpp"

#include "mcp_serve.hpp"
#include "output.hpp"

#include <qorva_cli/acp/command.hpp>
#include <qorva_cli/agent_command.hpp>
#include <qorva_cli/auth/auth_command.hpp>
#include <qorva_cli/cron/command.hpp>
#include <qorva_cli/init/init.hpp>
#include <qorva_agent/bootstrap/instructions.hpp>
#include <qorva_cli/plugins/command.hpp>
#include <qorva_cli/providers/model_family.hpp>
#include <qorva_cli/self_update/self_update.hpp>
#include <qorva_cli/swarm.hpp>
#include <qorva_cli/tui/launch.hpp>
#include <qorva_cli/workflow/command.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_cli/trust_record.hpp>
#include <qorva_config/project_trust.hpp>
#include <qorva_base/text.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_providers/pricing.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qorva_cli {

namespace {

/// The report line of a failed subcommand: the prefix and the error with its causes.
RunResult report(std::string_view prefix, const qorva_base::Error& error) {
    write_err(fmt::format("{}{}\n", prefix, error.display_chain()));
    return 1u;
}

// Finding no context files is not a failure: the note goes to standard error, nothing is written
// to standard output, and the status is still 0. A caller that captures the output therefore sees
// an empty text, while status 1 is kept for a folder or file lookup that failed.
RunResult project_context() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return report("project-context error: ", qorva_base::Error(ec.message()));
    auto files = qorva_agent::bootstrap::find_context_files(std::filesystem::absolute(cwd));
    if (!files) return report("project-context error: ", files.error());
    if (auto text = qorva_agent::bootstrap::join_context_files(*files))
        write_out(*text);
    else
        write_err("no project context files found in cwd or ancestors\n");
    return 0u;
}

/// `trust [DIR]`: the review of what trust turns on in DIR, then its record.
RunResult run_trust(const TrustCommand& command) {
    // Only the lookup of the working directory can set this code. When DIR was given it stays
    // clear, and the check below passes straight through.
    std::error_code ec;
    const auto dir = command.dir ? *command.dir : std::filesystem::current_path(ec);
    if (ec) return report("quorvel-core trust: ", qorva_base::Error(qorva_base::io_error_display(ec)));
    // The overload with an error code does not throw and answers false when the path cannot be
    // examined, so a missing path is reported here in the same words as a plain file.
    if (!std::filesystem::is_directory(dir, ec))
        return report("quorvel-core trust: ", qorva_base::Error(dir.string() + " is not a folder"));
    auto review = review_trust(dir);
    if (!review) return report("quorvel-core trust: ", qorva_base::Error(review.error()));
    // The review is printed before anything is recorded, so the user has it on screen even when
    // recording fails. No question is asked in between: running the command is the consent.
    write_out(qorva_config::render_project_trust_review(*review));
    // The folder is taken from the review and not from dir, so the record and the closing message
    // name the same folder that was reviewed.
    auto recorded = qorva_config::record_project_trust(review->folder, trust_record_lock());
    if (!recorded) return report("quorvel-core trust: ", qorva_base::Error(recorded.error()));
    write_out(fmt::format("Trusted {} as it is now.\n", review->folder.string()));
    return 0u;
}

/// `models list`: "provider  model" of the pricing catalog, sorted; always status 0.
RunResult models_list(const ModelsList& args) {
    auto catalog = qorva_providers::pricing::load_pricing_catalog();
    if (!catalog) {
        write_err(fmt::format("models: failed to load pricing catalog: {}\n", catalog.error().display()));
        return 0u;
    }
    // Each model as `--provider` and `--model` take it.
    const std::vector<std::string> lines = providers::model_list_lines(*catalog, args.provider);
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    write_out(out);
    // An empty list is explained only when a provider was named. Without a filter an empty catalog
    // prints nothing at all.
    if (lines.empty() && args.provider)
        write_err(fmt::format("models: no known models for provider '{}'\n", *args.provider));
    return 0u;
}

/// `workflow validate|list|run` in the working directory.
RunResult run_workflow_subcommand(const WorkflowCommand& command, qorva_runtime::Runtime& runtime,
                                  WorkflowApprovals approvals) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return report("quorvel-core workflow: ", qorva_base::Error(ec.message()));
    // The approval choice reaches the agents only through the spawner built here. The two write
    // functions are passed in as well, so workflow_command gets its output streams from its
    // caller.
    auto done = workflow_command(command, cwd, configured_workflow_spawner(runtime, approvals), WorkflowStreams{write_out, write_err});
    if (!done) return report("quorvel-core workflow: ", done.error());
    return 0u;
}

} // namespace

// The case numbers are positions in the Commands variant and must follow the order of its
// alternatives. Nothing at compile time ties a number to the type named beside it: after a
// reordering, std::get would throw std::bad_variant_access at run time. Moving or inserting an
// alternative means renumbering the cases here.
RunResult dispatch_subcommand(const Commands& command, qorva_runtime::Runtime& runtime, bool no_color,
                              bool auto_approve) {
    switch (command.index()) {
    case 0: return models_list(std::get<ModelsCommand>(command).list);
    case 1: {
        auto done = plugins::run_plugin_command(std::get<PluginArgs>(command), [](std::string_view text) { write_out(text); });
        if (!done) return report("error: ", done.error());
        return 0u;
    }
    case 2: return run_mcp_serve(std::get<McpServeArgs>(command));
    case 3: {
        auto done = swarm_command(std::get<SwarmArgs>(command));
        if (!done) return report("error: ", done.error());
        return 0u;
    }
    case 4:
        return run_workflow_subcommand(std::get<WorkflowCommand>(command), runtime,
                                       auto_approve ? WorkflowApprovals::AutoApprove : WorkflowApprovals::AsConfigured);
    case 5: return project_context();
    case 6: {
        // Settings are resolved completely before run_init is called, so an error in them ends the
        // command before that step. Progress text goes to standard error, which leaves standard
        // output unused by this branch.
        auto settings = resolve_init_settings(std::get<InitArgs>(command));
        if (!settings) return report("quorvel-core: init failed: ", settings.error());
        // A file that cannot be written is a failure too, not a silent success.
        auto done = run_init(*settings, [](std::string_view text) { write_err(text); });
        if (!done) return report("quorvel-core: init failed: ", done.error());
        return 0u;
    }
    case 7: {
        auto done = acp::run_acp(std::get<AcpArgs>(command), runtime);
        if (!done) return report("quorvel-core acp: ", done.error());
        return 0u;
    }
    case 8: {
        auto done = run_agent_command(std::get<AgentCommand>(command));
        if (!done) return report("quorvel-core agent: ", done.error());
        return 0u;
    }
    case 9: return run_cron_subcommand(std::get<CronCommand>(command));
    case 10: {
        // A successful result is not looked at further: the status is 0 with check_only as well,
        // so a script cannot learn from the status what the check found.
        auto done = self_update::run_self_update(std::get<SelfUpdateCommand>(command).check_only,
                                                 self_update::program_self_update_options());
        if (!done) return report("quorvel-core self-update: ", done.error());
        return 0u;
    }
    case 11: { // setup: the wizard even over an existing configuration; its error is returned
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(qorva_base::Error(qorva_base::io_error_display(ec)));
        // This configuration is default-constructed, not loaded, so the wizard is not handed the
        // values of an existing one.
        qorva_config::LoadedConfig defaults;
        // The guard goes in before the interface starts. It must also come first because it reads
        // the security settings and base_url from defaults, which the next call moves away.
        qorva_egress::install_egress_guard(qorva_egress::EgressGuardSettings{
            defaults.security.enabled, defaults.security.egress_allow, defaults.base_url});
        auto ran = tui::run_interactive(
            tui::InteractiveInputs{.config = std::move(defaults),
                                   .working_dir = cwd,
                                   .resume_id = std::nullopt,
                                   .session_id = std::nullopt,
                                   .first_run = true,
                                   .force = false,
                                   .runtime = &runtime,
                                   .no_color = no_color});
        if (!ran) return std::unexpected(ran.error());
        return 0u;
    }
    case 12: {
        auto done = run_auth(std::get<AuthCommand>(command));
        if (!done) return report("quorvel-core auth: ", done.error());
        return 0u;
    }
    // Trust takes every index past 12. An alternative added after it would also land here and make
    // std::get throw until it has a case of its own.
    default: return run_trust(std::get<TrustCommand>(command));
    }
}

} // namespace qorva_cli
