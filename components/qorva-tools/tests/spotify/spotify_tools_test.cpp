// The Spotify tools in front of a recording backend: the identifier readers, the shared value
// readers, and the one request (or the refusal) that each tool builds from its input.

#include <qorva_tools/spotify/spotify_tools.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

namespace qorva_tools {
namespace {

using nlohmann::json;
using Op = SpotifyOperation;

class RecordingSpotify final : public SpotifyBackend {
public:
    mutable std::mutex mutex;
    mutable std::vector<SpotifyRequest> requests;
    std::expected<json, SpotifyError> answer = json{{"ok", true}};

    std::expected<json, SpotifyError> call(SpotifyRequest request, const qorva_runtime::CancelToken&) const override {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        return answer;
    }
};

struct Case {
    json input;
    std::optional<SpotifyRequest> request; ///< none: refused with `output`
    std::string output = {};
};

template <class Tool>
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto backend = std::make_shared<RecordingSpotify>();
        Tool tool(backend, BackendState::Configured);
        const auto out = tool.execute(c.input);
        if (c.request) {
            ASSERT_EQ(backend->requests.size(), 1U) << c.input.dump() << " -> " << out.output;
            EXPECT_EQ(spotify_operation_name(backend->requests[0].operation), spotify_operation_name(c.request->operation))
                << c.input.dump();
            EXPECT_EQ(backend->requests[0].fields, c.request->fields) << c.input.dump();
        } else {
            EXPECT_TRUE(backend->requests.empty()) << c.input.dump();
            EXPECT_TRUE(out.is_error);
            EXPECT_EQ(out.output, R"({"error":")" + c.output + R"(","success":false})") << c.input.dump();
        }
    }
}

TEST(SpotifyIds, ReadsIdsUrisAndLinks) {
    using Expect = std::expected<std::string, std::string>;
    struct IdCase {
        std::string text;
        std::optional<std::string_view> type;
        Expect id;
    };
    const std::vector<IdCase> cases = {
        {"spotify:album:abc", "track", std::unexpected("Expected a Spotify track, got album.")},
        {"spotify:album:abc", std::nullopt, "abc"},
        {"spotify:track:", "track", ""},
        {"spotify:xyz", "track", "spotify:xyz"},
        {"spotify:Track:abc", "track", std::unexpected("Expected a Spotify track, got Track.")},
        {"https://open.spotify.com/track/4uLU6?si=x#y", "track", "4uLU6"},
        {"https://open.spotify.com//track///4uLU6", "track", "4uLU6"},
        {"https://open.spotify.com/intl-de/track/4uLU6", "track", std::unexpected("Expected a Spotify track, got intl-de.")},
        {"https://open.spotify.com/intl-de/track/4uLU6", std::nullopt, "track"},
        {"https://open.spotify.com/track", "track", "https://open.spotify.com/track"},
        {"  plainid  ", "album", "plainid"},
        {"   ", std::nullopt, std::unexpected("Spotify id/uri/url is required.")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_spotify_id(c.text, c.type), c.id) << c.text;

    EXPECT_EQ(parse_spotify_uri(" spotify:xyz ", std::nullopt), "spotify:xyz");
    EXPECT_EQ(parse_spotify_uri("abc", "track"), "spotify:track:abc");
    EXPECT_EQ(parse_spotify_uri("https://open.spotify.com/track/abc", "track"), "spotify:track:abc");
    EXPECT_EQ(parse_spotify_uri(" https://open.spotify.com/track/abc ", std::nullopt), "https://open.spotify.com/track/abc");
    EXPECT_EQ(parse_spotify_uri(" ", "track"), std::unexpected(std::string("Spotify URI/url/id is required.")));
    EXPECT_EQ(parse_spotify_uris({"abc", "spotify:track:abc", " abc "}, "track"),
              (std::vector<std::string>{"spotify:track:abc"}));
    EXPECT_EQ(parse_spotify_uris({}, "track"), std::unexpected(std::string("At least one Spotify item is required.")));
}

TEST(SpotifyReaders, StringListsFlagsAndLimits) {
    auto list = [](const json& v) { return json_string_list(&v); };
    EXPECT_EQ(list(" a "), (std::vector<std::string>{"a"}));
    EXPECT_EQ(list(json::array({"", "  ", 3, "b"})), (std::vector<std::string>{"b"}));
    EXPECT_EQ(list(7), (std::vector<std::string>{"7"}));
    EXPECT_EQ(list("a,b"), (std::vector<std::string>{"a,b"}));
    EXPECT_TRUE(list(nullptr).empty());
    EXPECT_TRUE(json_string_list(nullptr).empty());

    auto flag = [](const json& v) { return json_flag_value(&v); };
    for (const json& yes : {json(" YES "), json("on"), json(-1), json(true), json(2)}) EXPECT_TRUE(flag(yes)) << yes.dump();
    for (const json& no : {json("0"), json("no"), json(1.0), json(nullptr), json(json::array()),
                           json(std::numeric_limits<std::uint64_t>::max())}) {
        EXPECT_FALSE(flag(no)) << no.dump();
    }
    EXPECT_FALSE(json_flag_value(nullptr));

    auto limit = [](const json& v) { return json_limit_value(&v); };
    EXPECT_EQ(json_limit_value(nullptr), 20);
    for (const auto& [v, expected] : std::vector<std::pair<json, std::int64_t>>{
             {"abc", 20}, {true, 20}, {nullptr, 20}, {0, 1}, {-3, 1}, {500, 50}, {"7", 7}, {12.9, 12}, {" 7", 20}, {"+7", 7}}) {
        EXPECT_EQ(limit(v), expected) << v.dump();
    }
    EXPECT_EQ(json_get_i64(json{{"a", "-12"}}, "a"), -12);
    EXPECT_EQ(json_get_i64(json{{"a", "1.5"}}, "a"), std::nullopt);
    EXPECT_EQ(json_get_i64(json{{"a", 1e30}}, "a"), std::numeric_limits<std::int64_t>::max());
}

TEST(SpotifyErrors, BackendFailuresAndTheUnconfiguredBackend) {
    EXPECT_EQ(spotify_error_result("nope", 429).output, R"({"error":"nope","status_code":429,"success":false})");
    EXPECT_EQ(spotify_error_result("nope", std::nullopt).output, R"({"error":"nope","success":false})");
    SpotifyQueueTool queue(std::make_shared<UnconfiguredSpotifyBackend>(), BackendState::NotConfigured);
    EXPECT_FALSE(queue.is_available());
    const auto out = queue.execute(json::object());
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(json::parse(out.output)["error"], unconfigured_spotify_message);
    EXPECT_FALSE(json::parse(out.output).contains("status_code"));
}

TEST(SpotifySearch, Requests) {
    run_cases<SpotifySearchTool>({
        {{{"query", " hey "}}, SpotifyRequest{Op::Search, {{"query", "hey"}, {"types", {"track"}}, {"limit", 10}, {"offset", 0}}}},
        {{{"query", "q"}, {"types", {"Album", "TRACK", "podcast"}}, {"limit", 0}, {"offset", -5}, {"market", " DE "}},
         SpotifyRequest{Op::Search, {{"query", "q"}, {"types", {"album", "track"}}, {"limit", 1}, {"offset", 0}, {"market", " DE "}}}},
        {{{"query", "q"}, {"type", "artist"}, {"limit", "25"}, {"offset", 10000}},
         SpotifyRequest{Op::Search, {{"query", "q"}, {"types", {"artist"}}, {"limit", 25}, {"offset", 10000}}}},
        {{{"query", "q"}, {"limit", "ten"}}, SpotifyRequest{Op::Search, {{"query", "q"}, {"types", {"track"}}, {"limit", 10}, {"offset", 0}}}},
        {{{"query", "   "}}, std::nullopt, "query is required"},
        {{{"query", "q"}, {"types", "album,track"}}, std::nullopt,
         "types must contain one or more of: album, artist, playlist, track, show, episode, audiobook"},
        {{{"query", "q"}, {"types", nullptr}, {"type", "album"}}, std::nullopt,
         "types must contain one or more of: album, artist, playlist, track, show, episode, audiobook"},
    });
}

TEST(SpotifyAlbums, Requests) {
    run_cases<SpotifyAlbumsTool>({
        {{{"album_id", 42}, {"id", "spotify:album:abc"}}, SpotifyRequest{Op::GetAlbum, {{"album_id", "abc"}}}},
        {{{"action", " TRACKS "}, {"album_id", "https://open.spotify.com/album/xyz?si=1"}, {"limit", "ten"}},
         SpotifyRequest{Op::GetAlbumTracks, {{"album_id", "xyz"}, {"limit", 20}, {"offset", 0}}}},
        {{{"action", "delete"}}, std::nullopt, "Spotify id/uri/url is required."},
        {{{"action", "delete"}, {"album_id", "a"}}, std::nullopt, "Unknown spotify_albums action: delete"},
        {{{"album_id", "spotify:track:t"}}, std::nullopt, "Expected a Spotify album, got track."},
    });
}

TEST(SpotifyDevicesAndQueue, RequestsAndConfirmations) {
    run_cases<SpotifyDevicesTool>({
        {json::object(), SpotifyRequest{Op::ListDevices, json::object()}},
        {{{"action", 5}}, SpotifyRequest{Op::ListDevices, json::object()}},
        {{{"action", " TRANSFER "}, {"device_id", " d1 "}, {"play", "yes"}},
         SpotifyRequest{Op::TransferPlayback, {{"device_id", " d1 "}, {"play", true}}}},
        {{{"action", "transfer"}, {"device_id", "d"}, {"play", 1.5}}, SpotifyRequest{Op::TransferPlayback, {{"device_id", "d"}, {"play", false}}}},
        {{{"action", "transfer"}, {"device_id", "  "}}, std::nullopt, "device_id is required for action='transfer'"},
        {{{"action", ""}}, std::nullopt, "Unknown spotify_devices action: "},
    });
    run_cases<SpotifyQueueTool>({
        {json::object(), SpotifyRequest{Op::GetQueue, json::object()}},
        {{{"action", "add"}, {"uri", " https://open.spotify.com/track/t "}, {"device_id", 5}},
         SpotifyRequest{Op::AddToQueue, {{"uri", "https://open.spotify.com/track/t"}}}},
        {{{"action", "add"}, {"uri", 5}}, std::nullopt, "Spotify URI/url/id is required."},
        {{{"action", "stop"}}, std::nullopt, "Unknown spotify_queue action: stop"},
    });
    auto backend = std::make_shared<RecordingSpotify>();
    SpotifyQueueTool queue(backend, BackendState::Configured);
    EXPECT_EQ(queue.execute({{"action", "add"}, {"uri", "spotify:track:t"}}).output,
              R"({"action":"add","result":{"ok":true},"success":true,"uri":"spotify:track:t"})");
    SpotifyDevicesTool devices(backend, BackendState::Configured);
    EXPECT_EQ(devices.execute({{"action", "transfer"}, {"device_id", "d"}}).output,
              R"({"action":"transfer","result":{"ok":true},"success":true})");
    EXPECT_TRUE(devices.is_read_only({{"action", 5}}));
    EXPECT_FALSE(devices.is_read_only({{"action", " TRANSFER "}}));
    EXPECT_TRUE(queue.is_read_only(json::object()));
}

TEST(SpotifyLibrary, Requests) {
    run_cases<SpotifyLibraryTool>({
        {{{"kind", " Tracks "}, {"limit", 0}}, SpotifyRequest{Op::ListSavedTracks, {{"limit", 1}, {"offset", 0}}}},
        {{{"kind", "albums"}, {"action", "list"}, {"limit", "abc"}, {"market", "SE"}},
         SpotifyRequest{Op::ListSavedAlbums, {{"limit", 20}, {"offset", 0}, {"market", "SE"}}}},
        {{{"kind", "track"}, {"action", "list"}}, std::nullopt, "kind must be one of: tracks, albums"},
        {{{"kind", "x"}, {"action", "dance"}}, std::nullopt, "kind must be one of: tracks, albums"},
        {{{"kind", "tracks"}, {"action", "save"}, {"uris", {"abc", "spotify:track:abc", "https://open.spotify.com/track/abc"}}},
         SpotifyRequest{Op::SaveToLibrary, {{"uris", {"spotify:track:abc"}}}}},
        {{{"kind", "albums"}, {"action", "save"}, {"uris", {"spotify:track:t"}}}, std::nullopt,
         "Expected a Spotify album, got track."},
        {{{"kind", "tracks"}, {"action", "save"}, {"items", {"i1"}}}, SpotifyRequest{Op::SaveToLibrary, {{"uris", {"spotify:track:i1"}}}}},
        {{{"kind", "tracks"}, {"action", "save"}, {"uris", nullptr}, {"items", {"i1"}}}, std::nullopt,
         "At least one Spotify item is required."},
        {{{"kind", "tracks"}, {"action", "remove"}, {"ids", {"spotify:track:a", "b", "b"}}},
         SpotifyRequest{Op::RemoveSavedTracks, {{"ids", {"a", "b", "b"}}}}},
        {{{"kind", "albums"}, {"action", "remove"}, {"ids", 7}}, SpotifyRequest{Op::RemoveSavedAlbums, {{"ids", {"7"}}}}},
        {{{"kind", "albums"}, {"action", "remove"}, {"ids", json::array()}}, std::nullopt, "ids/items is required for action='remove'"},
    });
    SpotifyLibraryTool tool(std::make_shared<RecordingSpotify>(), BackendState::Configured);
    EXPECT_FALSE(tool.is_read_only({{"kind", "tracks"}}));
    EXPECT_TRUE(tool.is_read_only({{"kind", "tracks"}, {"action", "list"}}));
}

TEST(SpotifyPlayback, Requests) {
    run_cases<SpotifyPlaybackTool>({
        {json::object(), SpotifyRequest{Op::GetPlaybackState, json::object()}},
        {{{"action", 3}}, SpotifyRequest{Op::GetPlaybackState, json::object()}},
        {{{"action", " SEEK "}, {"position_ms", "15000"}}, SpotifyRequest{Op::SeekToPosition, {{"position_ms", 15000}}}},
        {{{"action", "seek"}, {"position_ms", 12.7}}, SpotifyRequest{Op::SeekToPosition, {{"position_ms", 12}}}},
        {{{"action", "seek"}, {"position_ms", -500}}, SpotifyRequest{Op::SeekToPosition, {{"position_ms", -500}}}},
        {{{"action", "seek"}, {"position_ms", " 15000"}}, std::nullopt, "position_ms is required for action='seek'"},
        {{{"action", "set_volume"}, {"volume_percent", 150}}, SpotifyRequest{Op::SetVolume, {{"volume_percent", 100}}}},
        {{{"action", "set_volume"}, {"volume_percent", -20}, {"device_id", "d"}},
         SpotifyRequest{Op::SetVolume, {{"volume_percent", 0}, {"device_id", "d"}}}},
        {{{"action", "set_volume"}, {"volume_percent", 33.9}}, SpotifyRequest{Op::SetVolume, {{"volume_percent", 33}}}},
        {{{"action", "set_volume"}, {"volume_percent", true}}, std::nullopt, "volume_percent is required for action='set_volume'"},
        {{{"action", "set_shuffle"}, {"state", "Yes"}}, SpotifyRequest{Op::SetShuffle, {{"state", true}}}},
        {{{"action", "set_shuffle"}, {"state", 1.0}}, SpotifyRequest{Op::SetShuffle, {{"state", false}}}},
        {{{"action", "set_repeat"}, {"state", "Context "}}, SpotifyRequest{Op::SetRepeatMode, {{"state", "context"}}}},
        {{{"action", "set_repeat"}, {"state", true}}, std::nullopt, "state must be one of: track, context, off"},
        {{{"action", "recently_played"}, {"after", 1}, {"before", 2}, {"limit", 5}}, std::nullopt,
         "Provide only one of 'after' or 'before'"},
        {{{"action", "recently_played"}, {"after", 5}}, SpotifyRequest{Op::RecentlyPlayed, {{"limit", 20}, {"after", 5}}}},
        {{{"action", "recently_played"}, {"limit", 500}, {"after", "abc"}}, SpotifyRequest{Op::RecentlyPlayed, {{"limit", 50}}}},
        {{{"action", "play"}, {"context_uri", ""}}, SpotifyRequest{Op::StartPlayback, json::object()}},
        {{{"action", "play"}, {"context_uri", "  "}}, std::nullopt, "Spotify URI/url/id is required."},
        {{{"action", "play"}, {"context_uri", "https://open.spotify.com/playlist/p1"}},
         SpotifyRequest{Op::StartPlayback, {{"context_uri", "spotify:playlist:p1"}}}},
        {{{"action", "play"}, {"context_uri", " https://open.spotify.com/track/t1 "}},
         SpotifyRequest{Op::StartPlayback, {{"context_uri", "https://open.spotify.com/track/t1"}}}},
        {{{"action", "play"}, {"uris", {"spotify:track:t", " t "}}, {"offset", {{"position", 2}, {"uri", nullptr}}}},
         SpotifyRequest{Op::StartPlayback, {{"uris", {"spotify:track:t"}}, {"offset", {{"position", 2}}}}}},
        {{{"action", "play"}, {"uris", "t"}, {"offset", "x"}}, SpotifyRequest{Op::StartPlayback, {{"uris", {"spotify:track:t"}}}}},
        {{{"action", "play"}, {"uris", {"spotify:album:a"}}}, std::nullopt, "Expected a Spotify track, got album."},
        {{{"action", "stop"}}, std::nullopt, "Unknown spotify_playback action: stop"},
    });
}

TEST(SpotifyPlayback, IdleAnswersAndConfirmations) {
    auto backend = std::make_shared<RecordingSpotify>();
    SpotifyPlaybackTool tool(backend, BackendState::Configured);
    EXPECT_FALSE(tool.is_read_only(json::object()));
    backend->answer = json{{"empty", true}};
    EXPECT_EQ(tool.execute(json::object()).output,
              R"({"action":"get_state","has_active_device":false,"message":"No active Spotify playback session was found.","status_code":204,"success":true})");
    backend->answer = json{{"empty", true}, {"status_code", 202}, {"message", ""}};
    EXPECT_EQ(tool.execute({{"action", "get_currently_playing"}}).output,
              R"({"action":"get_currently_playing","is_playing":false,"message":"","status_code":202,"success":true})");
    backend->answer = json{{"empty", false}};
    EXPECT_EQ(tool.execute({{"action", "get_currently_playing"}}).output, R"({"empty":false})");
    backend->answer = json{{"empty", true}};
    EXPECT_EQ(tool.execute({{"action", "recently_played"}}).output, R"({"empty":true})");
    backend->answer = json(nullptr);
    EXPECT_EQ(tool.execute({{"action", "pause"}}).output, R"({"action":"pause","result":null,"success":true})");
    backend->answer = std::unexpected(SpotifyError{"rate limited", 429});
    EXPECT_EQ(tool.execute({{"action", "pause"}}).output, R"({"error":"rate limited","status_code":429,"success":false})");
}

TEST(SpotifyPlaylists, Requests) {
    run_cases<SpotifyPlaylistsTool>({
        {json::object(), SpotifyRequest{Op::ListPlaylists, {{"limit", 20}, {"offset", 0}}}},
        {{{"limit", 80}, {"offset", 7.9}}, SpotifyRequest{Op::ListPlaylists, {{"limit", 50}, {"offset", 7}}}},
        {{{"limit", "10"}, {"offset", "abc"}}, SpotifyRequest{Op::ListPlaylists, {{"limit", 10}, {"offset", 0}}}},
        {{{"action", "get"}, {"playlist_id", "https://open.spotify.com/playlist/p1?si=2"}},
         SpotifyRequest{Op::GetPlaylist, {{"playlist_id", "p1"}}}},
        {{{"action", "get"}, {"playlist_id", "spotify:album:a"}}, std::nullopt, "Expected a Spotify playlist, got album."},
        {{{"action", "get"}, {"playlist_id", 5}}, std::nullopt, "Spotify id/uri/url is required."},
        {{{"action", "create"}, {"name", "  "}}, std::nullopt, "name is required for action='create'"},
        {{{"action", "create"}, {"name", " Mix "}, {"public", "yes"}},
         SpotifyRequest{Op::CreatePlaylist, {{"name", "Mix"}, {"public", true}, {"collaborative", false}}}},
        {{{"action", "update_details"}, {"playlist_id", "p"}, {"public", "yes"}, {"name", " "}},
         SpotifyRequest{Op::UpdatePlaylistDetails, {{"playlist_id", "p"}, {"name", " "}}}},
        {{{"action", "update_details"}, {"playlist_id", "p"}, {"public", false}},
         SpotifyRequest{Op::UpdatePlaylistDetails, {{"playlist_id", "p"}, {"public", false}}}},
        {{{"action", "add_items"}, {"playlist_id", "p"}, {"uris", {"spotify:track:a", "spotify:track:a", "b"}}, {"position", "3"}},
         SpotifyRequest{Op::AddPlaylistItems, {{"playlist_id", "p"}, {"uris", {"spotify:track:a", "b"}}, {"position", 3}}}},
        {{{"action", "add_items"}}, std::nullopt, "Spotify id/uri/url is required."},
        {{{"action", "add_items"}, {"playlist_id", "p"}}, std::nullopt, "At least one Spotify item is required."},
        {{{"action", "remove_items"}, {"playlist_id", "p"}, {"uris", {"x"}}, {"snapshot_id", 5}},
         SpotifyRequest{Op::RemovePlaylistItems, {{"playlist_id", "p"}, {"uris", {"x"}}}}},
        {{{"action", "delete"}}, std::nullopt, "Unknown spotify_playlists action: delete"},
    });
    SpotifyPlaylistsTool tool(std::make_shared<RecordingSpotify>(), BackendState::Configured);
    EXPECT_FALSE(tool.is_read_only(json::object()));
    EXPECT_TRUE(tool.is_read_only({{"action", " LIST "}}));
    EXPECT_TRUE(tool.is_read_only({{"action", "get"}}));
}

TEST(SpotifyTools, SevenToolsInRegistrationOrder) {
    auto tools = make_spotify_tools(std::make_shared<UnconfiguredSpotifyBackend>(), BackendState::NotConfigured);
    std::vector<std::string_view> names;
    for (const auto& tool : tools) {
        names.push_back(tool->name());
        EXPECT_FALSE(tool->is_available());
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"spotify_playback", "spotify_devices", "spotify_queue", "spotify_search",
                                                    "spotify_playlists", "spotify_albums", "spotify_library"}));
}

} // namespace
} // namespace qorva_tools
