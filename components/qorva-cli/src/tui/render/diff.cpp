/*
 * Turns an old and a new text into coloured diff lines for the terminal. The texts are split and
 * compared line by line, a highlighter colours the resulting lines, and the renderer adds a gutter
 * mark and a background for each kind of line. Highlighting goes through a process-wide cache
 * guarded by a mutex, while the comparison itself runs on every call. The default highlighter is
 * chosen once, at first use, from a loadable module or a plain fallback; what that search has to
 * tell the user waits in a second guarded list until it is taken.
 */
#include <qorva_cli/tui/render/diff.hpp>

#include <qorva_base/dynlib.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/siphash.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/program_files.hpp>

#include <atomic>
#include <filesystem>
#include <unistd.h>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Span;
using qorva_term::Style;

namespace {

// Counts highlighter runs, not renders: a cache hit leaves it alone. It is atomic because it is
// raised outside the cache lock.
std::atomic<std::uint64_t> g_highlights{0};

/// Plain text in the dark scheme's foreground (base05 of "ocean").
class PlainHighlighter final : public SyntaxHighlighter {
public:
    std::vector<std::vector<HighlightedPiece>> highlight(std::string_view,
                                                         const std::vector<DiffLine>& lines) const override {
        std::vector<std::vector<HighlightedPiece>> out;
        out.reserve(lines.size());
        for (const auto& l : lines) {
            std::vector<HighlightedPiece> pieces;
            // An empty line gets an empty row rather than an empty piece, so the rows still match
            // the lines by index.
            if (!l.text.empty()) pieces.push_back(HighlightedPiece{l.text, 0xc0, 0xc5, 0xce});
            out.push_back(std::move(pieces));
        }
        return out;
    }
};

/// The dark "ocean" colours of the highlighter's elements.
struct ElementColour {
    std::string_view element;
    std::uint8_t r, g, b;
};
constexpr ElementColour kOcean[] = {
    {"keyword", 0xb4, 0x8e, 0xad},   {"type", 0xeb, 0xcb, 0x8b},        {"classname", 0xeb, 0xcb, 0x8b},
    {"usertype", 0xeb, 0xcb, 0x8b},  {"string", 0xa3, 0xbe, 0x8c},      {"comment", 0x65, 0x73, 0x7e},
    {"number", 0xd0, 0x87, 0x70},    {"preproc", 0xb4, 0x8e, 0xad},     {"function", 0x8f, 0xa1, 0xb3},
    {"symbol", 0xc0, 0xc5, 0xce},    {"cbracket", 0xc0, 0xc5, 0xce},    {"todo", 0xeb, 0xcb, 0x8b},
    {"variable", 0xbf, 0x61, 0x6a},  {"specialchar", 0x96, 0xb5, 0xb4}, {"regexp", 0x96, 0xb5, 0xb4},
    {"label", 0xeb, 0xcb, 0x8b},     {"url", 0x8f, 0xa1, 0xb3},         {"attribute", 0xd0, 0x87, 0x70},
    {"value", 0xa3, 0xbe, 0x8c},     {"property", 0x8f, 0xa1, 0xb3},    {"selector", 0xb4, 0x8e, 0xad},
    {"difflines", 0x96, 0xb5, 0xb4}, {"newfile", 0xa3, 0xbe, 0x8c},     {"oldfile", 0xbf, 0x61, 0x6a},
};

// Copies the text, so the piece does not depend on the buffer the run came from. An element
// missing from the table gets the same foreground as plain text.
HighlightedPiece piece_of(std::string_view text, std::string_view element) {
    for (const auto& c : kOcean)
        if (c.element == element) return HighlightedPiece{std::string(text), c.r, c.g, c.b};
    return HighlightedPiece{std::string(text), 0xc0, 0xc5, 0xce};
}

using HighlightLines = int (*)(const char*, const char* const*, const std::size_t*, std::size_t,
                               void (*)(void*, std::size_t, const char*, std::size_t, const char*), void*, char*,
                               std::size_t);

/// The syntax highlighter library, through the module opened at first use.
class SourceHighlighter final : public SyntaxHighlighter {
public:
    explicit SourceHighlighter(HighlightLines fn) : m_fn(fn) {}
    std::vector<std::vector<HighlightedPiece>> highlight(std::string_view extension,
                                                         const std::vector<DiffLine>& lines) const override {
        std::vector<std::vector<HighlightedPiece>> out(lines.size());
        // Without an extension there is nothing to choose a language by, so the module is not
        // called.
        if (extension.empty()) return PlainHighlighter().highlight(extension, lines);
        std::vector<const char*> ptrs;
        std::vector<std::size_t> lengths;
        for (const auto& l : lines) {
            // These pointers refer to the texts in lines, which stay unchanged until the call
            // returns.
            ptrs.push_back(l.text.data());
            lengths.push_back(l.text.size());
        }
        char error[256] = {0};
        const std::string ext(extension);
        const int rc = m_fn(
            ext.c_str(), ptrs.data(), lengths.data(), lines.size(),
            [](void* user, std::size_t line, const char* text, std::size_t length, const char* element) {
                // The lambda captures nothing, because it has to convert to a plain function
                // pointer; the rows come in through the user pointer instead. Trailing newlines
                // are cut since a row is a single line, and a run with an index past the end is
                // dropped.
                auto& rows = *static_cast<std::vector<std::vector<HighlightedPiece>>*>(user);
                std::string_view run(text, length);
                while (!run.empty() && run.back() == '\n') run.remove_suffix(1);
                if (!run.empty() && line < rows.size()) rows[line].push_back(piece_of(run, element));
            },
            &out, error, sizeof error);
        // Code 1 discards whatever was collected and falls back to plain text. Code 2 is handled
        // below by overwriting each row, so runs delivered before the failure do not remain. Other
        // codes keep the collected runs.
        if (rc == 1) return PlainHighlighter().highlight(extension, lines);
        if (rc == 2) {
            // A failed run keeps every line readable as one piece in the default style.
            for (std::size_t i = 0; i < lines.size(); ++i)
                out[i] = lines[i].text.empty() ? std::vector<HighlightedPiece>{}
                                               : std::vector<HighlightedPiece>{HighlightedPiece{lines[i].text, 0, 0, 0}};
        }
        return out;
    }

private:
    HighlightLines m_fn;
};

// The mutex guards both containers, which hold the same keys. Order lists them oldest insert
// first, and a hit does not move a key, so eviction goes by age of insertion and not by last use.
struct HighlightCache {
    std::mutex mutex;
    // Entries are shared and never changed, so a hit or an insert copies no pieces.
    std::unordered_map<std::uint64_t, std::shared_ptr<const std::vector<std::vector<HighlightedPiece>>>> entries;
    std::deque<std::uint64_t> order;
};

HighlightCache& cache() {
    static HighlightCache c;
    return c;
}

/// What the first look for the module found that the user is told in the UI, until taken.
struct HighlighterNotices {
    std::mutex mutex;
    std::vector<std::string> lines;
};

HighlighterNotices& highlighter_notices() {
    static HighlighterNotices notices;
    return notices;
}

} // namespace

// Tries the candidates in order and stops at the first that both opens and has the symbol. The
// reason kept in why is the latest failure, so after several misses it tells of the last one. Only
// files refused as unsafe are added to passed_over; a candidate that fails in another way is not.
HighlighterModule find_highlighter_module(const std::vector<std::filesystem::path>& candidates) {
    HighlighterModule found;
    for (const auto& path : candidates) {
        // The loader opens no module that someone else may have put or changed, and names one
        // that is not there.
        auto lib = qorva_base::LibraryLoader::shared().open(
            {path.string(), "", std::string(qorva_config::program_module_source)});
        if (!lib) {
            found.why = lib.error().display();
            if (lib.error().kind == qorva_base::LibraryError::Kind::Unsafe)
                found.passed_over.push_back("diffs: " + found.why);
            continue;
        }
        auto fn = (*lib)->symbol<std::remove_pointer_t<HighlightLines>>("qorva_highlight_lines");
        if (!fn) {
            found.why = fn.error().display();
            continue;
        }
        found.highlighter = std::make_shared<const SourceHighlighter>(*fn);
        return found;
    }
    return found;
}

std::vector<std::string> earlier_highlighter_copies(const std::vector<std::filesystem::path>& earlier,
                                                    const std::filesystem::path& module) {
    std::vector<std::string> out;
    for (const auto& place : earlier) {
        // With the error_code overload a place that cannot be examined counts as absent instead of
        // throwing.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(place, ec)) continue;
        out.push_back("diffs: the highlighter at " + qorva_base::to_utf8_lossy(place.native()) +
                      " is where earlier versions looked; this one opens " +
                      qorva_base::to_utf8_lossy(module.native()) + ": move it there");
    }
    return out;
}

const SyntaxHighlighter& default_highlighter() {
    static const PlainHighlighter plain;
    // The search runs once, on the first call, and concurrent first callers wait for it. A module
    // installed later is therefore not picked up until the program restarts.
    static const std::shared_ptr<const SyntaxHighlighter> chosen = [] {
        const auto candidates = qorva_config::program_file_candidates(qorva_config::ProgramFile::HighlighterModule);
        auto found = find_highlighter_module(candidates);
        std::vector<std::string> lines = found.passed_over;
        // Old places are checked only when no module was found. The test for empty candidates is
        // needed because front() is used as the place to move the file to.
        if (!found.highlighter && !candidates.empty())
            for (auto& line : earlier_highlighter_copies(qorva_config::earlier_program_file_places(
                                                             qorva_config::ProgramFile::HighlighterModule),
                                                         candidates.front()))
                lines.push_back(std::move(line));
        for (const auto& line : lines) QLOG_WARN("qorva_cli::tui::render::diff", line);
        {
            auto& notices = highlighter_notices();
            std::lock_guard lock(notices.mutex);
            notices.lines.insert(notices.lines.end(), lines.begin(), lines.end());
        }
        if (!found.highlighter)
            QLOG_WARN("qorva_cli::tui::render::diff",
                      "diffs are drawn without syntax colours" + (found.why.empty() ? std::string() : ": " + found.why));
        return found.highlighter;
    }();
    return chosen ? *chosen : static_cast<const SyntaxHighlighter&>(plain);
}

// Hands over the waiting notices and leaves the list empty, so each is given out once. It does not
// start the search itself: before the first call of default_highlighter there is nothing to take.
std::vector<std::string> take_highlighter_notices() {
    auto& notices = highlighter_notices();
    std::lock_guard lock(notices.mutex);
    return std::exchange(notices.lines, {});
}

// Compares by longest common subsequence, so the fewest lines are marked as changed. For old A, B
// and new B the result is A removed, then B as context. The returned lines own their text.
std::vector<DiffLine> diff_lines(std::string_view old_text, std::string_view new_text) {
    const auto a = qorva_base::lines(old_text);
    const auto b = qorva_base::lines(new_text);
    const std::size_t m = a.size(), n = b.size();
    std::vector<DiffLine> out;
    out.reserve(m + n);
    // Above 4000 lines on either side the table would grow too large, so lines are paired by
    // position instead. This is linear but coarse: one line inserted at the top shifts all later
    // pairs, and they then show as removed and added unless neighbouring lines happen to be equal.
    if (m > 4000 || n > 4000) {
        const std::size_t k = std::min(m, n);
        for (std::size_t i = 0; i < k; ++i) {
            if (a[i] == b[i]) {
                out.push_back(DiffLine{std::string(a[i]), DiffKind::Context});
            } else {
                out.push_back(DiffLine{std::string(a[i]), DiffKind::Removed});
                out.push_back(DiffLine{std::string(b[i]), DiffKind::Added});
            }
        }
        for (std::size_t i = k; i < m; ++i) out.push_back(DiffLine{std::string(a[i]), DiffKind::Removed});
        for (std::size_t j = k; j < n; ++j) out.push_back(DiffLine{std::string(b[j]), DiffKind::Added});
        return out;
    }
    // The walk takes equal lines first, so a common head is context whatever follows; the table
    // only covers the rest.
    std::size_t p = 0;
    while (p < m && p < n && a[p] == b[p]) out.push_back(DiffLine{std::string(a[p]), DiffKind::Context}), ++p;
    const std::size_t rm = m - p, rn = n - p;
    // Each distinct line gets a number, so that the table compares numbers, not texts.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> ia(rm), ib(rn);
    for (std::size_t i = 0; i < rm; ++i) ia[i] = ids.try_emplace(a[p + i], static_cast<std::uint32_t>(ids.size())).first->second;
    for (std::size_t j = 0; j < rn; ++j) ib[j] = ids.try_emplace(b[p + j], static_cast<std::uint32_t>(ids.size())).first->second;
    // The walk only asks, where two lines differ, whether the count below is at least the count to
    // the right. The counts are filled row by row from the end with two rows kept (they never
    // pass 4000, so 16 bits hold them), and that one answer per cell is kept as a bit: 2 MB for
    // the largest table instead of one counter per cell.
    std::vector<std::uint16_t> below(rn + 1, 0), row(rn + 1, 0);
    // One bit per cell, rounded up to whole words: 3 by 5 lines need 15 bits, so one word. Cell
    // (1, 2) is then bit 1 * 5 + 2 = 7.
    std::vector<std::uint64_t> removes((rm * rn + 63) / 64, 0);
    // Both loops run backwards because a cell depends on the cells below, to the right and
    // diagonally after it. Each count is the length of the longest common subsequence of the two
    // remaining tails.
    for (std::size_t i = rm; i-- > 0;) {
        row[rn] = 0;
        const std::size_t base = i * rn;
        for (std::size_t j = rn; j-- > 0;) {
            if (ia[i] == ib[j]) {
                row[j] = static_cast<std::uint16_t>(below[j + 1] + 1);
            } else if (below[j] >= row[j + 1]) {
                row[j] = below[j];
                removes[(base + j) >> 6] |= std::uint64_t{1} << ((base + j) & 63);
            } else {
                row[j] = row[j + 1];
            }
        }
        // After the swap, below holds the row just filled, and the old one is reused as space for
        // the next.
        row.swap(below);
    }
    auto removal_first = [&](std::size_t i, std::size_t j) {
        const std::size_t at = i * rn + j;
        return (removes[at >> 6] >> (at & 63)) & 1;
    };
    std::size_t i = 0, j = 0;
    while (i < rm && j < rn) {
        if (ia[i] == ib[j]) {
            out.push_back(DiffLine{std::string(a[p + i]), DiffKind::Context});
            ++i, ++j;
        } else if (removal_first(i, j)) {
            out.push_back(DiffLine{std::string(a[p + i]), DiffKind::Removed});
            ++i;
        } else {
            out.push_back(DiffLine{std::string(b[p + j]), DiffKind::Added});
            ++j;
        }
    }
    // At most one of these loops has work, because the walk ends when either side is used up.
    for (; i < rm; ++i) out.push_back(DiffLine{std::string(a[p + i]), DiffKind::Removed});
    for (; j < rn; ++j) out.push_back(DiffLine{std::string(b[p + j]), DiffKind::Added});
    return out;
}

// Takes what follows the last dot of the final path part, accepting both kinds of slash. So
// a.tar.gz gives gz, while .bashrc, a name without a dot and a dot found only in a directory name
// give an empty string.
std::string path_extension(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

// Darkens a colour for use behind text: each channel keeps 18 percent and gains a small offset. 0
// becomes 10 and 255 becomes 56, so the cast cannot overflow. Colours that are not RGB have no
// channels to scale and come back unchanged.
Colour tint(Colour c) {
    if (c.kind != Colour::Kind::Rgb) return c;
    auto ch = [](std::uint8_t v) { return static_cast<std::uint8_t>((v * 18 + 1066) / 100); };
    return Colour::rgb(ch(c.r), ch(c.g), ch(c.b));
}

std::vector<Line> render_diff(const DiffRequest& request, const Theme& theme) {
    return render_diff(request, theme, default_highlighter());
}

std::vector<Line> render_diff(const DiffRequest& request, const Theme& theme, const SyntaxHighlighter& highlighter) {
    const std::vector<DiffLine> lines = diff_lines(request.old_text, request.new_text);
    // The key covers the path, whose extension picks the language, and both texts. The theme can
    // stay out of it, because cached pieces hold just text and highlighter colours; gutter and
    // background are added afterwards.
    qorva_base::SipHasher13 hasher;
    hasher.write_str(request.path);
    hasher.write_str(request.old_text);
    hasher.write_str(request.new_text);
    const std::uint64_t key = hasher.finish();
    std::shared_ptr<const std::vector<std::vector<HighlightedPiece>>> shared;
    {
        std::lock_guard lock(cache().mutex);
        if (auto it = cache().entries.find(key); it != cache().entries.end()) shared = it->second;
    }
    // Highlighting runs without the lock, so a slow run does not hold up other renders. Two
    // threads may then both compute the same entry, and the later one replaces the earlier.
    if (!shared) {
        ++g_highlights;
        auto pieces = highlighter.highlight(path_extension(request.path), lines);
        // Gives one row per line whatever the highlighter returned, since the loop below indexes
        // pieces by line number.
        pieces.resize(lines.size());
        shared = std::make_shared<const std::vector<std::vector<HighlightedPiece>>>(std::move(pieces));
        std::lock_guard lock(cache().mutex);
        auto& c = cache();
        // The key is queued only when it is new; queuing it on a replacement would list it twice
        // and evict the entry too early. The 65th distinct key pushes out the oldest one. A render
        // still using that entry is unaffected, because its shared pointer keeps the pieces alive.
        if (auto [it, inserted] = c.entries.insert_or_assign(key, shared); inserted) {
            c.order.push_back(key);
            while (c.order.size() > 64) {
                c.entries.erase(c.order.front());
                c.order.pop_front();
            }
        }
    }
    const auto& pieces = *shared;
    std::vector<Line> out;
    out.reserve(lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const DiffKind kind = lines[k].kind;
        const Colour gutter = kind == DiffKind::Added ? theme.success : kind == DiffKind::Removed ? theme.error : theme.text_faint;
        const Colour background = kind == DiffKind::Added     ? tint(theme.success)
                                  : kind == DiffKind::Removed ? tint(theme.error)
                                                              : theme.bg;
        // The gutter is two characters wide for each kind, so the text stays aligned. An empty
        // line consists of the gutter alone.
        Line line;
        line.spans.reserve(pieces[k].size() + 1);
        line.spans.push_back(Span{kind == DiffKind::Added ? "+ " : kind == DiffKind::Removed ? "- " : "  ",
                                  Style{}.fg(gutter).bg(background)});
        for (const auto& piece : pieces[k])
            line.spans.push_back(Span{piece.text, Style{}.fg(Colour::rgb(piece.r, piece.g, piece.b)).bg(background)});
        out.push_back(std::move(line));
    }
    return out;
}

std::uint64_t diff_highlight_count() { return g_highlights.load(); }

} // namespace qorva_cli::tui
