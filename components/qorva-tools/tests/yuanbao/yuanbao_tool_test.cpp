// `yuanbao` over the disconnected adapter and over a scripted one: the order of the checks, the
// member and sticker rules, and how `send_dm` judges its deliveries.

#include <qorva_tools/yuanbao/yuanbao_tool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace qorva_tools {
namespace {

using nlohmann::json;

class ScriptedAdapter final : public YuanbaoAdapter {
public:
    mutable std::mutex mutex;
    mutable std::vector<std::string> calls;
    std::optional<std::vector<YuanbaoMember>> members = std::vector<YuanbaoMember>{};
    std::map<std::string, YuanbaoSticker> by_id;
    std::map<std::string, YuanbaoSticker> by_name;
    std::optional<YuanbaoSticker> random;
    /// Paths (or "text") whose send fails with the mapped text.
    std::map<std::string, std::string> failing;

    void note(std::string call) const {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    bool is_connected() const override { return true; }
    YuanbaoResult<std::optional<YuanbaoGroupInfo>> query_group_info(std::string_view group) const override {
        note("info:" + std::string(group));
        if (group == "none") return std::optional<YuanbaoGroupInfo>{};
        return std::optional(YuanbaoGroupInfo{"Pai", "u0", "Boss", 12});
    }
    YuanbaoResult<std::optional<std::vector<YuanbaoMember>>> get_group_member_list(std::string_view group) const override {
        note("members:" + std::string(group));
        if (group == "broken") return std::unexpected("service down");
        return members;
    }
    YuanbaoResult<std::vector<YuanbaoSticker>> search_sticker(std::string_view query, std::int64_t limit) const override {
        note("search:" + std::string(query) + ":" + std::to_string(limit));
        return std::vector<YuanbaoSticker>{{"1", "smile", "a smile", "p"}};
    }
    YuanbaoResult<std::optional<YuanbaoSticker>> get_sticker_by_id(std::string_view id) const override {
        note("by_id:" + std::string(id));
        auto found = by_id.find(std::string(id));
        return found == by_id.end() ? std::optional<YuanbaoSticker>{} : std::optional(found->second);
    }
    YuanbaoResult<std::optional<YuanbaoSticker>> get_sticker_by_name(std::string_view name) const override {
        note("by_name:" + std::string(name));
        auto found = by_name.find(std::string(name));
        return found == by_name.end() ? std::optional<YuanbaoSticker>{} : std::optional(found->second);
    }
    YuanbaoResult<std::optional<YuanbaoSticker>> random_sticker() const override {
        note("random");
        return random;
    }
    YuanbaoResult<YuanbaoMessageId> send_sticker(std::string_view chat, std::string_view name,
                                                 std::optional<std::string_view> reply) const override {
        note("send_sticker:" + std::string(chat) + ":" + std::string(name) + ":" + std::string(reply.value_or("-")));
        return YuanbaoMessageId("m1");
    }
    YuanbaoResult<YuanbaoMessageId> send_dm_text(std::string_view user, std::string_view text,
                                                 std::string_view group) const override {
        note("dm_text:" + std::string(user) + ":" + std::string(text) + ":" + std::string(group));
        if (auto f = failing.find("text"); f != failing.end()) return std::unexpected(f->second);
        return YuanbaoMessageId("t1");
    }
    YuanbaoResult<YuanbaoMessageId> send_dm_image(std::string_view chat, std::string_view path,
                                                  std::string_view) const override {
        note("dm_image:" + std::string(chat) + ":" + std::string(path));
        if (auto f = failing.find(std::string(path)); f != failing.end()) return std::unexpected(f->second);
        return YuanbaoMessageId();
    }
    YuanbaoResult<YuanbaoMessageId> send_dm_file(std::string_view chat, std::string_view path,
                                                 std::string_view) const override {
        note("dm_file:" + std::string(chat) + ":" + std::string(path));
        if (auto f = failing.find(std::string(path)); f != failing.end()) return std::unexpected(f->second);
        return YuanbaoMessageId("f1");
    }
};

json answer(const ToolOutput& out) {
    return json::parse(out.output);
}

TEST(YuanbaoDisconnected, EveryValidActionAnswersNotConnected) {
    YuanbaoTool tool(std::make_shared<DisconnectedYuanbaoAdapter>(), BackendState::NotConfigured);
    EXPECT_FALSE(tool.is_available());
    EXPECT_EQ(tool.execute({{"action", "send_dm"}}).output,
              R"({"error":"Yuanbao adapter is not connected","success":false})");
    EXPECT_EQ(tool.execute({{"action", "dance"}}).output,
              R"({"error":"Unknown action 'dance'. Available: query_group_info, query_group_members, )"
              R"(search_sticker, send_sticker, send_dm","success":false})");
    EXPECT_EQ(tool.execute(json::object()).output, R"({"error":"Missing required parameter: 'action'","success":false})");
    EXPECT_EQ(tool.execute({{"action", "  "}}).output,
              R"({"error":"Missing required parameter: 'action'","success":false})");
    DisconnectedYuanbaoAdapter adapter;
    EXPECT_FALSE(adapter.is_connected());
    EXPECT_EQ(adapter.query_group_info("g").error(), "Yuanbao adapter is not connected");
    EXPECT_EQ(adapter.send_dm_file("c", "p", "").error().size(), 32U);
}

TEST(YuanbaoActions, NamesPrefixesAndReadOnlyAnswers) {
    YuanbaoTool tool(std::make_shared<ScriptedAdapter>(), BackendState::Configured);
    EXPECT_EQ(parse_yuanbao_action("yb_send_dm"), 4);
    EXPECT_EQ(parse_yuanbao_action("Search_Sticker"), std::nullopt);
    EXPECT_TRUE(tool.is_read_only({{"action", "yb_search_sticker"}}));
    EXPECT_FALSE(tool.is_read_only({{"action", " search_sticker "}}));
    EXPECT_FALSE(tool.is_read_only({{"action", "send_sticker"}}));
    EXPECT_FALSE(tool.is_read_only(json::object()));
    EXPECT_EQ(answer(tool.execute({{"action", " search_sticker "}}))["count"], 1);
}

TEST(YuanbaoGroupInfo, AnswersAndFailures) {
    auto adapter = std::make_shared<ScriptedAdapter>();
    YuanbaoTool tool(adapter, BackendState::Configured);
    EXPECT_EQ(tool.execute({{"action", "query_group_info"}, {"group_code", " g1"}}).output,
              R"({"group_code":" g1","group_name":"Pai","member_count":12,"note":"The group is called \"派 (Pai)\" in the app.",)"
              R"("owner":{"nickname":"Boss","user_id":"u0"},"success":true})");
    EXPECT_EQ(answer(tool.execute({{"action", "query_group_info"}}))["error"], "group_code is required");
    EXPECT_EQ(answer(tool.execute({{"action", "query_group_info"}, {"group_code", "none"}}))["error"],
              "query_group_info returned None");
}

TEST(YuanbaoMembers, FindBotsAndMention) {
    auto adapter = std::make_shared<ScriptedAdapter>();
    adapter->members = std::vector<YuanbaoMember>{{"u1", "Ärger", "member"}, {"u2", "Bob", "Bot"}, {"u3", "AI", "yuanbao_ai"}};
    YuanbaoTool tool(adapter, BackendState::Configured);
    auto find = [&](json extra) {
        json input = {{"action", "query_group_members"}, {"group_code", "g"}};
        input.update(extra);
        return tool.execute(input);
    };
    auto found = answer(find({{"members_action", "find"}, {"name", "äR"}}));
    EXPECT_EQ(found["msg"], "Found 1 member(s) matching \"äR\".");
    EXPECT_EQ(found["members"][0]["user_id"], "u1");
    EXPECT_EQ(answer(find({{"members_action", "find"}}))["msg"], "Found 3 member(s).");
    EXPECT_EQ(answer(find({{"members_action", "find"}, {"name", "  "}}))["msg"], "Found 3 member(s) matching \"  \".");
    const auto none = find({{"members_action", "find"}, {"name", "zed"}, {"mention", true}});
    EXPECT_FALSE(none.is_error);
    EXPECT_EQ(answer(none)["success"], false);
    EXPECT_EQ(answer(none)["msg"], "No match for \"zed\". All members listed below.");
    EXPECT_TRUE(answer(none).contains("mention_hint"));
    const auto bots = answer(find({{"members_action", "list_bots"}, {"mention", "true"}}));
    EXPECT_EQ(bots["msg"], "Found 1 bot(s).");
    EXPECT_EQ(bots["members"][0]["user_id"], "u3");
    EXPECT_FALSE(bots.contains("mention_hint"));
    EXPECT_EQ(answer(find({{"members_action", "List_Bots"}}))["msg"], "Found 3 member(s).");
    adapter->members = std::vector<YuanbaoMember>{};
    EXPECT_EQ(answer(find({{"mention", true}})), (json{{"error", "No members found in this group."}, {"success", false}}));
    adapter->members = std::nullopt;
    EXPECT_EQ(answer(find(json::object()))["error"], "get_group_member_list returned None");
}

TEST(YuanbaoStickers, LimitsAndLookupOrder) {
    auto adapter = std::make_shared<ScriptedAdapter>();
    YuanbaoTool tool(adapter, BackendState::Configured);
    for (const auto& [limit, sent] : std::vector<std::pair<json, std::string>>{
             {0, "1"}, {-3, "1"}, {80, "50"}, {7.5, "10"}, {"20", "10"}, {nullptr, "10"}, {25, "25"}}) {
        adapter->calls.clear();
        (void)tool.execute({{"action", "search_sticker"}, {"limit", limit}});
        EXPECT_EQ(adapter->calls.back(), "search::" + sent) << limit.dump();
    }
    adapter->by_name["0815"] = {"99", "party", "", "p"};
    adapter->calls.clear();
    const auto sent = answer(tool.execute({{"action", "send_sticker"}, {"chat_id", " group:g "}, {"sticker", " 0815 "}}));
    EXPECT_EQ(adapter->calls, (std::vector<std::string>{"by_id:0815", "by_name:0815", "send_sticker:group:g:party:-"}));
    EXPECT_EQ(sent["sticker"], (json{{"name", "party"}, {"sticker_id", "99"}}));
    EXPECT_EQ(sent["message_id"], "m1");
    adapter->calls.clear();
    (void)tool.execute({{"action", "send_sticker"}, {"chat_id", "c"}, {"sticker", "٣"}});
    EXPECT_EQ(adapter->calls, (std::vector<std::string>{"by_name:٣"}));
    EXPECT_EQ(answer(tool.execute({{"action", "send_sticker"}, {"chat_id", "c"}, {"sticker", " "}}))["error"],
              "Sticker not found: . Use search_sticker first to discover available stickers.");
    EXPECT_EQ(answer(tool.execute({{"action", "send_sticker"}, {"chat_id", " "}}))["error"],
              "chat_id is required (no active yuanbao session detected)");
}

TEST(YuanbaoDirectMessages, TargetsAndDeliveryOutcomes) {
    auto adapter = std::make_shared<ScriptedAdapter>();
    adapter->members = std::vector<YuanbaoMember>{{"u1", "Alice", "member"}, {"u2", "Alina", "member"}, {"", "Zoe", "member"}};
    YuanbaoTool tool(adapter, BackendState::Configured);
    auto dm = [&](json extra) {
        json input = {{"action", "send_dm"}};
        input.update(extra);
        return tool.execute(input);
    };
    EXPECT_EQ(answer(dm({{"message", "   "}, {"user_id", "u9"}}))["error"], "No deliverable text or media remained");
    EXPECT_EQ(answer(dm({{"media_files", {"a.png"}}}))["error"], "message or media_files is required");
    EXPECT_EQ(answer(dm({{"message", "hi"}}))["error"], "group_code is required when user_id is not provided");
    EXPECT_EQ(answer(dm({{"message", "hi"}, {"group_code", "g"}}))["error"], "name is required when user_id is not provided");
    EXPECT_EQ(answer(dm({{"message", "hi"}, {"group_code", "g"}, {"name", "bob"}}))["error"],
              "No member matching \"bob\" found in group g.");
    const auto several = dm({{"message", "hi"}, {"group_code", "g"}, {"name", "ali"}});
    EXPECT_TRUE(several.is_error);
    EXPECT_EQ(answer(several)["candidates"].size(), 2U);
    EXPECT_EQ(answer(dm({{"message", "hi"}, {"group_code", "g"}, {"name", "zoe"}}))["error"], "Could not resolve user_id");

    const auto ok = answer(dm({{"message", " hi "}, {"user_id", "u7"}}));
    EXPECT_EQ(ok["note"], "DM sent to \"\" successfully.");
    EXPECT_EQ(ok["message_id"], "t1");

    // A delivered text and a failing last file: an error with that file's text only.
    adapter->failing = {{"b.txt", "too big"}};
    const auto last_failed = dm({{"message", "hi"}, {"user_id", "u7"},
                                 {"media_files", {{{"path", "PHOTO.JPEG"}}, {"b.txt", true}}}});
    EXPECT_TRUE(last_failed.is_error);
    EXPECT_EQ(answer(last_failed)["error"], "too big");
    // A failing text and a delivered last file: success with the partial failure.
    adapter->failing = {{"text", ""}};
    adapter->calls.clear();
    const auto partial = answer(dm({{"message", "hi"}, {"group_code", "g"}, {"name", "alice"},
                                    {"media_files", {{{"path", "x.webp"}, {"is_voice", true}}, {{"path", "a.jp"}}}}}));
    EXPECT_EQ(partial["note"], "DM sent to \"Alice\" successfully. (partial failure: text send failed)");
    EXPECT_EQ(partial["message_id"], "f1");
    EXPECT_EQ(adapter->calls, (std::vector<std::string>{"members:g", "dm_text:u1:hi:g", "dm_image:direct:u1:x.webp",
                                                        "dm_file:direct:u1:a.jp"}));
}

TEST(YuanbaoHelpers, MediaFilesAndImagePaths) {
    const json files = json::array({json{{"path", "a.png"}, {"is_voice", true}}, json{{"path", ""}}, "bare.png",
                                    json::array({"b.gif", "yes"}), json::array({"c.bmp"}), 5});
    EXPECT_EQ(parse_media_files(&files),
              (std::vector<YuanbaoMediaFile>{{"a.png", true}, {"b.gif", false}}));
    EXPECT_TRUE(parse_media_files(nullptr).empty());
    for (const auto* image : {"PHOTO.JPEG", "x.webp", "y.Bmp"}) EXPECT_TRUE(is_image_path(image)) << image;
    for (const auto* other : {"x.tiff", "x.png.txt", "a.jp", "png"}) EXPECT_FALSE(is_image_path(other)) << other;
}

} // namespace
} // namespace qorva_tools
