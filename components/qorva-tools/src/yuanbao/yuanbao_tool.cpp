/*
 * Carries out five chat actions, three lookups and two sends, through a YuanbaoAdapter and reports
 * each outcome as JSON text. YuanbaoTool::execute turns the action name into an index, makes sure
 * the adapter is connected and hands the input to the matching function. Those functions rely on
 * execute having confirmed that the input is an object, because they search it directly. Adapter
 * answers come in layers: a failed call, a call that found nothing, and a value, and each layer is
 * tested before the next is opened. DisconnectedYuanbaoAdapter fills the same interface with a
 * fixed error, and the factory at the end binds one shared adapter to the tools it builds.
 */
#include <qorva_tools/yuanbao/yuanbao_tool.hpp>

#include <qorva_base/text.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace qorva_tools {

namespace {

using nlohmann::json;

// The position in this array is the action's number. The switch in execute depends on the order,
// and is_read_only depends on the three lookups coming first, so a new or moved name means
// changing both.
constexpr std::array<std::string_view, 5> action_names{
    "query_group_info", "query_group_members", "search_sticker", "send_sticker", "send_dm"};

constexpr std::string_view mention_hint =
    "To @mention a user, you MUST use the format: space + @ + nickname + space (e.g. \" @Alice \").";

/// The member's text unchanged when it is a JSON string; empty otherwise.
std::string plain_text(const json& input, std::string_view key) {
    if (!input.is_object()) return {};
    auto found = input.find(key);
    if (found == input.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// The view returned by trim points into a temporary string, so it is copied here before that
// temporary is destroyed.
std::string trimmed_text(const json& input, std::string_view key) {
    return std::string(qorva_base::trim(plain_text(input, key)));
}

json member_json(const YuanbaoMember& member) {
    return {{"user_id", member.user_id}, {"nickname", member.nickname}, {"role", member.role}};
}

json members_json(const std::vector<YuanbaoMember>& members) {
    json out = json::array();
    for (const auto& m : members) out.push_back(member_json(m));
    return out;
}

// Leaves out the role; send_dm uses this form to list candidates when a name fits several members.
json member_brief_json(const std::vector<YuanbaoMember>& members) {
    json out = json::array();
    for (const auto& m : members) out.push_back({{"user_id", m.user_id}, {"nickname", m.nickname}});
    return out;
}

json sticker_json(const YuanbaoSticker& sticker) {
    return {{"sticker_id", sticker.sticker_id},
            {"name", sticker.name},
            {"description", sticker.description},
            {"package_id", sticker.package_id}};
}

// A send that gave no id yields JSON null, so the "message_id" member is present in a successful
// answer either way.
json message_id_json(const YuanbaoMessageId& id) {
    if (!id) return nullptr;
    return *id;
}

// Separators go only between parts: "a" and "b" with "; " give "a; b", and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

/// The members whose nickname contains `needle` (both lower-cased in full).
std::vector<YuanbaoMember> nickname_matches(const std::vector<YuanbaoMember>& members,
                                            std::string_view needle) {
    // An empty needle is found in every nickname, so it returns the whole list; callers that do
    // not want this must test the name first.
    const std::string lower_needle = qorva_base::to_lowercase(needle);
    std::vector<YuanbaoMember> out;
    for (const auto& m : members) {
        if (qorva_base::to_lowercase(m.nickname).find(lower_needle) != std::string::npos) out.push_back(m);
    }
    return out;
}

ToolOutput query_group_info(const YuanbaoAdapter& adapter, const json& input) {
    const std::string group = plain_text(input, "group_code");
    if (group.empty()) return error_result_json("group_code is required");
    auto info = adapter.query_group_info(group);
    // The outer test catches a failed call, the next one a call that worked but had no group to
    // report. Only after both may the value be dereferenced twice.
    if (!info) return error_result_json(info.error());
    if (!*info) return error_result_json("query_group_info returned None");
    const auto& g = **info;
    return value_to_json_text({{"success", true},
                               {"group_code", group},
                               {"group_name", g.group_name},
                               {"member_count", g.member_count},
                               {"owner", {{"user_id", g.owner_user_id}, {"nickname", g.owner_nickname}}},
                               {"note", "The group is called \"派 (Pai)\" in the app."}});
}

ToolOutput query_group_members(const YuanbaoAdapter& adapter, const json& input) {
    const std::string group = plain_text(input, "group_code");
    if (group.empty()) return error_result_json("group_code is required");
    // Absent or non-string values keep "list_all".
    std::string sub_action = "list_all";
    if (auto found = input.find("members_action"); found != input.end() && found->is_string()) {
        sub_action = found->get<std::string>();
    }
    const std::string name = plain_text(input, "name");
    bool mention = false;
    if (auto found = input.find("mention"); found != input.end() && found->is_boolean()) {
        mention = found->get<bool>();
    }
    auto list = adapter.get_group_member_list(group);
    if (!list) return error_result_json(list.error());
    if (!*list) return error_result_json("get_group_member_list returned None");
    const auto& members = **list;
    // An empty group is answered here, so the branches below can count on at least one member.
    if (members.empty()) return error_result_json("No members found in this group.");

    json answer;
    // A "find" without a name does not stop with an error; it drops to the last branch and lists
    // everyone.
    if (sub_action == "find" && !name.empty()) {
        // Matching uses the trimmed name while the messages quote it as given. A name made only of
        // blanks passes the test above and then matches all members.
        auto matches = nickname_matches(members, qorva_base::trim(name));
        if (!matches.empty()) {
            answer = {{"success", true},
                      {"msg", "Found " + std::to_string(matches.size()) + " member(s) matching \"" + name + "\"."},
                      {"members", members_json(matches)}};
        } else {
            // A miss is sent as ordinary output with success false, not as a tool error, and
            // includes the full list so the caller can pick a nickname from it.
            answer = {{"success", false},
                      {"msg", "No match for \"" + name + "\". All members listed below."},
                      {"members", members_json(members)}};
        }
    } else if (sub_action == "list_bots") {
        std::vector<YuanbaoMember> bots;
        for (const auto& m : members) {
            // Two roles count as bots, so both must be kept here for "list_bots" to show them.
            if (m.role == "bot" || m.role == "yuanbao_ai") bots.push_back(m);
        }
        if (bots.empty()) return error_result_json("No bots found in this group.");
        answer = {{"success", true},
                  {"msg", "Found " + std::to_string(bots.size()) + " bot(s)."},
                  {"members", members_json(bots)}};
    } else {
        // Handles "list_all", any unknown sub-action and a "find" with no name.
        answer = {{"success", true},
                  {"msg", "Found " + std::to_string(members.size()) + " member(s)."},
                  {"members", members_json(members)}};
    }
    // Added after the branches, so the hint goes with whichever answer was built, including the
    // one for no match.
    if (mention) answer["mention_hint"] = mention_hint;
    return value_to_json_text(answer);
}

ToolOutput search_sticker(const YuanbaoAdapter& adapter, const json& input) {
    const std::string query = plain_text(input, "query");
    std::int64_t limit = 10;
    if (auto found = input.find("limit"); found != input.end()) {
        if (found->is_number_unsigned()) {
            const auto u = found->get<std::uint64_t>();
            // An unsigned value too large for a signed 64-bit integer is ignored and leaves the
            // limit at 10, rather than turning negative in the cast.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                limit = static_cast<std::int64_t>(u);
            }
        } else if (found->is_number_integer()) {
            limit = found->get<std::int64_t>();
        }
    }
    // The range holds whatever was supplied: 0 and -3 become 1, and 200 becomes 50. An empty query
    // is not refused and goes to the adapter as it is.
    limit = std::clamp<std::int64_t>(limit, 1, 50);
    auto stickers = adapter.search_sticker(query, limit);
    if (!stickers) return error_result_json(stickers.error());
    json results = json::array();
    for (const auto& s : *stickers) results.push_back(sticker_json(s));
    return value_to_json_text({{"success", true},
                               {"query", query},
                               {"count", static_cast<std::uint64_t>(stickers->size())},
                               {"results", std::move(results)}});
}

ToolOutput send_sticker(const YuanbaoAdapter& adapter, const json& input) {
    const std::string chat = trimmed_text(input, "chat_id");
    if (chat.empty()) return error_result_json("chat_id is required (no active yuanbao session detected)");
    const std::string sticker_text = trimmed_text(input, "sticker");
    const std::string reply = plain_text(input, "reply_to");
    // reply_to is a view into reply, so reply must outlive the send below. An empty or missing
    // text leaves it unset, which means no quoted message.
    std::optional<std::string_view> reply_to;
    if (!reply.empty()) reply_to = reply;

    YuanbaoResult<std::optional<YuanbaoSticker>> found;
    // This test must come first, because all_of is true for an empty string and the digit branch
    // would otherwise take it.
    if (sticker_text.empty()) {
        found = adapter.random_sticker();
    } else if (std::ranges::all_of(sticker_text, [](char c) { return c >= '0' && c <= '9'; })) {
        // Digits are tried as an id first and then as a name, so a sticker called "666" can still
        // be found. The second try happens only when the id lookup worked and found nothing; a
        // failed call keeps its error.
        found = adapter.get_sticker_by_id(sticker_text);
        if (found && !*found) found = adapter.get_sticker_by_name(sticker_text);
    } else {
        found = adapter.get_sticker_by_name(sticker_text);
    }
    if (!found) return error_result_json(found.error());
    if (!*found) {
        return error_result_json("Sticker not found: " + sticker_text +
                                 ". Use search_sticker first to discover available stickers.");
    }
    const auto& sticker = **found;
    // The adapter is given the name of the sticker that was found, not the caller's text, so an id
    // or a random pick also ends up as a name.
    auto sent = adapter.send_sticker(chat, sticker.name, reply_to);
    if (!sent) return error_result_json(sent.error());
    return value_to_json_text(
        {{"success", true},
         {"chat_id", chat},
         {"sticker", {{"sticker_id", sticker.sticker_id}, {"name", sticker.name}}},
         {"message_id", message_id_json(*sent)},
         {"note", "Sticker delivered to the chat. If you have additional text to say, reply now; "
                  "otherwise end your turn without generating text."}});
}

ToolOutput send_dm(const YuanbaoAdapter& adapter, const json& input) {
    const std::string user_id_in = trimmed_text(input, "user_id");
    const std::string name = trimmed_text(input, "name");
    const std::string message = plain_text(input, "message");
    const std::string group = plain_text(input, "group_code");
    const json* media_member = nullptr;
    if (auto found = input.find("media_files"); found != input.end()) media_member = &*found;
    const auto media = parse_media_files(media_member);
    // The message is tested untrimmed here, so a message of blanks alone gets through; the text
    // step below skips it, and the later test of last reports that nothing was deliverable.
    if (message.empty() && media.empty()) return error_result_json("message or media_files is required");

    std::string target;
    std::string nickname;
    // A given user_id wins and skips the member lookup; the name is then used only in the answer.
    if (!user_id_in.empty()) {
        target = user_id_in;
        nickname = name;
    } else {
        if (group.empty()) return error_result_json("group_code is required when user_id is not provided");
        if (name.empty()) return error_result_json("name is required when user_id is not provided");
        auto list = adapter.get_group_member_list(group);
        if (!list) return error_result_json(list.error());
        if (!*list) return error_result_json("get_group_member_list returned None");
        auto matches = nickname_matches(**list, name);
        if (matches.empty()) {
            return error_result_json("No member matching \"" + name + "\" found in group " + group + ".");
        }
        // Several matches stop the send instead of picking one. The match is by substring, so
        // "Ann" fits both "Ann" and "Anna", and an exact nickname gets no preference.
        if (matches.size() > 1) {
            json answer = {{"success", false},
                           {"error", "Multiple members match \"" + name + "\". Please specify which one."},
                           {"candidates", member_brief_json(matches)}};
            // The JSON text is taken out of a normal output and wrapped again as an error, so the
            // candidates reach the caller with the error status set.
            return ToolOutput::error(value_to_json_text(answer).output);
        }
        target = matches.front().user_id;
        nickname = matches.front().nickname;
        if (target.empty()) return error_result_json("Could not resolve user_id");
    }

    // Media sends take this prefixed form, while the text send takes the bare user id.
    const std::string chat = "direct:" + target;
    // Holds the outcome of the latest send; empty means nothing was attempted, which is different
    // from a send that failed.
    std::optional<YuanbaoResult<YuanbaoMessageId>> last;
    std::vector<std::string> failures;
    if (std::string_view text = qorva_base::trim(message); !text.empty()) {
        last = adapter.send_dm_text(target, text, group);
        if (!*last) failures.push_back(last->error().empty() ? "text send failed" : last->error());
    }
    // A failed send does not stop the loop; the remaining files are still tried in the order
    // given.
    for (const auto& file : media) {
        last = is_image_path(file.path) ? adapter.send_dm_image(chat, file.path, group)
                                        : adapter.send_dm_file(chat, file.path, group);
        if (!*last) failures.push_back(last->error().empty() ? "media send failed" : last->error());
    }
    if (!last) return error_result_json("No deliverable text or media remained");
    // The last attempt decides the overall result. If the text fails and the one file then goes
    // through, the answer is a success with the text error in the note; in the opposite order of
    // outcomes it is an error listing the failures.
    if (!*last) return error_result_json(join(failures, "; "));
    std::string note = "DM sent to \"" + nickname + "\" successfully.";
    if (!failures.empty()) note = note + " (partial failure: " + join(failures, "; ") + ")";
    return value_to_json_text({{"success", true},
                               {"user_id", target},
                               {"nickname", nickname},
                               {"message_id", message_id_json(**last)},
                               {"note", note}});
}

} // namespace

// Expands to a return of the shared not-connected message as the error side of the result;
// arguments, if given, are ignored. It is undefined again after the last method that uses it.
#define QORVA_DISCONNECTED(...) return std::unexpected(std::string(yuanbao_not_connected))

// Without a connection the result holds an error rather than an empty value, so a caller takes its
// failed-call branch and not the one for nothing found.
YuanbaoResult<std::optional<YuanbaoGroupInfo>> DisconnectedYuanbaoAdapter::query_group_info(std::string_view) const {
    QORVA_DISCONNECTED();
}
YuanbaoResult<std::optional<std::vector<YuanbaoMember>>>
DisconnectedYuanbaoAdapter::get_group_member_list(std::string_view) const {
    QORVA_DISCONNECTED();
}
YuanbaoResult<std::vector<YuanbaoSticker>> DisconnectedYuanbaoAdapter::search_sticker(std::string_view,
                                                                                      std::int64_t) const {
    QORVA_DISCONNECTED();
}
YuanbaoResult<std::optional<YuanbaoSticker>> DisconnectedYuanbaoAdapter::get_sticker_by_id(std::string_view) const {
    QORVA_DISCONNECTED();
}
YuanbaoResult<std::optional<YuanbaoSticker>>
DisconnectedYuanbaoAdapter::get_sticker_by_name(std::string_view) const {
    QORVA_DISCONNECTED();
}
YuanbaoResult<std::optional<YuanbaoSticker>> DisconnectedYuanbaoAdapter::random_sticker() const {
    QORVA_DISCONNECTED();
}
// The sending methods fail in the same way and give back no message id, so an undelivered message
// cannot look like one sent without an id.
YuanbaoResult<YuanbaoMessageId> DisconnectedYuanbaoAdapter::send_sticker(std::string_view, std::string_view,
                                                                         std::optional<std::string_view>) const {
    QORVA_DISCONNECTED();
}
YuanbaoResult<YuanbaoMessageId> DisconnectedYuanbaoAdapter::send_dm_text(std::string_view, std::string_view,
                                                                         std::string_view) const {
    QORVA_DISCONNECTED();
}
YuanbaoResult<YuanbaoMessageId> DisconnectedYuanbaoAdapter::send_dm_image(std::string_view, std::string_view,
                                                                          std::string_view) const {
    QORVA_DISCONNECTED();
}
YuanbaoResult<YuanbaoMessageId> DisconnectedYuanbaoAdapter::send_dm_file(std::string_view, std::string_view,
                                                                         std::string_view) const {
    QORVA_DISCONNECTED();
}

#undef QORVA_DISCONNECTED

// Returns the index in action_names. One "yb_" prefix is dropped, so "yb_send_dm" and "send_dm"
// both give 4, while "yb_yb_send_dm" and "Send_DM" give nothing.
std::optional<int> parse_yuanbao_action(std::string_view text) {
    if (text.starts_with("yb_")) text.remove_prefix(3);
    for (std::size_t i = 0; i < action_names.size(); ++i) {
        if (text == action_names[i]) return static_cast<int>(i);
    }
    return std::nullopt;
}

// Accepts two forms of element, {"path": "a.png", "is_voice": true} and ["a.png", true]. Elements
// without a non-empty string path are skipped without an error, and the others keep their order
// and any duplicates. A null pointer or a value that is not an array gives an empty list.
std::vector<YuanbaoMediaFile> parse_media_files(const json* value) {
    std::vector<YuanbaoMediaFile> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const auto& element : *value) {
        if (element.is_object()) {
            auto path = element.find("path");
            if (path == element.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
            bool voice = false;
            // A voice flag that is absent or not a boolean counts as false and does not discard
            // the file.
            if (auto v = element.find("is_voice"); v != element.end() && v->is_boolean()) voice = v->get<bool>();
            out.push_back({path->get<std::string>(), voice});
        } else if (element.is_array() && element.size() >= 2 && element[0].is_string() &&
                   !element[0].get_ref<const std::string&>().empty()) {
            out.push_back({element[0].get<std::string>(), element[1].is_boolean() && element[1].get<bool>()});
        }
    }
    return out;
}

bool is_image_path(std::string_view path) {
    // The shortest extension in the list has four characters, so a shorter path cannot match.
    if (path.size() < 4) return false;
    const std::string lower = qorva_base::to_ascii_lowercase(path);
    // Only the end of the lower-cased path counts: "photo.JPEG" is an image and "photo.png.zip" is
    // not.
    return std::ranges::any_of(std::array<std::string_view, 6>{".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp"},
                               [&](std::string_view ext) { return std::string_view(lower).ends_with(ext); });
}

json YuanbaoTool::input_schema() const {
    auto text = [](std::string_view description) {
        return json{{"type", "string"}, {"description", description}};
    };
    json action = text("Which Yuanbao operation to invoke.");
    // The allowed values come from the same array the parser searches, so the schema and the
    // parser cannot drift apart.
    action["enum"] = action_names;
    json members_action = text("query_group_members sub-action — find (search by nickname), list_bots "
                               "(bots + Yuanbao AI), list_all (default).");
    // These strings are repeated by hand in query_group_members, where an unknown one is treated
    // as "list_all"; a new sub-action has to be added in both places.
    members_action["enum"] = {"find", "list_bots", "list_all"};
    // The JSON library reads a braced list as an object when each element is a pair that starts
    // with a string, and as an array otherwise. That is why {"action"} becomes a one-element
    // array, and why a lone pair such as the type of "path" needs the extra braces.
    return {
        {"type", "object"},
        {"required", {"action"}},
        {"properties",
         {{"action", action},
          {"group_code", text("The unique group identifier ('派/Pai' group code). Required for "
                              "query_group_info, query_group_members, and for send_dm when user_id is "
                              "not supplied.")},
          {"members_action", members_action},
          {"name", text("User nickname (partial match, case-insensitive). Required for "
                        "members_action=find or send_dm without user_id.")},
          {"mention", {{"type", "boolean"},
                       {"description", "When true, attach the @mention formatting hint to "
                                       "query_group_members responses."}}},
          {"query", text("search_sticker keyword (Chinese or English). Empty string returns the first N "
                         "stickers.")},
          {"limit", {{"type", "integer"}, {"description", "search_sticker max candidates (default 10, max 50)."}}},
          {"sticker", text("send_sticker — sticker name or numeric sticker_id. Empty string sends a "
                           "random sticker.")},
          {"chat_id", text("send_sticker target chat — 'direct:<account_id>', 'group:<group_code>', or "
                           "bare account_id.")},
          {"reply_to", text("Optional ref_msg_id to quote-reply (group chat only).")},
          {"message", text("send_dm message text. May be empty when media_files are supplied.")},
          {"user_id", text("send_dm target user_id — when supplied, skips the group-member lookup.")},
          {"media_files",
           {{"type", "array"},
            {"description", "send_dm optional list of media files. Images (.jpg/.png/.gif/.webp/.bmp) "
                            "ship as image messages; other files ship as document attachments."},
            {"items",
             {{"type", "object"},
              {"properties", {{"path", {{"type", "string"}}}, {"is_voice", {{"type", "boolean"}}}}},
              {"required", {"path"}}}}}}}}};
}

// Answers true only for a recognised lookup. Input that is malformed or names an unknown action
// counts as not read-only. The name is not trimmed here, so one padded with blanks also gives
// false although execute accepts it.
bool YuanbaoTool::is_read_only(const json& input) const {
    if (!input.is_object()) return false;
    auto found = input.find("action");
    if (found == input.end() || !found->is_string()) return false;
    auto action = parse_yuanbao_action(found->get_ref<const std::string&>());
    // Indexes 0 to 2 are the lookups in action_names; 3 and 4 send something.
    return action && *action <= 2;
}

ToolOutput YuanbaoTool::execute(json input) const {
    const std::string action = trimmed_text(input, "action");
    // The object test also protects the functions called below, which use find and compare with
    // end without checking the type again.
    if (!input.is_object() || action.empty()) return error_result_json("Missing required parameter: 'action'");
    auto index = parse_yuanbao_action(action);
    if (!index) {
        std::vector<std::string> names(action_names.begin(), action_names.end());
        return error_result_json("Unknown action '" + action + "'. Available: " + join(names, ", "));
    }
    // Tested after the action name, so a misspelt action gets the list of valid names even when
    // there is no connection.
    if (!m_adapter->is_connected()) return error_result_json(yuanbao_not_connected);
    switch (*index) {
    case 0: return query_group_info(*m_adapter, input);
    case 1: return query_group_members(*m_adapter, input);
    case 2: return search_sticker(*m_adapter, input);
    case 3: return send_sticker(*m_adapter, input);
    // The parser returns 0 to 4, so this is index 4, send_dm. A sixth action without its own case
    // would land here and be treated as a direct message.
    default: return send_dm(*m_adapter, input);
    }
}

void set_yuanbao_tool_factory(ToolFactories& factories, std::shared_ptr<const YuanbaoAdapter> adapter,
                              BackendState state) {
    // The factory owns a share of the adapter and passes that same adapter to each tool it builds,
    // so the adapter lives at least as long as the factory. It must not be null, since execute
    // dereferences it without a test.
    factories.set(ToolKind::Yuanbao, [adapter = std::move(adapter), state](const ToolBuildContext&) {
        return std::make_unique<YuanbaoTool>(adapter, state);
    });
}

} // namespace qorva_tools
