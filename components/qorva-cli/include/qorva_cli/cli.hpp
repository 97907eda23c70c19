#pragma once
// The command line of `quorvel-core`: the parsed record `Cli`, the subcommand variant `Commands`
// with its argument records, and the parser that turns the process arguments into them.
//
//     std::vector<std::string> args{"quorvel-core", "-m", "opus", "fix", "the", "test"};
//     auto cli = qorva_cli::parse_cli(args);            // reads PROVIDER, API_KEY, ... too
//     if (!cli) { write(cli.error()); return cli.error().code; }   // help, version, usage error
//     qorva_cli::prompt_text(*cli)                       // "fix the test"
//
// Parsing rules: every argument at most once (also through an alias), long names exactly, the
// first argument that is neither an option nor an option's value is a subcommand name (or
// `help`) or else the first prompt word, after which every argument is a prompt word; after "--"
// everything is a prompt word. Help and version requests end with code 0 on standard output,
// usage errors with code 2 on standard error.

#include <qorva_swarm/consensus.hpp>
#include <qorva_base/env.hpp>
#include <qorva_config/override_origin.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_cli {

inline constexpr std::string_view kProgramName = "quorvel-core";
inline constexpr std::string_view kVersion = "0.10.0";
inline constexpr std::string_view kAbout =
    "A multi-provider AI agent CLI with tool orchestration support";

// --- subcommand payloads ---------------------------------------------------------------------

struct ModelsList {
    std::optional<std::string> provider;
    friend bool operator==(const ModelsList&, const ModelsList&) = default;
};
/// `models` has the one sub-subcommand `list`.
struct ModelsCommand {
    ModelsList list;
    friend bool operator==(const ModelsCommand&, const ModelsCommand&) = default;
};

struct PluginInstall {
    std::string name;
    std::optional<std::string> source;
    std::optional<std::filesystem::path> registry_dir;
    friend bool operator==(const PluginInstall&, const PluginInstall&) = default;
};
struct PluginList {
    friend bool operator==(const PluginList&, const PluginList&) = default;
};
struct PluginAvailable {
    std::optional<std::filesystem::path> registry_dir;
    friend bool operator==(const PluginAvailable&, const PluginAvailable&) = default;
};
struct PluginRemove {
    std::string name;
    friend bool operator==(const PluginRemove&, const PluginRemove&) = default;
};
struct PluginArgs {
    std::optional<std::filesystem::path> install_root;
    std::variant<PluginInstall, PluginList, PluginAvailable, PluginRemove> command;
    friend bool operator==(const PluginArgs&, const PluginArgs&) = default;
};

struct McpServeArgs {
    std::string transport = "stdio";
    std::string bind = "127.0.0.1:9876";
    friend bool operator==(const McpServeArgs&, const McpServeArgs&) = default;
};

/// How `swarm` reduces its workers' results (the swarm's own modes and their reader).
using ReduceMode = qorva_swarm::ReduceMode;
using qorva_swarm::parse_reduce_mode;
using qorva_swarm::reduce_mode_name;

struct SwarmArgs {
    std::uint64_t workers = 0;
    std::optional<std::string> worker_command;
    std::optional<std::filesystem::path> repo;
    std::optional<std::filesystem::path> brief;
    std::string task = "cli-swarm";
    std::string base_branch = "main";
    std::string branch_prefix = "swarm/cli";
    std::string timeout = "1h";
    ReduceMode reduce = ReduceMode::Mesh;
    friend bool operator==(const SwarmArgs&, const SwarmArgs&) = default;
};

struct WorkflowValidate {
    std::filesystem::path file;
    friend bool operator==(const WorkflowValidate&, const WorkflowValidate&) = default;
};
struct WorkflowList {
    friend bool operator==(const WorkflowList&, const WorkflowList&) = default;
};
struct WorkflowRun {
    std::string name;
    friend bool operator==(const WorkflowRun&, const WorkflowRun&) = default;
};
using WorkflowCommand = std::variant<WorkflowValidate, WorkflowList, WorkflowRun>;

struct ProjectContextCommand {
    friend bool operator==(const ProjectContextCommand&, const ProjectContextCommand&) = default;
};

struct InitArgs {
    bool force = false;
    std::optional<std::string> model;
    bool skip_context = false;
    std::optional<std::filesystem::path> root;
    friend bool operator==(const InitArgs&, const InitArgs&) = default;
};

struct AcpServe {
    std::string bind = "127.0.0.1:8080";
    /// Its own `--provider`, else the top-level one (or `PROVIDER`).
    std::optional<std::string> provider;
    /// Its own `--model`, else the top-level one (or `MODEL`).
    std::optional<std::string> model;
    std::optional<std::string> api_key;
    bool allow_all_tools = false;
    /// The endpoint of the engines' provider: the top-level `--base-url`, else `BASE_URL`.
    std::optional<std::string> base_url;
    friend bool operator==(const AcpServe&, const AcpServe&) = default;
};
struct AcpCreateSession {
    std::optional<std::string> model;
    friend bool operator==(const AcpCreateSession&, const AcpCreateSession&) = default;
};
struct AcpListSessions {
    friend bool operator==(const AcpListSessions&, const AcpListSessions&) = default;
};
struct AcpGetSession {
    std::string session_id;
    friend bool operator==(const AcpGetSession&, const AcpGetSession&) = default;
};
struct AcpDeleteSession {
    std::string session_id;
    friend bool operator==(const AcpDeleteSession&, const AcpDeleteSession&) = default;
};
struct AcpSend {
    std::string session_id;
    std::string text;
    friend bool operator==(const AcpSend&, const AcpSend&) = default;
};
struct AcpRequest {
    std::string base_url = "http://127.0.0.1:8080";
    std::variant<AcpCreateSession, AcpListSessions, AcpGetSession, AcpDeleteSession, AcpSend>
        command;
    friend bool operator==(const AcpRequest&, const AcpRequest&) = default;
};
using AcpArgs = std::variant<AcpServe, AcpRequest>;

struct AgentCreate {
    std::string name;
    std::optional<std::string> inherit_from;
    std::optional<std::string> description;
    std::optional<std::string> system_prompt;
    std::optional<std::string> model;
    std::optional<std::uint32_t> max_turns;
    std::vector<std::string> tool;
    bool force = false;
    friend bool operator==(const AgentCreate&, const AgentCreate&) = default;
};
struct AgentList {
    bool builtins = false;
    friend bool operator==(const AgentList&, const AgentList&) = default;
};
struct AgentShow {
    std::string name;
    friend bool operator==(const AgentShow&, const AgentShow&) = default;
};
struct AgentEdit {
    std::string name;
    friend bool operator==(const AgentEdit&, const AgentEdit&) = default;
};
struct AgentDelete {
    std::string name;
    bool yes = false;
    friend bool operator==(const AgentDelete&, const AgentDelete&) = default;
};
using AgentCommand = std::variant<AgentCreate, AgentList, AgentShow, AgentEdit, AgentDelete>;

struct CronList {
    friend bool operator==(const CronList&, const CronList&) = default;
};
struct CronAdd {
    std::string expression;
    std::optional<std::string> slash;
    std::optional<std::string> channel;
    std::optional<std::string> text;
    std::optional<std::string> skill;
    std::optional<std::string> args;
    friend bool operator==(const CronAdd&, const CronAdd&) = default;
};
/// `remove`, `enable`, `disable` and `status`: one job id.
struct CronJobId {
    std::string id;
    friend bool operator==(const CronJobId&, const CronJobId&) = default;
};
struct CronRemove : CronJobId {};
struct CronEnable : CronJobId {};
struct CronDisable : CronJobId {};
struct CronStatus : CronJobId {};
struct CronHistory {
    std::string id;
    std::uint64_t limit = 20;
    friend bool operator==(const CronHistory&, const CronHistory&) = default;
};
struct CronLogs {
    std::string id;
    std::uint64_t limit = 50;
    friend bool operator==(const CronLogs&, const CronLogs&) = default;
};
struct CronDaemon {
    friend bool operator==(const CronDaemon&, const CronDaemon&) = default;
};
using CronCommand = std::variant<CronList, CronAdd, CronRemove, CronEnable, CronDisable, CronStatus,
                                 CronHistory, CronLogs, CronDaemon>;

struct SelfUpdateCommand {
    bool check_only = false;
    friend bool operator==(const SelfUpdateCommand&, const SelfUpdateCommand&) = default;
};
struct SetupCommand {
    friend bool operator==(const SetupCommand&, const SetupCommand&) = default;
};

struct AuthList {
    friend bool operator==(const AuthList&, const AuthList&) = default;
};
struct AuthAdd {
    std::string provider;
    std::string key;
    bool no_validate = false;
    friend bool operator==(const AuthAdd&, const AuthAdd&) = default;
};
struct AuthRemove {
    std::string provider;
    friend bool operator==(const AuthRemove&, const AuthRemove&) = default;
};
using AuthCommand = std::variant<AuthList, AuthAdd, AuthRemove>;

/// `trust [DIR]`: accept the project configuration of DIR (the working directory when absent) as
/// it is now.
struct TrustCommand {
    std::optional<std::filesystem::path> dir;
    friend bool operator==(const TrustCommand&, const TrustCommand&) = default;
};

/// The fourteen subcommands, in their fixed order (the index is the variant's position).
using Commands =
    std::variant<ModelsCommand, PluginArgs, McpServeArgs, SwarmArgs, WorkflowCommand,
                 ProjectContextCommand, InitArgs, AcpArgs, AgentCommand, CronCommand,
                 SelfUpdateCommand, SetupCommand, AuthCommand, TrustCommand>;

/// True exactly for the fourteen subcommand names (not the alias `weftlines`, not `help`).
[[nodiscard]] bool is_subcommand_name(std::string_view name);
/// The canonical name of a subcommand variant ("models", ..., "trust").
[[nodiscard]] std::string_view subcommand_name(const Commands& command);

// --- the top-level record --------------------------------------------------------------------

struct Cli {
    std::optional<std::string> provider;
    std::optional<std::string> api_key;
    /// Whether `api_key` is `--api-key`'s or `API_KEY`'s.
    qorva_config::OverrideOrigin api_key_origin = qorva_config::OverrideOrigin::Option;
    std::optional<std::string> base_url;
    /// Whether `base_url` is `--base-url`'s or `BASE_URL`'s.
    qorva_config::OverrideOrigin base_url_origin = qorva_config::OverrideOrigin::Option;
    std::optional<std::string> model;
    std::optional<std::string> agent;
    bool list_agents = false;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint64_t> max_turns;
    std::optional<std::string> system_prompt;
    std::optional<std::string> profile;
    bool auto_approve = false;
    bool force = false;
    std::optional<std::filesystem::path> project_dir;
    std::optional<std::string> resume;
    bool continue_latest = false;
    std::optional<std::string> session_id;
    bool list_sessions = false;
    bool no_color = false;
    bool json_stream = false;
    bool no_tui = false;
    bool init_config = false;
    bool config_path = false;
    bool skills_path = false;
    bool doctor = false;
    bool skills_audit = false;
    std::uint64_t skills_audit_stale_days = 180;
    std::optional<std::string> skills_promote;
    std::optional<std::string> skills_archive;
    std::optional<std::string> memory_show;
    std::optional<std::filesystem::path> replay;
    std::optional<std::filesystem::path> replay_diff;
    bool replay_force_version_skew = false;
    std::optional<std::string> compaction;
    bool toon = false;
    bool online_evolution = false;
    std::vector<std::string> prompt;
    std::optional<Commands> command;

    friend bool operator==(const Cli&, const Cli&) = default;
};

/// The prompt words joined with single spaces; empty when there are none.
[[nodiscard]] std::string prompt_text(const Cli& cli);

/// How a parse that produced no `Cli` ends the process: the text to print, where, and the exit
/// code (0 for help and version on standard output, 2 for usage errors on standard error).
struct CliExit {
    enum class Stream { Out, Err };
    int code = 2;
    Stream stream = Stream::Err;
    std::string text;

    friend bool operator==(const CliExit&, const CliExit&) = default;
};

/// Parses the process arguments (`args[0]` is the program's path; its file name is the name
/// shown in usage lines). The environment gives the fallbacks of `--provider`, `--api-key`,
/// `--base-url` and `--model` and the values that the help output shows for them.
[[nodiscard]] std::expected<Cli, CliExit>
parse_cli(std::span<const std::string> args,
          const qorva_base::Environment& env = qorva_base::process_environment());

/// Whether `args` are plainly a one-shot turn, told without parsing them: only flags that take
/// no value and leave the run a one-shot (`--no-color`, `--auto-approve`, `--force`,
/// `--continue`), then the prompt's first word, which is no subcommand and not blank. Arguments
/// it does not know make it false; `parse_cli` decides those.
[[nodiscard]] bool plainly_one_shot(std::span<const std::string> args);

} // namespace qorva_cli
