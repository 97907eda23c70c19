/*
 * Builds the card that asks a user to allow or deny a tool call, and updates the app once the
 * answer is in. `permission_component_for` looks the tool name up in one table and returns a
 * shared constant component; `permission_card_lines` then asks it for title, body and hint, marks
 * characters that would draw as nothing, and adds the frame. The components keep nothing from one
 * draw to the next: the call, width, theme and expansion come in through `PromptContext`. The
 * helpers at the end read the call's JSON input and summary, with a fallback or an empty result
 * when a field is missing. After a decision, `resolve_tool_card` derives the app's activity from
 * the cards still waiting.
 */
#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <qorva_base/terminal.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_cli/tui/permission/components.hpp>
#include <qorva_cli/tui/render/diff.hpp>
#include <qorva_cli/tui/render/markdown.hpp>
#include <qorva_term/text/width.hpp>
#include <utility>

namespace qorva_cli::tui {

using qorva_json::Value;
using qorva_term::Line;
using qorva_term::Modifier;
using qorva_term::Span;
using qorva_term::Style;

namespace {

Style fg(Colour c) { return Style{}.fg(c); }
Style strong(const Theme& t) { return fg(t.text).add(Modifier::Bold); }
Line line_of(std::string text, Style style = {}) { return Line{{Span{std::move(text), style}}}; }

// Turns malformed text into nullopt instead of an exception: with exceptions off, the JSON library
// returns a discarded value. Valid JSON need not be an object, so `null` or `[1]` still gives a
// value and callers have to check its type.
std::optional<Value> parse(std::string_view text) {
    auto v = Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The rows are views into `text`, so the string behind them must outlive the result;
// `Fallback::body`, for one, needs its trimmed copy in a named local.
std::vector<std::string_view> lines_of(std::string_view text) { return qorva_base::lines(text); }

std::string trimmed(std::string_view s) { return std::string(qorva_base::trim(s)); }

const std::string_view kBasicHint = "[enter/y] approve   [a] always for this tool   [n] deny   [esc] cancel";

// Names what ctrl+f will do next, not the present state.
std::string expand_word(bool expanded) { return expanded ? "[ctrl+f] collapse" : "[ctrl+f] expand"; }

/// The last path component (slash and backslash separate, trailing separators ignored).
std::string file_name_of(std::string_view path, std::string_view placeholder) {
    if (path.empty()) return std::string(placeholder);
    // `src/app/` loses its last slash and gives `app`. A path of separators alone, such as `/`,
    // leaves nothing here and comes back whole further down, as does one that ends in `..`.
    std::string_view p = path;
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    const auto at = p.find_last_of("/\\");
    const std::string_view last = at == std::string_view::npos ? p : p.substr(at + 1);
    if (last.empty() || last == "..") return std::string(path);
    return std::string(last);
}

// Shortens an absolute path inside the working directory: with `/work` current, `/work/src/a.cpp`
// shows as `src/a.cpp`. The comparison uses the text of the path alone, so the file need not exist
// and symbolic links are not followed.
std::string display_path_of(std::string_view path) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec || path.empty()) return std::string(path);
    const std::filesystem::path p(path);
    if (!p.is_absolute()) return std::string(path);
    const auto rel = p.lexically_normal().lexically_relative(cwd);
    // An empty result means the paths have no common root, `.` is the working directory itself,
    // and a leading `..` lies outside it; the path is then kept as given.
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::string(path);
    return rel.string();
}

// ---- components ---------------------------------------------------------------------------------

class Fallback final : public PermissionComponent {
public:
    std::string icon() const override { return "⊘"; }
    Line title(const PromptContext& c) const override { return line_of("Allow " + c.card.tool_name, strong(c.theme)); }
    // Shows the raw input, as the tool's fields are not known here. Collapsed, ten rows are kept:
    // an input of 13 rows gives ten and a row that says 3 more, while one of exactly ten is shown
    // whole.
    std::vector<Line> body(const PromptContext& c) const override {
        std::vector<Line> out;
        const std::string input = trimmed(c.card.input_json);
        const auto rows = lines_of(input);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i >= 10 && !c.expanded) {
                out.push_back(line_of(fmt::format("… ({} more lines · ctrl+f to expand)", rows.size() - 10), fg(c.theme.text_faint)));
                break;
            }
            out.push_back(line_of(std::string(rows[i]), fg(c.theme.text_muted).bg(c.theme.border)));
        }
        if (!qorva_base::trim(c.card.detail).empty()) out.push_back(line_of(c.card.detail, fg(c.theme.text_faint)));
        return out;
    }
    Line hint(const PromptContext& c) const override {
        return line_of(fmt::format("[enter/y] approve   [a] always for this tool   [n] deny   [esc] cancel   {}",
                                   expand_word(c.expanded)));
    }
};

// Takes the skill's name from the first word of the call's text. A summary of `docs:build --fast`
// gives the title `Run skill docs:build` and three body rows: the name, the whole text, and `skill
// from docs`.
class Skill final : public PermissionComponent {
public:
    std::string icon() const override { return "◆"; }
    Line title(const PromptContext& c) const override {
        const std::string name = bash_command_lines(c.card);
        return line_of(name.empty() ? "Run skill" : "Run skill " + name, strong(c.theme));
    }
    std::vector<Line> body(const PromptContext& c) const override {
        std::vector<Line> out;
        const std::string name = bash_command_lines(c.card);
        const std::string detail = bash_command_text(c.card);
        if (!name.empty()) out.push_back(line_of(name, fg(c.theme.text)));
        if (!detail.empty()) out.push_back(line_of(detail, fg(c.theme.text_muted).bg(c.theme.border)));
        // The colon needs text on both sides: `:build` and `docs:` get no such row.
        if (const auto colon = name.find(':'); colon != std::string::npos && colon != 0 && colon + 1 != name.size())
            out.push_back(line_of("skill from " + name.substr(0, colon), fg(c.theme.text_faint)));
        return out;
    }
    Line hint(const PromptContext&) const override { return line_of(std::string(kBasicHint)); }
};

// Serves Read, Glob and Grep, which differ in the title and in an extra row for Read. The text is
// the summary or, when that is blank, the raw JSON input, so a title may then quote JSON.
class ReadOnly final : public PermissionComponent {
public:
    std::string icon() const override { return "🔎"; }
    Line title(const PromptContext& c) const override {
        const std::string t = bash_command_text(c.card);
        std::string text;
        if (c.card.tool_name == "Read") {
            // `p` drops trailing separators while `t` keeps them: `src/` reads as `src`, but for
            // `/` nothing is left in `p` and the title falls back to `t`.
            std::string_view p = t;
            while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
            std::string name;
            if (t.empty()) name = "";
            else if (p.empty()) name = t;
            else {
                const auto at = p.find_last_of("/\\");
                name = std::string(at == std::string_view::npos ? p : p.substr(at + 1));
            }
            text = "Read " + name;
        } else if (c.card.tool_name == "Glob") {
            text = "Search files matching " + t;
        } else {
            text = "Grep for " + t;
        }
        return line_of(std::move(text), strong(c.theme));
    }
    std::vector<Line> body(const PromptContext& c) const override {
        std::vector<Line> out{line_of(bash_command_text(c.card), fg(c.theme.text_muted).bg(c.theme.border))};
        if (c.card.tool_name == "Read") out.push_back(line_of("read-only", fg(c.theme.text_faint)));
        return out;
    }
    Line hint(const PromptContext&) const override { return line_of(std::string(kBasicHint)); }
};

class WebFetch final : public PermissionComponent {
public:
    std::string icon() const override { return "🌐"; }
    // Cuts the URL down to a lower-case host. With the scheme gone, `user:x@Host:81/a` becomes
    // `user:x@Host:81`, then `Host:81`, then `Host`, and the title reads `Fetch host`.
    Line title(const PromptContext& c) const override {
        const std::string url = trimmed(web_call_url(c.card));
        std::string_view h = url;
        if (const auto at = h.find("://"); at != std::string_view::npos) h = h.substr(at + 3);
        // Path, query and fragment must go before the user part: an `@` in a path, as in
        // `host/@name`, would otherwise pass for the end of a user name and the title would show
        // `name`.
        h = h.substr(0, std::min(h.find_first_of("#/?"), h.size()));
        if (const auto at = h.rfind('@'); at != std::string_view::npos) h = h.substr(at + 1);
        // The port goes last, because the user part may itself hold a colon; cut earlier,
        // `user:x@host` would shrink to `user`.
        h = h.substr(0, std::min(h.find(':'), h.size()));
        const std::string host = qorva_base::to_ascii_lowercase(h);
        const std::string shown = url.empty() ? "a URL" : host.empty() ? url : host;
        return line_of("Fetch " + shown, strong(c.theme));
    }
    std::vector<Line> body(const PromptContext& c) const override {
        const std::string url = web_call_url(c.card);
        if (url.empty()) return {};
        const bool external = is_external_url(url);
        return {line_of(url, fg(c.theme.text_muted)),
                line_of(external ? "external" : "trusted", fg(external ? c.theme.warning : c.theme.success))};
    }
    Line hint(const PromptContext& c) const override {
        return line_of(fmt::format("[enter/y] approve{}   [n] deny   [esc] cancel",
                                   c.offer_always ? "   [a] always for this tool" : ""),
                       fg(c.theme.text_faint));
    }
};

class Workflow final : public PermissionComponent {
public:
    std::string icon() const override { return "⟳"; }
    Line title(const PromptContext& c) const override {
        const std::string name = workflow_input_summary(c.card);
        return line_of(name.empty() ? "Run Weftline" : "Run Weftline " + name, strong(c.theme));
    }
    std::vector<Line> body(const PromptContext& c) const override {
        std::vector<Line> out;
        const std::string name = workflow_input_summary(c.card);
        if (!name.empty()) out.push_back(line_of(name, fg(c.theme.text)));
        // `steps` may be the list itself or just a count. Unsigned is tested before signed,
        // because the JSON library counts unsigned numbers as integers too, and a very large one
        // read as signed would turn negative. A negative, fractional or textual value adds no row.
        if (auto steps = input_field_value(c.card, "steps")) {
            std::optional<std::uint64_t> count;
            if (steps->is_array()) count = steps->size();
            else if (steps->is_number_unsigned()) count = steps->get<std::uint64_t>();
            else if (steps->is_number_integer() && steps->get<std::int64_t>() >= 0) count = steps->get<std::uint64_t>();
            if (count) out.push_back(line_of(fmt::format("{} {}", *count, *count == 1 ? "step" : "steps"), fg(c.theme.text_faint)));
        }
        if (auto summary = input_string_field(c.card, "summary"); summary && !qorva_base::trim(*summary).empty())
            out.push_back(line_of(trimmed(*summary), fg(c.theme.text_muted).bg(c.theme.border)));
        return out;
    }
    Line hint(const PromptContext&) const override { return line_of(std::string(kBasicHint)); }
};

class EnterPlan final : public PermissionComponent {
public:
    std::string icon() const override { return "◷"; }
    Line title(const PromptContext&) const override { return line_of("Enter plan mode"); }
    std::vector<Line> body(const PromptContext& c) const override {
        std::vector<Line> out{line_of("the agent will plan before acting", fg(c.theme.text_muted))};
        std::string extra = trimmed(c.card.summary);
        // The raw input stands in for a blank summary; with both blank, the card keeps its fixed
        // row alone.
        if (extra.empty()) extra = trimmed(c.card.input_json);
        if (!extra.empty()) out.push_back(line_of(std::move(extra), fg(c.theme.text_faint)));
        return out;
    }
    Line hint(const PromptContext&) const override {
        return line_of("[enter/y] approve   [a] always   [n] deny   [esc] cancel");
    }
};

/// The rows of the card a command may take: a longer one (a command padded with blanks to push
/// its dangerous tail out of sight, say) shows its start and where it was cut, so the card's
/// head never scrolls away.
constexpr std::size_t kCommandRows = 4;

/// What the card shows of a command: its lines, each as it will be drawn, and how many characters
/// of the command were left out (0: it is shown whole).
struct CommandStart {
    // Holds at least one entry: an empty command gives one empty line, so the card still draws a
    // row for it.
    std::vector<std::string> lines;
    // Counted in code points, while the cut falls between grapheme clusters, so one dropped emoji
    // built of several code points adds more than 1.
    std::size_t left_out = 0;
};

/// The start of `command` that fits in `rows` rows of `columns` display columns, a line of the
/// command starting a row of its own (a line break is never drawn as part of a line: the next
/// line would read as its continuation).
CommandStart command_start(std::string_view command, std::size_t columns, std::size_t rows) {
    CommandStart out;
    std::size_t used_rows = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = std::min(command.find('\n', at), command.size());
        const std::string_view line = command.substr(at, end - at);
        // Measuring by cluster keeps or drops an accented letter or a joined emoji as one.
        // `lengths[i]` is the byte length of `clusters[i]`, which lets the cut be taken from the
        // original text.
        const auto clusters = qorva_term::graphemes(line);
        const auto lengths = qorva_term::grapheme_lengths(line);
        // Given at least one row, `used_rows` is below `rows` whenever the loop comes here, as the
        // check at the bottom returns otherwise, so the subtraction can't wrap.
        const std::size_t room = (rows - used_rows) * columns;
        std::size_t width = 0;
        std::size_t bytes = 0;
        std::size_t i = 0;
        for (; i < clusters.size() && width + clusters[i].width <= room; ++i) {
            width += clusters[i].width;
            bytes += lengths[i];
        }
        out.lines.emplace_back(line.substr(0, bytes));
        // This line itself is cut: the count runs from the cut to the end of the whole command,
        // later lines and their line breaks included.
        if (i < clusters.size()) {
            out.left_out = qorva_base::code_point_count(command.substr(at + bytes));
            return out;
        }
        if (end == command.size()) return out;
        // Rounds up to whole rows: at 10 columns, a width of 20 takes 2 rows and 21 takes 3. An
        // empty line must still count as 1, or blank lines would use up the card without being
        // counted.
        used_rows += std::max<std::size_t>(1, (width + columns - 1) / columns);
        at = end + 1;
        // The rows are full with a line still to come. Counting starts at `end`, the line break
        // itself, so `left_out` is at least 1 here even if nothing follows the break.
        if (used_rows >= rows) {
            out.left_out = qorva_base::code_point_count(command.substr(end));
            return out;
        }
    }
}

/// What the shell card shows of `command` on a card `width` columns wide: its first
/// `kCommandRows` rows, or, expanded, all of it.
CommandStart shell_command_rows(std::string_view command, std::uint16_t width, bool expanded) {
    // Three columns go to blanks: one that `permission_card_lines` puts before each body line and
    // one on either side from `Shell::body`. A card 80 wide leaves 77, so 4 rows hold 308 columns
    // and a single line of 400 narrow characters leaves 92 out. The floor of 10 also keeps
    // `columns` from being 0 on a very narrow card.
    const std::size_t columns = std::max<std::size_t>(width > 3 ? width - 3 : 0, 10);
    // Every line takes a row at least and no cluster is narrower than a column: twice the bytes
    // and one more is room for all of it.
    return command_start(command, columns, expanded ? 2 * command.size() + 1 : kCommandRows);
}

/// `text` cut to `columns` display columns, "…" taking the last one when it is cut.
std::string cut_to_columns(std::string_view text, std::size_t columns) {
    if (qorva_term::display_width(text) <= columns) return std::string(text);
    const auto clusters = qorva_term::graphemes(text);
    const auto lengths = qorva_term::grapheme_lengths(text);
    std::size_t width = 0, bytes = 0;
    // The extra 1 reserves a column for the mark: `abcdef` in 4 columns gives `abc…`. A wide
    // cluster that would run into that column is dropped whole, so the result may come out a
    // column short.
    for (std::size_t i = 0; i < clusters.size() && width + clusters[i].width + 1 <= columns; ++i) {
        width += clusters[i].width;
        bytes += lengths[i];
    }
    return std::string(text.substr(0, bytes)) + "…";
}

// One class serves both shells; the flag changes the title and switches off the `sed` notice for
// PowerShell. Body, hint and `shell_command_shown_whole` measure the trimmed summary through
// `shell_command_rows`, so they agree on whether it is cut.
class Shell final : public PermissionComponent {
public:
    explicit Shell(bool powershell) : m_powershell(powershell) {}
    std::string icon() const override { return "❯"; }
    Line title(const PromptContext& c) const override {
        return line_of(m_powershell ? "Run a PowerShell command" : "Run a shell command", strong(c.theme));
    }
    std::vector<Line> body(const PromptContext& c) const override {
        // While a prefix is being typed, its editor takes the whole body, with a block as the
        // cursor; the command and its warnings come back once `prefix_input` is unset.
        if (c.prefix_input)
            return {line_of("always allow commands starting with:", fg(c.theme.text_faint)),
                    Line{{Span{" " + *c.prefix_input, fg(c.theme.text).bg(c.theme.border)},
                          Span{"█", fg(c.theme.accent).bg(c.theme.border)}}}};
        std::vector<Line> out;
        const std::string command = trimmed(c.card.summary);
        if (!m_powershell)
            if (auto target = sed_in_place_target(command)) {
                out.push_back(line_of("in-place edit of " + *target, strong(c.theme)));
                out.push_back(line_of("this `sed -i` rewrites the file directly", fg(c.theme.text_faint)));
            }
        // The whole command, every line on rows of its own: what is approved is what was shown.
        // Expanded (ctrl+f), nothing is cut; the card then scrolls, and approves once every row
        // of it has been drawn.
        const auto shown = shell_command_rows(command, c.width, c.expanded);
        for (std::size_t i = 0; i < shown.lines.size(); ++i) {
            const bool cut_after = shown.left_out > 0 && i + 1 == shown.lines.size();
            out.push_back(line_of(" " + shown.lines[i] + (cut_after ? "… " : " "), fg(c.theme.text).bg(c.theme.border)));
        }
        if (shown.left_out > 0)
            out.push_back(line_of(
                fmt::format(
                    "… command cut here: {} more characters · [ctrl+f] to see them and approve",
                    shown.left_out),
                fg(c.theme.warning).add(Modifier::Bold)));
        // Tested on the full command and not on the rows shown, so a match in the part that was
        // cut still raises the warning.
        if (auto warning = is_destructive_command(command))
            out.push_back(line_of(*warning, fg(c.theme.error).add(Modifier::Bold)));
        return out;
    }
    Line hint(const PromptContext& c) const override {
        if (c.prefix_input) return line_of("[enter] commit prefix   [esc] back");
        // A long command shown whole scrolls: the keys that move it are named.
        const bool cut_when_collapsed =
            shell_command_rows(trimmed(c.card.summary), c.width, false).left_out > 0;
        // `cut_when_collapsed` uses the collapsed layout even on an expanded card: expanded,
        // nothing is left out, and a long command couldn't be told from a short one.
        const std::string scrolling =
            c.expanded && cut_when_collapsed ? "   [ctrl+f] collapse   [pgup/pgdn] scroll" : "";
        if (c.offer_always) {
            const std::string before = "[enter/y] approve once   [a] always for ";
            const std::string after = "   [n] deny   [esc] cancel" + scrolling;
            // The prefix is cut to the card's width: a hint that wrapped over many rows would push
            // the card's head off screen, and no key would answer.
            const std::size_t room = c.width > 1 ? c.width - 1 : 0;
            // The prefix gets what the fixed words leave, but no less than 8 columns. `room` is
            // one below the card's width for the blank that `permission_card_lines` adds. Without
            // the scrolling keys the fixed words take 66 columns, so a card 100 wide has 99 - 66 =
            // 33 for the prefix, and one of 75 or fewer gives it 8.
            const std::size_t fixed =
                qorva_term::display_width(before) + qorva_term::display_width(after);
            return line_of(before +
                           cut_to_columns(command_first_word(trimmed(c.card.summary)),
                                          room > fixed + 8 ? room - fixed : 8) +
                           after);
        }
        return line_of("[enter/y] approve once   [n] deny   [esc] cancel" + scrolling);
    }

private:
    bool m_powershell;
};

// Shared by the edit, write and notebook cards, whose previews ctrl+f opens in full. The [a] key
// is named only when the context offers it.
std::string file_hint(const PromptContext& c) {
    return fmt::format("[enter/y] approve{}   [n] deny   [esc] cancel   {}",
                       c.offer_always ? "   [a] always for this tool" : "", expand_word(c.expanded));
}

// The path of the prepared edit wins over the raw input. With neither, the result is empty and
// `file_name_of` puts in its placeholder.
std::string edit_target_path(const ToolCard& card) {
    if (card.edit && !card.edit->path.empty()) return card.edit->path;
    return input_string_field(card, "file_path").value_or("");
}

class FileEdit final : public PermissionComponent {
public:
    std::string icon() const override { return "✎"; }
    Line title(const PromptContext& c) const override {
        const std::string path = edit_target_path(c.card);
        return Line{{Span{"Make this edit to " + file_name_of(path, "file"), strong(c.theme)},
                     Span{"  " + display_path_of(path), fg(c.theme.text_muted)}}};
    }
    std::vector<Line> body(const PromptContext& c) const override {
        if (!c.card.edit) return {line_of("(no preview)", fg(c.theme.text_faint))};
        return clip_preview_lines(render_diff(DiffRequest{c.card.edit->path, c.card.edit->old_text, c.card.edit->new_text}, c.theme),
                                  c.expanded, c.theme);
    }
    Line hint(const PromptContext& c) const override { return line_of(file_hint(c), fg(c.theme.text_faint)); }
};

class FileWrite final : public PermissionComponent {
public:
    std::string icon() const override { return "⬇"; }
    Line title(const PromptContext& c) const override {
        const std::string path = edit_target_path(c.card);
        return Line{{Span{"Write " + file_name_of(path, "file"), strong(c.theme)},
                     Span{"  " + display_path_of(path), fg(c.theme.text_muted)}}};
    }
    // With a prepared edit, each row of the new text is drawn as an addition; the old text isn't
    // compared, so unchanged rows carry the plus sign too. Without one, the `content` field is
    // shown plain, and if that is missing or not a string the body is empty.
    std::vector<Line> body(const PromptContext& c) const override {
        std::vector<Line> lines;
        if (c.card.edit) {
            for (auto l : lines_of(c.card.edit->new_text))
                lines.push_back(Line{{Span{"+ ", fg(c.theme.success)}, Span{std::string(l), fg(c.theme.text)}}});
        } else if (auto content = input_string_field(c.card, "content")) {
            for (auto l : lines_of(*content)) lines.push_back(line_of(std::string(l), fg(c.theme.text_muted)));
        }
        return clip_preview_lines(std::move(lines), c.expanded, c.theme);
    }
    Line hint(const PromptContext& c) const override { return line_of(file_hint(c), fg(c.theme.text_faint)); }
};

// `file_path` is read only when `notebook_path` is missing or not a string; an empty
// `notebook_path` is returned as it is, and the title then uses its placeholder.
std::string notebook_path(const ToolCard& card) {
    if (auto p = input_string_field(card, "notebook_path")) return *p;
    return input_string_field(card, "file_path").value_or("");
}

class Notebook final : public PermissionComponent {
public:
    std::string icon() const override { return "✎"; }
    Line title(const PromptContext& c) const override {
        return line_of("Edit notebook " + file_name_of(notebook_path(c.card), "notebook"), strong(c.theme));
    }
    // Shows each cell as a label row and a diff against an empty old text, so the cell's present
    // content isn't compared. The clip at the end counts the rows of the cells together: a long
    // first cell can hide the later ones until ctrl+f.
    std::vector<Line> body(const PromptContext& c) const override {
        const Line none = line_of("(no preview)", fg(c.theme.text_faint));
        const auto doc = parse(c.card.input_json);
        if (!doc) return {none};
        std::vector<NotebookCellEdit> cells;
        const auto it = doc->is_object() ? doc->find("cells") : doc->end();
        // The input holds either a `cells` array or a single cell at its top level, and an array,
        // even an empty one, rules out the single form. Rejected entries are skipped but `j` still
        // counts them, so by default the third entry is labelled 3 even if the second was dropped.
        if (doc->is_object() && it != doc->end() && it->is_array()) {
            for (std::size_t j = 0; j < it->size(); ++j)
                if (auto cell = notebook_cell_edit((*it)[j], j)) cells.push_back(std::move(*cell));
        } else if (auto cell = notebook_cell_edit(*doc, 0)) {
            cells.push_back(std::move(*cell));
        }
        if (cells.empty()) return {none};
        std::vector<Line> out;
        const std::string path = notebook_path(c.card);
        for (const auto& cell : cells) {
            out.push_back(line_of(fmt::format("Cell {} ({})", cell.label, cell.cell_type), fg(c.theme.text_muted).add(Modifier::Bold)));
            for (auto& l : render_diff(DiffRequest{path, "", cell.source}, c.theme)) out.push_back(std::move(l));
        }
        return clip_preview_lines(std::move(out), c.expanded, c.theme, "… ({} more · ctrl+f to expand)");
    }
    Line hint(const PromptContext& c) const override { return line_of(file_hint(c), fg(c.theme.text_faint)); }
};

class ExitPlan final : public PermissionComponent {
public:
    std::string icon() const override { return "◶"; }
    Line title(const PromptContext& c) const override { return line_of("Approve this plan and begin", strong(c.theme)); }
    std::vector<Line> body(const PromptContext& c) const override {
        if (!c.card.plan || qorva_base::trim(*c.card.plan).empty())
            return {line_of("(plan body unavailable)", fg(c.theme.text_faint))};
        auto lines = render_markdown(*c.card.plan, kNoWidthLimit, c.theme).lines;
        // Expanded, the card shows the whole plan; otherwise 14 lines and a pointer to ctrl+f.
        if (!c.expanded && lines.size() >= 15) {
            // Of 15 lines, 14 stay and the pointer takes the fifteenth row; a plan of 14 lines is
            // shown whole.
            lines.resize(14);
            lines.push_back(line_of("… (ctrl+f)", fg(c.theme.text_faint)));
        }
        return lines;
    }
    Line hint(const PromptContext& c) const override {
        return line_of("[enter/y] approve plan   [n] keep planning   [esc] cancel", fg(c.theme.text_faint));
    }
};

// Draws the one question that `describe_tool_input` extracts; title and body each read it afresh
// from the card. A question without choices turns the body into a request for typed text.
class Question final : public PermissionComponent {
public:
    std::string icon() const override { return "?"; }
    Line title(const PromptContext& c) const override {
        const QuestionPrompt q = describe_tool_input(c.card);
        return line_of(q.text.empty() ? "Answer a question" : q.text, strong(c.theme));
    }
    std::vector<Line> body(const PromptContext& c) const override {
        const QuestionPrompt q = describe_tool_input(c.card);
        if (q.choices.empty()) return {line_of("type your answer, then [enter] to send", fg(c.theme.text_faint))};
        // An index past the end highlights the last choice. The early return above keeps `size() -
        // 1` from wrapping on an empty list.
        const std::size_t h = std::min(c.selected, q.choices.size() - 1);
        std::vector<Line> out;
        for (std::size_t i = 0; i < q.choices.size(); ++i) {
            const bool on = i == h;
            out.push_back(Line{{Span{on ? "▸ " : "  ", fg(c.theme.accent)},
                                Span{q.choices[i].label, on ? fg(c.theme.accent).add(Modifier::Bold) : fg(c.theme.text)}}});
            if (q.choices[i].description) out.push_back(line_of("  " + *q.choices[i].description, fg(c.theme.text_faint)));
        }
        return out;
    }
    Line hint(const PromptContext&) const override { return line_of("[↑/↓] choose   [enter] answer   [esc] cancel"); }
};

// Ties one or more tool names to a component and to the name reported for it. The component isn't
// owned: it points at one of the constants below.
struct Entry {
    std::initializer_list<std::string_view> names;
    std::string_view name;
    const PermissionComponent* component;
};

// These instances are shared by all cards, which works because they hold no state of a call.
// `Shell` needs two, as its flag is fixed at construction.
const Fallback kFallback;
const Skill kSkill;
const ReadOnly kReadOnly;
const WebFetch kWebFetch;
const Workflow kWorkflow;
const EnterPlan kEnterPlan;
const Shell kShell(false);
const Shell kPowerShell(true);
const FileEdit kFileEdit;
const FileWrite kFileWrite;
const Notebook kNotebook;
const ExitPlan kExitPlan;
const Question kQuestion;

const Entry* entry_for(std::string_view name) {
    // Static, because the returned pointer refers into the table and the arrays behind `names`
    // must live as long. Both public lookups go through it, so one new row gives a tool its
    // component and its name together.
    static const Entry table[] = {
        {{"Bash"}, "shell", &kShell},
        {{"PowerShell"}, "PowerShell", &kPowerShell},
        {{"Skill"}, "skill", &kSkill},
        {{"NotebookEdit"}, "notebook edit", &kNotebook},
        {{"Edit", "FileEdit"}, "file edit", &kFileEdit},
        {{"Write", "FileWrite"}, "file write", &kFileWrite},
        {{"Read", "Glob", "Grep"}, "read-only search", &kReadOnly},
        {{"WebFetch"}, "web fetch", &kWebFetch},
        {{"Workflow"}, "workflow", &kWorkflow},
        {{"ExitPlanMode"}, "plan approval", &kExitPlan},
        {{"EnterPlanMode"}, "enter plan mode", &kEnterPlan},
        {{"AskUserQuestion"}, "question", &kQuestion},
    };
    // Names must match exactly, case included: `Bash` finds the shell row, while `bash` finds
    // nothing and the callers use the fallback.
    for (const auto& row : table)
        for (auto n : row.names)
            if (n == name) return &row;
    return nullptr;
}

} // namespace

const PermissionComponent& permission_component_for(std::string_view tool_name) {
    const Entry* e = entry_for(tool_name);
    return e != nullptr ? *e->component : kFallback;
}

std::string_view permission_component_name(std::string_view tool_name) {
    const Entry* e = entry_for(tool_name);
    return e != nullptr ? e->name : "fallback";
}

void mark_unseen_characters(std::vector<Line>& lines) {
    for (auto& line : lines)
        for (auto& span : line.spans)
            span.text = qorva_base::marked_call_text(span.text);
}

// Answers from the layout the card is drawn with, so pass the same `width` and `expanded` as in
// the `PromptContext`; other values may report a cut that isn't on screen or miss one that is. An
// empty command counts as whole.
bool shell_command_shown_whole(const ToolCard& card, std::uint16_t width, bool expanded) {
    return shell_command_rows(trimmed(card.summary), width, expanded).left_out == 0;
}

// Stacks a blank row, the rule, the head, the body, another blank row and the hint, so one body
// line makes a card of six rows. `called` has at least the title and the hint, which keeps
// `front()` and `back()` apart when the body is empty.
std::vector<Line> permission_card_lines(const PermissionComponent& component, const PromptContext& ctx) {
    std::vector<Line> out;
    out.emplace_back();
    std::string rule;
    for (std::uint16_t i = 0; i < std::max<std::uint16_t>(ctx.width, 1); ++i) rule += "─";
    out.push_back(line_of(std::move(rule), fg(ctx.theme.accent)));
    // Every text of the call shows each character that would draw as nothing as a mark.
    std::vector<Line> called{component.title(ctx)};
    for (auto& line : component.body(ctx))
        called.push_back(std::move(line));
    called.push_back(component.hint(ctx));
    mark_unseen_characters(called);
    Line head = std::move(called.front());
    // The icon goes in after the marking, as it is the component's own text and not the call's.
    head.spans.insert(head.spans.begin(), Span{fmt::format(" {} ", component.icon())});
    // Clears a style set on the line as a whole, here and for the body lines; styles set on spans
    // stay. The hint keeps its line style.
    head.style = {};
    out.push_back(std::move(head));
    for (std::size_t i = 1; i + 1 < called.size(); ++i) {
        Line& line = called[i];
        line.spans.insert(line.spans.begin(), Span{" "});
        line.style = {};
        out.push_back(std::move(line));
    }
    out.emplace_back();
    Line hint = std::move(called.back());
    hint.spans.insert(hint.spans.begin(), Span{" "});
    out.push_back(std::move(hint));
    return out;
}

// Records the answer for one call, then works out what the app as a whole is doing. If two cards
// wait and the first is approved, it moves to running, the activity names the second tool with a
// count of 1, and `approval_pending` is left as it was. An unknown `call_id` changes no card but
// still refreshes the activity.
void resolve_tool_card(App& app, std::string_view call_id, bool approved) {
    ToolCard* card = app.card(call_id);
    std::string name;
    if (card != nullptr) {
        name = card->tool_name;
        // A card that has already left the waiting state keeps its status, so a second answer for
        // the same call can't bring back a cancelled one.
        if (card->status == ToolCardStatus::AwaitingApproval)
            card->status = approved ? ToolCardStatus::Running : ToolCardStatus::Cancelled;
    }
    const ToolCard* first = nullptr;
    std::size_t waiting = 0;
    // Has to run after the status change, or the card just answered would still count as waiting.
    for (const auto& c : app.tool_cards)
        if (c.status == ToolCardStatus::AwaitingApproval) {
            if (first == nullptr) first = &c;
            ++waiting;
        }
    if (first != nullptr) {
        app.activity = ActivityState::of(ActivityState::Kind::AwaitingApproval, first->tool_name, waiting);
    } else {
        // No card waits any more. An approved call shows as running under its name; a denied one,
        // or one whose card wasn't found, goes back to thinking.
        app.activity = approved && !name.empty() ? ActivityState::of(ActivityState::Kind::RunningTool, name)
                                                 : ActivityState::of(ActivityState::Kind::Thinking);
        app.approval_pending = false;
    }
    app.activity_since = app.now();
}

// The summary wins over the raw JSON. Trimming comes before the test, so a summary of blanks
// counts as none.
std::string bash_command_text(const ToolCard& card) {
    const std::string summary = trimmed(card.summary);
    if (!summary.empty()) return summary;
    return trimmed(card.input_json);
}

// Returns the first word of the text, not its lines: `docs:build --fast` gives `docs:build`, and
// blank text gives an empty string.
std::string bash_command_lines(const ToolCard& card) {
    const std::string text = bash_command_text(card);
    const auto words = qorva_base::split_whitespace(text);
    return words.empty() ? std::string() : std::string(words.front());
}

// Gives the prefix the shell hint offers to allow: two words, or one when the second is an option.
// `git status -s` gives `git status`, `ls -la` gives `ls`, and a blank command gives an empty
// string.
std::string command_first_word(std::string_view command) {
    const auto words = qorva_base::split_whitespace(command);
    if (words.empty()) return {};
    // No blank after the words: a rule "git status " would not cover the bare "git status".
    if (words.size() > 1 && !words[1].starts_with("-")) return fmt::format("{} {}", words[0], words[1]);
    return std::string(words[0]);
}

// Looks at blank-separated words, with no shell parsing. The command must start with `sed` and
// have a word that begins with `-i`, which lets in `-i.bak` as well; the target is the last word
// that isn't an option, so `sed -i s/a/b/ f.txt` gives `f.txt`.
std::optional<std::string> sed_in_place_target(std::string_view command) {
    const auto words = qorva_base::split_whitespace(command);
    if (words.empty() || words[0] != "sed") return std::nullopt;
    if (std::none_of(words.begin(), words.end(), [](std::string_view w) { return w.starts_with("-i"); }))
        return std::nullopt;
    for (std::size_t i = words.size(); i-- > 0;)
        if (!words[i].starts_with("-")) return std::string(words[i]);
    return std::nullopt;
}

// Looks for fixed fragments in the command's text. A hit returns the warning to show; nullopt
// means that no fragment matched and says nothing more about the command.
std::optional<std::string> is_destructive_command(std::string_view command) {
    // Fragments must be in lower case, since the command is lowered before the search: `chmod -R
    // 777` is found as `chmod -r 777`. The blanks around ` dd ` keep `git add x` from matching.
    static constexpr std::string_view kPatterns[] = {
        "rm -rf", "rm -fr", "git push --force", "git push -f", " dd ", "mkfs", ":(){",
        "> /dev/sd", "chmod -r 777", "remove-item -recurse -force", "format-volume"};
    const std::string lower = qorva_base::to_lowercase(command);
    // A `dd` that opens the command has no blank before it, so the fragment ` dd ` would miss it.
    bool hit = lower.starts_with("dd ");
    for (auto p : kPatterns) hit = hit || lower.find(p) != std::string::npos;
    if (!hit) return std::nullopt;
    return "destructive command — review carefully before approving";
}

// Accepts several shapes of input. Text that isn't JSON gives the summary as the question, without
// choices; a non-empty `questions` array gives its first element, and otherwise the top-level
// value is read. A value that is no object gives an empty prompt.
QuestionPrompt describe_tool_input(const ToolCard& card) {
    QuestionPrompt out;
    const auto doc = parse(card.input_json);
    if (!doc) {
        out.text = trimmed(card.summary);
        return out;
    }
    // `q` points into `doc`, so `doc` has to stay alive until the choices are read.
    const Value* q = &*doc;
    if (doc->is_object())
        if (const auto qs = doc->find("questions"); qs != doc->end() && qs->is_array() && !qs->empty()) q = &qs->front();
    if (!q->is_object()) return out;
    // The first key that holds a string wins, even if nothing is left of it after trimming; the
    // title then uses its own wording.
    for (auto key : {"question", "header", "prompt"})
        if (const auto it = q->find(key); it != q->end() && it->is_string()) {
            out.text = trimmed(it->get_ref<const std::string&>());
            break;
        }
    auto list = q->find("choices");
    // `options` is tried only when `choices` is absent; a `choices` that isn't an array ends the
    // search with no choices.
    if (list == q->end()) list = q->find("options");
    if (list == q->end() || !list->is_array()) return out;
    for (const auto& element : *list) {
        QuestionChoice choice;
        if (element.is_string()) {
            choice.label = trimmed(element.get_ref<const std::string&>());
        } else if (element.is_object()) {
            for (auto key : {"label", "header", "value"})
                if (const auto it = element.find(key); it != element.end() && it->is_string()) {
                    choice.label = trimmed(it->get_ref<const std::string&>());
                    break;
                }
            if (const auto d = element.find("description"); d != element.end() && d->is_string()) {
                const std::string text = trimmed(d->get_ref<const std::string&>());
                if (!text.empty()) choice.description = text;
            }
        }
        // Entries without a label are dropped, so an index into `choices` can differ from the
        // entry's place in the JSON.
        if (!choice.label.empty()) out.choices.push_back(std::move(choice));
    }
    return out;
}

// Accepts a non-empty string or a whole number from 0 up. Fractions, negatives and other types
// give nullopt, which lets `notebook_cell_edit` try its next source for the label.
std::optional<std::string> json_label_text(const Value& v) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::to_string(v.get<std::int64_t>());
    return std::nullopt;
}

// The label comes from `cell_number`, then `cell_id`, then the place in the list counted from 1:
// position 2 with neither key gives `3`. A missing or empty `cell_type` reads as `code`, and an
// empty source string is still a valid edit.
std::optional<NotebookCellEdit> notebook_cell_edit(const Value& cell, std::size_t position) {
    if (!cell.is_object()) return std::nullopt;
    auto source = cell.find("new_source");
    // `source` stands in only when `new_source` is absent; a `new_source` of another type rejects
    // the cell.
    if (source == cell.end()) source = cell.find("source");
    if (source == cell.end() || !source->is_string()) return std::nullopt;
    NotebookCellEdit edit;
    edit.source = source->get<std::string>();
    std::optional<std::string> label;
    if (const auto n = cell.find("cell_number"); n != cell.end()) label = json_label_text(*n);
    if (!label)
        if (const auto id = cell.find("cell_id"); id != cell.end()) label = json_label_text(*id);
    edit.label = label ? *label : std::to_string(position + 1);
    const auto type = cell.find("cell_type");
    edit.cell_type = type != cell.end() && type->is_string() && !type->get_ref<const std::string&>().empty()
                         ? type->get<std::string>()
                         : "code";
    return edit;
}

// Malformed JSON, a non-object, a missing key and a value of another type give nullopt alike. An
// empty string is returned as such, so callers that need text must test for it.
std::optional<std::string> parse_tool_input(std::string_view input_json, std::string_view key) {
    const auto v = parse(input_json);
    if (!v || !v->is_object()) return std::nullopt;
    const auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Returns a copy, because the parsed document ends with this call. The input is parsed anew on
// each call.
std::optional<Value> input_field_value(const ToolCard& card, std::string_view key) {
    const auto v = parse(card.input_json);
    if (!v || !v->is_object()) return std::nullopt;
    const auto it = v->find(key);
    if (it == v->end()) return std::nullopt;
    return *it;
}

std::optional<std::string> input_string_field(const ToolCard& card, std::string_view key) {
    return parse_tool_input(card.input_json, key);
}

// Returns false only for an https URL whose host is on the list or is a subdomain of an entry.
// Letter case in the host is ignored, and the path, user part and port are cut off first, in the
// same order as in `WebFetch::title`.
bool is_external_url(std::string_view url) {
    // The hosts whose pages a fetch may read without a second look: the code host, its raw
    // content, the package registry and its documentation site.
    static constexpr std::string_view kTrusted[] = {"github.com", "raw.githubusercontent.com", "crates.io", "docs.rs"};
    url = qorva_base::trim(url);
    constexpr std::string_view kScheme = "https://";
    if (url.size() < 8 || !url.starts_with(kScheme)) return true;
    std::string_view authority = url.substr(kScheme.size());
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    authority = authority.substr(0, std::min(authority.find(':'), authority.size()));
    if (authority.empty()) return true;
    const std::string host = qorva_base::to_ascii_lowercase(authority);
    // The dot is what makes a longer host a subdomain: an entry with `api.` before it matches,
    // while one with `my` before it has a `y` in that place and stays external.
    for (auto trusted : kTrusted)
        if (host == trusted ||
            (host.size() > trusted.size() && host.ends_with(trusted) && host[host.size() - trusted.size() - 1] == '.'))
            return false;
    return true;
}

// The `url` field is returned untrimmed but the summary trimmed; `WebFetch::title` and
// `is_external_url` trim for themselves.
std::string web_call_url(const ToolCard& card) {
    if (auto url = input_string_field(card, "url"); url && !url->empty()) return *url;
    return trimmed(card.summary);
}

// A blank `name` counts as missing and the summary takes its place. With both blank the result is
// empty, for which the title has its own wording.
std::string workflow_input_summary(const ToolCard& card) {
    if (auto name = input_string_field(card, "name")) {
        const std::string t = trimmed(*name);
        if (!t.empty()) return t;
    }
    return trimmed(card.summary);
}

// Keeps 12 lines and adds one that counts the rest: 13 lines become 12 and a row for the 1 left
// out. `overflow` is a format string read at run time, so it may hold one placeholder, for that
// number; a malformed one throws.
std::vector<Line> clip_preview_lines(std::vector<Line> lines, bool expanded, const Theme& theme, std::string_view overflow) {
    if (expanded || lines.size() <= 12) return lines;
    const std::size_t left_out = lines.size() - 12;
    lines.resize(12);
    lines.push_back(line_of(fmt::format(fmt::runtime(overflow), left_out), fg(theme.text_faint)));
    return lines;
}

} // namespace qorva_cli::tui
