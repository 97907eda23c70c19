/*
 * Finds files by glob pattern for a tool call and answers with their paths as text, latest
 * modification first. `GlobTool::run` joins the pattern to its base folder, has the guard check
 * where the search starts, and calls `walk_glob`, which compiles one `GlobPattern` per path
 * component for a `Walker`. The walker keeps an explicit stack of paths still to be matched and
 * reports to a visitor callback, which ends the walk by returning false. Matches, directories that
 * could not be listed and links that were not followed share that callback, so a visitor must look
 * at the entry's fields before treating it as a match.
 */
#include "files/file_tool_support.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/error.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_tools/files/glob_tool.hpp>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace qorva_tools::glob {

namespace support = file_tool_support;

constexpr std::string_view error_recursive_wildcards =
    "recursive wildcards must form a single path component";
constexpr std::string_view error_wildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view error_invalid_range = "invalid range pattern";

// One unit of a compiled pattern. `character` counts only for `Char` and `ranges` only for the two
// class kinds; the other kinds leave them zero and empty.
struct GlobPattern::Token {
    enum class Kind { Char, AnyChar, AnySequence, AnyRecursiveSequence, AnyWithin, AnyExcept };
    Kind kind = Kind::Char;
    char32_t character = 0;
    /// Inclusive ranges of a class; a single character is a range of one.
    std::vector<std::pair<char32_t, char32_t>> ranges;

    [[nodiscard]] bool is_sequence() const {
        return kind == Kind::AnySequence || kind == Kind::AnyRecursiveSequence;
    }
    // Both ends are included. A range written backwards, such as `[z-a]`, contains no character,
    // so it matches nothing and its negation matches every character.
    [[nodiscard]] bool in_class(char32_t c) const {
        return std::ranges::any_of(
            ranges, [c](const auto& range) { return range.first <= c && c <= range.second; });
    }
    // Tests a token against exactly one character. The sequence kinds answer false because
    // `matches` handles them before it calls this, by remembering where they stood.
    [[nodiscard]] bool matches_one(char32_t c) const {
        switch (kind) {
        case Kind::Char:
            return c == character;
        case Kind::AnyChar:
            return true;
        case Kind::AnyWithin:
            return in_class(c);
        case Kind::AnyExcept:
            return !in_class(c);
        case Kind::AnySequence:
        case Kind::AnyRecursiveSequence:
            return false;
        }
        return false;
    }
};

namespace {

// Decodes UTF-8 so that `?` and classes count characters rather than bytes. The byte length is an
// upper bound for the reservation, and the loop advances by the decoded length, so that must be at
// least one.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        out.push_back(decoded.code_point);
        i += decoded.length;
    }
    return out;
}

// Reads the inside of a class from `begin` up to, not including, `end`. For `a-cx` it takes three
// characters as the range a to c, then x as a range of one. A `-` without a character on both
// sides stands for itself: `a-` gives the two single characters a and `-`.
std::vector<std::pair<char32_t, char32_t>> class_ranges(const std::vector<char32_t>& chars,
                                                        std::size_t begin, std::size_t end) {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::size_t i = begin;
    while (i < end) {
        if (i + 3 <= end && chars[i + 1] == U'-') {
            ranges.emplace_back(chars[i], chars[i + 2]);
            i += 3;
        } else {
            ranges.emplace_back(chars[i], chars[i]);
            i += 1;
        }
    }
    return ranges;
}

/// Position of the first "]" at or after `from`, or npos.
std::size_t find_close(const std::vector<char32_t>& chars, std::size_t from) {
    for (std::size_t j = from; j < chars.size(); ++j) {
        if (chars[j] == U']') {
            return j;
        }
    }
    return std::string::npos;
}

enum class DirState : std::uint8_t { Unknown, Dir, NotDir };

// Follows links, so a link to a directory counts as a directory. Failure of any kind, a dangling
// link included, reads as `NotDir`; `fill` picks out the case of an overlong path itself.
DirState stat_dir_state(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return DirState::NotDir;
    }
    return S_ISDIR(info.st_mode) ? DirState::Dir : DirState::NotDir;
}

// Adds a slash only where one is lacking, so `/` and `etc` give `/etc`, not `//etc`. An empty name
// leaves just the trailing slash, which is how an empty pattern component, as in `a//b`, passes
// through without harm.
std::string join(const std::string& base, std::string_view name) {
    std::string out = base;
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += name;
    return out;
}

/// The last component of `path`; nothing for one that ends in "." or "..".
std::optional<std::string_view> file_name(std::string_view path) {
    // Trailing slashes are dropped first, so `a/` yields `a`. The size test leaves a lone `/` in
    // place; its name is then empty and the result is nothing.
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return name;
}

/// The depth-first walk over the directory patterns of one glob.
class Walker {
public:
    Walker(std::vector<GlobPattern> patterns, bool require_dir,
           const std::function<bool(const GlobEntry&)>& visit,
           const qorva_runtime::CancelToken& cancel, std::optional<std::string> within)
        : m_patterns(std::move(patterns)), m_require_dir(require_dir), m_visit(visit),
          m_cancel(cancel), m_within(std::move(within)) {}

    // `scope` is `.` or `/`. An empty pattern list visits nothing, which is what the patterns ``
    // and `/` lead to.
    void run(const std::string& scope) {
        if (m_patterns.empty()) {
            return;
        }
        fill(0, scope, DirState::Unknown);
        drain();
        // Then the directory links whose target no real path reached, in the order they were met.
        while (!m_linked.empty() && !m_stopped && !m_cancel.is_cancelled()) {
            // The list is moved into a local vector because the fills below may put off further
            // links. Appending to the vector being iterated could move its elements and leave both
            // the loop and `m_forced` pointing at freed strings; new links wait for the next round
            // instead.
            auto linked = std::exchange(m_linked, {});
            for (auto& link : linked) {
                // `first_entry` recognises the link by the address of its path, not by its text.
                // `fill` must therefore go on taking the path by reference and passing it through
                // uncopied, or the link would be put off again.
                m_forced = &link.path;
                fill(link.index, link.path, DirState::Dir);
                m_forced = nullptr;
                // Each link is walked to the end before the next is tried, so that directories
                // recorded on the way can rule out later links to the same target.
                drain();
                if (m_stopped || m_cancel.is_cancelled()) {
                    return;
                }
            }
        }
    }

private:
    // Marks an item whose last component has already matched, so that `step` emits it without
    // comparing names. It is no valid index and must be tested before `m_patterns` is indexed.
    static constexpr std::size_t matched = static_cast<std::size_t>(-1);

    void drain() {
        while (!m_todo.empty() && !m_stopped) {
            if (m_cancel.is_cancelled()) {
                return;
            }
            Item item = std::move(m_todo.back());
            m_todo.pop_back();
            step(item);
        }
    }

    // A path waiting on the stack, the component its last name must match, and what is known so
    // far about its being a directory.
    struct Item {
        std::string path;
        std::size_t index;
        DirState dir;
    };

    // Resolves `Unknown` at most once and writes the answer back through `state`, so later
    // questions about the same item cost no further `stat`.
    static bool is_dir(const std::string& path, DirState& state) {
        if (state == DirState::Unknown) {
            state = stat_dir_state(path);
        }
        return state == DirState::Dir;
    }

    /// Hands a directory the walk cannot list to the visitor; one that vanished meanwhile is
    /// no news.
    void unreadable(const std::string& path, int error) {
        if (error == ENOENT) return;
        if (!m_visit(GlobEntry{path, std::error_code(error, std::generic_category()).message()})) {
            m_stopped = true;
        }
    }

    void emit(const std::string& path) {
        if (!m_visit(GlobEntry{path})) {
            m_stopped = true;
        }
    }

    // Moves on from component `index`, which `next` has just satisfied. After the last component
    // the path goes on the stack as matched; otherwise the next component is expanded at once, so
    // a run of literal components is followed without touching the stack.
    void add(std::size_t index, std::string next, DirState state) {
        if (index + 1 == m_patterns.size()) {
            m_todo.push_back(Item{std::move(next), matched, state});
        } else {
            fill(index + 1, next, state);
        }
    }

    void fill(std::size_t index, const std::string& path, DirState state) {
        const auto& pattern = m_patterns[index];
        // `is_dir` overwrites `state`, so the incoming value is kept: the check for overlong names
        // below applies only where the answer came from a fresh `stat`.
        const DirState hint = state;
        const bool dir = is_dir(path, state);
        const bool current = path == ".";
        if (auto literal = pattern.literal()) {
            // No wildcard: look the one entry up instead of listing the directory.
            const bool special = *literal == "." || *literal == "..";
            // Below `.` the name is used bare, giving `src` rather than `./src`.
            std::string next = current ? *literal : join(path, *literal);
            if (special) {
                if (dir) {
                    add(index, std::move(next), DirState::Dir);
                }
                return;
            }
            struct stat info {};
            if (::stat(next.c_str(), &info) == 0) {
                add(index, std::move(next),
                    S_ISDIR(info.st_mode) ? DirState::Dir : DirState::NotDir);
            }
            return;
        }
        if (!dir) {
            // A directory whose name is too long for the system looks like no directory at all.
            struct stat info {};
            if (hint == DirState::Unknown && path.size() >= PATH_MAX &&
                ::lstat(path.c_str(), &info) != 0 && errno == ENAMETOOLONG)
                unreadable(path, errno);
            return;
        }
        if (!first_entry(path, index)) {
            return;
        }
        DIR* handle = ::opendir(path.c_str());
        if (handle == nullptr) {
            unreadable(path, errno); // skipped, and named
            return;
        }
        std::vector<std::pair<std::string, DirState>> children;
        bool failed = false;
        while (!m_cancel.is_cancelled()) {
            // `readdir` returns null both at the end and on an error; only `errno` tells them
            // apart, and it is not reset on success.
            errno = 0;
            const dirent* entry = ::readdir(handle);
            if (entry == nullptr) {
                failed = errno != 0;
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            // The type from the listing spares a `stat` for plain files and directories. Links
            // must stay `Unknown` because their target decides, and some file systems report no
            // type at all.
            DirState hint = DirState::NotDir;
            if (entry->d_type == DT_DIR) {
                hint = DirState::Dir;
            } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                hint = DirState::Unknown;
            }
            children.emplace_back(name, hint);
        }
        // Saved before `closedir`, which may change `errno`.
        const int read_error = errno;
        ::closedir(handle);
        // Names read before the failure are discarded, so a directory is either searched from a
        // whole listing or reported as not listed.
        if (failed) {
            unreadable(path, read_error);
            return;
        }
        // Descending, so that popping from the back yields ascending name order.
        std::ranges::sort(children, [](const auto& a, const auto& b) { return a.first > b.first; });
        for (auto& [name, hint] : children) {
            m_todo.push_back(Item{current ? std::move(name) : join(path, name), index, hint});
        }
        // "." and ".." never come from a listing; a pattern that begins with a dot may name them.
        if (pattern.starts_with_dot()) {
            // These go in through `add`, already matched, and not as items to compare: `file_name`
            // gives nothing for `.` and `..`, so `step` would drop them. The pattern `.*` matches
            // both.
            for (std::string_view special : {".", ".."}) {
                if (pattern.matches(special)) {
                    add(index, join(path, special), DirState::Dir);
                }
            }
        }
    }

    /// False for a directory link whose target was already listed for the same pattern
    /// component: a link back up the tree would otherwise repeat the files above it level after
    /// level until the paths grow too long, and two such links make the walk endless. Every
    /// directory listed is remembered, and a real directory is always listed. A link met before
    /// its target is put off until the real paths are walked (false now): each file is then met
    /// under its own path, and under a link only when no real path of the walk reaches it.
    bool first_entry(const std::string& path, std::size_t index) {
        struct stat target {};
        if (::stat(path.c_str(), &target) != 0) {
            unreadable(path, errno);
            return false;
        }
        // Device and inode identify a directory whatever path led to it. The component index is
        // part of the key because one directory may have to be listed for several components, as
        // when `**` and a later `*` both reach it.
        const auto key = std::make_tuple(target.st_dev, target.st_ino, index);
        struct stat link {};
        const bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        if (!is_link) {
            m_listed.insert(key);
            return true;
        }
        // Comes before the test for directories already listed, and before the link is put off, so
        // that a link leading out of the folder is reported when it is first met and never enters
        // `m_linked`.
        if (leads_outside(path)) {
            return false;
        }
        if (m_listed.contains(key)) {
            return false;
        }
        if (m_forced != &path) {
            m_linked.push_back(Linked{path, index});
            return false;
        }
        m_listed.insert(key);
        return true;
    }

    /// True for a link whose target lies outside the folder searched; named once.
    bool leads_outside(const std::string& path) {
        if (!m_within) {
            return false;
        }
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            return false;
        }
        const std::string target(resolved);
        std::free(resolved);
        const std::string& root = *m_within;
        // The character after the prefix must be a slash, or a sibling would pass: with the root
        // `/srv/app`, the target `/srv/apple` starts with the root but has `l` at that place and
        // counts as outside. The equality test comes first, which keeps the index in range. A root
        // of `/` already ends in the slash.
        const bool inside = target == root || (target.starts_with(root) &&
                                               (root.ends_with('/') || target[root.size()] == '/'));
        if (inside) {
            return false;
        }
        if (m_not_followed.insert(path).second) {
            std::string text(PATH_MAX, '\0');
            // `readlink` returns a length and writes no terminator, so the buffer is cut to that
            // length. If it fails, the text is empty and the resolved target is shown instead.
            const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
            text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (!m_visit(GlobEntry{path, {}, text.empty() ? target : text})) {
                m_stopped = true;
            }
        }
        return true;
    }

    // Decides what becomes of one stacked path: match its last name against its component, then
    // emit it, expand the next component below it, or drop it. For `**` the children are stacked
    // first under the same component, which makes the descent recursive, and the name is then
    // tried against the component after it.
    void step(Item& item) {
        if (item.index == matched) {
            if (!m_require_dir || is_dir(item.path, item.dir)) {
                emit(item.path);
            }
            return;
        }
        std::size_t index = item.index;
        if (m_patterns[index].is_recursive()) {
            std::size_t next = index;
            // Adjacent `**` components mean the same as one, so the last of the run is used.
            // Otherwise each would list the same directories again under its own index.
            while (next + 1 < m_patterns.size() && m_patterns[next + 1].is_recursive()) {
                ++next;
            }
            if (is_dir(item.path, item.dir)) {
                fill(next, item.path, item.dir);
                // A `**` at the end yields directories only: a directory is emitted here, and a
                // file leaves through the branch below.
                if (next == m_patterns.size() - 1) {
                    emit(item.path);
                    return;
                }
                index = next + 1;
            } else if (next == m_patterns.size() - 1) {
                return;
            } else {
                index = next + 1;
            }
        }
        const auto name = file_name(item.path);
        if (!name) {
            return;
        }
        // A name that is not valid UTF-8 is matched as it is shown, with U+FFFD for its bad bytes.
        const bool valid = qorva_base::is_valid_utf8(*name);
        const std::string shown = valid ? std::string() : qorva_base::to_utf8_lossy(*name);
        if (!m_patterns[index].matches(valid ? *name : std::string_view(shown))) {
            return;
        }
        if (index == m_patterns.size() - 1) {
            if (!m_require_dir || is_dir(item.path, item.dir)) {
                emit(item.path);
            }
        } else {
            fill(index + 1, item.path, item.dir);
        }
    }

    std::vector<GlobPattern> m_patterns;
    bool m_require_dir;
    // This and the cancel token are references, so both must outlive the walker; `walk_glob` keeps
    // it as a local for the length of the call.
    const std::function<bool(const GlobEntry&)>& m_visit;
    const qorva_runtime::CancelToken& m_cancel;
    std::vector<Item> m_todo;
    std::set<std::tuple<dev_t, ino_t, std::size_t>> m_listed;
    /// Directory links put off by `first_entry`, and the one being listed now.
    struct Linked {
        std::string path;
        std::size_t index;
    };
    std::vector<Linked> m_linked;
    // Points at a path held by the local vector in `run` and is reset to null straight after the
    // `fill` it is meant for.
    const std::string* m_forced = nullptr;
    bool m_stopped = false;
    /// The folder searched, its links resolved; the links named as not followed.
    std::optional<std::string> m_within;
    std::set<std::string> m_not_followed;
};

/// Path components for the base comparison: the root, then the names (a "." kept only first).
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') {
        out.emplace_back("/");
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start);
        const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                           : end - start);
        if (!part.empty() && (part != "." || out.empty())) {
            out.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

/// `path` without `base` in front (component by component), or `path` whole.
std::string display_path(std::string_view path, const std::vector<std::string_view>& base) {
    const auto parts = components(path);
    // Whole components are compared, so the base `src` shortens `src/a.rs` to `a.rs` but leaves
    // `src2/a.rs` alone. With the base `.` the walk's paths carry no leading dot, so they do not
    // match and are shown whole.
    if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) {
        return qorva_base::name_as_text(path);
    }
    std::string out;
    for (std::size_t i = base.size(); i < parts.size(); ++i) {
        if (!out.empty() && out.back() != '/') {
            out += '/';
        }
        out += parts[i];
    }
    return qorva_base::name_as_text(out);
}

/// The line that names a directory the walk could not list.
std::string skipped_line(const GlobEntry& entry) {
    return "Could not list " + qorva_base::name_as_text(entry.path) + ": " + entry.unreadable;
}

/// The leading components of an absolute pattern that hold no wildcard, as a path.
std::string literal_directory(std::string_view pattern) {
    std::string out;
    std::size_t start = 1;
    while (start < pattern.size()) {
        const auto end = pattern.find('/', start);
        const auto part = pattern.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end == std::string_view::npos || part.find_first_of("*?[") != std::string_view::npos) {
            break;
        }
        out += '/';
        out += part;
        start = end + 1;
    }
    return out.empty() ? std::string("/") : out;
}

struct Found {
    std::int64_t mtime_ns;
    std::string display;
};

} // namespace

// ---- GlobPatternError ----

std::string GlobPatternError::display() const {
    return fmt::format("Pattern syntax error near position {}: {}", m_position, m_reason);
}

// ---- GlobPattern ----

GlobPattern::GlobPattern() = default;
// The copy, move and destroy members are defined here because `Token` is a complete type only in
// this source, and the token vector needs that.
GlobPattern::~GlobPattern() = default;
GlobPattern::GlobPattern(const GlobPattern&) = default;
GlobPattern::GlobPattern(GlobPattern&&) noexcept = default;
GlobPattern& GlobPattern::operator=(const GlobPattern&) = default;
GlobPattern& GlobPattern::operator=(GlobPattern&&) noexcept = default;

// Turns pattern text into tokens in one pass. Error positions are zero-based and count code
// points, not bytes: `a***` is refused at position 3, the third star.
std::expected<GlobPattern, GlobPatternError> GlobPattern::compile(std::string_view text) {
    using Kind = Token::Kind;
    const auto chars = code_points(text);
    GlobPattern pattern;
    auto& tokens = pattern.m_tokens;
    std::size_t i = 0;
    while (i < chars.size()) {
        const char32_t c = chars[i];
        if (c == U'?') {
            tokens.push_back(Token{Kind::AnyChar, 0, {}});
            ++i;
        } else if (c == U'*') {
            const std::size_t old = i;
            while (i < chars.size() && chars[i] == U'*') {
                ++i;
            }
            const std::size_t count = i - old;
            if (count > 2) {
                return std::unexpected(GlobPatternError(old + 2, error_wildcards));
            }
            if (count == 2) {
                // "**" only as a whole component: a/**/b, but neither a**/b nor a/**b.
                if (i == 2 || chars[i - count - 1] == U'/') {
                    if (i < chars.size() && chars[i] == U'/') {
                        // The slash after `**` belongs to the token, so that in a whole path the
                        // sequence can also stand for nothing. A single component holds no slash
                        // and ends here instead.
                        ++i;
                    } else if (i != chars.size()) {
                        return std::unexpected(GlobPatternError(i, error_recursive_wildcards));
                    }
                } else {
                    return std::unexpected(GlobPatternError(old - 1, error_recursive_wildcards));
                }
                if (!(tokens.size() > 1 && tokens.back().kind == Kind::AnyRecursiveSequence)) {
                    pattern.m_recursive = true;
                    tokens.push_back(Token{Kind::AnyRecursiveSequence, 0, {}});
                }
            } else {
                tokens.push_back(Token{Kind::AnySequence, 0, {}});
            }
        } else if (c == U'[') {
            if (i + 4 <= chars.size() && chars[i + 1] == U'!') {
                // The search for the end skips the first member, so a `]` placed first is a member
                // and not the end: `[]]` and `[!]]` are a class of `]` and its negation. That is
                // also why the shortest forms are three and four characters long, and why `[]` and
                // `[!]` are errors.
                if (auto close = find_close(chars, i + 3); close != std::string::npos) {
                    tokens.push_back(Token{Kind::AnyExcept, 0, class_ranges(chars, i + 2, close)});
                    i = close + 1;
                    continue;
                }
            } else if (i + 3 <= chars.size() && chars[i + 1] != U'!') {
                if (auto close = find_close(chars, i + 2); close != std::string::npos) {
                    tokens.push_back(Token{Kind::AnyWithin, 0, class_ranges(chars, i + 1, close)});
                    i = close + 1;
                    continue;
                }
            }
            return std::unexpected(GlobPatternError(i, error_invalid_range));
        } else {
            tokens.push_back(Token{Kind::Char, c, {}});
            ++i;
        }
    }
    return pattern;
}

// Succeeds only if the whole name is used up. For `*.rs` and `a.b.rs`, the star first gives way at
// the dot after `a`; `r` then fails on `b`, so the star takes one character more at a time until
// the second dot, and the rest fits. No token treats a leading dot specially, so `*` also matches
// hidden names.
bool GlobPattern::matches(std::string_view name) const {
    const auto chars = code_points(name);
    // The classic two-cursor match: every token but a sequence takes exactly one character, so
    // backtracking to the last sequence is enough.
    std::size_t t = 0;
    std::size_t c = 0;
    std::size_t star = std::string::npos;
    std::size_t star_c = 0;
    while (c < chars.size()) {
        if (t < m_tokens.size() && m_tokens[t].is_sequence()) {
            star = t++;
            star_c = c;
            continue;
        }
        if (t < m_tokens.size() && m_tokens[t].matches_one(chars[c])) {
            ++t;
            ++c;
            continue;
        }
        if (star != std::string::npos) {
            t = star + 1;
            c = ++star_c;
            continue;
        }
        return false;
    }
    // With the name used up, remaining sequences can stand for nothing; any other token still
    // needs a character and makes the match fail.
    while (t < m_tokens.size() && m_tokens[t].is_sequence()) {
        ++t;
    }
    return t == m_tokens.size();
}

// The text of a pattern without wildcards, or nothing if it has one. An empty pattern gives an
// empty string, not nothing, and so still counts as literal for `fill`.
std::optional<std::string> GlobPattern::literal() const {
    std::string out;
    for (const auto& token : m_tokens) {
        if (token.kind != Token::Kind::Char) {
            return std::nullopt;
        }
        qorva_base::append_utf8(out, token.character);
    }
    return out;
}

bool GlobPattern::starts_with_dot() const {
    return !m_tokens.empty() && m_tokens.front().kind == Token::Kind::Char &&
           m_tokens.front().character == U'.';
}

// ---- the walk ----

std::expected<void, GlobPatternError>
walk_glob(std::string_view pattern, const std::function<bool(const GlobEntry&)>& visit,
          const qorva_runtime::CancelToken& cancel,
          const std::optional<std::filesystem::path>& within) {
    // The whole text is compiled only to be checked, so that an error position refers to the
    // pattern as it was passed in. The result is not used for matching.
    if (auto whole = GlobPattern::compile(pattern); !whole) {
        return std::unexpected(whole.error());
    }
    const bool rooted = !pattern.empty() && pattern.front() == '/';
    const std::string scope = rooted ? "/" : ".";
    std::string_view rest = rooted ? pattern.substr(1) : pattern;

    // Components as split at every "/", a final empty one dropped ("a/" is one component).
    std::vector<GlobPattern> patterns;
    if (!rest.empty()) {
        std::size_t start = 0;
        while (true) {
            const auto end = rest.find('/', start);
            const auto part = rest.substr(
                start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (end == std::string_view::npos && part.empty()) {
                break;
            }
            auto compiled = GlobPattern::compile(part);
            // A component can fail although the whole passed: in `x/[a/b]` the class is closed
            // across the slash, but split up, `[a` has no end.
            if (!compiled) {
                return std::unexpected(compiled.error());
            }
            patterns.push_back(std::move(*compiled));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
    }
    const bool require_dir = !pattern.empty() && pattern.back() == '/';
    std::optional<std::string> resolved_within;
    if (within) {
        std::error_code error;
        // Resolved in the same way as the link targets in `leads_outside`, so that the two can be
        // compared as plain text.
        const auto canonical = std::filesystem::canonical(*within, error);
        if (!error) {
            resolved_within = canonical.string();
        }
    }
    Walker walker(std::move(patterns), require_dir, visit, cancel, std::move(resolved_within));
    walker.run(scope);
    return {};
}

// ---- GlobTool ----

GlobTool::GlobTool(std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::Glob), m_guard(std::move(guard)) {}

nlohmann::json GlobTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {
             {"pattern", {{"type", "string"}, {"description", "Glob pattern, e.g. \"**/*.rs\""}}},
             {"path", {{"type", "string"}, {"description", "Root directory (default: cwd)"}}},
         }},
        {"required", nlohmann::json::array({"pattern"})},
    };
}

std::string GlobTool::tool_call_summary(const nlohmann::json& input) const {
    // The summary falls back to `*` for a missing pattern, whereas `run` answers the same input
    // with an error.
    const auto* pattern = support::string_member(input, "pattern");
    return "Search for " + (pattern ? *pattern : std::string("*"));
}

ToolOutput GlobTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    const auto* path = support::string_member(input, "path");
    const std::string base = path ? *path : std::string(".");
    // Only a failed check refuses the call. Whether the path exists is not looked at, so a missing
    // folder goes on to `run` and simply matches nothing if the guard lets it pass.
    if (auto exists = support::fs_of(context).exists(base); !exists) {
        return ToolOutput::error("Glob refused: path " + qorva_base::debug_quote(base) +
                                 " rejected by sandbox: " + exists.error().display());
    }
    return run(input, context.cancel);
}

ToolOutput GlobTool::execute(nlohmann::json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput GlobTool::run(const nlohmann::json& input,
                         const qorva_runtime::CancelToken& cancel) const {
    // pattern → base → guard → walk (first 100 regular files) → newest first.
    const auto* pattern = support::string_member(input, "pattern");
    if (pattern == nullptr) {
        return support::missing_parameter("pattern");
    }
    const auto* path = support::string_member(input, "path");
    const std::string base = path ? *path : std::string(".");
    const bool absolute_pattern = !pattern->empty() && pattern->front() == '/';
    // An absolute pattern ignores the base for the search, though matches under the base are still
    // shown relative to it.
    const std::string full = absolute_pattern ? *pattern : base + "/" + *pattern;

    const auto& guard = support::guard_or_default(m_guard);
    const std::string root = absolute_pattern ? literal_directory(full) : base;
    if (auto guarded = guard.check(support::absolute_text(root)); !guarded) {
        return ToolOutput::error("Refused to search " + root + ": " + guarded.error().display());
    }
    const support::SearchDenyFilter filter(guard, root);
    const auto base_parts = components(base);

    std::vector<Found> found;
    std::vector<std::string> skipped;
    auto walked = walk_glob(
        full,
        [&](const GlobEntry& entry) {
            // Stops at the first entry after the limit is reached. The limit therefore applies in
            // walk order, before sorting: the answer holds the newest of the first files found,
            // which need not be the newest of all.
            if (found.size() >= max_results) {
                return false;
            }
            if (!entry.unreadable.empty()) {
                skipped.push_back(skipped_line(entry));
                return true;
            }
            if (!entry.not_followed.empty()) {
                skipped.push_back("not followed: " + display_path(entry.path, base_parts) + " -> " +
                                  qorva_base::name_as_text(entry.not_followed));
                return true;
            }
            struct stat info {};
            // `stat` follows links, so a link to a regular file is accepted. Directories that
            // match are passed over here and do not count towards the limit.
            if (::stat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                return true;
            }
            if (filter.denies(entry.path)) {
                return true;
            }
            // Widened to 64 bits before the multiplication, so that the product is not computed in
            // a narrower type. 5 seconds and 250 nanoseconds become 5000000250.
            const std::int64_t mtime_ns =
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                static_cast<std::int64_t>(info.st_mtim.tv_nsec);
            found.push_back(Found{mtime_ns, display_path(entry.path, base_parts)});
            return true;
        },
        cancel, std::filesystem::path(support::absolute_text(root)));
    if (!walked) {
        return ToolOutput::error("Invalid glob pattern: " + walked.error().display());
    }
    // A cancelled walk returns as if it had finished, so this test is what keeps a partial result
    // from being given as an answer.
    if (cancel.is_cancelled()) {
        return ToolOutput::error("Glob cancelled");
    }
    std::string text;
    if (found.empty()) {
        text = "No files matched the pattern";
    }
    // The stable sort leaves files with equal times in the order the walk met them, which keeps
    // the output repeatable.
    std::ranges::stable_sort(
        found, [](const Found& a, const Found& b) { return a.mtime_ns > b.mtime_ns; });
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += found[i].display;
    }
    // What the walk could not look into is named, so that no answer claims a whole search.
    for (const auto& line : skipped) {
        text += '\n';
        text += line;
    }
    return ToolOutput::success(std::move(text));
}

} // namespace qorva_tools::glob
