#include <qorva_tools/framework/patterns.hpp>
#include <qorva_base/log.hpp>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qorva_tools {

namespace detail {

struct CompiledRegex {
    std::string pattern;
    pcre2_code* code = nullptr;
    bool jit = false;

    CompiledRegex() = default;
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;
    ~CompiledRegex() { pcre2_code_free(code); }
};

} // namespace detail

namespace {

std::string pcre2_message(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
    if (length < 0) return fmt::format("error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer.data()),
                       static_cast<std::size_t>(length));
}

// The Unicode White_Space property, spelled as class members. PCRE2's own `\s` also takes
// U+180E, which Unicode no longer counts as white space.
constexpr std::string_view white_space_members =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Rewrites the dialect's `\s` and `\S` into PCRE2 classes with exactly White_Space in them.
// Inside a character class `\s` becomes the members themselves; a `\S` inside a class is left to
// PCRE2 (no pattern of ours has one).
std::string translate_dialect(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    bool in_class = false;
    bool class_start = false; // just after "[" or "[^": a "]" here is a literal
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            ++i;
            class_start = false;
            if (next == 's') {
                if (in_class) {
                    out += white_space_members;
                } else {
                    out += '[';
                    out += white_space_members;
                    out += ']';
                }
            } else if (next == 'S' && !in_class) {
                out += "[^";
                out += white_space_members;
                out += ']';
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        if (in_class) {
            if (c == '^' && class_start && out.back() == '[') {
                out += c;
                continue; // still at the class start
            }
            if (c == ']' && !class_start) in_class = false;
            class_start = false;
            out += c;
            continue;
        }
        if (c == '[') {
            in_class = true;
            class_start = true;
        }
        out += c;
    }
    return out;
}

// The dialect needs what a linear-time engine lacks (Unicode `\b`, `\w` and case folding inside
// classes), so the searches run on PCRE2 with these limits (PCRE2's own defaults, made explicit).
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::uint32_t depth_limit = 10'000'000;

// Per-thread search state: the match data (one pair suffices: only the whole match is read)
// and a JIT stack large enough for the long backtracking runs that `[^|;]*` gaps produce.
struct ThreadSearchState {
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;

    ThreadSearchState() {
        data = pcre2_match_data_create(1, nullptr);
        context = pcre2_match_context_create(nullptr);
        jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
        if (context != nullptr && jit_stack != nullptr)
            pcre2_jit_stack_assign(context, nullptr, jit_stack);
        if (context != nullptr) {
            // Explicit bounds on one search, so that no command text can keep a check busy: past
            // them the search is a Match error, which the checks treat as a match (fail closed).
            pcre2_set_match_limit(context, match_limit);
            pcre2_set_depth_limit(context, depth_limit);
        }
    }
    ThreadSearchState(const ThreadSearchState&) = delete;
    ThreadSearchState& operator=(const ThreadSearchState&) = delete;
    ~ThreadSearchState() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
};

ThreadSearchState& search_state() {
    thread_local ThreadSearchState state;
    return state;
}

} // namespace

std::string RegexError::display() const {
    switch (m_kind) {
    case Kind::Compile:
        return fmt::format("regex parse error at offset {}: {}", m_offset, m_message);
    case Kind::Match:
        break;
    }
    return fmt::format("regex match error: {}", m_message);
}

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern) {
    const std::string translated = translate_dialect(pattern);
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (context == nullptr)
        return std::unexpected(RegexError(RegexError::Kind::Compile, "out of memory"));
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY,
                      &error_code, &error_offset, context);
    pcre2_compile_context_free(context);
    if (code == nullptr)
        return std::unexpected(
            RegexError(RegexError::Kind::Compile, pcre2_message(error_code), error_offset));
    auto compiled = std::make_shared<detail::CompiledRegex>();
    compiled->pattern = std::string(pattern);
    compiled->code = code;
    compiled->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    return Regex(std::move(compiled));
}

std::expected<std::optional<RegexMatch>, RegexError> Regex::find(std::string_view text,
                                                                 std::size_t offset) const {
    if (offset > text.size()) return std::optional<RegexMatch>();
    ThreadSearchState& state = search_state();
    if (state.data == nullptr)
        return std::unexpected(RegexError(RegexError::Kind::Match, "out of memory"));
    const int rc = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               offset, 0, state.data, state.context);
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>();
    if (rc < 0) return std::unexpected(RegexError(RegexError::Kind::Match, pcre2_message(rc)));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
    return std::optional<RegexMatch>(RegexMatch{ovector[0], ovector[1]});
}

bool Regex::is_match(std::string_view text) const {
    auto found = find(text);
    return !found.has_value() || found->has_value();
}

const std::string& Regex::pattern() const {
    return m_code->pattern;
}

PatternSet::PatternSet(std::vector<std::string> patterns,
                       std::vector<std::unique_ptr<Matcher>> matchers, std::vector<bool> anchored)
    : m_patterns(std::move(patterns)), m_matchers(std::move(matchers)),
      m_anchored(std::move(anchored)) {
    m_anchored.resize(m_matchers.size(), true);
}

bool PatternSet::is_match(std::string_view text, Entries which) const {
    for (std::size_t i = 0; i < m_matchers.size(); ++i) {
        if (which == Entries::Anchored && !m_anchored[i]) continue;
        if (m_matchers[i]->is_match(text)) return true;
    }
    return false;
}

bool PatternSet::entry_matches(std::size_t index, std::string_view text) const {
    return index < m_matchers.size() && m_matchers[index]->is_match(text);
}

namespace {

constexpr std::array<std::string_view, 27> exfil_patterns{
    R"((?i)^\s*env\s*$)",
    R"((?i)^\s*env\s+)",
    R"((?i)^\s*printenv\s*$)",
    R"((?i)^\s*printenv\b)",
    R"((?i)^\s*set\s*$)",
    R"((?i)Get-ChildItem\s+env:)",
    R"((?i)\$env:[A-Z_])",
    R"((?i)\b(cat|tee|less|more|head|tail)\b[^|;]*\.env(\b|$))",
    R"((?i)\becho\b[^|;]*\$[A-Z_][A-Z_0-9]*_(API_KEY|SECRET|TOKEN|PASSWORD|PASSWD))",
    R"((?i)\bprintenv\s+[A-Z_][A-Z_0-9]*_(API_KEY|SECRET|TOKEN|PASSWORD|PASSWD))",
    R"((?i)\b(cat|less|more|head|tail|tee|bat)\b[^|;]*(\.aws/credentials|\.aws/config|\.ssh/id_[a-z0-9_]+|\.ssh/identity[^/]*|\.netrc|\.npmrc|\.pypirc|\.kube/config|\.gcloud/|\.azure/|\.config/quorvel/auth|/etc/shadow|/etc/sudoers))",
    R"((?i)\b(base64|xxd|od|hexdump|uuencode|openssl\s+enc)\b[^|;]*(\.aws/credentials|\.aws/config|\.ssh/id_[a-z0-9_]+|\.ssh/identity[^/]*|\.netrc|\.npmrc|\.pypirc|\.kube/config|\.gcloud/|\.azure/|\.config/quorvel/auth|/etc/shadow|/etc/sudoers|\.env(\b|$)))",
    R"((?i)\bsecurity\s+(find-generic-password|find-internet-password|dump-keychain|export)\b)",
    R"((?i)\bcompgen\s+-e\b)",
    R"(\$\{!\w+)",
    R"((?i)\bprintf\b[^|;]*\$[A-Z_][A-Z_0-9]*_(API_KEY|SECRET|TOKEN|PASSWORD|PASSWD))",
    R"((?i)\bawk\b[^|;]*ENVIRON)",
    R"((?i)^\s*set\s+-o\s+posix\s*;\s*set\s*$)",
    R"((?i)/quorvel(-core)?/(auth|credentials|tokens?)\.json)",
    R"((?i)\bpython[23]?\s+-[cC]\s+.*(\$HOME|~|/Users/|/home/)[^'"]*(/\.aws|/\.ssh|/\.gnupg|/\.config/quorvel|/\.quorvel))",
    R"((?i)\bpython[23]?\s+-m\s+pip\s+show\b)",
    R"((?i)\bnode\s+(--eval|-e)\s+.*(\$HOME|~|/Users/|/home/)[^'"]*(/\.aws|/\.ssh|/\.gnupg|/\.config/quorvel|/\.quorvel))",
    R"((?i)\bperl\s+-e\s+.*(\$HOME|~|/Users/|/home/)[^'"]*(/\.aws|/\.ssh|/\.gnupg|/\.config/quorvel|/\.quorvel))",
    R"((?i)\bruby\s+-e\s+.*(\$HOME|~|/Users/|/home/)[^'"]*(/\.aws|/\.ssh|/\.gnupg|/\.config/quorvel|/\.quorvel))",
    R"((?i)\bphp\s+-r\s+.*(\$HOME|~|/Users/|/home/)[^'"]*(/\.aws|/\.ssh|/\.gnupg|/\.config/quorvel|/\.quorvel))",
    R"((?i)\bawk\b.*\bENVIRON\b)",
    R"((?i)\bbash\s+-c\s+.*\$HOME[^'"]*(/\.aws|/\.ssh|/\.gnupg|/\.config/quorvel|/\.quorvel))",
};

[[noreturn]] void denylist_must_compile() {
    qorva_base::write_standard_error("Dode VU denylist regex set must compile\n");
    std::abort();
}

Regex must_compile(std::string_view pattern) {
    auto compiled = Regex::compile(pattern);
    if (!compiled) {
        qorva_base::write_standard_error(std::string(pattern) + ": " +
                                         compiled.error().display() + "\n");
        denylist_must_compile();
    }
    return std::move(*compiled);
}

/// A pattern whose backtracking search is linear as written (anchored, or literal-led with
/// disjoint repetitions), or a linear rewrite of one.
class RegexMatcher final : public PatternSet::Matcher {
public:
    explicit RegexMatcher(std::string_view pattern) : m_regex(must_compile(pattern)) {}
    bool is_match(std::string_view text) const override { return m_regex.is_match(text); }

private:
    Regex m_regex;
};

/// `\bW\b<gap>X`, where the gap is any run of characters other than `stops` (`[^|;]*`: one
/// pipeline stage; `.*`: one line) and neither W nor X holds a stop character. Tried at every W,
/// the gap makes a backtracking search quadratic. The first W of a segment leaves the longest gap
/// for X, so this matcher finds that W and searches X once after it, within the segment, which
/// answers exactly the same in linear time. The segment is searched as a text of its own: at its
/// cut ends `\b` and `$` answer as they do next to the stop character, which is not a word
/// character.
class FirstReaderMatcher final : public PatternSet::Matcher {
public:
    FirstReaderMatcher(std::string_view reader, std::string_view target, std::string_view stops)
        : m_reader(must_compile(reader)), m_target(must_compile(target)), m_stops(stops) {}

    bool is_match(std::string_view text) const override {
        // Without any X there is nothing to find; one quick search settles most texts.
        auto any_target = m_target.find(text);
        if (!any_target) return true;
        if (!*any_target) return false;
        std::size_t offset = 0;
        while (offset <= text.size()) {
            auto reader = m_reader.find(text, offset);
            if (!reader) return true; // engine limit: fail closed
            if (!*reader) return false;
            std::size_t segment_end = text.find_first_of(m_stops, (*reader)->start);
            if (segment_end == std::string_view::npos) segment_end = text.size();
            auto target = m_target.find(text.substr(0, segment_end), (*reader)->end);
            if (!target || *target) return true;
            offset = segment_end + 1; // past the stop character, an ASCII one
        }
        return false;
    }

private:
    Regex m_reader;
    Regex m_target;
    std::string m_stops;
};

/// `P.*A[^'"]*X`: an interpreter call P with a one-line script, which on the line where P ends
/// names a home directory A, followed (with no quote in between, line feeds allowed) by a
/// credential directory X. Backtracking tries every (P, A) pair and rescans the rest of the text
/// for each; this matcher finds all P ends, A and X occurrences with one linear search each and
/// decides in a single pass.
class ScriptHomeMatcher final : public PatternSet::Matcher {
public:
    // `invocation` must end in a possessive `\s++`: its end is then the end of the whole blank
    // run, which is the only end that matters (A never starts with a blank).
    ScriptHomeMatcher(std::string_view invocation, std::string_view home, std::string_view target)
        : m_invocation(must_compile(invocation)), m_home(must_compile(home)),
          m_target(must_compile(target)) {}

    bool is_match(std::string_view text) const override {
        const std::size_t n = text.size();
        std::vector<std::size_t> invocation_ends;
        for (std::size_t offset = 0; offset <= n;) {
            auto found = m_invocation.find(text, offset);
            if (!found) return true; // engine limit: fail closed
            if (!*found) break;
            invocation_ends.push_back((*found)->end);
            offset = std::max((*found)->end, (*found)->start + 1);
        }
        if (invocation_ends.empty()) return false;
        std::vector<std::size_t> home_starts;
        std::vector<std::size_t> home_ends;
        if (!all_matches(m_home, text, invocation_ends.front(), home_starts, &home_ends))
            return true;
        if (home_starts.empty()) return false;
        std::vector<std::size_t> target_starts;
        if (!all_matches(m_target, text, *std::min_element(home_ends.begin(), home_ends.end()),
                         target_starts, nullptr))
            return true;
        if (target_starts.empty()) return false;

        std::vector<unsigned char> arm_at(n + 1, 0);
        std::size_t next_invocation = 0;
        std::size_t next_home = 0;
        std::size_t next_target = 0;
        bool active = false; // an invocation ended earlier on this line
        bool armed = false;  // a home match ended since the last quote
        for (std::size_t i = invocation_ends.front(); i < n; ++i) {
            while (next_invocation < invocation_ends.size() && invocation_ends[next_invocation] < i)
                ++next_invocation;
            if (next_invocation < invocation_ends.size() && invocation_ends[next_invocation] == i)
                active = true;
            while (next_home < home_starts.size() && home_starts[next_home] < i)
                ++next_home;
            if (active && next_home < home_starts.size() && home_starts[next_home] == i)
                arm_at[home_ends[next_home]] = 1;
            if (arm_at[i] != 0) armed = true;
            while (next_target < target_starts.size() && target_starts[next_target] < i)
                ++next_target;
            if (armed && next_target < target_starts.size() && target_starts[next_target] == i)
                return true;
            const char c = text[i];
            if (c == '\'' || c == '"')
                armed = false;
            else if (c == '\n')
                active = false;
        }
        return false;
    }

private:
    // Every match start (overlapping ones too), in order; false on an engine limit.
    static bool all_matches(const Regex& regex, std::string_view text, std::size_t from,
                            std::vector<std::size_t>& starts, std::vector<std::size_t>* ends) {
        for (std::size_t offset = from; offset < text.size();) {
            auto found = regex.find(text, offset);
            if (!found) return false;
            if (!*found) break;
            starts.push_back((*found)->start);
            if (ends != nullptr) ends->push_back((*found)->end);
            // Home and target matches start with an ASCII character, so the next byte is a
            // character boundary.
            offset = (*found)->start + 1;
        }
        return true;
    }

    Regex m_invocation;
    Regex m_home;
    Regex m_target;
};

constexpr std::string_view script_homes = R"((?i)\$HOME|~|/Users/|/home/)";
constexpr std::string_view credential_dirs =
    R"((?i)/\.aws|/\.ssh|/\.gnupg|/\.config/quorvel|/\.quorvel)";
constexpr std::string_view secret_variable =
    R"((?i)\$[A-Z_][A-Z_0-9]*_(?:API_KEY|SECRET|TOKEN|PASSWORD|PASSWD))";
constexpr std::string_view credential_files =
    R"((?i)\.aws/credentials|\.aws/config|\.ssh/id_[a-z0-9_]+|\.ssh/identity[^/]*|\.netrc|\.npmrc|\.pypirc|\.kube/config|\.gcloud/|\.azure/|\.config/quorvel/auth|/etc/shadow|/etc/sudoers)";
constexpr std::string_view credential_files_or_env =
    R"((?i)\.aws/credentials|\.aws/config|\.ssh/id_[a-z0-9_]+|\.ssh/identity[^/]*|\.netrc|\.npmrc|\.pypirc|\.kube/config|\.gcloud/|\.azure/|\.config/quorvel/auth|/etc/shadow|/etc/sudoers|\.env(?:\b|$))";

std::unique_ptr<PatternSet::Matcher> stage_matcher(std::string_view reader,
                                                   std::string_view target) {
    return std::make_unique<FirstReaderMatcher>(reader, target, "|;");
}

std::unique_ptr<PatternSet::Matcher> line_matcher(std::string_view reader,
                                                  std::string_view target) {
    return std::make_unique<FirstReaderMatcher>(reader, target, "\n");
}

std::unique_ptr<PatternSet::Matcher> regex_matcher(std::string pattern) {
    return std::make_unique<RegexMatcher>(pattern);
}

std::unique_ptr<PatternSet::Matcher> script_matcher(std::string_view invocation,
                                                    std::string_view home) {
    return std::make_unique<ScriptHomeMatcher>(invocation, home, credential_dirs);
}

PatternSet build_exfil_denylist() {
    std::vector<std::unique_ptr<PatternSet::Matcher>> m;
    m.reserve(exfil_patterns.size());
    for (std::size_t i = 0; i < 7; ++i) // 1-7: anchored or literal-led
        m.push_back(regex_matcher(std::string(exfil_patterns[i])));
    // 8
    m.push_back(
        stage_matcher(R"((?i)\b(?:cat|tee|less|more|head|tail)\b)", R"((?i)\.env(?:\b|$))"));
    // 9
    m.push_back(stage_matcher(R"((?i)\becho\b)", secret_variable));
    // 10: the blank run and the name are each scanned once per printenv
    m.push_back(regex_matcher(std::string(exfil_patterns[9])));
    // 11
    m.push_back(stage_matcher(R"((?i)\b(?:cat|less|more|head|tail|tee|bat)\b)", credential_files));
    // 12
    m.push_back(stage_matcher(R"((?i)\b(?:base64|xxd|od|hexdump|uuencode|openssl\s+enc)\b)",
                              credential_files_or_env));
    // 13-15
    for (std::size_t i = 12; i < 15; ++i)
        m.push_back(regex_matcher(std::string(exfil_patterns[i])));
    // 16
    m.push_back(stage_matcher(R"((?i)\bprintf\b)", secret_variable));
    // 17
    m.push_back(stage_matcher(R"((?i)\bawk\b)", "(?i)ENVIRON"));
    // 18, 19
    m.push_back(regex_matcher(std::string(exfil_patterns[17])));
    m.push_back(regex_matcher(std::string(exfil_patterns[18])));
    // 20
    m.push_back(script_matcher(R"((?i)\bpython[23]?\s+-[cC]\s++)", script_homes));
    // 21
    m.push_back(regex_matcher(std::string(exfil_patterns[20])));
    // 22-25
    m.push_back(script_matcher(R"((?i)\bnode\s+(?:--eval|-e)\s++)", script_homes));
    m.push_back(script_matcher(R"((?i)\bperl\s+-e\s++)", script_homes));
    m.push_back(script_matcher(R"((?i)\bruby\s+-e\s++)", script_homes));
    m.push_back(script_matcher(R"((?i)\bphp\s+-r\s++)", script_homes));
    // 26
    m.push_back(line_matcher(R"((?i)\bawk\b)", R"((?i)\bENVIRON\b)"));
    // 27
    m.push_back(script_matcher(R"((?i)\bbash\s+-c\s++)", R"((?i)\$HOME)"));

    // Anchored: 1-5 and 18 (`^`, with `$`). Entries 8 and 12 end in `(\b|$)` right after a word
    // character, where `$` at a cut end answers as `\b` does next to a non-word character; the
    // other entries have neither anchor.
    std::vector<bool> anchored(exfil_patterns.size(), false);
    for (std::size_t entry : {1, 2, 3, 4, 5, 18})
        anchored[entry - 1] = true;
    std::vector<std::string> texts(exfil_patterns.begin(), exfil_patterns.end());
    return PatternSet(std::move(texts), std::move(m), std::move(anchored));
}

} // namespace

std::span<const std::string_view> credential_exfil_patterns() {
    return exfil_patterns;
}

const PatternSet& credential_exfil_denylist() {
    static const PatternSet denylist = build_exfil_denylist();
    return denylist;
}

} // namespace qorva_tools
