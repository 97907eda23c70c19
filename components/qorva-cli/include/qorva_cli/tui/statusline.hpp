#pragma once
// The status line: an outside command, run once a second through `/bin/sh -c` with a document
// about the session on its standard input, whose first line of output becomes the status bar's
// text.
//
//     qorva_cli::tui::start_statusline(runtime, std::nullopt);   // the UI starts it without one
//     if (auto text = qorva_cli::tui::current_statusline_text()) draw(*text);
//
// A run is given 500 ms and 4096 bytes of output; a run that fails, times out, exits non-zero or
// prints an empty first line keeps the text as it was. Control characters are removed from the
// line (the printable rest of an escape sequence stays).

#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/pool.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_cli::tui {

/// The document given to the command: compact JSON, keys in byte order.
[[nodiscard]] std::string build_statusline_input(std::string_view session_name, std::string_view model_id,
                                                 std::string_view model_display_name,
                                                 std::string_view current_dir, std::string_view project_dir,
                                                 std::string_view version, double total_cost_usd,
                                                 std::uint64_t total_duration_ms, double used_pct,
                                                 std::uint64_t context_window_size);

/// One run of `command`; the cleaned first line on success, nothing when the text is to stay.
[[nodiscard]] std::optional<std::string> run_statusline_once(const std::string& command,
                                                             const qorva_runtime::CancelToken& cancel);

/// Starts the runner on `runtime` when a command is given; nothing otherwise.
void start_statusline(qorva_runtime::Runtime& runtime, std::optional<std::string> command);

/// The latest status text; nothing before the first accepted line.
[[nodiscard]] std::optional<std::string> current_statusline_text();

} // namespace qorva_cli::tui
