#pragma once
// The full-screen terminal UI of one interactive session: `run_interactive` prepares the
// session (sink, approvals, bootstrap, session start, transcript of a resumed session) and runs
// `start_tui`, which takes the terminal over (raw mode, alternate screen, bracketed paste, focus
// and mouse reports), runs the event loop until the user quits and gives the terminal back.
//
//     auto done = qorva_cli::tui::run_interactive(InteractiveInputs{config, cwd, resume, ...});
//
// Nothing of the terminal changes before the engine is ready: a resume id the store does not
// know, or a bootstrap failure, returns its error with the terminal untouched.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/channel_sink.hpp>
#include <qorva_cli/tui/engine_bridge.hpp>

#include <qorva_agent/session/store.hpp>
#include <qorva_base/error.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_runtime/pool.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qorva_cli::tui {

struct InteractiveInputs {
    qorva_config::LoadedConfig config;
    std::filesystem::path working_dir;
    std::optional<std::string> resume_id;
    std::optional<std::string> session_id;
    bool first_run = false;
    bool force = false;
    qorva_runtime::Runtime* runtime = nullptr;
    /// The command line named the provider and its key: the user has configured one even
    /// without a configuration file, so the UI opens on the workspace.
    bool configured_on_command_line = false;
    /// The command line's --base-url on a first run: the wizard checks keys there, and the
    /// configuration it saves is resolved with it.
    std::optional<std::string> base_url = std::nullopt;
    /// The start's command-line and environment overrides: every later rebind (a settings
    /// save, the wizard's end, `/profile`) resolves the configuration with them in force.
    qorva_config::ConfigOverrides overrides = {};
    /// Lines the start has to tell the user: shown as notices in the transcript.
    std::vector<std::string> notices = {};
    /// `--no-color`: the UI draws without colour, as under NO_COLOR.
    bool no_color = false;
    /// The session of `resume_id` as the start read it; absent: read here.
    std::optional<qorva_agent::session::LoadedSession> resumed = std::nullopt;
};

struct TuiStartArgs {
    StatusSnapshot status;
    std::shared_ptr<EngineBridge> bridge;
    std::vector<TranscriptEntry> transcript;
    std::vector<ToolCard> cards;
    EventReceiver events;
    std::uint64_t context_used = 0;
    std::uint64_t context_window = 0;
    bool config_missing = false;
    bool first_run = false;
    qorva_runtime::Runtime* runtime = nullptr;
    /// The terminal's descriptors.
    int input_fd = 0;
    int output_fd = 1;
    /// The command line's --base-url on a first run (App::base_url_override).
    std::optional<std::string> base_url = std::nullopt;
    /// Notices the transcript opens with.
    std::vector<std::string> notices = {};
    /// `--no-color` (InteractiveInputs::no_color).
    bool no_color = false;
};

/// The configured hooks: every `pre_tool_use` one ("pre-tool-use"), then `post_tool_use`
/// ("post-tool-use"), then `stop` ("stop"), each list in its configured order.
[[nodiscard]] std::vector<HookListEntry> hook_listing(const qorva_config::HooksConfig& hooks);
/// The catalog's skills that are not hidden, in catalog order.
[[nodiscard]] std::vector<SkillCommandEntry>
skill_command_listing(const std::vector<qorva_agent::engine::SkillEntry>& catalog);
/// Every server name of every manager (managers in order, names as each lists them), alive when
/// the manager holds a live connection under that name.
[[nodiscard]] std::vector<McpServerStatus>
mcp_server_listing(const std::vector<std::shared_ptr<qorva_mcp::McpManager>>& managers);

[[nodiscard]] std::expected<void, qorva_base::Error> run_interactive(InteractiveInputs inputs);
[[nodiscard]] std::expected<void, qorva_base::Error> start_tui(TuiStartArgs args);

} // namespace qorva_cli::tui
