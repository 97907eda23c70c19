#pragma once
// Live workflow design: a request that looks like a multi-step job is answered by a Weftline
// workflow that a sub-agent writes on the spot, that the host approves, and that runs through
// sub-agents, instead of by an ordinary model turn.
//
//     engine.live_workflow = std::make_shared<WeftlineLiveWorkflow>(spawner_for_engine);
//     // the turn loop, in the host-protocol mode with workflow_live_mode on:
//     if (auto result = engine.live_workflow->synthesize(engine, request, run_token)) return *result;
//
// The host sees `info` "Designing a workflow for this…", then `tool_request` and
// `approval_required` for a pseudo call "Workflow" (the approval is registered first, so an
// immediate answer is never lost). Design failures, a declined approval and a cancelled turn
// give nothing back, and the turn goes on as an ordinary one (or stops, when cancelled). A run
// that finished, well or not, ends the turn with its answer, which is also added to the
// conversation and saved with the session. Cancelling the turn while the run goes on stops the
// run and its children; the host then sees the "interrupted" tool result.

#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/services.hpp>
#include <qorva_agent/orchestration/error_texts.hpp>
#include <qorva_agent/orchestration/workflow/plan.hpp>
#include <qorva_agent/orchestration/workflow/run.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::engine {

/// The paths of `git status --porcelain=v1 -z` output, the new path of a rename, in git's
/// order; a name that is not UTF-8 in the form the file tools take back
/// (`qorva_base::name_as_text`).
[[nodiscard]] std::vector<std::string> changed_files_from_porcelain(std::string_view output);

/// At most three single-turn sub-agents write the document ("workflow-synth", then
/// "workflow-synth-retry"), each told what was wrong with the previous answer. A failed
/// sub-agent ends it at once.
[[nodiscard]] std::expected<orchestration::workflow::WorkflowPlan, orchestration::WorkflowSynthError>
synthesize_workflow(orchestration::workflow::WorkflowSpawner& spawner, std::string_view request,
                    const qorva_runtime::CancelToken& cancel);

/// "Workflow `name` completed.", a line per stage and the Results section (values cut to 600
/// characters), or "Workflow `name` failed: <error>".
[[nodiscard]] std::string
render_live_workflow_answer(std::string_view name,
                            const std::expected<orchestration::workflow::RunOutput,
                                                orchestration::workflow::WorkflowRunError>& outcome);

class WeftlineLiveWorkflow final : public LiveWorkflow {
public:
    /// The spawner a design and its run go through, built from the engine's settings and provider.
    using SpawnerFactory = std::function<std::shared_ptr<orchestration::workflow::WorkflowSpawner>(
        const AgentSettings&, const qorva_providers::SharedProvider&)>;

    struct Options {
        /// How long the design may take.
        std::chrono::milliseconds synthesis_limit = std::chrono::seconds(120);
    };

    explicit WeftlineLiveWorkflow(SpawnerFactory spawner_factory)
        : WeftlineLiveWorkflow(std::move(spawner_factory), Options{}) {}
    WeftlineLiveWorkflow(SpawnerFactory spawner_factory, Options options)
        : m_spawner_factory(std::move(spawner_factory)), m_options(options) {}

    [[nodiscard]] std::optional<TurnResult>
    synthesize(const LiveWorkflowContext& context, std::string_view request,
               const qorva_runtime::CancelToken& cancel) override;

private:
    SpawnerFactory m_spawner_factory;
    Options m_options;
};

} // namespace qorva_agent::engine
