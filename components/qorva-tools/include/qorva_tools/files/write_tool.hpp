#pragma once
// `Write`: the model creates a file or replaces its whole content.
//
//     qorva_tools::write::WriteTool write(cache, guard);
//     write.execute({{"file_path", "/srv/new/notes.txt"}, {"content", "a\nb\n"}});
//     // {"Created /srv/new/notes.txt (2 lines)", false}
//
// Missing parent directories are created. Without a context the content goes to a new,
// exclusively created temporary file with a random name in the target's directory, is flushed to
// the disk and renamed over the target (`qorva_base::write_file_atomic`), so a reader never sees
// a part and a failure leaves the target as it was; an existing file keeps its permission bits.
// With a context the content is written through `context.fs` after the context's before-write
// hook. Either way the new content is recorded in the read cache, so `Edit` may follow at once.

#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/read_cache.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace qorva_tools::write {

class WriteTool final : public CatalogTool {
public:
    /// `cache` may be null (the cache is disabled); a null `guard` means the default guard.
    explicit WriteTool(std::shared_ptr<FileCache> cache,
                       std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "Write to {file_path}", or "Write to unknown".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    [[nodiscard]] std::optional<std::string> question_in_every_mode(const nlohmann::json& input) const override;

private:
    std::shared_ptr<FileCache> m_cache;
    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::write
