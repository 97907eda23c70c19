/*
 * Turns the text of one skill file into a SkillRecord. parse_skill_frontmatter cuts the text into
 * a YAML head and a body and reads the head, trying a rewritten copy when the first read fails;
 * build_skill_from_frontmatter then maps that data, the body and the caller's name and origin onto
 * the record. Values that may be a list or a single text go through the split helpers, and path
 * patterns also get their braces expanded. A head that cannot be read is reported on standard
 * error and replaced by empty data, so the body is kept either way.
 */
#include <qorva_skills/frontmatter/skill_file.hpp>
#include <qorva_base/log.hpp>

#include <qorva_base/text.hpp>

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace qorva_skills {
namespace {

// Holds a view into the text given to lines_from, so it must not outlive that text. `end` counts
// from the start of the text, not from the offset where the search began.
struct Line {
    std::string_view content; ///< without its LF and a CR before that LF
    std::size_t end;          ///< offset after the line's LF (or the text's end)
};

// The lines of `text` from `offset` on: each runs to and including the next LF.
std::vector<Line> lines_from(std::string_view text, std::size_t offset) {
    std::vector<Line> out;
    while (offset < text.size()) {
        const std::size_t lf = text.find('\n', offset);
        // A last line without an LF is kept too, with its CR if it has one, since a CR is cut only
        // before an LF.
        if (lf == std::string_view::npos) {
            out.push_back({text.substr(offset), text.size()});
            break;
        }
        std::string_view content = text.substr(offset, lf - offset);
        if (content.ends_with('\r')) content.remove_suffix(1);
        out.push_back({content, lf + 1});
        offset = lf + 1;
    }
    return out;
}

struct Split {
    std::optional<std::string> yaml; ///< absent: no front matter
    std::string body;
};

// There is a head only if the text starts with a `---` line and a later line is exactly `---`;
// without the closing line the whole text is the body. An empty head gives a present but empty
// yaml, which callers can tell from an absent one.
Split split_front_matter(std::string_view text) {
    std::size_t rest = 0;
    if (text.size() >= 4 && text.starts_with("---\n")) rest = 4;
    else if (text.size() > 4 && text.starts_with("---\r\n")) rest = 5;
    else return {std::nullopt, std::string(text)};

    // Start of the line being looked at, which is where the YAML stops once that line is the
    // closing one. In "---\na: 1\n---\nBody" rest is 4 and the closing line starts at 9, so yaml
    // is "a: 1" and the body starts at 13.
    std::size_t line_start = rest;
    for (const Line& line : lines_from(text, rest)) {
        if (line.content == "---") {
            std::string_view yaml = text.substr(rest, line_start - rest);
            if (yaml.ends_with('\n')) yaml.remove_suffix(1);
            return {std::string(yaml), std::string(text.substr(line.end))};
        }
        line_start = line.end;
    }
    return {std::nullopt, std::string(text)};
}

// One of these anywhere in a value, not just at its start, makes the retry quote that value.
constexpr std::string_view retry_indicators = "!#%&*>@[]`{|}";

std::string label_part(std::optional<std::string_view> label) {
    return label ? " (" + std::string(*label) + ")" : std::string();
}

// Rule E: numbers 0, 1, 2 and anything else; texts by their full lower-case form.
std::optional<qorva_types::EffortLevel> effort_of(const std::optional<StringOrNumber>& value) {
    using qorva_types::EffortLevel;
    if (!value) return std::nullopt;
    if (auto* number = std::get_if<std::int64_t>(&*value)) {
        switch (*number) {
        case 0: return EffortLevel::Low;
        case 1: return EffortLevel::Medium;
        case 2: return EffortLevel::High;
        default: return EffortLevel::Max;
        }
    }
    // Each branch of the switch returns, so a number does not reach this std::get, which would
    // throw on it.
    const std::string lowered = qorva_base::to_lowercase(std::get<std::string>(*value));
    if (lowered == "low") return EffortLevel::Low;
    if (lowered == "medium" || lowered == "normal") return EffortLevel::Medium;
    if (lowered == "high") return EffortLevel::High;
    if (lowered == "max" || lowered == "maximum") return EffortLevel::Max;
    // An unknown text leaves the effort unset, unlike an unknown number, which gives Max.
    return std::nullopt;
}

// A text is true only when it spells `true` in some letter case. Others, such as "yes", give false
// even where the fallback is true; the fallback is for an absent value alone.
bool flag_of(const std::optional<BoolOrString>& value, bool fallback) {
    if (!value) return fallback;
    if (auto* b = std::get_if<bool>(&*value)) return *b;
    return qorva_base::eq_ignore_ascii_case(std::get<std::string>(*value), "true");
}

// A single text is first cut at the commas outside braces, while list items are taken whole.
// Braces are expanded per piece afterwards, so the expansion limit counts for each piece and not
// for the sum.
std::vector<std::string> path_patterns(const std::optional<StringOrVec>& value) {
    if (!value) return {};
    std::vector<std::string> pieces;
    if (auto* text = std::get_if<std::string>(&*value)) pieces = split_path_patterns(*text);
    else pieces = std::get<std::vector<std::string>>(*value);
    std::vector<std::string> out;
    for (const auto& piece : pieces) {
        for (auto& expanded : expand_braces(piece)) out.push_back(std::move(expanded));
    }
    return out;
}

} // namespace

std::string_view to_string(SkillSource source) {
    switch (source) {
    case SkillSource::User: return "User";
    case SkillSource::Project: return "Project";
    case SkillSource::Managed: return "Managed";
    case SkillSource::Bundled: return "Bundled";
    case SkillSource::Mcp: return "Mcp";
    case SkillSource::Legacy: return "Legacy";
    }
    // Reached only by a value that matches no case, such as one cast from an integer.
    return "User";
}

std::string_view to_string(LoadedFrom loaded_from) {
    switch (loaded_from) {
    case LoadedFrom::Skills: return "Skills";
    case LoadedFrom::CommandsDeprecated: return "CommandsDeprecated";
    case LoadedFrom::Managed: return "Managed";
    case LoadedFrom::Bundled: return "Bundled";
    case LoadedFrom::Mcp: return "Mcp";
    }
    return "Skills";
}

// The line and its LF are joined first and written in one call under the lock, so lines that
// several threads write through here do not mix.
void write_stderr_line(std::string_view line) {
    static std::mutex mutex;
    std::string whole(line);
    whole += '\n';
    std::lock_guard lock(mutex);
    qorva_base::write_standard_error(whole);
}

// Works on lines, without parsing: the value after the first ": " of an unindented line is put in
// double quotes if it holds one of the indicators and does not already start with a quote. For
// example `description: use [x] "y"` becomes `description: "use [x] \"y\""`. A quoted value is
// then read as plain text.
std::string rewrite_frontmatter_for_retry(std::string_view yaml) {
    std::string out;
    out.reserve(yaml.size() + 64);
    for (const Line& line : lines_from(yaml, 0)) {
        const std::string_view content = line.content;
        const bool indented =
            !content.empty() && (content.front() == ' ' || content.front() == '\t');
        // An indented line gets no colon position, hence an empty value, and so passes through
        // unquoted; nested entries keep their form.
        const std::size_t colon = indented ? std::string_view::npos : content.find(": ");
        const std::string_view value =
            colon == std::string_view::npos ? std::string_view() : content.substr(colon + 2);
        const bool quote = !value.empty() && value.front() != '"' && value.front() != '\'' &&
                           value.find_first_of(retry_indicators) != std::string_view::npos;
        if (!quote) {
            out += content;
        } else {
            out += content.substr(0, colon + 1);
            out += " \"";
            // Backslash and double quote are the characters that would end or alter a YAML
            // double-quoted text, so both are escaped.
            for (char c : value) {
                if (c == '\\') out += "\\\\";
                else if (c == '"') out += "\\\"";
                else out += c;
            }
            out += '"';
        }
        out += '\n';
    }
    // The loop ends each line with an LF; the last one is taken back if the input had none.
    if (out.ends_with('\n') && !yaml.ends_with('\n')) out.pop_back();
    return out;
}

// The body is the same whichever way the head turns out. `label` only goes into the messages, to
// show which file they are about.
ParsedSkillFile parse_skill_frontmatter(std::string_view text,
                                        std::optional<std::string_view> label) {
    Split split = split_front_matter(text);
    // A missing head is no error, so nothing is written here.
    if (!split.yaml) return {FrontmatterData{}, std::move(split.body)};

    auto first = read_frontmatter(*split.yaml);
    if (first) return {std::move(*first), std::move(split.body)};
    write_stderr_line("skills: frontmatter first-pass parse failed" + label_part(label) + ": " +
                      first.error());

    // The rewrite is used only after a failure, because quoting changes what a value means: a list
    // written as `[a, b]` would turn into one text.
    auto second = read_frontmatter(rewrite_frontmatter_for_retry(*split.yaml));
    if (second) return {std::move(*second), std::move(split.body)};
    write_stderr_line("skills: frontmatter second-pass parse failed" + label_part(label) + ": " +
                      second.error() + "; returning empty frontmatter");
    return {FrontmatterData{}, std::move(split.body)};
}

// A list is returned as it stands, with no trimming and with empty items kept. A text is cut at
// commas, trimmed and freed of empty pieces: "Read, , Grep" gives "Read" and "Grep".
std::vector<std::string> split_list_value(const std::optional<StringOrVec>& value) {
    if (!value) return {};
    if (auto* list = std::get_if<std::vector<std::string>>(&*value)) return *list;
    std::vector<std::string> out;
    for (std::string_view piece : qorva_base::split(std::get<std::string>(*value), ",")) {
        const std::string_view trimmed = qorva_base::trim(piece);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

std::vector<std::string> split_path_patterns(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    int depth = 0;
    // `trimmed` is a view into `current`, so the copy into `out` has to come before the clear.
    auto finish = [&] {
        const std::string_view trimmed = qorva_base::trim(current);
        if (!trimmed.empty()) out.emplace_back(trimmed);
        current.clear();
    };
    for (char c : text) {
        // Without the depth test a stray `}` would take the count below zero, and later commas
        // would no longer split.
        if (c == '{') ++depth;
        else if (c == '}' && depth > 0) --depth;
        else if (c == ',' && depth == 0) {
            finish();
            continue;
        }
        current += c;
    }
    // The last piece has no comma after it to finish it.
    finish();
    return out;
}

namespace {

// Every group multiplies the patterns by its alternatives, so twenty groups of four stand for a
// million million patterns; a pattern gives at most this many, the first ones in order.
constexpr std::size_t max_brace_expansions = 1024;

// Expands the first `{` up to the next `}` and calls itself on each result for the groups that
// follow, so the leftmost group varies slowest: "{a,b}/{1,2}" gives a/1, a/2, b/1, b/2. Each step
// uses up one `}`, which ends the recursion. A pattern without a complete group is added
// unchanged.
void expand_braces_into(std::string_view pattern, std::vector<std::string>& out) {
    if (out.size() >= max_brace_expansions) return;
    const std::size_t open = pattern.find('{');
    const std::size_t close =
        open == std::string_view::npos ? std::string_view::npos : pattern.find('}', open);
    if (close == std::string_view::npos) {
        out.emplace_back(pattern);
        return;
    }
    const std::string_view prefix = pattern.substr(0, open);
    const std::string_view inner = pattern.substr(open + 1, close - open - 1);
    const std::string_view suffix = pattern.substr(close + 1);
    for (std::string_view alternative : qorva_base::split(inner, ",")) {
        // Checked here as well as on entry, so that the outer levels stop building strings once an
        // inner call has filled `out`.
        if (out.size() >= max_brace_expansions) return;
        std::string joined(prefix);
        joined += alternative;
        joined += suffix;
        expand_braces_into(joined, out);
    }
}

} // namespace

std::vector<std::string> expand_braces(std::string_view pattern) {
    std::vector<std::string> out;
    expand_braces_into(pattern, out);
    return out;
}

SkillRecord build_skill_from_frontmatter(const FrontmatterData& front, std::string body,
                                         std::string name, SkillSource source,
                                         LoadedFrom loaded_from,
                                         std::optional<std::string> skill_dir) {
    SkillRecord record;
    record.name = std::move(name);
    record.display_name = front.name;
    // A blank description counts as missing. The first body line that is neither blank nor starts
    // with `#` stands in for it, and the flag stays unset so the two origins can be told apart.
    if (front.description && !qorva_base::trim(*front.description).empty()) {
        record.description = std::string(qorva_base::trim(*front.description));
        record.description_from_front_matter = true;
    } else {
        for (const Line& line : lines_from(body, 0)) {
            const std::string_view trimmed = qorva_base::trim(line.content);
            if (trimmed.empty() || trimmed.starts_with('#')) continue;
            record.description = std::string(trimmed);
            break;
        }
    }
    record.when_to_use = front.when_to_use;
    record.argument_hint = front.argument_hint;
    record.version = front.version;
    record.arguments = split_list_value(front.arguments);
    record.allowed_tools = split_list_value(front.allowed_tools);
    record.paths = path_patterns(front.paths);
    // "inherit" is stored like no model at all.
    if (front.model && *front.model != "inherit") record.model = front.model;
    record.effort = effort_of(front.effort);
    record.agent = front.agent;
    record.context_fork = front.context && *front.context == "fork";
    record.shell = front.shell;
    record.user_invocable = flag_of(front.user_invocable, true);
    record.hide_from_slash_command_tool = flag_of(front.hide_from_slash_command_tool, false);
    // Hooks are kept as JSON here; parse_skill_hooks checks their shape later.
    if (front.hooks) record.hooks_raw = yaml_to_json(*front.hooks);
    if (front.artifacts) {
        // Artifacts that cannot be read are left out without a message, and the skill is still
        // built.
        if (auto specs = read_artifact_specs(*front.artifacts)) record.artifacts = std::move(*specs);
    }
    // The size has to be taken before the move, which leaves `body` with unspecified content.
    record.body_len = body.size();
    record.body = std::move(body);
    record.skill_dir = std::move(skill_dir);
    record.source = source;
    record.loaded_from = loaded_from;
    return record;
}

} // namespace qorva_skills
