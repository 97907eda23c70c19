#include <qorva_tools/files/grep_tool.hpp>

#include "files/file_tool_support.hpp"
#include <qorva_tools/framework/vfs.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/process.hpp>

#include <nlohmann/json.hpp>
#include <qorva_runtime/server_env.hpp>

namespace qorva_tools::grep {
namespace {

namespace support = file_tool_support;

/// ripgrep's standard error is kept up to this size for the "rg error: " text.
constexpr std::size_t stderr_capture_bytes = std::size_t{1} << 20;

/// Keeps the first match lines that lie in files the guard allows; drops the rest as they come.
/// Both children are asked to end each file name with a NUL instead of ":", so that a name
/// holding ":" cannot be misread; the NUL is turned back into ":" in the kept line.
class MatchLines {
public:
    explicit MatchLines(const support::SearchDenyFilter& filter) : m_filter(filter) {}

    void add(std::string_view line) {
        m_any_output = true;
        const auto nul = line.find('\0');
        if (nul == std::string_view::npos) {
            // A search of one file prints no names; a piece of an over-long line belongs to the
            // line before it.
            if (!m_last_denied && m_lines.size() < max_output_lines) {
                m_lines.push_back(qorva_base::to_utf8_lossy(line));
            }
            return;
        }
        if (m_lines.size() >= max_output_lines) {
            return;
        }
        const auto name = line.substr(0, nul);
        m_last_denied = m_filter.denies(name);
        if (m_last_denied) {
            m_withheld = true;
            return;
        }
        // The name as the file tools take it back; the line's text as UTF-8.
        std::string kept = qorva_base::name_as_text(name);
        kept += ':';
        kept.append(qorva_base::to_utf8_lossy(line.substr(nul + 1)));
        m_lines.push_back(std::move(kept));
    }

    /// True once the answer holds all the lines it returns: later lines are dropped.
    [[nodiscard]] bool full() const { return m_lines.size() >= max_output_lines; }
    [[nodiscard]] bool any_output() const { return m_any_output; }
    /// True when output came but every line of it was withheld.
    [[nodiscard]] bool only_withheld() const { return m_withheld && m_lines.empty(); }

    [[nodiscard]] std::string text() const {
        std::string out;
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (i > 0) {
                out += '\n';
            }
            out += m_lines[i];
        }
        return out;
    }

private:
    const support::SearchDenyFilter& m_filter;
    std::vector<std::string> m_lines;
    bool m_any_output = false;
    bool m_last_denied = false;
    bool m_withheld = false;
};

/// Keeps `line`; once the answer is full, ends the search through `stop` (and so the reading of
/// its pipe): nothing it would still find could reach the model.
void add_until_full(MatchLines& lines, std::string_view line,
                    const qorva_runtime::CancelToken& stop) {
    lines.add(line);
    if (lines.full()) {
        stop.cancel();
    }
}

/// True when the search was stopped because its answer was full, not by the call's own token:
/// its answer is then the kept lines, as if it had ended by itself.
/// The answer of a search its deadline stopped: what it found, then the line that says so.
std::string stopped_at_deadline(const MatchLines& lines, std::chrono::milliseconds deadline) {
    std::string text = lines.any_output() && !lines.only_withheld()
                           ? lines.text() + "\n"
                           : std::string("No matches found\n");
    return text + stopped_search_line(deadline);
}

bool ended_for_full_answer(qorva_runtime::StopReason reason, bool full,
                           const qorva_runtime::CancelToken& call) {
    return full && !call.is_cancelled() && reason == qorva_runtime::StopReason::Cancelled;
}

/// The matches, then a line for each path ripgrep could not search (each line of its standard
/// error names one: "<path>: <reason>"), so that one odd path neither hides the matches found
/// elsewhere nor goes unmentioned.
std::string with_unsearched_paths(std::string text, std::string_view errors) {
    for (std::string_view line : qorva_base::lines(errors)) {
        if (qorva_base::trim(line).empty()) continue;
        text += "\nCould not search ";
        text += qorva_base::name_as_text(line);
    }
    return text;
}

/// Cuts a child's raw output into lines (one "\r" before the "\n" dropped, a last line without
/// one kept, a line longer than the line reader's limit handed over in pieces), the bytes as they
/// came: a file name that is not UTF-8 keeps its bytes until it is spelled for the model.
class RawLines {
public:
    /// Each line goes to `lines` until the answer is full; then `stop` ends the search.
    RawLines(MatchLines& lines, qorva_runtime::CancelToken stop) : m_lines(lines), m_stop(std::move(stop)) {}

    void feed(std::string_view bytes) {
        m_pending.append(bytes);
        std::size_t start = 0;
        for (std::size_t end; (end = m_pending.find('\n', start)) != std::string::npos; start = end + 1)
            emit(std::string_view(m_pending).substr(start, end - start));
        m_pending.erase(0, start);
        while (m_pending.size() >= qorva_runtime::ProcessBuilder::kMaxLineBytes) {
            add_until_full(m_lines, std::string_view(m_pending).substr(0, qorva_runtime::ProcessBuilder::kMaxLineBytes),
                           m_stop);
            m_pending.erase(0, qorva_runtime::ProcessBuilder::kMaxLineBytes);
        }
    }
    void finish() {
        if (!m_pending.empty()) emit(m_pending);
        m_pending.clear();
    }

private:
    void emit(std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        add_until_full(m_lines, line, m_stop);
    }

    MatchLines& m_lines;
    qorva_runtime::CancelToken m_stop;
    std::string m_pending;
};

std::string start_error_text(const qorva_runtime::ProcessError& error) {
    if (error.os_error() != 0) {
        return support::os_error_text(std::error_code(error.os_error(), std::generic_category()));
    }
    return error.display();
}

} // namespace

std::string stopped_search_line(std::chrono::milliseconds deadline) {
    return fmt::format("Search stopped after {} s, before it ended: the matches above are those "
                       "found until then.",
                       std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

std::vector<std::string> search_arguments(const std::string& pattern, const std::string& path,
                                          const std::optional<std::string>& glob,
                                          bool case_insensitive) {
    std::vector<std::string> args{"--line-number", "--null"};
    if (glob) {
        args.emplace_back("--glob");
        args.push_back(*glob);
    }
    if (case_insensitive) {
        args.emplace_back("--ignore-case");
    }
    args.emplace_back("--regexp");
    args.push_back(pattern);
    args.emplace_back("--");
    args.push_back(path);
    return args;
}

std::vector<std::string> fallback_arguments(const std::string& pattern, const std::string& path,
                                            bool case_insensitive) {
    std::vector<std::string> args{"-r", "-n", "-Z"};
    if (case_insensitive) {
        args.emplace_back("-i");
    }
    args.emplace_back("-e");
    args.push_back(pattern);
    args.emplace_back("--");
    args.push_back(path);
    return args;
}

GrepTool::GrepTool(std::shared_ptr<const PathGuard> guard, GrepPrograms programs)
    : CatalogTool(ToolKind::Grep), m_guard(std::move(guard)), m_programs(std::move(programs)) {}

nlohmann::json GrepTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {
             {"pattern", {{"type", "string"}, {"description", "The regex pattern to search for"}}},
             {"path",
              {{"type", "string"}, {"description", "Directory to search in (default: cwd)"}}},
             {"glob", {{"type", "string"}, {"description", "File filter pattern, e.g. \"*.rs\""}}},
             {"case_insensitive",
              {{"type", "boolean"}, {"description", "Case insensitive search"}}},
         }},
        {"required", nlohmann::json::array({"pattern"})},
    };
}

std::string GrepTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* pattern = support::string_member(input, "pattern");
    const auto* path = support::string_member(input, "path");
    return "Grep '" + (pattern ? *pattern : std::string()) + "' in " +
           (path ? *path : std::string("."));
}

ToolOutput GrepTool::execute(nlohmann::json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput GrepTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    const auto* path = support::string_member(input, "path");
    const std::string base = path ? *path : std::string(".");
    if (auto exists = support::fs_of(context).exists(base); !exists) {
        return ToolOutput::error("Grep refused: path " + qorva_base::debug_quote(base) +
                                 " rejected by sandbox: " + exists.error().display());
    }
    return run(input, context.cancel);
}

ToolOutput GrepTool::run(const nlohmann::json& input,
                         const qorva_runtime::CancelToken& cancel) const {
    // pattern → guard → rg (or the fallback) → exit code → kept lines.
    const auto* pattern = support::string_member(input, "pattern");
    if (pattern == nullptr) {
        return support::missing_parameter("pattern");
    }
    const auto* path_member = support::string_member(input, "path");
    const std::string path = path_member ? *path_member : std::string(".");
    const auto* glob_member = support::string_member(input, "glob");
    const std::optional<std::string> glob =
        glob_member ? std::optional<std::string>(*glob_member) : std::nullopt;
    const bool case_insensitive = support::true_member(input, "case_insensitive");

    const auto& guard = support::guard_or_default(m_guard);
    if (auto guarded = guard.check(support::absolute_text(path)); !guarded) {
        return ToolOutput::error("Refused to search " + path + ": " + guarded.error().display());
    }
    // rg would read a device or a pipe without end, as Read would: refused alike.
    if (auto special = refuse_special_file(path)) {
        return ToolOutput::error("Refused to search " + path + ": " + special->display());
    }
    const support::SearchDenyFilter filter(guard, path);

    // The search ends when the call is given up, or when its answer is full.
    const qorva_runtime::CancelToken search_stop = cancel.child();
    MatchLines lines(filter);
    RawLines raw(lines, search_stop);
    auto search = qorva_runtime::ProcessBuilder(m_programs.search)
                      .args(search_arguments(*pattern, path, glob, case_insensitive))
                      .stdout_chunks([&raw](std::string_view bytes) { raw.feed(bytes); },
                                     [&raw] { raw.finish(); })
                      .stderr_capture(stderr_capture_bytes)
                      .timeout(m_programs.deadline);
    qorva_runtime::pass_helper_environment(search);
    auto output = qorva_runtime::run(search, search_stop);
    if (output) {
        if (ended_for_full_answer(output->reason, lines.full(), cancel)) {
            return ToolOutput::success(lines.text());
        }
        if (output->reason == qorva_runtime::StopReason::TimedOut) {
            return ToolOutput::success(stopped_at_deadline(lines, m_programs.deadline));
        }
        if (output->reason != qorva_runtime::StopReason::Exited) {
            return ToolOutput::error("Grep cancelled");
        }
        const auto code = output->status.code();
        if (code == 0 || code == 1) {
            if (lines.only_withheld() || (code == 1 && !lines.any_output())) {
                return ToolOutput::success("No matches found");
            }
            return ToolOutput::success(lines.text());
        }
        // Exit code 2 with matches: some paths could not be searched, the rest was.
        if (code == 2 && lines.any_output() && !lines.only_withheld()) {
            return ToolOutput::success(with_unsearched_paths(lines.text(), output->err.bytes));
        }
        return ToolOutput::error("rg error: " + qorva_base::to_utf8_lossy(output->err.bytes));
    }

    // ripgrep could not be started at all: the same search with grep, whatever it answers.
    const qorva_runtime::CancelToken fallback_stop = cancel.child();
    MatchLines fallback_lines(filter);
    RawLines fallback_raw(fallback_lines, fallback_stop);
    auto fallback =
        qorva_runtime::ProcessBuilder(m_programs.fallback)
            .args(fallback_arguments(*pattern, path, case_insensitive))
            .stdout_chunks([&fallback_raw](std::string_view bytes) { fallback_raw.feed(bytes); },
                           [&fallback_raw] { fallback_raw.finish(); })
            .stderr_null()
            .timeout(m_programs.deadline);
    qorva_runtime::pass_helper_environment(fallback);
    auto fallback_output = qorva_runtime::run(fallback, fallback_stop);
    if (!fallback_output) {
        return ToolOutput::error("grep failed: " + start_error_text(fallback_output.error()));
    }
    if (ended_for_full_answer(fallback_output->reason, fallback_lines.full(), cancel)) {
        return ToolOutput::success(fallback_lines.text());
    }
    if (fallback_output->reason == qorva_runtime::StopReason::TimedOut) {
        return ToolOutput::success(stopped_at_deadline(fallback_lines, m_programs.deadline));
    }
    if (fallback_output->reason != qorva_runtime::StopReason::Exited) {
        return ToolOutput::error("Grep cancelled");
    }
    if (!fallback_lines.any_output() || fallback_lines.only_withheld()) {
        return ToolOutput::success("No matches found");
    }
    return ToolOutput::success(fallback_lines.text());
}

} // namespace qorva_tools::grep
