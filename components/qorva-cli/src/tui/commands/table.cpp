/*
 * Holds the table behind the slash commands and decides what a typed line means against it. The
 * table starts from the built-in rows, and others, such as those made from skills, are merged in
 * by name. The help text and the parser read that same vector, so a row added to it is both listed
 * and accepted. Parsing looks for an exact name first and then falls back to an edit distance over
 * code points to offer one near name. No state is kept here: the table belongs to the caller.
 */
#include <qorva_cli/tui/commands/table.hpp>

#include <qorva_cli/tui/render/thinking.hpp>
#include <qorva_cli/tui/text/shared.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <algorithm>
#include <limits>

namespace qorva_cli::tui {

namespace {

// Decodes to code points so that one edit means one character: "é" is two bytes in UTF-8 but has
// to count as a single difference.
std::u32string chars_of(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = qorva_base::decode_utf8_char(s, i);
        out.push_back(d.code_point);
        // Moves on by at least one byte, so a decode that reports length 0 cannot loop forever.
        i += std::max<std::size_t>(d.length, 1);
    }
    return out;
}

} // namespace

std::string_view slash_category_title(SlashCategory c) {
    switch (c) {
        case SlashCategory::Session: return "SESSION";
        case SlashCategory::ModelProvider: return "MODEL & PROVIDER";
        case SlashCategory::ContextMemory: return "CONTEXT & MEMORY";
        case SlashCategory::ToolsExtensions: return "TOOLS & EXTENSIONS";
        case SlashCategory::Workflow: return "WORKFLOW";
        case SlashCategory::Diagnostics: return "DIAGNOSTICS";
    }
    // Reached only by a value that is none of the enumerators, which a cast from an integer can
    // produce.
    return "";
}

std::vector<SlashCommand> builtin_slash_commands() {
    using C = SlashCategory;
    auto row = [](const char* n, const char* d, C c) { return SlashCommand::make(n, d, c); };
    std::vector<SlashCommand> t = {
        row("/resume", "reopen a past session", C::Session),
        row("/rewind", "restore files to an earlier snapshot", C::Session),
        row("/new", "start fresh, keep this provider", C::Session),
        row("/compact", "fold context now, keep decisions", C::Session),
        row("/quit", "end this session", C::Session),
        row("/exit", "end this session", C::Session),
        row("/model", "switch model", C::ModelProvider),
        row("/provider", "switch provider", C::ModelProvider),
        row("/profile", "load a saved profile (fast, review)", C::ModelProvider),
        row("/repomap", "ask about this codebase (build / refresh the symbol index)", C::ContextMemory),
        row("/memory", "what Quorvel remembers about you", C::ContextMemory),
        row("/cost", "tokens and spend this session", C::ContextMemory),
        row("/tools", "view tools and their permissions", C::ToolsExtensions),
        row("/mcp", "list MCP servers, add one live", C::ToolsExtensions),
        row("/auth", "connect a provider via OAuth (google-meet)", C::ToolsExtensions),
        row("/skills", "browse and run skills", C::ToolsExtensions),
        row("/plugins", "install or remove plugins", C::ToolsExtensions),
        row("/hooks", "view configured hooks", C::ToolsExtensions),
        row("/voice", "toggle voice capture (Ctrl+Space)", C::ToolsExtensions),
        row("/plan", "plan before acting (read-only)", C::Workflow),
        row("/mode", "Default, Auto-edit, Force", C::Workflow),
        row("/theme", "switch light / dark / auto theme", C::Workflow),
        row("/config", "all settings", C::Workflow),
        row("/setup", "re-run the onboarding flow", C::Workflow),
        row("/doctor", "check provider, keys, MCP health", C::Diagnostics),
        row("/replay", "how to re-run a recorded trace", C::Diagnostics),
        row("/help", "list all slash commands (press ? for this screen's keys)", C::Diagnostics),
    };
    // Marks /rewind by its position in the list above; a row inserted before it would move the
    // mark to another command.
    t[1].return_mark = true;
    return t;
}

// The name is given its leading slash before the comparison, so "foo" and "/foo" are the same row.
// A known name is replaced in place and keeps its position in the help; a new one goes to the end.
void upsert_slash_command(std::vector<SlashCommand>& table, SlashCommand row) {
    if (row.name.empty() || row.name.front() != '/') row.name = "/" + row.name;
    for (auto& existing : table)
        if (existing.name == row.name) {
            existing = std::move(row);
            return;
        }
    table.push_back(std::move(row));
}

// The pointers refer into `table`, so they dangle once the vector grows or is destroyed. Rows come
// out in table order.
std::vector<const SlashCommand*> commands_in_category(const std::vector<SlashCommand>& table, SlashCategory category) {
    std::vector<const SlashCommand*> out;
    for (const auto& row : table)
        if (row.category == category) out.push_back(&row);
    return out;
}

std::string slash_help_text(const std::vector<SlashCommand>& table) {
    std::string out;
    // Walks the categories by their numeric value; one numbered above 5 would be left out of the
    // help.
    for (std::uint8_t c = 0; c <= 5; ++c) {
        const auto rows = commands_in_category(table, static_cast<SlashCategory>(c));
        if (rows.empty()) continue;
        if (c > 0) out += '\n';
        out += slash_category_title(static_cast<SlashCategory>(c));
        out += '\n';
        for (const auto* row : rows) out += "  " + row->name + " — " + row->description + "\n";
    }
    return out;
}

void add_skill_commands(std::vector<SlashCommand>& table, const std::vector<SkillInfo>& skills) {
    for (const auto& skill : skills) {
        if (!skill.user_invocable) continue;
        const std::string name = "/" + skill.name;
        // A name already in the table wins. Without this test the upsert below would let a skill
        // called "help" replace the built-in /help; it also keeps the first of two skills with the
        // same name.
        if (std::any_of(table.begin(), table.end(), [&](const SlashCommand& r) { return r.name == name; })) continue;
        upsert_slash_command(table, SlashCommand::make(name, first_line_clipped(skill.description, 72),
                                                       SlashCategory::ToolsExtensions));
    }
}

// Insertion, deletion, substitution and the swap of two neighbours cost one each, so "/hlep" is 1
// away from "/help". Cell d[i][j] is the cost of turning the first i characters of `a` into the
// first j of `b`. A swapped pair is not edited again, which makes "ca" to "abc" cost 3. Memory and
// time grow with the product of both lengths.
std::size_t restricted_edit_distance(const std::u32string& a, const std::u32string& b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i >= 2 && j >= 2 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

// Only the first word is matched, and Run carries just that word, not the arguments after it. Text
// without a leading slash comes back trimmed as Other.
SlashParse parse_slash_input(const std::vector<SlashCommand>& table, std::string_view line) {
    const std::string_view trimmed = qorva_base::trim(line);
    if (trimmed.empty()) return slash_parse::Other{""};
    if (trimmed.front() != '/') return slash_parse::Other{std::string(trimmed)};
    const std::string word(qorva_base::split_whitespace(trimmed).front());
    for (const auto& row : table)
        if (row.name == word) {
            if (word == "/help") return slash_parse::Help{};
            return slash_parse::Run{word};
        }
    // The word is cut to a length the distance table can afford; a longer one is no typo of a
    // command name anyway.
    const std::u32string typed = chars_of(word.substr(0, std::min<std::size_t>(word.size(), 256)));
    std::size_t best = std::numeric_limits<std::size_t>::max();
    const SlashCommand* best_row = nullptr;
    bool tie = false;
    for (const auto& row : table) {
        const std::size_t d = restricted_edit_distance(typed, chars_of(row.name));
        // More than two edits is not treated as a typo.
        if (d > 2) continue;
        // A closer row clears an earlier tie. With the built-in rows "/mod" first meets /model at
        // 2, ties with /mcp at 2, then finds /mode at 1, which is the one offered.
        if (d < best) {
            best = d;
            best_row = &row;
            tie = false;
        } else if (d == best) {
            // Two equally near names give no suggestion: "/mo" is 2 away from both /mcp and /mode,
            // so it ends as Other.
            tie = true;
        }
    }
    if (best_row != nullptr && !tie) return slash_parse::DidYouMean{word, best_row->name};
    return slash_parse::Other{word};
}

} // namespace qorva_cli::tui
