#pragma once
// The output sink of the line prompt loop and the one-shot prompt: the assistant's text on
// standard output as it streams, one line per tool call and result, the turn summary, errors and
// info lines on standard error, and a "Thinking…" spinner while the model has not answered yet.
//
//     auto out = std::make_shared<qorva_cli::TerminalOutput>(
//         qorva_cli::colour_enabled(cli.no_color), &runtime);
//     engine.run_turn(prompt, out);   // the engine emits its reports to it
//
// Colour and the spinner are on only when standard error is a terminal, NO_COLOR is unset, TERM
// is not "dumb" and `--no-color` is not given.
//
// Text from outside (the answer, thinking, tool names, inputs and results, errors, notices) is
// written to a terminal with its controls shown as marks (qorva_base::shown_on_terminal; the
// tool call's JSON with them as escapes), so that nothing a model, a file or a server wrote can
// act on the user's terminal. A file or a pipe receives the answer as the model wrote it, with no
// bullet of ours in front.

#include <qorva_protocol/output_sink.hpp>

#include <qorva_base/env.hpp>
#include <qorva_runtime/pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli {

/// Whether the user turned colour off: `--no-color` given, or NO_COLOR set to any valid UTF-8
/// value (the empty value too). The one test of both front ends: the line prompt's output and
/// the full-screen UI's theme.
[[nodiscard]] bool colour_turned_off(bool no_color_option,
                                     const qorva_base::Environment& env = qorva_base::process_environment());

/// False when colour is turned off (`colour_turned_off`) or when TERM is exactly "dumb" (unset
/// TERM is fine); otherwise whether standard error is a terminal.
[[nodiscard]] bool colour_enabled(bool no_color_option,
                                  const qorva_base::Environment& env = qorva_base::process_environment(),
                                  std::optional<bool> stderr_is_terminal = std::nullopt);

/// Whether TERM is exactly "dumb" (an editor's shell buffer, a plain serial console): no
/// colour, no cursor movement, no animation. An unset TERM is not.
[[nodiscard]] bool dumb_terminal(const qorva_base::Environment& env = qorva_base::process_environment());

/// `text` when it has at most `max` characters, else its first `max` characters and "...".
[[nodiscard]] std::string truncate_for_display(std::string_view text, std::size_t max);

/// The streams a TerminalOutput writes to (tests hand in memory streams).
struct TerminalStreams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    /// Whether the answer and the notices land on one screen; unset: whether both streams are
    /// terminals. Only then does a notice end the answer's open line first: an answer written
    /// to a file or a pipe holds its own text and nothing else.
    std::optional<bool> one_screen = std::nullopt;
    /// Whether `out` and `err` are terminals; unset: asked of each stream.
    std::optional<bool> out_terminal = std::nullopt;
    std::optional<bool> err_terminal = std::nullopt;
    /// The terminal takes no cursor movement (`dumb_terminal`): while the model has not
    /// answered, `err` gets one static "Thinking…" line where a spinner would run.
    bool dumb_terminal = false;
};

class TerminalOutput final : public qorva_protocol::OutputSink {
public:
    /// `colour` switches colours and the spinner; the spinner also needs `runtime`, which must
    /// outlive this sink.
    explicit TerminalOutput(bool colour, qorva_runtime::Runtime* runtime = nullptr,
                            TerminalStreams streams = {});
    ~TerminalOutput() override;
    TerminalOutput(const TerminalOutput&) = delete;
    TerminalOutput& operator=(const TerminalOutput&) = delete;

    /// The line loop's prompt: "\n" and the styled "> " on standard output, flushed.
    void print_prompt() const;
    /// Ends the answer's last line with a line feed unless it already ends with one (or no
    /// answer text was written since the last prompt).
    void end_answer_line() const;
    /// Whether the last error shown ends with `text` (an empty text never matches).
    [[nodiscard]] bool last_error_ends_with(std::string_view text) const;
    [[nodiscard]] bool colour() const { return m_colour; }

    /// Shows the answer's text, thinking (in colour only), tool calls and results, the turn
    /// summary, errors and notices, and once per model the session cost report's word that the
    /// pricing catalog had no row for it (its cost is an estimate); every other kind is ignored.
    void emit(const qorva_protocol::ProtocolEvent& event) const override;
    [[nodiscard]] bool wants_tool_chunks() const override { return false; }

    /// The styled forms, exposed for the line loop's own messages.
    void print_styled_stderr(std::string_view text) const;
    void print_error_chain(std::string_view text) const;

private:
    void write(std::FILE* stream, std::string_view text) const;
    /// `text` from outside as it may be written to `stream`: controls as marks on a terminal.
    [[nodiscard]] std::string shown(std::FILE* stream, std::string_view text) const;
    /// Writes answer text to standard output and notes whether its line is left open.
    void write_answer(std::string_view text) const;
    /// Clears a spinner frame left on the current line; `m_line_mutex` held.
    void clear_frame_locked() const;
    void start_spinner() const;
    void stop_spinner() const;
    void print_text_bullet() const;
    void print_tool_call_line(std::string_view name, std::string_view call) const;
    void print_tool_result_line(std::string_view text) const;
    void print_tool_error_line(std::string_view text) const;
    void show_text(std::string_view text) const;
    void show_tool_call(std::string_view name, std::string_view input) const;
    void show_stream_start() const;
    void show_stream_end(const qorva_protocol::event::StreamEnd& end) const;
    void show_error(std::string_view message) const;
    /// Whether `note` is said for the first time on this sink (and is now noted as said).
    bool first_time(const std::string& note) const;
    void show_unpriced_turns(const qorva_protocol::event::SessionCost& cost) const;
    void print_turn_stats(std::uint64_t turns, std::uint64_t in, std::uint64_t out,
                          std::uint64_t created, std::uint64_t read) const;

    /// Makes log lines written to standard error give way to the spinner's frame.
    class SpinnerLine;

    bool m_colour;
    bool m_animate;
    bool m_one_screen;
    bool m_out_terminal;
    bool m_err_terminal;
    qorva_runtime::Runtime* m_runtime;
    TerminalStreams m_streams;
    mutable std::atomic<bool> m_awaiting_first_text{false};
    mutable std::atomic<bool> m_after_tool_call{false};
    mutable std::atomic<bool> m_answer_line_open{false};
    mutable std::mutex m_error_mutex;
    mutable std::string m_last_error;
    /// The catalog-miss notes said so far (under `m_error_mutex`).
    mutable std::vector<std::string> m_said_notes;
    mutable std::mutex m_spinner_mutex;
    /// The terminal's current line: the spinner draws on it only under this lock and only while
    /// its generation is the drawing one; a stop clears it on the stopping thread.
    mutable std::mutex m_line_mutex;
    mutable std::uint64_t m_spinner_generation = 0;
    mutable std::uint64_t m_drawing_generation = 0;
    mutable bool m_frame_on_line = false;
    mutable std::optional<qorva_runtime::JoinHandle<void>> m_spinner;
    /// Spinners told to stop and not yet seen to finish; joined before the streams go away.
    mutable std::vector<qorva_runtime::JoinHandle<void>> m_stopped;
    std::unique_ptr<SpinnerLine> m_spinner_line; ///< installed while a spinner can draw on stderr
};

} // namespace qorva_cli
