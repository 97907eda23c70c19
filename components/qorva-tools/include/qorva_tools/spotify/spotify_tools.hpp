#pragma once
// The seven Spotify tools and the one seam they share. None of them talks to Spotify: each reads
// its input, builds exactly one `SpotifyRequest` and hands it to a `SpotifyBackend`, which a host
// supplies with real Spotify access. This program has no such backend: start-up builds the tools
// over `UnconfiguredSpotifyBackend` with the backend flag off, so the registry drops them.
//
//     auto backend = std::make_shared<MySpotifyBackend>();
//     qorva_tools::SpotifyQueueTool queue(backend, qorva_tools::BackendState::Configured);
//     queue.execute({{"action", "add"}, {"uri", "spotify:track:abc"}});
//     // the backend receives {AddToQueue, {"uri":"spotify:track:abc"}}
//
// Items are accepted as bare ids, "spotify:<type>:<id>" URIs and web-player links
// ("https://open.spotify.com/<type>/<id>?…").

#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools {

/// The host name of the Spotify web player's links.
inline constexpr std::string_view spotify_web_player_host = "open.spotify.com";

/// The 29 operations a tool may ask of the backend, in their fixed order.
enum class SpotifyOperation {
    GetPlaybackState,
    GetCurrentlyPlaying,
    StartPlayback,
    PausePlayback,
    SkipToNext,
    SkipToPrevious,
    SeekToPosition,
    SetRepeatMode,
    SetShuffle,
    SetVolume,
    RecentlyPlayed,
    ListDevices,
    TransferPlayback,
    GetQueue,
    AddToQueue,
    Search,
    ListPlaylists,
    GetPlaylist,
    CreatePlaylist,
    AddPlaylistItems,
    RemovePlaylistItems,
    UpdatePlaylistDetails,
    GetAlbum,
    GetAlbumTracks,
    ListSavedTracks,
    ListSavedAlbums,
    SaveToLibrary,
    RemoveSavedTracks,
    RemoveSavedAlbums,
};

/// "GetPlaybackState", … as the enumerator is spelled.
[[nodiscard]] std::string_view spotify_operation_name(SpotifyOperation operation);

/// One request: the operation and its fields, keyed by the tool parameter each comes from.
/// Optional fields that are absent are not members; lists keep the order the tool built.
struct SpotifyRequest {
    SpotifyOperation operation;
    nlohmann::json fields;
    friend bool operator==(const SpotifyRequest&, const SpotifyRequest&) = default;
};

struct SpotifyError {
    std::string message;
    std::optional<std::uint16_t> status_code;
};

/// The seam to Spotify. Shared by the tools, called from any thread at once.
class SpotifyBackend {
public:
    virtual ~SpotifyBackend() = default;
    [[nodiscard]] virtual std::expected<nlohmann::json, SpotifyError>
    call(SpotifyRequest request, const qorva_runtime::CancelToken& cancel) const = 0;
};

using SharedSpotifyBackend = std::shared_ptr<const SpotifyBackend>;

/// The backend of a program that wires none: every call fails with
/// `unconfigured_spotify_message` and no status.
class UnconfiguredSpotifyBackend final : public SpotifyBackend {
public:
    [[nodiscard]] std::expected<nlohmann::json, SpotifyError>
    call(SpotifyRequest request, const qorva_runtime::CancelToken& cancel) const override;
};

inline constexpr std::string_view unconfigured_spotify_message =
    "No Spotify backend configured. Wire a SpotifyBackend implementation (typically via the "
    "host's auth + httpx layer) when constructing the Spotify tools to enable Spotify control.";
inline constexpr std::string_view no_active_session_message =
    "No active Spotify playback session was found.";
inline constexpr std::string_view nothing_playing_message =
    "Spotify is not currently playing anything.";

// The shared readers. A `const nlohmann::json*` is an optional member: null when absent.

/// true, a non-zero integer (signed 64-bit range) or "1"/"true"/"yes"/"on" (trimmed, any ASCII
/// case); false for everything else.
[[nodiscard]] bool json_flag_value(const nlohmann::json* value);
/// A page size 1 to 50: numbers as integers, base-10 texts, 20 otherwise; then clamped.
[[nodiscard]] std::int64_t json_limit_value(const nlohmann::json* value);
/// A number as an integer, a base-10 text; absent for anything else or an unreadable text.
[[nodiscard]] std::optional<std::int64_t> json_get_i64(const nlohmann::json& object, std::string_view key);
/// The member's text, untrimmed, when it is a JSON string.
[[nodiscard]] std::optional<std::string> json_get_string(const nlohmann::json& object, std::string_view key);
/// Texts of an array (trimmed, blanks dropped), a one-element list for a non-blank text, the
/// compact JSON text of a boolean, number or object; empty for absent or null.
[[nodiscard]] std::vector<std::string> json_string_list(const nlohmann::json* value);

/// The bare id of an item, checked against `expected_type` when given.
[[nodiscard]] std::expected<std::string, std::string>
parse_spotify_id(std::string_view text, std::optional<std::string_view> expected_type);
/// A URI ("spotify:<type>:<id>" built when a type is expected), or the trimmed text.
[[nodiscard]] std::expected<std::string, std::string>
parse_spotify_uri(std::string_view text, std::optional<std::string_view> expected_type);
/// Each text through `parse_spotify_uri`, repeats dropped; an empty result fails.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
parse_spotify_uris(const std::vector<std::string>& texts, std::optional<std::string_view> expected_type);

/// {"error": message, "status_code": status (when given), "success": false}, marked as an error.
[[nodiscard]] ToolOutput spotify_error_result(std::string_view message,
                                              std::optional<std::uint16_t> status_code);
/// The backend's answer as compact JSON, or `spotify_error_result` of its failure.
[[nodiscard]] ToolOutput call_spotify_backend(const SpotifyBackend& backend, SpotifyRequest request,
                                              const qorva_runtime::CancelToken& cancel);

/// What the seven tools share: the backend handle.
class SpotifyTool : public CatalogTool {
public:
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const final;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const final;
    /// The per-call rule of the tool: its reading actions (the `action` trimmed and
    /// ASCII-lowercased) are read-only; `spotify_playback` never is, search and albums always.
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const final;

protected:
    SpotifyTool(ToolKind kind, SharedSpotifyBackend backend, BackendState state)
        : CatalogTool(kind, state), m_backend(std::move(backend)) {}
    [[nodiscard]] const SpotifyBackend& backend() const { return *m_backend; }
    [[nodiscard]] virtual ToolOutput run(const nlohmann::json& input,
                                         const qorva_runtime::CancelToken& cancel) const = 0;

private:
    SharedSpotifyBackend m_backend;
};

#define QORVA_SPOTIFY_TOOL(Class, Kind)                                                        \
    class Class final : public SpotifyTool {                                                   \
    public:                                                                                    \
        Class(SharedSpotifyBackend backend, BackendState state)                                \
            : SpotifyTool(ToolKind::Kind, std::move(backend), state) {}                        \
        [[nodiscard]] nlohmann::json input_schema() const override;                            \
                                                                                               \
    private:                                                                                   \
        [[nodiscard]] ToolOutput run(const nlohmann::json& input,                              \
                                     const qorva_runtime::CancelToken& cancel) const override; \
    }

QORVA_SPOTIFY_TOOL(SpotifyPlaybackTool, SpotifyPlayback);
QORVA_SPOTIFY_TOOL(SpotifyDevicesTool, SpotifyDevices);
QORVA_SPOTIFY_TOOL(SpotifyQueueTool, SpotifyQueue);
QORVA_SPOTIFY_TOOL(SpotifySearchTool, SpotifySearch);
QORVA_SPOTIFY_TOOL(SpotifyPlaylistsTool, SpotifyPlaylists);
QORVA_SPOTIFY_TOOL(SpotifyAlbumsTool, SpotifyAlbums);
QORVA_SPOTIFY_TOOL(SpotifyLibraryTool, SpotifyLibrary);

#undef QORVA_SPOTIFY_TOOL

/// The seven tools over `backend`, in their registration order.
[[nodiscard]] std::vector<std::unique_ptr<Tool>> make_spotify_tools(SharedSpotifyBackend backend,
                                                                    BackendState state);

/// The factories of the seven tools over `backend`.
void set_spotify_tool_factories(ToolFactories& factories, SharedSpotifyBackend backend, BackendState state);

} // namespace qorva_tools
