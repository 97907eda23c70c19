/*
 * Turns a directory of Markdown memory files into a listing and a prompt section, and decides
 * whether automatic memorizing is allowed. For the listing, scan_memory_files gathers paths with
 * walk, reads the top of each file with read_header and passes it through frontmatter_of to
 * parse_memory_frontmatter. The prompt section is built separately from MEMORY.md, which
 * load_memory_index cuts to size. Consent is looked up in the environment first and in a file
 * second. A problem inside one memory file costs that file or its metadata, while an unreadable
 * directory fails the scan.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_memory/index/index.hpp>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <yaml-cpp/yaml.h>

namespace qorva_memory {

namespace {

// The order must match the values of MemoryType: memory_type_name indexes this array with the enum
// value, and parse_memory_frontmatter casts a found position back, so `project` stands for value
// 2.
constexpr std::array<std::string_view, 4> memory_type_names = {"user", "feedback", "project",
                                                               "reference"};
constexpr std::size_t max_header_lines = 30;
constexpr std::size_t header_buffer_bytes = 8 * 1024;
/// A header whose 30 lines do not end within this many bytes is not read.
constexpr std::size_t max_header_bytes = 1024 * 1024;
constexpr std::size_t max_listed_files = 200;
/// The consent file holds one word; anything longer is not read.
constexpr std::size_t max_consent_file_bytes = 4096;
/// An index beyond this is not read at all (the prompt shows at most 25,000 bytes of it).
constexpr std::size_t max_index_file_bytes = 16 * 1024 * 1024;

constexpr std::string_view guidance =
    "You should build up this memory system over time so that future conversations can have a "
    "complete picture of who the user is, how they'd like to collaborate with you, what behaviors "
    "to avoid or repeat, and the context behind the work the user gives you.\n"
    "\n"
    "If the user explicitly asks you to remember something, save it immediately. If they ask you "
    "to forget something, find and remove the relevant entry.\n"
    "\n"
    "Memory types: user, feedback, project, reference. Each memory is a Markdown file with YAML "
    "frontmatter (name, description, type). MEMORY.md is the index — one line per entry, never "
    "write content directly into it.\n"
    "\n"
    "Before saving, read existing memories to avoid duplicates. Verify file/function names from "
    "memory still exist before recommending them.";

// ---- YAML core-schema resolution of plain scalars ----

bool is_null_plain(const std::string& s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_bool_plain(const std::string& s) {
    return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
           s == "FALSE";
}

// Accepts an optional sign, then prefixed hex or octal digits, or a decimal with at most one dot
// and an optional exponent. `-1.5e+3`, `.5` and `1.` are numbers; `1.2.3`, `.`, `0x` and `1e` are
// not and remain text.
bool is_number_plain(const std::string& s) {
    static const std::set<std::string, std::less<>> specials = {
        ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
        ".nan", ".NaN", ".NAN"};
    if (specials.contains(s)) return true;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (s.compare(i, 2, "0x") == 0 || s.compare(i, 2, "0o") == 0) {
        const std::size_t start = i + 2;
        if (start >= s.size()) return false;
        const bool hex = s[i + 1] == 'x';
        for (std::size_t j = start; j < s.size(); ++j) {
            const char c = s[j];
            const bool ok = hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                : (c >= '0' && c <= '7');
            if (!ok) return false;
        }
        return true;
    }
    bool digits = false;
    bool dot = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else if ((c == 'e' || c == 'E') && digits) {
            std::size_t j = i + 1;
            if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
            if (j >= s.size()) return false;
            for (; j < s.size(); ++j)
                if (s[j] < '0' || s[j] > '9') return false;
            return true;
        } else {
            return false;
        }
    }
    return digits;
}

/// A text field: absent for null, the text for a string, an error for anything else.
std::expected<std::optional<std::string>, std::string> text_field(const YAML::Node& node,
                                                                  std::string_view key) {
    if (node.IsNull()) return std::nullopt;
    if (!node.IsScalar())
        return std::unexpected(fmt::format("{}: invalid type, expected a string", key));
    const std::string& value = node.Scalar();
    // yaml-cpp tags an unquoted scalar `?` and a quoted one `!`, so only plain text is checked for
    // other types: `name: 42` is an error, while `name: "42"` gives the text 42 and `name: "null"`
    // is text, not absent.
    if (node.Tag() == "?") {
        if (is_null_plain(value)) return std::nullopt;
        if (is_bool_plain(value) || is_number_plain(value))
            return std::unexpected(
                fmt::format("{}: invalid type: `{}`, expected a string", key, value));
    }
    return value;
}

std::string kilobytes(std::size_t bytes) {
    return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

/// The lines of `text` split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // The piece after the last line feed is kept even when empty, so an empty text gives one
        // line. load_memory_index trims first, so a closing line feed does not add to its count.
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
}

/// The first 30 lines of the file, each followed by a line feed; nothing when it cannot be
/// read, a line is not UTF-8, or the lines do not end within the first MiB.
std::optional<std::string> read_header(const std::filesystem::path& path) {
    // The project's memory folder may be shared: a FIFO there is skipped, not waited on.
    auto opened = qorva_base::open_found_file(path);
    if (!opened) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{*opened};
    std::string data;
    std::array<char, header_buffer_bytes> chunk{};
    bool at_end = false;
    // Reading stops at the end of the file, once 30 line feeds are in, or at the size cap. at_end
    // records the first case, because only then may the last line lack a line feed.
    while (data.size() < max_header_bytes) {
        const ssize_t got = ::read(closer.fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        data.append(chunk.data(), static_cast<std::size_t>(got));
        if (got == 0) {
            at_end = true;
            break;
        }
        if (std::count(data.begin(), data.end(), '\n') >= static_cast<long>(max_header_lines))
            break;
    }
    std::string header;
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_header_lines && pos < data.size(); ++n) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) {
            // The cap cut this line and its tail is unknown, so the header is refused rather than
            // passed on in part.
            if (!at_end) return std::nullopt;
            end = data.size();
        }
        std::string_view line(data.data() + pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only whole lines are checked, so a multi-byte character split between two reads cannot
        // make a valid file fail.
        if (!qorva_base::is_valid_utf8(line)) return std::nullopt;
        header += line;
        header += '\n';
        pos = end + 1;
    }
    return header;
}

// Needs a start of `---` after any leading whitespace and a later line that equals `---` once
// trimmed, and parses what lies between. A missing closing line and a YAML error both give
// nothing, so the caller cannot tell them apart. An empty block yields frontmatter with no fields
// set.
std::optional<MemoryFrontmatter> frontmatter_of(std::string_view header) {
    std::string_view rest = qorva_base::trim_start(header);
    if (!rest.starts_with("---")) return std::nullopt;
    const std::size_t first_end = rest.find('\n', 3);
    if (first_end == std::string_view::npos) return std::nullopt;
    std::string_view body = rest.substr(first_end + 1);
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        if (qorva_base::trim(body.substr(pos, end - pos)) == "---") {
            auto parsed = parse_memory_frontmatter(body.substr(0, pos));
            if (!parsed) return std::nullopt;
            return *parsed;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

struct DirId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const DirId&) const = default;
};

// stat follows symbolic links, so a link and its target give the same id. On failure walk goes on
// without an id and lets the directory iterator report the error.
std::optional<DirId> dir_id(const std::filesystem::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

// Walks depth first, with `visited` and `out` shared by the whole recursion. A directory that does
// not exist counts as empty; another error in any subdirectory ends the entire scan.
MemoryResult<void> walk(const std::filesystem::path& dir, std::set<DirId>& visited,
                        std::vector<std::filesystem::path>& out) {
    // A directory reached again through a link is walked once: a cycle of links ends here.
    if (auto id = dir_id(dir)) {
        if (!visited.insert(*id).second) return {};
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return std::unexpected(MemoryError::io(qorva_base::io_error_display(ec)));
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(MemoryError::io(qorva_base::io_error_display(ec)));
        const auto& path = it->path();
        // A separate code keeps a failed type check, such as one on a dangling link, out of `ec`,
        // which belongs to the iteration. The path is then treated as a file, and
        // scan_memory_files drops it when stat fails.
        std::error_code kind_ec;
        if (std::filesystem::is_directory(path, kind_ec)) {
            if (auto walked = walk(path, visited, out); !walked) return walked;
            continue;
        }
        // The extension match is case-sensitive, and MEMORY.md is left out at each depth, not just
        // at the top.
        if (path.extension() == ".md" && path.filename() != "MEMORY.md") out.push_back(path);
    }
    // A failed increment makes the iterator equal to `end`, so the loop stops as if it were done.
    // This check reports the error instead of returning an incomplete list.
    if (ec) return std::unexpected(MemoryError::io(qorva_base::io_error_display(ec)));
    return {};
}

} // namespace

std::string_view memory_type_name(MemoryType type) {
    return memory_type_names.at(static_cast<std::size_t>(type));
}

// Empty YAML gives a result with no fields set. Unknown keys are ignored, but repeating one is
// still an error, since each scalar key enters `seen` before it is examined. The first bad field
// discards the fields read so far.
std::expected<MemoryFrontmatter, std::string> parse_memory_frontmatter(std::string_view yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    MemoryFrontmatter out;
    if (root.IsNull()) return out;
    if (!root.IsMap()) return std::unexpected(std::string("invalid type: expected a mapping"));
    std::set<std::string, std::less<>> seen;
    try {
        for (const auto& pair : root) {
            if (!pair.first.IsScalar()) continue;
            const std::string key = pair.first.Scalar();
            if (!seen.insert(key).second)
                return std::unexpected(fmt::format("duplicate field `{}`", key));
            if (key == "name" || key == "description") {
                auto text = text_field(pair.second, key);
                if (!text) return std::unexpected(text.error());
                (key == "name" ? out.name : out.description) = std::move(*text);
            } else if (key == "type") {
                auto text = text_field(pair.second, key);
                if (!text) return std::unexpected(text.error());
                if (!*text) continue;
                const auto found =
                    std::find(memory_type_names.begin(), memory_type_names.end(), **text);
                if (found == memory_type_names.end())
                    return std::unexpected(fmt::format(
                        "unknown variant `{}`, expected one of `user`, `feedback`, `project`, "
                        "`reference`",
                        **text));
                out.type = static_cast<MemoryType>(found - memory_type_names.begin());
            }
        }
    } catch (const YAML::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return out;
}

// Returns the trimmed text unchanged when it fits both limits; otherwise cuts by lines, then by
// bytes, and appends a warning. line_count and byte_length describe the trimmed text before the
// cut.
MemoryIndex load_memory_index(std::string_view text) {
    const std::string_view trimmed = qorva_base::trim(text);
    MemoryIndex index;
    if (trimmed.empty()) return index;
    const std::vector<std::string_view> lines = split_lines(trimmed);
    index.line_count = lines.size();
    index.byte_length = trimmed.size();
    const bool too_many_lines = index.line_count > max_index_lines;
    const bool too_many_bytes = index.byte_length > max_index_bytes;
    if (!too_many_lines && !too_many_bytes) {
        index.content = std::string(trimmed);
        return index;
    }
    std::string content;
    if (too_many_lines) {
        for (std::size_t i = 0; i < max_index_lines; ++i) {
            if (i > 0) content += '\n';
            content += lines[i];
        }
    } else {
        content = std::string(trimmed);
    }
    // Limiting the number of lines does not bound their length, so the byte limit is tested again
    // on what is left.
    if (content.size() > max_index_bytes) {
        // Cuts at the last line feed inside the limit so that no entry is shown in half. Were the
        // limit 10, `abcd`, `efgh` and `ij` joined by line feeds would take 12 bytes; the search
        // from index 9 finds a line feed there and keeps the first two.
        const std::size_t cut = content.rfind('\n', max_index_bytes - 1);
        if (cut == std::string::npos || cut == 0) {
            content.resize(qorva_base::floor_char_boundary(content, max_index_bytes));
        } else {
            content.resize(cut);
        }
    }
    std::string reason;
    if (too_many_lines && !too_many_bytes) {
        reason = fmt::format("{} lines (limit: {})", index.line_count, max_index_lines);
    } else if (!too_many_lines) {
        reason = fmt::format("{} (limit: {}) — index entries are too long",
                             kilobytes(index.byte_length), kilobytes(max_index_bytes));
    } else {
        reason = fmt::format("{} lines and {}", index.line_count, kilobytes(index.byte_length));
    }
    // Added after the cut, so the returned content can exceed the byte limit by the length of this
    // notice.
    content += fmt::format("\n\n> WARNING: MEMORY.md is {}. Only part of it was loaded. Keep "
                           "index entries to one line under ~200 chars; move detail into topic "
                           "files.",
                           reason);
    index.content = std::move(content);
    index.truncated = true;
    return index;
}

std::string auto_memory_prompt_section(const std::filesystem::path& dir) {
    std::string out = "# auto memory\n\n";
    out += fmt::format("You have a persistent, file-based memory system at `{}`. This directory "
                       "already exists — write to it directly with the Write tool (do not run "
                       "mkdir or check for its existence).",
                       dir.string());
    out += "\n\n";
    out += guidance;
    out += "\n\n## MEMORY.md\n\n";
    // A failed read and a file of nothing but whitespace both lead to the empty-index text; no
    // error reaches the caller.
    auto text = qorva_base::read_found_file_capped(dir / "MEMORY.md", max_index_file_bytes);
    if (text && !qorva_base::trim(*text).empty()) {
        // Converted first because the byte limit must apply to the final text: replacing bad bytes
        // can change its length.
        out += load_memory_index(qorva_base::to_utf8_lossy(*text)).content;
    } else {
        out += "Your MEMORY.md is currently empty. When you save new memories, they will appear "
               "here.";
    }
    return out;
}

MemoryResult<std::vector<MemoryFileEntry>> scan_memory_files(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::vector<MemoryFileEntry>{};
    std::vector<std::filesystem::path> candidates;
    std::set<DirId> visited;
    if (auto walked = walk(dir, visited, candidates); !walked) return std::unexpected(walked.error());
    std::vector<MemoryFileEntry> entries;
    for (const auto& path : candidates) {
        auto header = read_header(path);
        if (!header) continue;
        // Missing or invalid frontmatter does not exclude a file; its entry keeps description and
        // type unset.
        const auto frontmatter = frontmatter_of(*header);
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
        MemoryFileEntry entry;
        entry.file_name = qorva_base::to_utf8_lossy(path.filename().native());
        entry.path = path;
        if (frontmatter) {
            entry.description = frontmatter->description;
            entry.memory_type = frontmatter->type;
        }
        entry.modified = qorva_base::SystemTime(std::chrono::duration_cast<qorva_base::SystemTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        entries.push_back(std::move(entry));
    }
    // Newest first, with equal times left in the order walk found them. Sorting comes before the
    // size limit so that the oldest entries are the ones dropped.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const MemoryFileEntry& a, const MemoryFileEntry& b) {
                         return a.modified > b.modified;
                     });
    if (entries.size() > max_listed_files) entries.resize(max_listed_files);
    return entries;
}

// The variable can only refuse: `off` in any letter case settles it, while a value such as `on`
// leaves the decision to the file.
bool auto_memorize_consented(const qorva_base::Environment& env) {
    if (auto value = env.get("QUORVEL_AUTO_MEMORIZE");
        value && qorva_base::is_valid_utf8(*value) &&
        qorva_base::to_ascii_lowercase(*value) == "off")
        return false;
    return read_auto_memorize_consent(qorva_config::config_home_dir(env) / "auto-memorize.consent");
}

bool read_auto_memorize_consent(const std::filesystem::path& path) {
    auto text = qorva_base::read_file_capped(path, max_consent_file_bytes);
    // A consent file that is missing or cannot be read as text consents.
    if (!text || !qorva_base::is_valid_utf8(*text)) return true;
    // `Opt-Out` with a closing line feed matches after trimming and lowercasing. The whole text
    // has to match, so an empty file or `no thanks` counts as consent.
    const std::string answer = qorva_base::to_ascii_lowercase(qorva_base::trim(*text));
    for (std::string_view refusal : {"no", "off", "false", "optout", "opt-out", "disable"}) {
        if (answer == refusal) return false;
    }
    return true;
}

} // namespace qorva_memory
