#include "files/file_tool_support.hpp"
#include <qorva_tools/framework/vfs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/source.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_tools/documents/jsonl_tool.hpp>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qorva_tools::jsonl {

namespace {

namespace support = file_tool_support;

// Large enough that reading costs few system calls, small enough that memory stays flat.
constexpr std::size_t read_block_bytes = 64 * 1024;

constexpr std::string_view invalid_utf8_text = "stream did not contain valid UTF-8";

/// Checks UTF-8 over a stream of pieces; a character may span pieces.
class Utf8Checker {
public:
    /// False at the first byte that cannot continue valid UTF-8.
    bool feed(const unsigned char* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            if (m_needed == 0) {
                // Runs of ASCII, thirty-two bytes at a time, then eight.
                while (i + 32 <= n) {
                    std::uint64_t words[4];
                    std::memcpy(words, p + i, 32);
                    if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0)
                        break;
                    i += 32;
                }
                while (i + 8 <= n) {
                    std::uint64_t word = 0;
                    std::memcpy(&word, p + i, 8);
                    if ((word & 0x8080808080808080ULL) != 0) break;
                    i += 8;
                }
                if (i == n) break;
                const unsigned char c = p[i++];
                if (c < 0x80) continue;
                if (c < 0xC2) return false;
                if (c < 0xE0) {
                    m_needed = 1;
                } else if (c < 0xF0) {
                    m_needed = 2;
                    m_low = c == 0xE0 ? 0xA0 : 0x80;
                    m_high = c == 0xED ? 0x9F : 0xBF;
                } else if (c < 0xF5) {
                    m_needed = 3;
                    m_low = c == 0xF0 ? 0x90 : 0x80;
                    m_high = c == 0xF4 ? 0x8F : 0xBF;
                } else {
                    return false;
                }
            } else {
                const unsigned char c = p[i++];
                if (c < m_low || c > m_high) return false;
                m_low = 0x80;
                m_high = 0xBF;
                --m_needed;
            }
        }
        return true;
    }
    /// True when no character is left open.
    [[nodiscard]] bool complete() const { return m_needed == 0; }

private:
    unsigned m_needed = 0;
    unsigned char m_low = 0x80;
    unsigned char m_high = 0xBF;
};

/// The next block of `fd` into `block`: its size (0 at the end), or the system's error text.
std::expected<std::size_t, std::string> read_block(int fd, std::vector<unsigned char>& block) {
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::unexpected(
                support::os_error_text(std::error_code(errno, std::system_category())));
    }
}

/// One line as the reader hands it on: its first bytes (all of it when `length` is at most the
/// reader's keep limit) and its length without the line feed and a carriage return before it.
struct Line {
    std::string_view kept;
    std::size_t length = 0;

    [[nodiscard]] bool whole(std::size_t keep) const { return length <= keep; }
};

/// Reads the lines of `fd` in order, keeping at most `keep` bytes of each, and hands each to
/// `visit` after checking it is valid UTF-8; `visit` returns false to stop. Fails with the text
/// after "Error reading file: ".
template <class Visit>
std::expected<void, std::string> for_each_line(int fd, std::size_t keep, Visit&& visit) {
    std::vector<unsigned char> block(read_block_bytes);
    std::string kept;
    std::size_t raw_length = 0; // bytes of the current line so far, without its line feed
    unsigned char last = 0;     // the current line's last byte
    bool pending = false;       // a line has started
    Utf8Checker utf8;

    const auto end_line = [&]() -> std::expected<bool, std::string> {
        if (!utf8.complete()) return std::unexpected(std::string(invalid_utf8_text));
        std::size_t length = raw_length;
        if (length > 0 && last == '\r') --length;
        std::string_view view(kept);
        if (view.size() > length) view = view.substr(0, length);
        const bool go_on = visit(Line{view, length});
        kept.clear();
        raw_length = 0;
        last = 0;
        pending = false;
        return go_on;
    };
    const auto add = [&](const unsigned char* p,
                         std::size_t n) -> std::expected<void, std::string> {
        if (n == 0) return {};
        if (!utf8.feed(p, n)) return std::unexpected(std::string(invalid_utf8_text));
        if (kept.size() < keep) {
            const auto room = keep - kept.size();
            kept.append(reinterpret_cast<const char*>(p), n < room ? n : room);
        }
        raw_length += n;
        last = p[n - 1];
        pending = true;
        return {};
    };

    for (;;) {
        auto read = read_block(fd, block);
        if (!read) return std::unexpected(std::move(read.error()));
        const auto got = *read;
        if (got == 0) break;
        const unsigned char* p = block.data();
        const unsigned char* end = p + got;
        while (p < end) {
            const auto* newline = static_cast<const unsigned char*>(
                std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (newline == nullptr) {
                if (auto added = add(p, static_cast<std::size_t>(end - p)); !added)
                    return std::unexpected(std::move(added.error()));
                break;
            }
            if (auto added = add(p, static_cast<std::size_t>(newline - p)); !added)
                return std::unexpected(std::move(added.error()));
            pending = true;
            auto go_on = end_line();
            if (!go_on) return std::unexpected(std::move(go_on.error()));
            if (!*go_on) return {};
            p = newline + 1;
        }
    }
    if (pending) {
        auto go_on = end_line();
        if (!go_on) return std::unexpected(std::move(go_on.error()));
    }
    return {};
}

/// Counts the line feeds of the longest prefix of `p[0..n)` made of whole 64-byte runs of ASCII
/// and returns that prefix's length; the caller checks the rest byte by byte.
using AsciiRunCounter = std::size_t (*)(const unsigned char* p, std::size_t n,
                                        std::uint64_t& lines);

std::size_t ascii_runs_portable(const unsigned char* p, std::size_t n, std::uint64_t& lines) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        std::uint64_t words[8];
        std::memcpy(words, p + i, 64);
        std::uint64_t any = 0;
        for (auto word : words)
            any |= word;
        if ((any & 0x8080808080808080ULL) != 0) break;
        lines += static_cast<std::uint64_t>(std::count(p + i, p + i + 64, '\n'));
    }
    return i;
}

#if defined(__x86_64__)
__attribute__((target("avx2,popcnt"))) std::size_t
ascii_runs_avx2(const unsigned char* p, std::size_t n, std::uint64_t& lines) {
    const __m256i newline = _mm256_set1_epi8('\n');
    std::size_t i = 0;
    std::uint64_t count = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) break;
        const auto in_a =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, newline)));
        const auto in_b =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, newline)));
        count +=
            static_cast<std::uint64_t>(__builtin_popcountll((std::uint64_t{in_b} << 32) | in_a));
    }
    lines += count;
    return i;
}
#endif

} // namespace

#if defined(__x86_64__)
// Asked here at the first count, not with the compiler's processor checks: those come with a
// set-up that runs cpuid a few dozen times at every start of the program, and on a virtual
// machine each cpuid is a trip to the hypervisor.
bool avx2_and_popcnt_usable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const unsigned needed = bit_POPCNT | bit_OSXSAVE | bit_AVX;
    if ((ecx & needed) != needed) return false;
    // XCR0: the system saves the SSE and AVX state (bits 1 and 2) across context switches.
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    if ((xcr0 & 0x6U) != 0x6U) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0;
}
#else
bool avx2_and_popcnt_usable() { return false; }
#endif

namespace {

/// The fastest counter this processor runs, chosen once.
AsciiRunCounter ascii_run_counter() {
#if defined(__x86_64__)
    static const AsciiRunCounter chosen = avx2_and_popcnt_usable() ? ascii_runs_avx2 : ascii_runs_portable;
    return chosen;
#else
    return ascii_runs_portable;
#endif
}

/// The number of lines of `fd` (a last line without a line feed counts), every byte checked
/// as UTF-8. Count reads to the end whatever it meets, so the whole stream is checked at once
/// instead of line by line: a line feed inside a character is invalid either way.
std::expected<std::uint64_t, std::string> count_lines(int fd) {
    std::vector<unsigned char> block(read_block_bytes);
    Utf8Checker utf8;
    std::uint64_t lines = 0;
    unsigned char last = '\n';
    for (;;) {
        auto read = read_block(fd, block);
        if (!read) return std::unexpected(std::move(read.error()));
        const auto got = *read;
        if (got == 0) break;
        const auto size = got;
        const unsigned char* p = block.data();
        const auto counter = ascii_run_counter();
        for (std::size_t i = 0; i < size;) {
            if (utf8.complete()) {
                i += counter(p + i, size - i, lines);
                if (i == size) break;
            }
            const auto n = std::min<std::size_t>(64, size - i);
            if (!utf8.feed(p + i, n)) return std::unexpected(std::string(invalid_utf8_text));
            lines += static_cast<std::uint64_t>(std::count(p + i, p + i + n, '\n'));
            i += n;
        }
        last = block[size - 1];
    }
    if (!utf8.complete()) return std::unexpected(std::string(invalid_utf8_text));
    return last == '\n' ? lines : lines + 1;
}

/// A line returned to the model: whole, or its longest prefix of at most `max_bytes` that ends
/// on a character boundary and "... [truncated]". `line.kept` holds at least `max_bytes + 1`
/// bytes of a longer line.
std::string shortened(const Line& line, std::uint64_t max_bytes) {
    if (line.length <= max_bytes) return std::string(line.kept);
    const auto cut =
        qorva_base::floor_char_boundary(line.kept, static_cast<std::size_t>(max_bytes));
    return std::string(line.kept.substr(0, cut)) + "... [truncated]";
}

std::size_t keep_for(std::uint64_t max_bytes) {
    const auto limit = std::numeric_limits<std::size_t>::max() - 1;
    return max_bytes >= limit ? limit + 1 : static_cast<std::size_t>(max_bytes) + 1;
}

bool is_blank(std::string_view line) {
    return qorva_base::trim(line).empty();
}

/// Whether `line` is one JSON object whose member `key` (the last one, when repeated) is the
/// string `value`, or a value whose compact JSON text is `value`. Anything that does not parse
/// does not match.
bool line_matches(std::string_view line, std::string_view key, std::string_view value) {
    qorva_json::TextSource source(line);
    auto kind = source.peek();
    if (!kind || *kind != qorva_json::Kind::Object) return false;
    if (!source.begin_object()) return false;
    std::optional<bool> matched;
    for (;;) {
        auto next = source.next_key();
        if (!next) return false;
        if (!*next) break;
        if (**next != key) {
            if (!source.skip()) return false;
            continue;
        }
        auto member = source.peek();
        if (!member) return false;
        if (*member == qorva_json::Kind::String) {
            auto text = source.read_string();
            if (!text) return false;
            matched = *text == value;
        } else {
            qorva_json::Value captured;
            if (!source.capture(captured)) return false;
            matched = qorva_json::to_compact(captured) == value;
        }
    }
    if (!source.finish()) return false;
    return matched.value_or(false);
}

bool is_valid_json(std::string_view line) {
    qorva_json::TextSource source(line);
    return source.skip().has_value() && source.finish().has_value();
}

/// The taken lines, the first `max_lines` of them kept, and how many were taken.
struct LineList {
    std::vector<std::string> lines;
    std::uint64_t taken = 0;

    void take(std::string line, std::uint64_t max_lines) {
        if (taken < max_lines) lines.push_back(std::move(line));
        ++taken;
    }
    [[nodiscard]] std::string text(std::uint64_t max_lines) const {
        std::string out = fmt::format("{}", fmt::join(lines, "\n"));
        if (taken > max_lines) {
            if (!lines.empty()) out += '\n';
            out += fmt::format("... [truncated: showing {} of {} lines]", max_lines, taken);
        }
        return out;
    }
};

ToolOutput read_error(const std::string& cause) {
    return ToolOutput::error("Error reading file: " + cause);
}

} // namespace

JsonlTool::JsonlTool(std::uint64_t, std::uint64_t max_lines, std::uint64_t max_line_bytes,
                     std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::Jsonl), m_max_lines(max_lines), m_max_line_bytes(max_line_bytes),
      m_guard(std::move(guard)) {}

nlohmann::json JsonlTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"file_path"}},
        {"properties",
         {{"file_path",
           {{"type", "string"}, {"description", "The absolute path to the .jsonl file"}}},
          {"operation",
           {{"type", "string"},
            {"enum", {"slice", "head", "count", "filter", "validate"}},
            {"description", "Operation to perform (default: head)"}}},
          {"offset",
           {{"type", "integer"}, {"description", "slice: 0-based line to start from (default 0)"}}},
          {"limit",
           {{"type", "integer"}, {"description", "slice/head: max lines to return (default 100)"}}},
          {"key", {{"type", "string"}, {"description", "filter: top-level JSON key to match on"}}},
          {"value", {{"type", "string"}, {"description", "filter: value the key must equal"}}}}},
    };
}

ToolOutput JsonlTool::execute(nlohmann::json input) const {
    const auto* file_path = support::string_member(input, "file_path");
    if (file_path == nullptr) return support::missing_parameter("file_path");
    const auto* operation_member = support::string_member(input, "operation");
    const std::string operation = operation_member ? *operation_member : "head";

    auto path = support::guard_or_default(m_guard).check(*file_path);
    if (!path)
        return ToolOutput::error("Refused to read " + *file_path + ": " + path.error().display());

    if (auto special = refuse_special_file(*path)) {
        return ToolOutput::error("Failed to open file " + *file_path + ": " + special->display());
    }
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ToolOutput::error(
            "Failed to open file " + *file_path + ": " +
            support::os_error_text(std::error_code(errno, std::system_category())));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    if (operation == "head" || operation == "slice") {
        const std::uint64_t start =
            operation == "slice" ? support::unsigned_member(input, "offset").value_or(0) : 0;
        const std::uint64_t limit = support::unsigned_member(input, "limit").value_or(100);
        LineList list;
        std::uint64_t number = 0;
        auto read = for_each_line(fd, keep_for(m_max_line_bytes), [&](const Line& line) {
            if (number++ < start) return true;
            if (list.taken == limit) return false;
            list.take(shortened(line, m_max_line_bytes), m_max_lines);
            return true;
        });
        if (!read) return read_error(read.error());
        return ToolOutput::success(list.text(m_max_lines));
    }
    if (operation == "count") {
        auto count = count_lines(fd);
        if (!count) return read_error(count.error());
        return ToolOutput::success(std::to_string(*count));
    }
    if (operation == "filter") {
        const auto* key = support::string_member(input, "key");
        if (key == nullptr) return ToolOutput::error("filter operation requires a 'key' parameter");
        const auto* value = support::string_member(input, "value");
        if (value == nullptr)
            return ToolOutput::error("filter operation requires a 'value' parameter");
        LineList list;
        auto read = for_each_line(fd, max_parsed_line_bytes, [&](const Line& line) {
            if (!line.whole(max_parsed_line_bytes) || is_blank(line.kept)) return true;
            if (line_matches(line.kept, *key, *value))
                list.take(shortened(line, m_max_line_bytes), m_max_lines);
            return true;
        });
        if (!read) return read_error(read.error());
        if (list.taken == 0)
            return ToolOutput::success(fmt::format("No lines matched {} == {}", *key, *value));
        return ToolOutput::success(list.text(m_max_lines));
    }
    if (operation == "validate") {
        std::uint64_t total = 0;
        std::uint64_t bad = 0;
        std::vector<std::uint64_t> numbers;
        auto read = for_each_line(fd, max_parsed_line_bytes, [&](const Line& line) {
            ++total;
            const bool whole = line.whole(max_parsed_line_bytes);
            if (whole && is_blank(line.kept)) return true;
            if (!whole || !is_valid_json(line.kept)) {
                if (bad < m_max_lines) numbers.push_back(total);
                ++bad;
            }
            return true;
        });
        if (!read) return read_error(read.error());
        if (bad == 0)
            return ToolOutput::success(fmt::format("All {} line(s) are valid JSON.", total));
        return ToolOutput::success(
            fmt::format("{} of {} line(s) malformed. Malformed line numbers: {}", bad, total,
                        fmt::join(numbers, ", ")));
    }
    return ToolOutput::error(fmt::format(
        "Unknown operation '{}'. Use slice, head, count, filter, or validate.", operation));
}

std::string JsonlTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* operation = support::string_member(input, "operation");
    const auto* file_path = support::string_member(input, "file_path");
    return fmt::format("Jsonl {} {}", operation ? *operation : std::string("head"),
                       file_path ? *file_path : std::string("unknown"));
}

} // namespace qorva_tools::jsonl
