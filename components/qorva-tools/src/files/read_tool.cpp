#include <qorva_tools/files/read_tool.hpp>

#include "files/file_tool_support.hpp"

#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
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

/// `number`, right-aligned in 6 columns, a tab and `line` made valid UTF-8.
void append_numbered(std::string& out, std::uint64_t number, std::string_view line) {
    const auto digits = std::to_string(number);
    if (digits.size() < 6) {
        out.append(6 - digits.size(), ' ');
    }
    out += digits;
    out += '\t';
    if (is_ascii(line) || qorva_base::is_valid_utf8(line)) {
        out += line;
    } else {
        out += qorva_base::to_utf8_lossy(line);
    }
}

} // namespace

std::expected<WindowRead, FileLoadError> read_window(const std::filesystem::path& path,
                                                     std::optional<std::uint64_t> offset,
                                                     std::optional<std::uint64_t> limit) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (raw < 0) {
        return std::unexpected(FileLoadError::io({errno, std::generic_category()}));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{raw};
    struct stat info {};
    if (::fstat(raw, &info) != 0) {
        return std::unexpected(FileLoadError::io({errno, std::generic_category()}));
    }
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(FileLoadError::io(std::error_code(EISDIR, std::generic_category())));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(FileLoadError::not_regular(info.st_mode & S_IFMT));
    }
    if (const int flags = ::fcntl(raw, F_GETFL); flags >= 0) {
        (void)::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK);
    }

    const std::uint64_t start = offset.value_or(0);
    std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
    if (limit) {
        end = *limit > end - start ? end : start + *limit;
    }
    WindowRead out;
    out.size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t index = 0; // the line being read
    std::uint64_t seen = 0;  // bytes read so far
    std::string line;        // the current line, when it is in the window
    std::vector<char> buffer(256 * 1024);
    bool line_open = false;  // bytes of the current line have been read
    const auto finish_line = [&](bool at_line_feed) {
        if (index >= start && index < end) {
            if (at_line_feed && !line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!out.text.empty() || index > start) {
                out.text += '\n';
            }
            append_numbered(out.text, index + 1, line);
        }
        line.clear();
        ++index;
        line_open = false;
    };
    while (index < end || seen < binary_probe_bytes) {
        const ssize_t got = ::read(raw, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(FileLoadError::io({errno, std::generic_category()}));
        }
        if (got == 0) {
            break;
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (seen < binary_probe_bytes) {
            const auto probe = chunk.substr(0, binary_probe_bytes - seen);
            if (probe.find('\0') != std::string_view::npos) {
                out.binary = true;
                out.text.clear();
                return out;
            }
        }
        seen += chunk.size();
        for (std::size_t at = 0; at < chunk.size() && index < end;) {
            const auto newline = chunk.find('\n', at);
            const auto piece = chunk.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
            if (index >= start) {
                line.append(piece);
            }
            line_open = line_open || !piece.empty();
            if (newline == std::string_view::npos) {
                break;
            }
            finish_line(true);
            at = newline + 1;
        }
    }
    if (line_open && index < end) {
        finish_line(false);
    }
    return out;
}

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
            return entry != nullptr && entry->in_conversation && entry->offset == offset &&
                   entry->limit == limit && entry->mtime_ms == *mtime;
        });
        if (unchanged.value_or(false)) {
            return ToolOutput::success(std::string(unchanged_notice));
        }
    }

    if (offset || limit) {
        // A window is streamed from the disk, so a file of any size can be paged.
        auto window = read_window(path, offset, limit);
        if (!window) {
            return ToolOutput::error("Failed to read file " + *file_path + ": " +
                                     (fs != nullptr ? VfsError::io_text(window.error().display(),
                                                                        window.error().code())
                                                          .display()
                                                    : window.error().display()));
        }
        if (window->binary) {
            return ToolOutput::success("(binary file, " + std::to_string(window->size) + " bytes)");
        }
        store_read(path, offset, limit, window->text, mtime);
        return ToolOutput::success(std::move(window->text));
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

    store_read(path, offset, limit, text, mtime);
    return ToolOutput::success(std::move(text));
}

void ReadTool::store_read(const std::filesystem::path& path, std::optional<std::uint64_t> offset,
                          std::optional<std::uint64_t> limit, const std::string& text,
                          std::optional<std::uint64_t> mtime) const {
    if (!m_cache || !mtime) {
        return;
    }
    (void)m_cache->with_entries([&](FileCacheEntries& entries) {
        entries.put(path,
                    CachedRead{.offset = offset, .limit = limit, .content = text, .mtime_ms = *mtime});
    });
}

} // namespace qorva_tools::read
