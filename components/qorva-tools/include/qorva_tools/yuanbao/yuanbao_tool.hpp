#pragma once
// `yuanbao`: five actions inside Tencent's Yuanbao app (group details and members, sticker
// search and delivery, private messages with media) through one seam, `YuanbaoAdapter`. This
// program has no working adapter: start-up builds the tool over `DisconnectedYuanbaoAdapter`
// with the backend flag off, so the registry drops it.
//
//     auto adapter = std::make_shared<MyYuanbaoAdapter>();
//     qorva_tools::YuanbaoTool tool(adapter, qorva_tools::BackendState::Configured);
//     tool.execute({{"action", "query_group_info"}, {"group_code", "g1"}});
//
// Within one call the adapter's operations run one after another; several calls may share the
// adapter at once.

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

struct YuanbaoGroupInfo {
    std::string group_name;
    std::string owner_user_id;
    std::string owner_nickname;
    std::uint64_t member_count = 0;
};

struct YuanbaoMember {
    std::string user_id;
    std::string nickname;
    std::string role;
};

struct YuanbaoSticker {
    std::string sticker_id;
    std::string name;
    std::string description;
    std::string package_id;
};

/// An operation's answer or its failure text (worded for the model).
template <typename T>
using YuanbaoResult = std::expected<T, std::string>;
using YuanbaoMessageId = std::optional<std::string>;

/// The eleven operations, in their fixed order. Each blocks until answered.
class YuanbaoAdapter {
public:
    virtual ~YuanbaoAdapter() = default;
    [[nodiscard]] virtual bool is_connected() const = 0;
    [[nodiscard]] virtual YuanbaoResult<std::optional<YuanbaoGroupInfo>>
    query_group_info(std::string_view group_code) const = 0;
    [[nodiscard]] virtual YuanbaoResult<std::optional<std::vector<YuanbaoMember>>>
    get_group_member_list(std::string_view group_code) const = 0;
    [[nodiscard]] virtual YuanbaoResult<std::vector<YuanbaoSticker>>
    search_sticker(std::string_view query, std::int64_t limit) const = 0;
    [[nodiscard]] virtual YuanbaoResult<std::optional<YuanbaoSticker>>
    get_sticker_by_id(std::string_view sticker_id) const = 0;
    [[nodiscard]] virtual YuanbaoResult<std::optional<YuanbaoSticker>>
    get_sticker_by_name(std::string_view name) const = 0;
    [[nodiscard]] virtual YuanbaoResult<std::optional<YuanbaoSticker>> random_sticker() const = 0;
    [[nodiscard]] virtual YuanbaoResult<YuanbaoMessageId>
    send_sticker(std::string_view chat_id, std::string_view sticker_name,
                 std::optional<std::string_view> reply_to) const = 0;
    [[nodiscard]] virtual YuanbaoResult<YuanbaoMessageId>
    send_dm_text(std::string_view user_id, std::string_view text, std::string_view group_code) const = 0;
    [[nodiscard]] virtual YuanbaoResult<YuanbaoMessageId>
    send_dm_image(std::string_view chat_id, std::string_view path, std::string_view group_code) const = 0;
    [[nodiscard]] virtual YuanbaoResult<YuanbaoMessageId>
    send_dm_file(std::string_view chat_id, std::string_view path, std::string_view group_code) const = 0;
};

inline constexpr std::string_view yuanbao_not_connected = "Yuanbao adapter is not connected";

/// Not connected; every other operation fails with `yuanbao_not_connected` at once.
class DisconnectedYuanbaoAdapter final : public YuanbaoAdapter {
public:
    [[nodiscard]] bool is_connected() const override { return false; }
    [[nodiscard]] YuanbaoResult<std::optional<YuanbaoGroupInfo>> query_group_info(std::string_view) const override;
    [[nodiscard]] YuanbaoResult<std::optional<std::vector<YuanbaoMember>>>
    get_group_member_list(std::string_view) const override;
    [[nodiscard]] YuanbaoResult<std::vector<YuanbaoSticker>> search_sticker(std::string_view,
                                                                            std::int64_t) const override;
    [[nodiscard]] YuanbaoResult<std::optional<YuanbaoSticker>> get_sticker_by_id(std::string_view) const override;
    [[nodiscard]] YuanbaoResult<std::optional<YuanbaoSticker>> get_sticker_by_name(std::string_view) const override;
    [[nodiscard]] YuanbaoResult<std::optional<YuanbaoSticker>> random_sticker() const override;
    [[nodiscard]] YuanbaoResult<YuanbaoMessageId> send_sticker(std::string_view, std::string_view,
                                                               std::optional<std::string_view>) const override;
    [[nodiscard]] YuanbaoResult<YuanbaoMessageId> send_dm_text(std::string_view, std::string_view,
                                                               std::string_view) const override;
    [[nodiscard]] YuanbaoResult<YuanbaoMessageId> send_dm_image(std::string_view, std::string_view,
                                                                std::string_view) const override;
    [[nodiscard]] YuanbaoResult<YuanbaoMessageId> send_dm_file(std::string_view, std::string_view,
                                                               std::string_view) const override;
};

struct YuanbaoMediaFile {
    std::string path;
    bool is_voice = false;
    friend bool operator==(const YuanbaoMediaFile&, const YuanbaoMediaFile&) = default;
};

/// 0 `query_group_info`, 1 `query_group_members`, 2 `search_sticker`, 3 `send_sticker`,
/// 4 `send_dm`, each also with the prefix "yb_"; exact and case-sensitive.
[[nodiscard]] std::optional<int> parse_yuanbao_action(std::string_view text);
[[nodiscard]] std::vector<YuanbaoMediaFile> parse_media_files(const nlohmann::json* value);
/// Ends in .jpg, .jpeg, .png, .gif, .webp or .bmp in any ASCII case.
[[nodiscard]] bool is_image_path(std::string_view path);

class YuanbaoTool final : public CatalogTool {
public:
    YuanbaoTool(std::shared_ptr<const YuanbaoAdapter> adapter, BackendState state)
        : CatalogTool(ToolKind::Yuanbao, state), m_adapter(std::move(adapter)) {}
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;

private:
    std::shared_ptr<const YuanbaoAdapter> m_adapter;
};

/// The factory of `yuanbao` over `adapter`.
void set_yuanbao_tool_factory(ToolFactories& factories, std::shared_ptr<const YuanbaoAdapter> adapter,
                              BackendState state);

} // namespace qorva_tools
