/*
 * Turns a tool call waiting for the user's answer into styled terminal lines: a rule, a header, a
 * body and a footer of key hints. render_permission_prompt finds the component for the card's tool
 * name and asks it for these pieces; a name without an entry gets a generic component. The
 * components are constants without per-call state, so what varies comes from the card and the
 * prompt context. The functions further down read commands, URLs, questions and notebook cells
 * from the card's summary or JSON input, and on malformed JSON they fall back or return nothing
 * instead of throwing.
 */
#include <qorva_cli/tui/permission.hpp>

#include <qorva_base/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qorva_cli::tui {

using qorva_term::Line;
using qorva_term::Span;
using qorva_term::Style;

namespace {

const Style kMuted = Style{}.fg(qorva_term::Color::indexed(8));
const Style kWarn = Style{}.fg(qorva_term::Color::indexed(3)).add(qorva_term::Modifier::Bold);

Line text_line(std::string text, Style style = {}) { return Line{{Span{std::move(text), style}}, {}}; }

// With exceptions off, the parser returns a discarded value for malformed text, which becomes
// nullopt here. The text `null` still parses, so a caller that needs an object has to check for
// one.
std::optional<nlohmann::json> parse(std::string_view text) {
    auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

/// The card's call as lines of text.
std::vector<Line> lines_of(std::string_view text) {
    // A newline separates lines rather than ending them: "a\nb" gives two lines, "a\n" gives "a"
    // and an empty line, and empty text gives one empty line, so the result always has at least
    // one.
    std::vector<Line> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out.push_back(text_line(std::string(text.substr(start, end - start))));
        if (end == text.size()) break;
        start = end + 1;
    }
    return out;
}

// The common look, with the base class's footer kept. The classes derived from it override just
// the parts in which their tool differs.
class Plain : public PermissionComponent {
public:
    Plain(std::string_view name, std::string glyph, std::string verb)
        : m_name(name), m_glyph(std::move(glyph)), m_verb(std::move(verb)) {}
    std::string glyph() const override { return m_glyph; }
    Line header(const ToolCard& card, const PromptContext&) const override {
        return Line{{Span{m_verb, Style{}.add(qorva_term::Modifier::Bold)}, Span{" " + card.tool_name, kMuted}}, {}};
    }
    std::vector<Line> body(const ToolCard& card, const PromptContext& ctx) const override {
        return cap_body_lines(lines_of(call_text(card)), ctx.expanded);
    }
    std::string_view name() const { return m_name; }

protected:
    // A view, so the text behind it must outlive the component; the constants below pass string
    // literals. The glyph and the verb are owned.
    std::string_view m_name;
    std::string m_glyph;
    std::string m_verb;
};

class Shell final : public Plain {
public:
    using Plain::Plain;
    std::vector<Line> body(const ToolCard& card, const PromptContext& ctx) const override {
        const std::string command(qorva_base::trim(card.summary));
        std::vector<Line> out = cap_body_lines(lines_of(command), ctx.expanded);
        // These notes are added after the cap and worked out from the whole command, so they stay
        // visible even when the part that caused them is folded away.
        if (auto target = sed_in_place_target(command)) {
            out.push_back(text_line(fmt::format("in-place edit of {}", *target), kWarn));
            out.push_back(text_line("this `sed -i` rewrites the file directly", kMuted));
        }
        if (auto warning = is_destructive_command(command)) out.push_back(text_line(*warning, kWarn));
        return out;
    }
    Line footer(const ToolCard& card, const PromptContext& ctx) const override {
        if (!ctx.offer_always) return PermissionComponent::footer(card, ctx);
        // A prefix given by the context wins; otherwise one is derived from the command, so `git
        // push origin` is offered as `git push `.
        const std::string prefix = ctx.prefix ? *ctx.prefix : suggested_prefix(qorva_base::trim(card.summary));
        return text_line(fmt::format("y allow · a always allow `{}…` · n deny · esc cancel", prefix), kMuted);
    }
};

class Fetch final : public Plain {
public:
    using Plain::Plain;
    std::vector<Line> body(const ToolCard& card, const PromptContext&) const override {
        // The URL is shown as the call gave it, while the label beside it depends on the host that
        // is_external_url extracts.
        const std::string url = fetch_url_text(card);
        return {Line{{Span{url, {}}, Span{is_external_url(url) ? "  external" : "  trusted", kMuted}}, {}}};
    }
};

class Question final : public Plain {
public:
    using Plain::Plain;
    std::vector<Line> body(const ToolCard& card, const PromptContext&) const override {
        const QuestionPrompt q = read_question(card);
        std::vector<Line> out = {text_line(q.question)};
        // Numbers start at 1. read_question has already dropped choices without a label, so the
        // numbering has no gaps.
        for (std::size_t i = 0; i < q.choices.size(); ++i) {
            std::string row = fmt::format("{}. {}", i + 1, q.choices[i].label);
            if (q.choices[i].description) row += " — " + *q.choices[i].description;
            out.push_back(text_line(std::move(row)));
        }
        return out;
    }
    // The user types an answer instead of allowing or denying, so ctx.offer_always changes nothing
    // here.
    Line footer(const ToolCard&, const PromptContext&) const override {
        return text_line("type an answer · ⏎ send · esc cancel", kMuted);
    }
};

class Workflow final : public Plain {
public:
    using Plain::Plain;
    Line header(const ToolCard& card, const PromptContext&) const override {
        return text_line(fmt::format("Run Weftline {}", workflow_input_summary(card)),
                         Style{}.add(qorva_term::Modifier::Bold));
    }
};

// One row of the lookup table: several tool names may share a component. Neither member owns what
// it refers to, so the names and the component must live as long as the row.
struct Entry {
    std::initializer_list<std::string_view> names;
    const Plain* component;
};

// Built once and shared by all prompts. The table in component_of keeps their addresses, so they
// must stay objects of static lifetime.
const Shell kShell("shell command", "$", "Run command");
const Shell kPowerShell("PowerShell command", ">", "Run PowerShell");
const Plain kEdit("file edit", "✎", "Edit file");
const Plain kWrite("file write", "✎", "Write file");
const Plain kRead("search and read", "◇", "Read");
const Plain kNotebook("notebook edit", "✎", "Edit notebook");
const Fetch kFetch("web fetch", "⇣", "Fetch");
const Workflow kWorkflow("workflow", "⚙", "Run workflow");
const Plain kSkill("skill", "★", "Run skill");
const Question kQuestion("ask-user question", "?", "Question");
const Plain kExitPlan("leave plan mode", "▶", "Leave plan mode");
const Plain kEnterPlan("enter plan mode", "◆", "Enter plan mode");
const Plain kFallback("fallback", "•", "Use tool");

// Matches the tool name exactly, case included, against the table. To give a tool its own prompt,
// add its name to a row here; without one it gets kFallback, so callers always receive a valid
// reference.
const Plain& component_of(std::string_view name) {
    static const Entry table[] = {
        {{"Bash"}, &kShell},
        {{"PowerShell"}, &kPowerShell},
        {{"Edit", "FileEdit"}, &kEdit},
        {{"Write", "FileWrite"}, &kWrite},
        {{"Read", "Glob", "Grep"}, &kRead},
        {{"NotebookEdit"}, &kNotebook},
        {{"WebFetch"}, &kFetch},
        {{"Workflow"}, &kWorkflow},
        {{"Skill"}, &kSkill},
        {{"AskUserQuestion"}, &kQuestion},
        {{"ExitPlanMode"}, &kExitPlan},
        {{"EnterPlanMode"}, &kEnterPlan},
    };
    for (const auto& row : table)
        for (auto n : row.names)
            if (n == name) return *row.component;
    return kFallback;
}

/// A label of a member: a non-empty text, or a non-negative integer's digits.
std::optional<std::string> label_of(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    // Zero is a valid label and becomes "0".
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    // Parsed JSON stores non-negative integers as unsigned, so this serves values built in code
    // from signed integers. A negative one gives no label.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

} // namespace

Line PermissionComponent::footer(const ToolCard&, const PromptContext& ctx) const {
    return text_line(ctx.offer_always ? "y allow · a always allow · n deny · esc cancel"
                                      : "y allow · n deny · esc cancel",
                     kMuted);
}

const PermissionComponent& permission_component_for(std::string_view tool_name) { return component_of(tool_name); }

std::string_view permission_component_name(std::string_view tool_name) { return component_of(tool_name).name(); }

// The order is fixed: blank line, rule, header, body, blank line, footer. Only the header's lead
// carries the glyph; the other text lines are indented by one space.
std::vector<Line> render_permission_prompt(const ToolCard& card, const PromptContext& ctx) {
    const PermissionComponent& component = permission_component_for(card.tool_name);
    std::vector<Line> out;
    out.push_back(Line{});
    std::string rule;
    // One rule character per column, and at least one when the width is 0.
    for (std::uint16_t i = 0; i < std::max<std::uint16_t>(ctx.width, 1); ++i) rule += "─";
    out.push_back(text_line(std::move(rule), kMuted));
    // Puts the lead spans before the line's own and keeps their styles. Only the spans are carried
    // over; the line's other member is left at its default.
    auto indented = [](std::vector<Span> lead, const Line& line) {
        Line rebuilt{std::move(lead), {}};
        for (const auto& span : line.spans) rebuilt.spans.push_back(span);
        return rebuilt;
    };
    out.push_back(indented({Span{fmt::format(" {} ", component.glyph()), {}}}, component.header(card, ctx)));
    for (const auto& line : component.body(card, ctx)) out.push_back(indented({Span{" ", {}}}, line));
    out.push_back(Line{});
    out.push_back(indented({Span{" ", {}}}, component.footer(card, ctx)));
    return out;
}

// Keeps the first 12 lines and adds a marker with the number cut: 15 lines become 12 plus "… (3
// more lines …)". Expanded bodies and those of 12 lines or fewer pass unchanged.
std::vector<Line> cap_body_lines(std::vector<Line> lines, bool expanded) {
    constexpr std::size_t kCap = 12;
    if (expanded || lines.size() <= kCap) return lines;
    // Counted before the resize, which would lose the number.
    const std::size_t dropped = lines.size() - kCap;
    lines.resize(kCap);
    lines.push_back(text_line(fmt::format("… ({} more lines · ctrl+f to expand)", dropped), kMuted));
    return lines;
}

// A blank summary falls back to the raw JSON input, so the prompt still shows what is being
// called.
std::string call_text(const ToolCard& card) {
    const auto summary = qorva_base::trim(card.summary);
    if (!summary.empty()) return std::string(summary);
    return std::string(qorva_base::trim(card.input_json));
}

std::string call_first_word(const ToolCard& card) {
    const std::string text = call_text(card);
    const auto words = qorva_base::split_whitespace(text);
    return words.empty() ? std::string() : std::string(words.front());
}

// The first two words, or just the first when the second is an option: `git push origin` gives
// "git push " and `ls -la` gives "ls ". The trailing space ends the last word, so "git push " does
// not match `git pushx`. An empty command gives an empty prefix.
std::string suggested_prefix(std::string_view command) {
    const auto words = qorva_base::split_whitespace(command);
    if (words.empty()) return {};
    if (words.size() > 1 && !words[1].starts_with("-"))
        return fmt::format("{} {} ", words[0], words[1]);
    return fmt::format("{} ", words[0]);
}

// Requires `sed` as the first word and some word starting with `-i`, which also covers a backup
// suffix such as `-i.bak`.
std::optional<std::string> sed_in_place_target(std::string_view command) {
    const auto words = qorva_base::split_whitespace(command);
    if (words.empty() || words[0] != "sed") return std::nullopt;
    if (std::none_of(words.begin(), words.end(), [](std::string_view w) { return w.starts_with("-i"); }))
        return std::nullopt;
    // The file follows the script, so the search runs from the end: `sed -i s/a/b/ notes.txt`
    // gives `notes.txt`.
    for (std::size_t i = words.size(); i-- > 0;)
        if (!words[i].starts_with("-")) return std::string(words[i]);
    return std::nullopt;
}

// Produces a warning text only; it blocks nothing. The command is lowercased before the search, so
// new patterns must be written in lowercase: `chmod -R 777` is found through "chmod -r 777".
std::optional<std::string> is_destructive_command(std::string_view command) {
    static constexpr std::string_view kPatterns[] = {
        "rm -rf", "rm -fr", "git push --force", "git push -f", " dd ", "mkfs", ":(){",
        "> /dev/sd", "chmod -r 777", "remove-item -recurse -force", "format-volume"};
    const std::string lower = qorva_base::to_lowercase(command);
    // The " dd " pattern needs a space in front, so a command that begins with dd is checked
    // separately.
    bool hit = lower.starts_with("dd ");
    for (auto p : kPatterns) hit = hit || lower.find(p) != std::string::npos;
    if (!hit) return std::nullopt;
    return "destructive command — review carefully before approving";
}

QuestionPrompt read_question(const ToolCard& card) {
    QuestionPrompt out;
    const auto value = parse(qorva_base::trim(card.input_json));
    // Only input that is not JSON falls back to the summary; valid JSON of another shape leaves
    // the question empty.
    if (!value) {
        out.question = std::string(qorva_base::trim(card.summary));
        return out;
    }
    if (!value->is_object()) return out;
    const nlohmann::json* q = &*value;
    // With a non-empty "questions" array its first element is read; otherwise the top-level object
    // is taken as the question itself. q points into value, which must stay alive until the
    // return.
    if (const auto qs = value->find("questions"); qs != value->end() && qs->is_array() && !qs->empty()) {
        if (!qs->front().is_object()) return out;
        q = &qs->front();
    }
    for (auto key : {"question", "header", "prompt"})
        if (const auto it = q->find(key); it != q->end() && it->is_string()) {
            // The first key holding a string wins, even a blank one: with "header" and "prompt"
            // but no "question", the header is used.
            out.question = std::string(qorva_base::trim(it->get<std::string>()));
            break;
        }
    // "options" is consulted only when "choices" is absent; a "choices" member that is not an
    // array yields no choices.
    auto list = q->find("choices");
    if (list == q->end()) list = q->find("options");
    if (list == q->end() || !list->is_array()) return out;
    for (const auto& element : *list) {
        QuestionChoice choice;
        if (element.is_string()) {
            choice.label = std::string(qorva_base::trim(element.get<std::string>()));
        } else if (element.is_object()) {
            for (auto key : {"label", "header", "value"})
                if (const auto it = element.find(key); it != element.end() && it->is_string()) {
                    choice.label = std::string(qorva_base::trim(it->get<std::string>()));
                    break;
                }
            if (const auto d = element.find("description"); d != element.end() && d->is_string()) {
                // A view into the member itself: a copy would die with this statement.
                const auto text = qorva_base::trim(d->get_ref<const std::string&>());
                if (!text.empty()) choice.description = std::string(text);
            }
        }
        // An element without a usable label is dropped together with its description.
        if (!choice.label.empty()) out.choices.push_back(std::move(choice));
    }
    return out;
}

std::optional<NotebookCellView> notebook_cell_view(const qorva_json::Value& cell, std::size_t default_index) {
    if (!cell.is_object() || cell.empty()) return std::nullopt;
    auto source = cell.find("new_source");
    // The older key is tried only if "new_source" is missing. A source that is present but not a
    // string gives no view, while an empty string is accepted.
    if (source == cell.end()) source = cell.find("source");
    if (source == cell.end() || !source->is_string()) return std::nullopt;
    NotebookCellView view;
    view.source = source->get<std::string>();
    auto label = label_of(cell, "cell_number");
    if (!label) label = label_of(cell, "cell_id");
    // default_index counts from 0 and the shown label from 1, so an unlabelled cell at index 0 is
    // shown as "1".
    view.cell = label ? *label : std::to_string(default_index + 1);
    const auto type = cell.find("cell_type");
    view.cell_type = type != cell.end() && type->is_string() && !type->get<std::string>().empty()
                         ? type->get<std::string>()
                         : "code";
    return view;
}

std::optional<std::string> parse_tool_input(std::string_view input, std::string_view key) {
    const auto value = parse(input);
    if (!value || !value->is_object()) return std::nullopt;
    const auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A member that is present but null comes back as a null value, distinct from nullopt for a
// missing key or input that is not an object.
std::optional<qorva_json::Value> input_field_value(std::string_view input, std::string_view key) {
    const auto value = parse(input);
    if (!value || !value->is_object()) return std::nullopt;
    const auto it = value->find(key);
    if (it == value->end()) return std::nullopt;
    return *it;
}

std::optional<std::string> input_field_text(std::string_view input, std::string_view key) {
    auto v = input_field_value(input, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string fetch_url_text(const ToolCard& card) {
    // An empty or non-string "url" falls back to the summary.
    if (auto url = input_field_text(card.input_json, "url"); url && !url->empty()) return *url;
    return std::string(qorva_base::trim(card.summary));
}

// Matches the host against the list, either exactly or as a subdomain. Whatever does not parse as
// expected counts as external, including a scheme other than lowercase https.
bool is_external_url(std::string_view url) {
    // The hosts whose pages a fetch may read without a second look: the code host, its raw
    // content, the package registry and its documentation site.
    static constexpr std::string_view kTrusted[] = {"github.com", "raw.githubusercontent.com",
                                                    "crates.io", "docs.rs"};
    url = qorva_base::trim(url);
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) return true;
    std::string_view authority = url.substr(kScheme.size());
    // The authority ends at the first slash, question mark or hash, so a listed name in the path
    // or query cannot match.
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    authority = authority.substr(0, std::min(authority.find(':'), authority.size()));
    if (authority.empty()) return true;
    std::string host(authority);
    // Host names ignore case. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The dot before the suffix is what makes it a subdomain: `api.github.com` matches,
    // `notgithub.com` does not.
    for (auto trusted : kTrusted)
        if (host == trusted || (host.size() > trusted.size() && host.ends_with(trusted) &&
                                host[host.size() - trusted.size() - 1] == '.'))
            return false;
    return true;
}

// A missing, non-string or blank "name" falls back to the trimmed summary, which may itself be
// empty.
std::string workflow_input_summary(const ToolCard& card) {
    if (auto name = input_field_text(card.input_json, "name")) {
        const auto trimmed = qorva_base::trim(*name);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(qorva_base::trim(card.summary));
}

} // namespace qorva_cli::tui
