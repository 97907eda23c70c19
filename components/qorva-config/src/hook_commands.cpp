#include <qorva_config/hook_commands.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>

#include <qorva_json/writer.hpp>

#include <qorva_sandbox/process_tree.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include <unistd.h>

namespace qorva_config {

namespace {

// ---- glob ----

struct GlobToken {
    enum class Kind { Char, AnyChar, AnySequence, AnyRecursive, Within, Except };
    Kind kind = Kind::Char;
    char32_t c = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        auto decoded = qorva_base::decode_utf8_char(text, i);
        out.push_back(decoded.code_point);
        i += decoded.length == 0 ? 1 : decoded.length;
    }
    return out;
}

std::vector<std::pair<char32_t, char32_t>> char_specifiers(const std::vector<char32_t>& p, std::size_t from,
                                                           std::size_t to) {
    std::vector<std::pair<char32_t, char32_t>> out;
    std::size_t i = from;
    while (i < to) {
        if (i + 3 <= to && p[i + 1] == U'-') {
            out.emplace_back(p[i], p[i + 2]);
            i += 3;
        } else {
            out.emplace_back(p[i], p[i]);
            ++i;
        }
    }
    return out;
}

std::optional<std::vector<GlobToken>> compile_glob(std::string_view pattern) {
    const auto p = code_points(pattern);
    const std::size_t n = p.size();
    std::vector<GlobToken> tokens;
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = p[i];
        if (c == U'?') {
            tokens.push_back({GlobToken::Kind::AnyChar, 0, {}});
            ++i;
        } else if (c == U'*') {
            std::size_t count = 0;
            while (i + count < n && p[i + count] == U'*') ++count;
            if (count > 2) return std::nullopt;
            if (count == 1) {
                tokens.push_back({GlobToken::Kind::AnySequence, 0, {}});
                ++i;
                continue;
            }
            if (i > 0 && p[i - 1] != U'/') return std::nullopt;
            const std::size_t after = i + 2;
            if (after == n) {
                i = after;
            } else if (p[after] == U'/') {
                i = after + 1; // the separator belongs to the recursive wildcard
            } else {
                return std::nullopt;
            }
            if (tokens.empty() || tokens.back().kind != GlobToken::Kind::AnyRecursive) {
                tokens.push_back({GlobToken::Kind::AnyRecursive, 0, {}});
            }
        } else if (c == U'[') {
            if (i + 4 <= n && p[i + 1] == U'!') {
                auto close = std::find(p.begin() + static_cast<std::ptrdiff_t>(i + 3), p.end(), U']');
                if (close == p.end()) return std::nullopt;
                std::size_t j = static_cast<std::size_t>(close - p.begin());
                tokens.push_back({GlobToken::Kind::Except, 0, char_specifiers(p, i + 2, j)});
                i = j + 1;
            } else if (i + 3 <= n && p[i + 1] != U'!') {
                auto close = std::find(p.begin() + static_cast<std::ptrdiff_t>(i + 2), p.end(), U']');
                if (close == p.end()) return std::nullopt;
                std::size_t j = static_cast<std::size_t>(close - p.begin());
                tokens.push_back({GlobToken::Kind::Within, 0, char_specifiers(p, i + 1, j)});
                i = j + 1;
            } else {
                return std::nullopt;
            }
        } else {
            tokens.push_back({GlobToken::Kind::Char, c, {}});
            ++i;
        }
    }
    return tokens;
}

bool in_ranges(const std::vector<std::pair<char32_t, char32_t>>& ranges, char32_t c) {
    for (const auto& [lo, hi] : ranges)
        if (lo <= c && c <= hi) return true;
    return false;
}

class GlobMatcher {
public:
    GlobMatcher(const std::vector<GlobToken>& tokens, const std::vector<char32_t>& text)
        : m_tokens(tokens), m_text(text), m_seen((tokens.size() + 1) * (text.size() + 1), Seen::Unknown) {}

    bool match(std::size_t ti, std::size_t pos) {
        Seen& seen = m_seen[ti * (m_text.size() + 1) + pos];
        if (seen != Seen::Unknown) return seen == Seen::Matches;
        bool result = compute(ti, pos);
        seen = result ? Seen::Matches : Seen::Fails;
        return result;
    }

private:
    bool compute(std::size_t ti, std::size_t pos) {
        if (ti == m_tokens.size()) return pos == m_text.size();
        const GlobToken& token = m_tokens[ti];
        switch (token.kind) {
        case GlobToken::Kind::AnySequence:
            for (std::size_t k = pos; k <= m_text.size(); ++k)
                if (match(ti + 1, k)) return true;
            return false;
        case GlobToken::Kind::AnyRecursive:
            // Zero or more whole path components: the rest starts here or after a "/".
            for (std::size_t k = pos; k <= m_text.size(); ++k) {
                if ((k == pos || m_text[k - 1] == U'/') && match(ti + 1, k)) return true;
            }
            return ti + 1 == m_tokens.size();
        default: break;
        }
        if (pos >= m_text.size()) return false;
        const char32_t c = m_text[pos];
        bool ok = false;
        switch (token.kind) {
        case GlobToken::Kind::Char: ok = c == token.c; break;
        case GlobToken::Kind::AnyChar: ok = true; break;
        case GlobToken::Kind::Within: ok = in_ranges(token.ranges, c); break;
        case GlobToken::Kind::Except: ok = !in_ranges(token.ranges, c); break;
        default: break;
        }
        return ok && match(ti + 1, pos + 1);
    }

    const std::vector<GlobToken>& m_tokens;
    const std::vector<char32_t>& m_text;
    /// Whether the tokens from one index match the text from one position, once worked out.
    enum class Seen : std::uint8_t { Unknown, Fails, Matches };
    std::vector<Seen> m_seen;
};

std::string os_text(const qorva_runtime::ProcessError& error) {
    if (error.os_error() != 0) {
        return qorva_base::io_error_display(std::error_code(error.os_error(), std::system_category()));
    }
    return error.display();
}

/// What the kernel starts a program with (Linux's execve): each argument or environment string,
/// its NUL included, of at most 32 pages; and the file name, every such string and one pointer
/// for each within a quarter of the stack limit, never more than 6 MiB.
struct ExecLimits {
    std::size_t one_string;
    std::size_t all_strings;
};

ExecLimits exec_limits() {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const long arg_max = ::sysconf(_SC_ARG_MAX);
    constexpr std::size_t kernel_ceiling = 6 * 1024 * 1024;
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    const std::size_t space = std::min(arg_max > 0 ? static_cast<std::size_t>(arg_max) : 128 * 1024, kernel_ceiling);
    // A page of the space is left for what the kernel itself puts beside the strings.
    return {32 * page, space > page ? space - page : 0};
}

/// How much of each value the hook gets: the whole value, or (past the limits) what fits.
using KeptBytes = std::map<std::string, std::size_t, std::less<>>;

/// The bytes of the argument space a start of `bare` takes: the file name, then argv (the
/// program again, then its arguments), then the inherited environment, each string with its NUL
/// and its pointer, and the two closing null pointers.
std::size_t bare_exec_bytes(const qorva_runtime::ProcessBuilder& bare) {
    std::size_t bytes = 2 * (bare.program().size() + 1) + (bare.arguments().size() + 3) * sizeof(char*);
    for (const auto& arg : bare.arguments()) bytes += arg.size() + 1 + sizeof(char*);
    for (const auto& entry : bare.environment()) bytes += entry.size() + 1 + sizeof(char*);
    return bytes;
}

/// What of each variable fits the kernel's limits on top of `bare`; the first variable that
/// does not fit, when a value must not be cut.
std::expected<KeptBytes, HookError> fit_variables(const qorva_runtime::ProcessBuilder& bare, const HookEnv& env,
                                                 OversizeValue oversize) {
    const ExecLimits limits = exec_limits();
    KeptBytes kept;
    for (const auto& [name, value] : env) {
        const std::size_t room = limits.one_string > name.size() + 2 ? limits.one_string - name.size() - 2 : 0;
        if (value.size() <= room) {
            kept[name] = value.size();
        } else if (oversize == OversizeValue::Refuse) {
            return std::unexpected(HookError::too_large(name, value.size()));
        } else {
            kept[name] = qorva_base::floor_char_boundary(value, room);
        }
    }
    const std::size_t fixed = bare_exec_bytes(bare);
    const auto total = [&] {
        std::size_t bytes = fixed;
        for (const auto& [name, size] : kept) bytes += name.size() + 1 + size + 1 + sizeof(char*);
        return bytes;
    };
    // Together within the argument space: the largest values give way first.
    for (std::size_t bytes = total(); bytes > limits.all_strings; bytes = total()) {
        auto largest = std::max_element(kept.begin(), kept.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
        if (largest == kept.end() || largest->second == 0) break; // the inherited part alone is too much
        const std::string& value = env.at(largest->first);
        if (oversize == OversizeValue::Refuse) return std::unexpected(HookError::too_large(largest->first, value.size()));
        const std::size_t excess = bytes - limits.all_strings;
        largest->second = qorva_base::floor_char_boundary(value, largest->second > excess ? largest->second - excess : 0);
    }
    return kept;
}

/// The shell line of a hook, started so that its end (the deadline, a cancel) ends every process
/// it started, one that left its process group or session included.
qorva_runtime::ProcessBuilder hook_shell_command(std::string line) {
    return qorva_sandbox::in_own_process_tree("/bin/sh", {"-c", std::move(line)});
}

/// Thirty years: a deadline that in effect never passes.
constexpr std::uint64_t max_timeout_ms = 946080000ull * 1000ull;

} // namespace

HookError HookError::blocked(std::string name, std::string output) {
    return HookError(Kind::Blocked, std::move(name), std::move(output), 0);
}

HookError HookError::execution_failed(std::string text) { return HookError(Kind::ExecutionFailed, std::move(text), {}, 0); }

HookError HookError::timeout(std::uint64_t timeout_ms) { return HookError(Kind::Timeout, {}, {}, timeout_ms); }

HookError HookError::too_large(std::string variable, std::uint64_t bytes) {
    return HookError(Kind::TooLarge, std::move(variable), {}, bytes);
}

std::string HookError::display() const {
    switch (m_kind) {
    case Kind::Blocked: return "Hook '" + m_first + "' blocked execution: " + m_second;
    case Kind::ExecutionFailed: return "Hook execution failed: " + m_first;
    case Kind::Timeout: return "Hook timed out after " + std::to_string(m_number) + "ms";
    case Kind::TooLarge:
        return m_first + " is " + std::to_string(m_number) +
               " bytes, more than a hook can be given; the call was not run";
    }
    return {};
}

bool glob_matches(std::string_view pattern, std::string_view text) {
    auto tokens = compile_glob(pattern);
    if (!tokens) return false;
    auto chars = code_points(text);
    GlobMatcher matcher(*tokens, chars);
    return matcher.match(0, 0);
}

bool hook_matches(const HookDef& hook, const HookTarget& target, const qorva_json::Value& input) {
    const auto any_matches = [](const std::vector<std::string>& patterns, std::string_view text) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& pattern) { return glob_matches(pattern, text); });
    };
    if (!hook.tool_match.empty()) {
        const bool any = std::any_of(target.tool_names.begin(), target.tool_names.end(),
                                     [&](const std::string& name) { return any_matches(hook.tool_match, name); });
        if (!any) return false;
    }
    if (hook.file_match.empty()) return true;
    if (!input.is_object()) return false;
    auto path = input.find("file_path");
    if (path == input.end() || !path->is_string()) return false;
    // The text as given, the file it names ("x.py/" spells the file x.py), and the file a write
    // through it lands on: a veto on a folder holds for a link leading into it.
    const auto meets = [&](const std::optional<std::string>& text) {
        return text && any_matches(hook.file_match, *text);
    };
    return any_matches(hook.file_match, path->get_ref<const std::string&>()) ||
           meets(target.resolved_file_path) || meets(target.linked_file_path);
}

bool hook_matches(const HookDef& hook, std::string_view tool_name, const qorva_json::Value& input) {
    return hook_matches(hook, HookTarget{{std::string(tool_name)}, std::nullopt}, input);
}

HookEnv hook_env(std::string_view tool_name, const qorva_json::Value& input) {
    HookEnv env;
    env["TOOL_NAME"] = std::string(tool_name);
    env["TOOL_INPUT"] = qorva_json::to_compact(input);
    if (input.is_object()) {
        const std::pair<const char*, const char*> members[] = {
            {"file_path", "TOOL_INPUT_FILE_PATH"}, {"command", "TOOL_INPUT_COMMAND"}, {"pattern", "TOOL_INPUT_PATTERN"}};
        for (const auto& [member, variable] : members) {
            auto it = input.find(member);
            if (it != input.end() && it->is_string()) env[variable] = it->get<std::string>();
        }
    }
    return env;
}

std::string substitute_vars(std::string_view text, const HookEnv& vars) {
    std::string out(text);
    for (const auto& [key, value] : vars) {
        const std::string placeholder = "${" + key + "}";
        std::size_t at = 0;
        while ((at = out.find(placeholder, at)) != std::string::npos) {
            out.replace(at, placeholder.size(), value);
            at += value.size();
        }
    }
    return out;
}

std::expected<HookOutput, HookError> run_hook_command(std::string_view command, const HookEnv& env,
                                                      std::uint64_t timeout_ms,
                                                      const qorva_runtime::CancelToken& cancel,
                                                      OversizeValue oversize) {
    auto builder = hook_shell_command(std::string(command));
    // The inherited entries a variable of the map replaces do not count beside it.
    auto bare = hook_shell_command(std::string(command));
    for (const auto& entry : env) bare.env_remove(entry.first);
    auto kept = fit_variables(bare, env, oversize);
    if (!kept) return std::unexpected(std::move(kept.error()));
    std::vector<CutVariable> cut;
    for (const auto& [name, value] : env) {
        const std::size_t bytes = kept->at(name);
        if (bytes < value.size()) cut.push_back({name, value.size(), bytes});
        builder.env(name, value.substr(0, bytes));
    }
    builder.stdin_null().stdout_capture().stderr_capture();
    builder.timeout(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, max_timeout_ms))));

    auto ran = qorva_runtime::run(builder, cancel);
    if (!ran) return std::unexpected(HookError::execution_failed(os_text(ran.error())));
    switch (ran->reason) {
    case qorva_runtime::StopReason::TimedOut: return std::unexpected(HookError::timeout(timeout_ms));
    case qorva_runtime::StopReason::Cancelled:
        return std::unexpected(HookError::execution_failed("the hook was cancelled"));
    case qorva_runtime::StopReason::Killed: return std::unexpected(HookError::execution_failed("the hook was killed"));
    case qorva_runtime::StopReason::Exited: break;
    }
    std::string out = qorva_base::to_utf8_lossy(ran->out.bytes);
    std::string err = qorva_base::to_utf8_lossy(ran->err.bytes);
    HookOutput result;
    if (err.empty()) {
        result.output = std::move(out);
    } else if (out.empty()) {
        result.output = std::move(err);
    } else {
        result.output = out + "\n" + err;
    }
    result.success = ran->status.success();
    result.cut = std::move(cut);
    return result;
}

void merge_hooks_by_name(HooksConfig& into, HooksConfig other) {
    auto merge_list = [](std::vector<HookDef>& list, std::vector<HookDef> extra) {
        for (auto& hook : extra) {
            bool taken = std::any_of(list.begin(), list.end(), [&](const HookDef& h) { return h.name == hook.name; });
            if (!taken) list.push_back(std::move(hook));
        }
    };
    merge_list(into.pre_tool_use, std::move(other.pre_tool_use));
    merge_list(into.post_tool_use, std::move(other.post_tool_use));
    merge_list(into.stop, std::move(other.stop));
}

qorva_runtime::ProcessBuilder command_with_args(std::string program, std::vector<std::string> args) {
    qorva_runtime::ProcessBuilder builder(std::move(program));
    builder.args(std::move(args));
    return builder;
}

qorva_runtime::ProcessBuilder build_shell_command(std::string line) {
    qorva_runtime::ProcessBuilder builder("/bin/sh");
    builder.args({"-c", std::move(line)});
    return builder;
}

} // namespace qorva_config
