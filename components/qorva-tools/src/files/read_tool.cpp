#include <qorva_tools/files/read_tool.hpp>

#include "files/file_tool_support.hpp"

#include <qorva_tools/framework/result_cut.hpp>

#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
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

/// A successful answer, which is within the tool's result cap by construction: a short notice,
/// or a text the tool cut itself.
ToolOutput cut_answer(std::string text) {
    ToolOutput output = ToolOutput::success(std::move(text));
    output.cut_by = ResultCutBy::Tool;
    return output;
}

/// Numbers the lines of a window as the file's bytes stream in and hands them to a cutter, so
/// that only the result's head and tail are ever held, however long the window or its lines.
/// Each line is made valid UTF-8 on its own (a character cut by a line feed becomes U+FFFD),
/// which is what decoding the whole file and then splitting it gives.
class WindowLines {
public:
    WindowLines(std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
                std::size_t cap)
        : m_start(offset.value_or(0)), m_out(cap) {
        m_end = std::numeric_limits<std::uint64_t>::max();
        if (limit) {
            m_end = *limit > m_end - m_start ? m_end : m_start + *limit;
        }
    }

    /// False once the window is complete: later bytes do not matter.
    bool feed(std::string_view chunk) {
        for (std::size_t at = 0; at < chunk.size() && m_index < m_end;) {
            const auto newline = chunk.find('\n', at);
            const auto piece = chunk.substr(
                at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
            if (m_index >= m_start) {
                add_piece(piece);
            }
            m_line_open = m_line_open || !piece.empty();
            if (newline == std::string_view::npos) {
                break;
            }
            end_line(/*at_line_feed=*/true);
            at = newline + 1;
        }
        return m_index < m_end;
    }

    /// The cut text of the window.
    [[nodiscard]] std::string finish() && {
        if (m_line_open && m_index < m_end) {
            end_line(/*at_line_feed=*/false);
        }
        return std::move(m_out).finish();
    }

private:
    void start_line() {
        if (m_started) {
            return;
        }
        if (m_any_line) {
            m_out.append("\n");
        }
        const auto digits = std::to_string(m_index + 1);
        std::string number(digits.size() < 6 ? 6 - digits.size() : 0, ' ');
        number += digits;
        number += '\t';
        m_out.append(number);
        m_started = true;
        m_any_line = true;
    }

    void decode(std::string_view bytes) {
        if (!m_decoder.has_pending() && (is_ascii(bytes) || qorva_base::is_valid_utf8(bytes))) {
            m_out.append(bytes);
            return;
        }
        m_scratch.clear();
        m_decoder.feed_into(bytes, m_scratch);
        m_out.append(m_scratch);
    }

    void add_piece(std::string_view piece) {
        if (piece.empty()) {
            return;
        }
        start_line();
        if (m_carriage_return) {
            decode("\r");
            m_carriage_return = false;
        }
        // A carriage return at the end of a piece is dropped if a line feed comes next.
        if (piece.back() == '\r') {
            piece.remove_suffix(1);
            m_carriage_return = true;
        }
        decode(piece);
    }

    void end_line(bool at_line_feed) {
        if (m_index >= m_start && m_index < m_end) {
            start_line();
            if (m_carriage_return && !at_line_feed) {
                decode("\r");
            }
            m_out.append(m_decoder.finish());
        }
        m_carriage_return = false;
        m_started = false;
        m_line_open = false;
        ++m_index;
    }

    std::uint64_t m_start;
    std::uint64_t m_end;
    std::uint64_t m_index = 0;       ///< the line being read
    bool m_line_open = false;        ///< bytes of the current line have been read
    bool m_started = false;          ///< the current line's number is written
    bool m_any_line = false;         ///< a line of the window is written
    bool m_carriage_return = false;  ///< a carriage return is held back
    qorva_base::Utf8StreamDecoder m_decoder;
    std::string m_scratch;
    ResultCutter m_out;
};

/// The binary test over the first bytes, then the window's lines, fed piece by piece.
class WindowReader {
public:
    WindowReader(std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
                 std::size_t cap)
        : m_lines(offset, limit, cap) {}

    /// False once nothing more is needed: the file is binary, or the window is complete and the
    /// binary test is done.
    bool feed(std::string_view piece) {
        if (m_seen < binary_probe_bytes) {
            const auto probe = piece.substr(0, binary_probe_bytes - m_seen);
            if (probe.find('\0') != std::string_view::npos) {
                m_binary = true;
                return false;
            }
        }
        m_seen += piece.size();
        if (m_wanted) {
            m_wanted = m_lines.feed(piece);
        }
        return m_wanted || m_seen < binary_probe_bytes;
    }

    [[nodiscard]] WindowRead finish(std::uint64_t size) && {
        WindowRead out;
        out.size = size;
        out.binary = m_binary;
        if (!m_binary) {
            out.text = std::move(m_lines).finish();
        }
        return out;
    }

private:
    WindowLines m_lines;
    std::uint64_t m_seen = 0;
    bool m_wanted = true;
    bool m_binary = false;
};

} // namespace

std::expected<WindowRead, FileLoadError> read_window(const std::filesystem::path& path,
                                                     std::optional<std::uint64_t> offset,
                                                     std::optional<std::uint64_t> limit,
                                                     std::size_t cap,
                                                     std::optional<std::size_t> max_bytes) {
    WindowReader reader(offset, limit, cap);
    auto size = read_regular_file_in_pieces(
        path, max_bytes.value_or(std::numeric_limits<std::size_t>::max()),
        [&reader](std::string_view piece) { return reader.feed(piece); });
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    return std::move(reader).finish(*size);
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
    return support::with_partly_written_note(input, run(input, nullptr));
}

ToolOutput ReadTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    return support::with_partly_written_note(input, run(input, context.fs.get()));
}

std::string ReadTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* path = support::string_member(input, "file_path");
    return "Read " + (path ? *path : std::string("unknown"));
}

ToolOutput ReadTool::run(const nlohmann::json& input, const VirtualFs* fs) const {
    // file_path → guard → window → time stamp → cache lookup → streamed bytes (binary test,
    // numbered lines cut to the cap) → cache store.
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

    // Taken before the bytes are read: a change while they are read shows at the next use.
    const auto stamp = file_stamp(path);
    if (m_cache && stamp) {
        const auto served = m_cache->with_entries([&](FileCacheEntries& entries) {
            const auto* entry = entries.get(path);
            return entry != nullptr && entry->in_conversation && entry->offset == offset &&
                           entry->limit == limit
                       ? std::optional<CachedRead>(stamp_of(*entry))
                       : std::nullopt;
        });
        if (served && *served && file_state_since(**served, path) == FileState::Unchanged) {
            return cut_answer(std::string(unchanged_notice));
        }
    }

    // Streamed from the disk, so that no read holds more of the file than the cut result: a
    // window of a file of any size, a whole file through the call's file-system view.
    std::expected<WindowRead, std::string> read;
    if (fs == nullptr || offset || limit) {
        const auto max_bytes = offset || limit ? std::nullopt
                                               : std::optional<std::size_t>(max_file_read_bytes);
        auto window = read_window(path, offset, limit, max_result_size(), max_bytes);
        if (window) {
            read = std::move(*window);
        } else {
            read = std::unexpected(fs != nullptr ? VfsError::io_text(window.error().display(),
                                                                     window.error().code())
                                                       .display()
                                                 : window.error().display());
        }
    } else {
        WindowReader reader(offset, limit, max_result_size());
        auto size = fs->read_in_pieces(
            path, [&reader](std::string_view piece) { return reader.feed(piece); });
        if (size) {
            read = std::move(reader).finish(*size);
        } else {
            read = std::unexpected(size.error().display());
        }
    }
    if (!read) {
        return ToolOutput::error("Failed to read file " + *file_path + ": " + read.error());
    }
    if (read->binary) {
        return cut_answer("(binary file, " + std::to_string(read->size) + " bytes)");
    }
    store_read(path, offset, limit, read->text, stamp);
    return cut_answer(std::move(read->text));
}

void ReadTool::store_read(const std::filesystem::path& path, std::optional<std::uint64_t> offset,
                          std::optional<std::uint64_t> limit, const std::string& text,
                          const std::optional<FileStamp>& stamp) const {
    if (!m_cache || !stamp) {
        return;
    }
    // Made before the lock: a racy entry's digest reads the file.
    auto entry = make_cached_read(path, *stamp, offset, limit, text);
    (void)m_cache->with_entries(
        [&](FileCacheEntries& entries) { entries.put(path, std::move(entry)); });
}

} // namespace qorva_tools::read
