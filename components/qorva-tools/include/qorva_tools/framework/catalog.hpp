#pragma once
// The built-in tool catalog: for every built-in tool kind, the name and description the model is
// shown and the constant answers the framework reads (read-only rule, availability rule, result
// cap, category, deferred flag, streaming). The tools themselves take these values from here
// (see catalog_tool.hpp), so every registry that holds a tool shows the model the same texts.
//
//     const auto& read = qorva_tools::catalog_entry(qorva_tools::ToolKind::Read);
//     read.name;             // "Read"
//     read.max_result_size;  // 100000

#include <qorva_tools/framework/tool.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorva_tools {

/// The built-in tool kinds, in the order the main registry offers them (the plan-mode, memory,
/// agent and search tools, registered later, follow the media and status tools here).
enum class ToolKind {
    // file, shell and code
    Read,
    Write,
    Edit,
    Bash,
    Grep,
    Glob,
    Jsonl,
    // conversation
    Clarify,
    AskUserQuestion,
    Todo,
    SendMessage,
    // code and data
    Git,
    PdfExtract,
    SqlQuery,
    PostgresSchema,
    Archive,
    MarkdownTable,
    ImageInspect,
    EmailParse,
    Kubectl,
    Gcloud,
    AwsCli,
    // integrations and media
    GithubApi,
    GitlabApi,
    LinearApi,
    NotionApi,
    WebFetch,
    DiscordServer,
    SpotifyPlayback,
    SpotifyDevices,
    SpotifyQueue,
    SpotifySearch,
    SpotifyPlaylists,
    SpotifyAlbums,
    SpotifyLibrary,
    Homeassistant,
    MeetJoin,
    MeetStatus,
    MeetTranscript,
    MeetLeave,
    MeetSay,
    Yuanbao,
    ImageGenerate,
    Web,
    VisionAnalyze,
    TranscribeAudio,
    TextToSpeech,
    VoiceMode,
    VideoAnalyze,
    QuorvelStatus,
    QuorvelTelemetryQuery,
    Cronjob,
    RepoMap,
    // registered after plugins and MCP
    Skill,
    SessionSearch,
    RecordEpisode,
    AssertFact,
    Spawn,
    Workflow,
    Delegate,
    EnterPlanMode,
    ExitPlanMode,
    Script,
    ToolSearch,
};

/// How a kind answers `is_read_only`.
enum class ReadOnlyRule {
    Always,
    Never,
    PerCall, ///< depends on the input (see `catalog_read_only`)
};

/// How a kind answers `is_available`.
enum class AvailabilityRule {
    Always,
    BackendFlag,   ///< the flag the tool was built with
    SearchBackend, ///< false only when the search backend is named "null"
};

struct CatalogEntry {
    ToolKind kind;
    std::string_view name;
    /// The text the model is shown; absent for the tools whose description is composed or
    /// specified with the tool itself (`aws_cli`, `github_api`, `gitlab_api`, `linear_api`,
    /// `notion_api`, `WebFetch`).
    std::optional<std::string_view> description;
    ReadOnlyRule read_only;
    AvailabilityRule availability;
    std::size_t max_result_size;
    /// The category of the tool; every kind but `Skill` answers it for every call as well.
    ToolCategory category;
    bool deferred;
    bool streaming;
};

/// Every built-in kind, in `ToolKind` order.
[[nodiscard]] std::span<const CatalogEntry> builtin_catalog();
/// The row of `kind`.
[[nodiscard]] const CatalogEntry& catalog_entry(ToolKind kind);
/// The row whose name equals `name` byte for byte; null when none does.
[[nodiscard]] const CatalogEntry* find_catalog_entry(std::string_view name);

/// The read-only answer of a `PerCall` kind for one input, for the kinds whose rule is part of
/// the catalog (`Git`, `Archive`, the four per-call `spotify_*` tools, `homeassistant`,
/// `discord_server`); nothing for the kinds whose rule comes with the tool's own input parser
/// (`yuanbao`, `github_api`, `gitlab_api`, `notion_api`, `gcloud`, `aws_cli`, `kubectl`) and
/// for kinds that are not `PerCall`.
[[nodiscard]] std::optional<bool> catalog_read_only(ToolKind kind, const nlohmann::json& input);

/// The Matrix server domain of the `send_message` description's example target.
inline constexpr std::string_view send_message_example_matrix_domain = "matrix.org";
/// The meeting service host named by the `meet_join` description.
inline constexpr std::string_view meet_join_service_host = "meet.google.com";

/// One operation of `discord_server`, as its description lists it.
struct DiscordOperation {
    std::string_view name;
    std::string_view arguments;
    std::string_view summary;
};

/// The fourteen operations of `discord_server`, in description order.
[[nodiscard]] std::span<const DiscordOperation> discord_operations();

/// The `discord_server` description over `operations`: a head, one line per operation ("  ",
/// name, arguments, "  — ", summary) joined by line breaks, and a tail.
[[nodiscard]] std::string compose_discord_description(std::span<const DiscordOperation> operations);

} // namespace qorva_tools
