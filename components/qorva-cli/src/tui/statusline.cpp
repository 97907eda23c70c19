/*
 * Runs a user-supplied shell command about once a second and keeps the first line it prints for
 * the terminal UI to show. start_statusline() launches a background task that calls
 * run_statusline_once(), which feeds the command a JSON document on stdin and cleans what comes
 * back. The task and current_statusline_text() share one mutex-guarded state object, so a reader
 * gets the last good line without waiting for the command itself.
 */
#include <qorva_cli/tui/statusline.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/process.hpp>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>

namespace qorva_cli::tui {

namespace {

// The worker task writes `text` and the UI reads it, both holding `mutex`. It stays empty until a
// run first succeeds.
struct StatuslineState {
    std::mutex mutex;
    std::optional<std::string> text;
};

// The worker holds its own shared_ptr copy, so the state stays alive even if the static is
// destroyed first at exit.
std::shared_ptr<StatuslineState> state() {
    static auto s = std::make_shared<StatuslineState>();
    return s;
}

// JSON has no NaN or infinity, so such values become null. A NaN `used_pct` makes both percentages
// null, since 100 - NaN is NaN too.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

std::string cwd_text() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

/// The first line of `bytes`, made valid UTF-8, without control characters.
std::string first_clean_line(const std::string& bytes) {
    const std::string text = qorva_base::to_utf8_lossy(bytes);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        out += line[i];
    }
    return out;
}

} // namespace

std::string build_statusline_input(std::string_view session_name, std::string_view model_id,
                                   std::string_view model_display_name, std::string_view current_dir,
                                   std::string_view project_dir, std::string_view version, double total_cost_usd,
                                   std::uint64_t total_duration_ms, double used_pct,
                                   std::uint64_t context_window_size) {
    const nlohmann::json doc = {
        {"contract_version", 1},
        {"session_name", std::string(session_name)},
        {"model", {{"id", std::string(model_id)}, {"display_name", std::string(model_display_name)}}},
        {"workspace", {{"current_dir", std::string(current_dir)}, {"project_dir", std::string(project_dir)}}},
        {"version", std::string(version)},
        {"cost", {{"total_cost_usd", finite_or_null(total_cost_usd)}, {"total_duration_ms", total_duration_ms}}},
        {"context_window",
         {{"used_pct", finite_or_null(used_pct)},
          {"remaining_pct", finite_or_null(100.0 - used_pct)},
          {"context_window_size", context_window_size}}},
        {"exceeds_200k_tokens", context_window_size > 200000},
        {"rate_limits", {{"five_hour", nullptr}, {"seven_day", nullptr}}},
    };
    return qorva_json::to_compact(doc);
}

// Yields nothing when the process can't run, exits with a code other than 0, or leaves an empty
// first line after cleaning. The 500 ms timeout keeps one run within the caller's one-second
// period.
std::optional<std::string> run_statusline_once(const std::string& command, const qorva_runtime::CancelToken& cancel) {
    const std::string dir = cwd_text();
    qorva_runtime::ProcessBuilder builder("/bin/sh");
    builder.args({"-c", command})
        .stdin_bytes(build_statusline_input("quorvel", "", "", dir, dir, "0.10.0", 0.0, 0, 0.0, 0))
        .stdout_capture(4096)
        .stderr_null()
        .timeout(std::chrono::milliseconds(500));
    auto output = qorva_runtime::run(builder, cancel);
    if (!output || output->status.code() != std::optional<int>(0)) return std::nullopt;
    std::string line = first_clean_line(output->out.bytes);
    if (line.empty()) return std::nullopt;
    return line;
}

void start_statusline(qorva_runtime::Runtime& runtime, std::optional<std::string> command) {
    if (!command) return;
    auto detached = runtime.spawn_blocking([command = std::move(*command), s = state()](const qorva_runtime::CancelToken& cancel) {
        auto next = std::chrono::steady_clock::now();
        while (!cancel.is_cancelled()) {
            // A failed run leaves the previous text in place, so the line doesn't flicker away on
            // one error.
            if (auto line = run_statusline_once(command, cancel)) {
                std::lock_guard lock(s->mutex);
                s->text = std::move(*line);
            }
            // The deadline advances from the schedule, not from the end of the run: a 200 ms
            // command is followed by a wait of about 800 ms. The wait's result can be ignored
            // because the loop condition checks cancellation again.
            next += std::chrono::seconds(1);
            (void)cancel.wait_until(next);
        }
    });
    (void)detached;
}

std::optional<std::string> current_statusline_text() {
    auto s = state();
    std::lock_guard lock(s->mutex);
    return s->text;
}

} // namespace qorva_cli::tui
