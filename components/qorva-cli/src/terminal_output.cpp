#include <qorva_cli/terminal_output.hpp>

#include <qorva_agent/slash/loop.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/stdio.hpp>
#include <qorva_base/terminal.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace qorva_cli {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
/// How the notice of a model the pricing catalog has no row for begins.
constexpr std::string_view catalog_miss_prefix = "cost-catalog miss for ";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kClearLine = "\x1b[K";

constexpr int kMagenta = 13;
constexpr int kGreen = 10;
constexpr int kCyan = 14;
constexpr int kDarkGrey = 8;
constexpr int kRed = 9;
constexpr int kYellow = 11;
constexpr int kBlue = 12;

constexpr std::string_view kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                               "⠴", "⠦", "⠧", "⠇", "⠏"};

/// Whether `stream` is a terminal, unless the caller said.
bool stream_is_terminal(std::optional<bool> given, std::FILE* stream) {
    return given.value_or(qorva_base::is_terminal(stream));
}

/// The screen-clearing notice of the slash loop's clear command: the one notice whose escapes
/// are the program's own.
constexpr std::string_view kClearScreen = "\x1b[2J\x1b[H";
static_assert(qorva_agent::slash::kClearedNoticeLine.starts_with(kClearScreen));

/// `text` in colour `colour` with an optional attribute, ended by the reset.
std::string styled(std::string_view text, int colour, std::string_view attribute = {}) {
    return fmt::format("\x1b[38;5;{}m{}{}{}", colour, attribute, text, kReset);
}

} // namespace

bool dumb_terminal(const qorva_base::Environment& env) {
    return env.get("TERM") == std::optional<std::string>("dumb");
}

bool colour_turned_off(bool no_color_option, const qorva_base::Environment& env) {
    if (no_color_option) return true;
    const auto value = env.get("NO_COLOR");
    return value && qorva_base::is_valid_utf8(*value);
}

bool colour_enabled(bool no_color_option, const qorva_base::Environment& env,
                    std::optional<bool> stderr_is_terminal) {
    if (colour_turned_off(no_color_option, env)) return false;
    // A terminal that declares itself dumb shows escapes as garbage.
    if (dumb_terminal(env)) return false;
    return stderr_is_terminal.value_or(isatty(STDERR_FILENO) == 1);
}

std::string truncate_for_display(std::string_view text, std::size_t max) {
    if (qorva_base::code_point_count(text) <= max) return std::string(text);
    return std::string(qorva_base::truncate_to_code_points(text, max)) + "...";
}

class TerminalOutput::SpinnerLine final : public qorva_base::StandardErrorNeighbour {
public:
    explicit SpinnerLine(const TerminalOutput& owner) : m_owner(owner) {}

    // A log line lands on the spinner's line: the frame goes first, and comes back below the
    // line at its next tick.
    void around_line(const std::function<void()>& write_line) override {
        std::lock_guard line(m_owner.m_line_mutex);
        m_owner.clear_frame_locked();
        write_line();
    }

private:
    const TerminalOutput& m_owner;
};

TerminalOutput::TerminalOutput(bool colour, qorva_runtime::Runtime* runtime,
                               TerminalStreams streams)
    : m_colour(colour), m_animate(colour),
      m_one_screen(streams.one_screen.value_or(stream_is_terminal(streams.out_terminal, streams.out) &&
                                               stream_is_terminal(streams.err_terminal, streams.err))),
      m_out_terminal(stream_is_terminal(streams.out_terminal, streams.out)),
      m_err_terminal(stream_is_terminal(streams.err_terminal, streams.err)), m_runtime(runtime),
      m_streams(streams) {
    if (m_animate && m_runtime != nullptr && m_streams.err == stderr) {
        m_spinner_line = std::make_unique<SpinnerLine>(*this);
        qorva_base::set_standard_error_neighbour(m_spinner_line.get());
    }
}

TerminalOutput::~TerminalOutput() {
    if (m_spinner_line) qorva_base::remove_standard_error_neighbour(m_spinner_line.get());
    stop_spinner();
    std::vector<qorva_runtime::JoinHandle<void>> spinners;
    {
        std::lock_guard lock(m_spinner_mutex);
        for (auto& stopped : m_stopped) spinners.push_back(std::move(stopped));
        m_stopped.clear();
    }
    // A spinner task writes through this sink's streams: wait for each before they go.
    for (auto& spinner : spinners) (void)spinner.abort();
}

void TerminalOutput::write(std::FILE* stream, std::string_view text) const {
    // A closed pipe ends what is shown, never the turn: the engine goes on and saves it.
    (void)qorva_base::write_standard_stream(stream, text);
}

std::string TerminalOutput::shown(std::FILE* stream, std::string_view text) const {
    const bool terminal = stream == m_streams.out ? m_out_terminal : m_err_terminal;
    return terminal ? qorva_base::shown_on_terminal(text) : std::string(text);
}

void TerminalOutput::write_answer(std::string_view text) const {
    write(m_streams.out, text);
    if (!text.empty()) m_answer_line_open.store(!text.ends_with('\n'));
}

void TerminalOutput::print_prompt() const {
    m_answer_line_open.store(false);
    write(m_streams.out, m_colour ? "\n" + styled("> ", kGreen, kBold) : std::string("\n> "));
}

void TerminalOutput::end_answer_line() const {
    if (m_answer_line_open.exchange(false)) write(m_streams.out, "\n");
}

void TerminalOutput::start_spinner() const {
    if (!m_animate && m_streams.dumb_terminal && m_err_terminal) {
        // No frames where the cursor cannot go back: the wait is said once, on a line of its own.
        write(m_streams.err, "Thinking…\n");
        return;
    }
    if (!m_animate || m_runtime == nullptr) return;
    std::lock_guard lock(m_spinner_mutex);
    if (m_spinner && !m_spinner->is_finished()) return;
    std::uint64_t generation = 0;
    {
        std::lock_guard line(m_line_mutex);
        generation = ++m_spinner_generation;
        m_drawing_generation = generation;
    }
    m_spinner = m_runtime->spawn_blocking([this, generation](const qorva_runtime::CancelToken& stop) {
        for (std::size_t i = 0;; ++i) {
            {
                // A frame is drawn only while this spinner still owns the line: once a stop has
                // cleared it, nothing of the spinner may appear after the text that follows.
                std::lock_guard line(m_line_mutex);
                if (m_drawing_generation != generation) return;
                write(m_streams.err, fmt::format("\r\x1b[38;5;{}m{} Thinking…{}{}", kDarkGrey,
                                                 kSpinnerFrames[i % 10], kReset, kClearLine));
                m_frame_on_line = true;
            }
            if (stop.wait_for(std::chrono::milliseconds(100)) ==
                qorva_runtime::WaitStatus::Cancelled)
                return;
        }
    });
}

void TerminalOutput::stop_spinner() const {
    std::lock_guard lock(m_spinner_mutex);
    {
        // The clearing is written here, on the thread that writes next, so it always comes
        // before that thread's text.
        std::lock_guard line(m_line_mutex);
        m_drawing_generation = 0;
        if (m_frame_on_line) write(m_streams.err, fmt::format("\r{}\x1b[1G", kClearLine));
        m_frame_on_line = false;
    }
    if (!m_spinner) return;
    // Not waited for: the task draws nothing more and ends at its next tick.
    m_spinner->request_abort();
    std::erase_if(m_stopped, [](const auto& handle) { return handle.is_finished(); });
    m_stopped.push_back(std::move(*m_spinner));
    m_spinner.reset();
}

void TerminalOutput::clear_frame_locked() const {
    if (m_frame_on_line) write(m_streams.err, fmt::format("\r{}", kClearLine));
    m_frame_on_line = false;
}

void TerminalOutput::print_text_bullet() const {
    // The bullet marks answers on the screen; a file or a pipe holds the answer alone.
    if (!m_out_terminal) return;
    write_answer(m_colour ? styled("⏺ ", kMagenta, kBold) : std::string("* "));
}

void TerminalOutput::print_tool_call_line(std::string_view raw_name, std::string_view call) const {
    // The call text is JSON: a control in it is shown as JSON's own escape, a character that
    // draws as nothing as a mark.
    std::string text = truncate_for_display(call, 200);
    if (m_err_terminal) text = qorva_base::shown_call_on_terminal(text);
    const std::string name = shown(m_streams.err, raw_name);
    if (m_colour) {
        write(m_streams.err, styled(fmt::format("⏵ {}", name), kCyan, kBold) +
                                 styled(fmt::format("({})\n", text), kDarkGrey));
    } else {
        write(m_streams.err, fmt::format("> {}({})\n", name, text));
    }
}

void TerminalOutput::print_tool_result_line(std::string_view text) const {
    const std::string shown = this->shown(m_streams.err, truncate_for_display(text, 500));
    if (m_colour)
        write(m_streams.err, styled("  ↳ ", kGreen, kDim) + styled(shown + "\n", kDarkGrey));
    else
        write(m_streams.err, fmt::format("  └> {}\n", shown));
}

void TerminalOutput::print_tool_error_line(std::string_view text) const {
    const std::string shown = this->shown(m_streams.err, truncate_for_display(text, 500));
    if (m_colour)
        write(m_streams.err, styled("  ✗ ", kRed, kBold) + styled(shown + "\n", kRed));
    else
        write(m_streams.err, fmt::format("  X {}\n", shown));
}

void TerminalOutput::print_turn_stats(std::uint64_t turns, std::uint64_t in, std::uint64_t out,
                                      std::uint64_t created, std::uint64_t read) const {
    const std::string cache =
        created != 0 || read != 0 ? fmt::format(" | cache: {} created, {} read", created, read) : "";
    const std::string cached = read != 0 ? fmt::format(" ({} cached)", read) : "";
    const std::string line =
        fmt::format("\n[turns: {} | tokens: {} in{} / {} out{}]\n", turns, in, cached, out, cache);
    write(m_streams.err, m_colour ? styled(line, kYellow, kDim) : line);
}

void TerminalOutput::print_styled_stderr(std::string_view text) const {
    std::string line = shown(m_streams.err, text) + "\n";
    // On a shared screen an info line never lands at the end of an unfinished answer line;
    // an answer going to a file or a pipe gets no line break of the notice's. One piped on to
    // a pager or `cat` may still end on this terminal: the notice then starts a line of its own.
    if (m_one_screen)
        end_answer_line();
    else if (m_err_terminal && m_answer_line_open.load())
        line.insert(0, "\n");
    // A running spinner's frame makes way for the line and is drawn again below it.
    std::lock_guard guard(m_line_mutex);
    clear_frame_locked();
    write(m_streams.err, m_colour ? styled(line, kBlue, kDim) : line);
}

void TerminalOutput::print_error_chain(std::string_view raw) const {
    // Error texts carry what servers and files said (an API error's body among them).
    const std::string text = shown(m_streams.err, raw);
    const auto lines = qorva_base::split(text, "\n");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            if (m_colour)
                write(m_streams.err, styled("✗ Error: ", kRed, kBold) +
                                         styled(std::string(lines[0]) + "\n", kRed));
            else
                write(m_streams.err, fmt::format("error: {}\n", lines[0]));
            continue;
        }
        const std::string_view line = qorva_base::trim_start(lines[i]);
        if (!m_colour) {
            write(m_streams.err, std::string(line) + "\n");
        } else if (line.starts_with("Caused by:")) {
            write(m_streams.err,
                  "  " + styled("Caused by:", kRed, kDim) +
                      styled(std::string(line.substr(10)) + "\n", kDarkGrey));
        } else {
            write(m_streams.err, "  " + styled(std::string(line) + "\n", kDarkGrey));
        }
    }
}

void TerminalOutput::emit(const qorva_protocol::ProtocolEvent& event) const {
    namespace ev = qorva_protocol::event;
    if (const auto* text = std::get_if<ev::TextDelta>(&event)) {
        show_text(text->text);
    } else if (const auto* thinking = std::get_if<ev::Thinking>(&event)) {
        if (m_colour)
            write(m_streams.err, styled(shown(m_streams.err, thinking->text), kDarkGrey, kItalic));
    } else if (const auto* call = std::get_if<ev::ToolRequest>(&event)) {
        show_tool_call(call->tool.name, qorva_protocol::tool_input_text(call->tool.args));
    } else if (const auto* result = std::get_if<ev::ToolResult>(&event)) {
        if (result->status == qorva_protocol::ToolResultStatus::Error)
            print_tool_error_line(result->output);
        else
            print_tool_result_line(result->output);
    } else if (std::holds_alternative<ev::StreamStart>(event)) {
        show_stream_start();
    } else if (const auto* end = std::get_if<ev::StreamEnd>(&event)) {
        show_stream_end(*end);
    } else if (const auto* error = std::get_if<ev::Error>(&event)) {
        show_error(error->error.message);
    } else if (const auto* info = std::get_if<ev::Info>(&event)) {
        // A catalog miss is said once: the budget's accounting repeats it every turn.
        if (info->message == qorva_agent::slash::kClearedNoticeLine) {
            write(m_streams.err, kClearScreen);
            print_styled_stderr(info->message.substr(kClearScreen.size()));
        } else if (!info->message.starts_with(catalog_miss_prefix) || first_time(info->message)) {
            print_styled_stderr(info->message);
        }
    } else if (const auto* cost = std::get_if<ev::SessionCost>(&event)) {
        show_unpriced_turns(*cost);
    }
}

bool TerminalOutput::first_time(const std::string& note) const {
    std::lock_guard lock(m_error_mutex);
    if (std::find(m_said_notes.begin(), m_said_notes.end(), note) != m_said_notes.end()) return false;
    m_said_notes.push_back(note);
    return true;
}

void TerminalOutput::show_unpriced_turns(const qorva_protocol::event::SessionCost& cost) const {
    for (const auto& turn : cost.per_turn) {
        if (turn.priced != std::optional<std::string>("fallback")) continue;
        const std::string note = fmt::format("{}{}/{} \xE2\x80\x94 billing at compat-fallback rate; add to "
                                             "pricing.toml",
                                             catalog_miss_prefix, turn.provider, turn.model);
        if (first_time(note)) print_styled_stderr(note);
    }
}

void TerminalOutput::show_text(std::string_view text) const {
    if (text.empty()) return;
    if (m_awaiting_first_text.exchange(false)) {
        stop_spinner();
        if (m_after_tool_call.exchange(false)) write_answer("\n");
        print_text_bullet();
    }
    write_answer(shown(m_streams.out, text));
}

void TerminalOutput::show_tool_call(std::string_view name, std::string_view input) const {
    stop_spinner();
    m_awaiting_first_text.store(true);
    m_after_tool_call.store(true);
    print_tool_call_line(name, input);
}

void TerminalOutput::show_stream_start() const {
    m_awaiting_first_text.store(true);
    m_after_tool_call.store(false);
    start_spinner();
}

void TerminalOutput::show_stream_end(const qorva_protocol::event::StreamEnd& end) const {
    stop_spinner();
    m_awaiting_first_text.store(false);
    m_after_tool_call.store(false);
    const auto usage = end.usage.value_or(qorva_protocol::ProtocolUsage{});
    print_turn_stats(end.turns, usage.input_tokens, usage.output_tokens,
                     usage.cache_write_tokens.value_or(0), usage.cache_read_tokens.value_or(0));
    if (end.finish_reason == qorva_protocol::StreamFinishReason::Length)
        print_styled_stderr("[truncated] response stopped at the max_tokens budget — visible "
                            "output may be incomplete");
}

bool TerminalOutput::last_error_ends_with(std::string_view text) const {
    std::lock_guard lock(m_error_mutex);
    return !text.empty() && std::string_view(m_last_error).ends_with(text);
}

void TerminalOutput::show_error(std::string_view message) const {
    {
        std::lock_guard lock(m_error_mutex);
        m_last_error = message;
    }
    stop_spinner();
    m_awaiting_first_text.store(false);
    m_after_tool_call.store(false);
    print_error_chain(message);
}

} // namespace qorva_cli
