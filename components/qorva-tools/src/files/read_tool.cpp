#include <qorva_tools/files/read_tool.hpp>

#include "files/file_tool_support.hpp"

#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qorva_tools::read {

namespace support = file_tool_support;

namespace {

/// True when every byte is ASCII: the common case, checked a word at a time before the full
/// UTF-8 validation.
bool is_ascii(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            return false;
        }
    }
    for (; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

ReadTool::ReadTool(std::shared_ptr<FileCache> cache, std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::Read), m_cache(std::move(cache)), m_guard(std::move(guard)) {}

nlohmann::json ReadTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {
             {"file_path",
              {{"type", "string"}, {"description", "The absolute path to the file to read"}}},
             {"offset",
              {{"type", "integer"},
               {"description", "Line number to start reading from (0-based)"}}},
             {"limit", {{"type", "integer"}, {"description", "Maximum number of lines to read"}}},
         }},
        {"required", nlohmann::json::array({"file_path"})},
    };
}

ToolOutput ReadTool::execute(nlohmann::json input) const {
    return run(input, nullptr);
}

ToolOutput ReadTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    return run(input, context.fs.get());
}

std::string ReadTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* path = support::string_member(input, "file_path");
    return "Read " + (path ? *path : std::string("unknown"));
}

ToolOutput ReadTool::run(const nlohmann::json& input, const VirtualFs* fs) const {
    // file_path → guard → window → time stamp → cache lookup → bytes → binary test → lines →
    // cache store.
    const auto* file_path = support::string_member(input, "file_path");
    if (file_path == nullptr) {
        return support::missing_parameter("file_path");
    }
    auto guarded = support::guard_or_default(m_guard).check(*file_path);
    if (!guarded) {
        return ToolOutput::error("Refused to read " + *file_path + ": " +
                                 guarded.error().display());
    }
    const auto& path = *guarded;
    const auto offset = support::unsigned_member(input, "offset");
    const auto limit = support::unsigned_member(input, "limit");

    const auto mtime = file_mtime_ms(path);
    if (m_cache && mtime) {
        const auto unchanged = m_cache->with_entries([&](FileCacheEntries& entries) {
            const auto* entry = entries.get(path);
            return entry != nullptr && entry->offset == offset && entry->limit == limit &&
                   entry->mtime_ms == *mtime;
        });
        if (unchanged.value_or(false)) {
            return ToolOutput::success(std::string(unchanged_notice));
        }
    }

    std::string bytes;
    if (fs != nullptr) {
        auto loaded = fs->read(path);
        if (!loaded) {
            return ToolOutput::error("Failed to read file " + *file_path + ": " +
                                     loaded.error().display());
        }
        bytes = std::move(*loaded);
    } else {
        auto loaded = read_regular_file(path);
        if (!loaded) {
            return ToolOutput::error("Failed to read file " + *file_path + ": " +
                                     loaded.error().display());
        }
        bytes = std::move(*loaded);
    }

    const auto probe = std::min(bytes.size(), binary_probe_bytes);
    if (probe > 0 && std::memchr(bytes.data(), '\0', probe) != nullptr) {
        return ToolOutput::success("(binary file, " + std::to_string(bytes.size()) + " bytes)");
    }
    if (!is_ascii(bytes) && !qorva_base::is_valid_utf8(bytes)) {
        bytes = qorva_base::to_utf8_lossy(bytes);
    }
    auto text = format_numbered_lines(bytes, offset, limit);
    bytes = std::string(); // the file's bytes are no longer needed while the entry is stored

    if (m_cache && mtime) {
        (void)m_cache->with_entries([&](FileCacheEntries& entries) {
            entries.put(
                path,
                CachedRead{.offset = offset, .limit = limit, .content = text, .mtime_ms = *mtime});
        });
    }
    return ToolOutput::success(std::move(text));
}

} // namespace qorva_tools::read
