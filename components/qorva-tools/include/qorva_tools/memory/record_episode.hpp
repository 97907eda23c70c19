#pragma once
// `record_episode`: the model writes one episode (a short summary, a category label, optional
// discrete facts) into long-term memory, as the main agent, in the project tier by default.
//
//     qorva_tools::record_episode::RecordEpisodeTool tool(memory);
//     tool.execute({{"summary", "Chose SQLite for the cache"}, {"episode_type", "decision"}});
//     // {"{\"episode_id\":\"0190…\",\"success\":true,\"summary\":\"Chose SQLite for the cache\"}",
//     //  false}
//
// A store failure is "record_episode: memory backend error: <the store's text>".

#include <qorva_memory/memory.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace qorva_tools::record_episode {

class RecordEpisodeTool final : public CatalogTool {
public:
    explicit RecordEpisodeTool(std::shared_ptr<const qorva_memory::Memory> memory,
                               const qorva_base::Clock& clock = qorva_base::system_clock());

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// An episode with no session.
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// An episode of the call's session (`context.session_id`), so that the session's
    /// listing shows it.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput record(const nlohmann::json& input,
                                    const std::optional<std::string>& session_id) const;

    std::shared_ptr<const qorva_memory::Memory> m_memory;
    const qorva_base::Clock* m_clock;
};

} // namespace qorva_tools::record_episode
