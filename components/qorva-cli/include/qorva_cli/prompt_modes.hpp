#pragma once
// The two plain-terminal run modes: the line prompt loop (no prompt words: "> " is printed and
// one line read at a time) and the one-shot prompt (the prompt words handled once). Both prepare
// the engine the same way, send each line through `handle_input_line` and report each finished
// turn on the terminal output.
//
//     auto out = std::make_shared<qorva_cli::TerminalOutput>(colour, &runtime);
//     qorva_cli::PromptModeInputs inputs{config, cwd, resume, cli.session_id, out, prompt_text,
//                                        &runtime};
//     qorva_cli::RunResult status = qorva_cli::run_prompt_mode(std::move(inputs), stdin);

#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_cli/entry.hpp>
#include <qorva_cli/terminal_output.hpp>

#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/result.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_agent/slash/registry.hpp>
#include <qorva_config/loader.hpp>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_cli {

/// What became of one input line.
struct LineOutcome {
    enum class Kind {
        Handled,      ///< a slash command ran and showed what it had to show
        Refused,      ///< a slash command refused its arguments; the error was shown
        Exit,         ///< a slash command asked to end the session
        TurnFinished, ///< the line went to the engine as one turn
    };
    Kind kind = Kind::Handled;
    /// TurnFinished only: the turn's result.
    std::optional<std::expected<qorva_agent::engine::TurnResult, qorva_agent::engine::AgentError>>
        turn;
};

/// Handles one line: a command of `registry`, carried out on the engine and shown on `sink`,
/// else one engine turn with the line, unchanged, as the user's message (also for a slash line
/// whose name no command has). `message_id` names the turn's answer on the sink.
[[nodiscard]] LineOutcome handle_input_line(qorva_agent::engine::Engine& engine,
                                            const qorva_agent::slash::SlashRegistry& registry,
                                            std::string_view line, std::string_view message_id,
                                            const qorva_protocol::OutputSink& sink);

/// Reports a finished turn on `sink`: the statistics of an outcome (shown as truncated only when
/// the answer stopped at the token limit), the error text of a failure unless the turn loop has
/// just shown it. A refused key or an unknown model is told as the user can act on it for the
/// run of `config` (`providers::actionable_provider_error`). Returns whether the turn succeeded.
bool report_turn(const LineOutcome& outcome, std::string_view message_id,
                 const TerminalOutput& sink, const qorva_config::LoadedConfig& config);

/// True when the line's turn was stopped by a limit before the model gave an answer.
[[nodiscard]] bool stopped_without_answer(const LineOutcome& outcome);

/// The plugins loaded from disk for the session's `/plugin` command: always a registry, empty
/// when no plugin was loaded.
[[nodiscard]] std::shared_ptr<const qorva_agent::slash::PluginRegistry>
session_plugin_registry(const qorva_agent::bootstrap::BootstrapResult& boot);

/// The stream end's finish reason of a turn that ended with `flag`.
[[nodiscard]] qorva_protocol::StreamFinishReason stream_finish_reason(qorva_providers::FinishReason flag);

/// Everything the two modes start from.
struct PromptModeInputs {
    qorva_config::LoadedConfig config;
    std::filesystem::path working_dir;
    /// The session to resume, by id.
    std::optional<std::string> resume;
    /// `--session-id`: the id of a fresh session.
    std::optional<std::string> session_id;
    std::shared_ptr<TerminalOutput> output;
    /// Empty: the line prompt loop; otherwise the one-shot prompt.
    std::string prompt;
    /// Where tool calls and orchestration graphs run; outlives the run.
    qorva_runtime::Runtime* runtime = nullptr;
    /// Whether this run chose its model (`--model` or `MODEL`); otherwise a resumed session
    /// runs the model it was recorded with.
    bool model_chosen = false;
    /// The session of `resume` as the start read it; absent: read here.
    std::optional<qorva_agent::session::LoadedSession> resumed = std::nullopt;
};

/// Prepares the engine and runs the mode `inputs.prompt` chooses, reading lines from `in`.
/// Status 0, or 1 after a failed one-shot turn or when the session could not be recorded;
/// preparation and read failures are run errors.
[[nodiscard]] RunResult run_prompt_mode(PromptModeInputs inputs, std::FILE* in);

} // namespace qorva_cli
