#pragma once
// `Read`: the model reads a text file as numbered lines, optionally a window of them.
//
//     qorva_tools::read::ReadTool read(cache, guard);   // both shared with Write and Edit
//     read.execute({{"file_path", "/srv/a.txt"}, {"offset", 1}, {"limit", 1}});
//     // {"     2\tb", false}
//
// A file holding a 0 byte among its first 8192 bytes is reported by size only. Asking again for
// the same window of an unchanged file (same modification time) is answered with
// `unchanged_notice` instead of the content. A whole-file read takes only regular files of at
// most `max_file_read_bytes`; a read with `offset` or `limit` takes a file of any size. Every
// read streams the file and cuts its text to the result cap itself, as the executor would, so
// that none holds more than the cut result (and the read cache stores that cut text).

#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <qorva_tools/framework/vfs.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_tools::read {

/// The answer to a repeated read of an unchanged window.
inline constexpr std::string_view unchanged_notice =
    "File unchanged since last read. The content from the earlier Read tool_result in this "
    "conversation is still current — refer to that instead of re-reading.";

/// How many leading bytes the binary test looks at.
inline constexpr std::size_t binary_probe_bytes = 8192;

/// What a windowed read found: the numbered lines of the window cut to the result cap, or that
/// the file is binary.
struct WindowRead {
    std::string text;
    bool binary = false;
    std::uint64_t size = 0; ///< the file's size in bytes
};

/// The lines [`offset`, `offset` + `limit`) of the regular file at `path`, numbered as `Read`
/// numbers them and cut to `cap` as the executor cuts a result (`cut_result`), read as a
/// stream: only the binary test's first bytes and the cut's head and tail are held, whatever
/// the size of the file, the window or a line. Refuses what `read_regular_file` refuses; the
/// size only when `max_bytes` is given.
[[nodiscard]] std::expected<WindowRead, FileLoadError>
read_window(const std::filesystem::path& path, std::optional<std::uint64_t> offset,
            std::optional<std::uint64_t> limit, std::size_t cap,
            std::optional<std::size_t> max_bytes = std::nullopt);

class ReadTool final : public CatalogTool {
public:
    /// `cache` may be null (the cache is disabled); a null `guard` means the default guard.
    explicit ReadTool(std::shared_ptr<FileCache> cache,
                      std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// Reads from the local file system.
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// Reads the file's bytes through `context.fs` (the modification time comes from the local
    /// file system either way).
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// "Read {file_path}", or "Read unknown".
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input, const VirtualFs* fs) const;
    /// Puts what a read returned into the cache, when there is one and the file has a stamp.
    void store_read(const std::filesystem::path& path, std::optional<std::uint64_t> offset,
                    std::optional<std::uint64_t> limit, const std::string& text,
                    const std::optional<FileStamp>& stamp) const;

    std::shared_ptr<FileCache> m_cache;
    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::read
