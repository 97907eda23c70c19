#pragma once
// The logging facade: structured events (level, target, message, named fields), a level filter
// per target, and one process-wide destination chosen at start-up.
//
//     QLOG_INFO("qorva_agent::engine", "turn finished", {{"turn", 3}, {"model", model_name}});
//     QLOG_DEBUG("qorva_tools::bash", fmt::format("spawned {}", pid));
//
// The macros test the filter before they evaluate the message and the fields, so a disabled
// event costs one atomic load and a comparison. Until `init_logging` has run (and after a file
// destination's guard is gone) events go nowhere, except into live `LogCapture`s.
//
// Start-up:
//
//     qorva_base::LogGuard guard =
//     qorva_base::init_logging(qorva_base::log_setup_for(tui_eligible));
//     // keep `guard` until the run ends: dropping it flushes and stops the file writer
//
// Lines written to standard error on a terminal show its controls as marks (see
// `write_standard_error`); a log file keeps every byte.
//
// A line: RFC 3339 time in UTC with microseconds, the level right-aligned in five columns, the
// target, ": ", the message, then " name=value" per field (texts in quoted debug form, numbers
// and booleans plain):
//
//     2025-03-14T09:26:53.589793Z  INFO qorva_agent::engine: turn finished turn=3 model="opus"
//
// Filter directives, separated by commas: a level ("off", "error", "warn", "info", "debug",
// "trace", any case, or 0..5) for every target; "target=level" for a target and the targets
// below it ("qorva_providers" covers "qorva_providers::anthropic"; the longest matching target
// wins); "target" alone enables everything for it. Anything else makes the whole text invalid.

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_base {

/// Severity, most severe first. A filter level lets pass its own level and every more severe one.
enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view log_level_name(LogLevel level);

/// The value of a field: an integer, a float, a boolean, a text (written quoted), or a
/// preformatted text (written as it is; see `log_display`).
class LogValue {
public:
    struct Display {
        std::string text;
        friend bool operator==(const Display&, const Display&) = default;
    };
    using Storage = std::variant<std::int64_t, std::uint64_t, double, bool, std::string, Display>;

    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
        LogValue(T value) { // NOLINT: implicit on purpose, for {"field", value}
        if constexpr (std::is_signed_v<T>) {
            m_value = static_cast<std::int64_t>(value);
        } else {
            m_value = static_cast<std::uint64_t>(value);
        }
    }
    LogValue(bool value) : m_value(value) {}
    LogValue(double value) : m_value(value) {}
    LogValue(float value) : m_value(static_cast<double>(value)) {}
    LogValue(std::string value) : m_value(std::move(value)) {}
    LogValue(std::string_view value) : m_value(std::string(value)) {}
    LogValue(const char* value) : m_value(std::string(value)) {}
    LogValue(Display value) : m_value(std::move(value)) {}

    [[nodiscard]] const Storage& storage() const { return m_value; }
    /// The value as a log line writes it: 42, -1, 0.5, 1e-7, true, "quoted\ttext", raw display.
    [[nodiscard]] std::string to_text() const;

    friend bool operator==(const LogValue&, const LogValue&) = default;

private:
    Storage m_value;
};

/// A field value written without quotes or escapes (for values already in a display form).
[[nodiscard]] inline LogValue log_display(std::string text) {
    return LogValue(LogValue::Display{std::move(text)});
}

struct LogField {
    std::string_view name;
    LogValue value;
};

/// One event as `LogCapture` records it.
struct LogRecord {
    LogLevel level = LogLevel::Info;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, LogValue>> fields;

    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

/// A parsed set of filter directives.
class LogFilter {
public:
    /// The default: "info" for every target.
    LogFilter() = default;

    /// Parses directives (see the top of this file). Blank text gives the default filter. The
    /// error names the first directive that does not parse.
    [[nodiscard]] static std::expected<LogFilter, std::string> parse(std::string_view directives);

    [[nodiscard]] bool enabled(LogLevel level, std::string_view target) const;
    /// The most verbose level any target passes; 0 when everything is off.
    [[nodiscard]] int max_level() const;

    friend bool operator==(const LogFilter&, const LogFilter&) = default;

private:
    struct Directive {
        std::string target;
        int level;
        friend bool operator==(const Directive&, const Directive&) = default;
    };
    int m_default_level = static_cast<int>(LogLevel::Info);
    std::vector<Directive> m_directives; // longest target first
};

/// Pending lines a file destination holds before it drops new ones.
inline constexpr std::size_t kLogQueueCapacity = 128'000;

/// The name of the log file and of the directory that holds it, and the filter variable.
inline constexpr std::string_view kLogFileName = "quorvel-core.log";
inline constexpr std::string_view kLogDirName = "logs";
inline constexpr std::string_view kLogFilterVariable = "QUORVEL_LOG";

enum class LogDestination {
    StandardError, ///< each event written by the emitting thread
    File,          ///< appended by a background writer thread
};

struct LogSetup {
    LogDestination destination = LogDestination::StandardError;
    /// The file, for LogDestination::File (opened for appending, created when missing).
    std::filesystem::path file;
    /// Filter directives; text that does not parse means "info".
    std::string filter = "info";
    /// Pending-line limit of the file writer (tests lower it).
    std::size_t queue_capacity = kLogQueueCapacity;

    friend bool operator==(const LogSetup&, const LogSetup&) = default;
};

/// The start-up decision. When `tui_eligible`: the file `logs/quorvel-core.log` under
/// QUORVEL_HOME, else under HOME (only these two variables; an empty value counts as unset),
/// with the directory and its parents created and the file opened once for appending to make
/// sure it can be; any failure there, silently, standard error. Otherwise standard error, and
/// nothing is created. The filter is QUORVEL_LOG when it is set and every directive parses,
/// else "info".
[[nodiscard]] LogSetup log_setup_for(bool tui_eligible,
                                     const Environment& env = process_environment());

/// Keeps a file destination's writer alive; destroying it writes every pending line and stops
/// the writer (later events are dropped). Does nothing for standard error.
class LogGuard {
public:
    LogGuard() = default;
    LogGuard(LogGuard&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
    LogGuard& operator=(LogGuard&& other) noexcept;
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
    ~LogGuard();

    /// True when this guard belongs to the installed destination (false for an ignored init).
    [[nodiscard]] bool active() const { return m_state != nullptr; }

private:
    friend LogGuard init_logging(const LogSetup& setup);
    struct State;
    explicit LogGuard(State* state) : m_state(state) {}
    State* m_state = nullptr;
};

/// Installs the process-wide destination and filter. Only the first call in a process takes
/// effect; later calls return an inactive guard. Never fails: a file that cannot be opened
/// means standard error.
[[nodiscard]] LogGuard init_logging(const LogSetup& setup);

/// What shares standard error with the log lines written there, such as a terminal's spinner:
/// each line written there goes through `around_line`, which makes way for it (clears what it
/// drew on the current line) and keeps from drawing until `write_line` has returned.
class StandardErrorNeighbour {
public:
    virtual ~StandardErrorNeighbour() = default;
    virtual void around_line(const std::function<void()>& write_line) = 0;
};

/// Installs `neighbour` for the log lines written to standard error, in place of any other.
void set_standard_error_neighbour(StandardErrorNeighbour* neighbour);
/// Removes `neighbour` if it is the installed one, after a line it is making way for is written.
/// A neighbour calls it before it goes.
void remove_standard_error_neighbour(const StandardErrorNeighbour* neighbour);

/// Writes `text` to standard error beside the log lines: under the same lock, with the installed
/// neighbour making way, and, when standard error is a terminal, as a terminal may show it
/// (`shown_on_terminal`: a name, a path or a server's text cannot write the clipboard, clear
/// the screen or retitle the window). A file or a pipe receives the bytes. Every line the
/// program prints to standard error outside the log goes through here; so do the log's own.
void write_standard_error(std::string_view text);

/// Records every event at every level, whatever the filter and destination, while it lives
/// (events from all threads; several captures may be live at once). For tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The events so far, oldest first.
    [[nodiscard]] std::vector<LogRecord> records() const;
    /// The records of one target.
    [[nodiscard]] std::vector<LogRecord> records_for(std::string_view target) const;
    void clear();

    struct Buffer;

private:
    std::shared_ptr<Buffer> m_buffer;
};

/// The line (with its final "\n") that a destination writes for an event.
[[nodiscard]] std::string format_log_line(SystemTime time, LogLevel level, std::string_view target,
                                          std::string_view message,
                                          std::initializer_list<LogField> fields);

namespace detail {
/// The most verbose level that any destination or capture wants; 0 when none.
extern std::atomic<int> g_log_max_level;
[[nodiscard]] bool log_enabled_slow(LogLevel level, std::string_view target);
} // namespace detail

/// Whether an event of `level` for `target` goes anywhere.
[[nodiscard]] inline bool log_enabled(LogLevel level, std::string_view target) {
    if (static_cast<int>(level) > detail::g_log_max_level.load(std::memory_order_relaxed))
        return false;
    return detail::log_enabled_slow(level, target);
}

/// Emits one event (the macros call this after `log_enabled`).
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

} // namespace qorva_base

#define QORVA_LOG_AT(level, target, ...)                                                           \
    do {                                                                                           \
        const ::qorva_base::LogLevel qlog_level_ = (level);                                        \
        const ::std::string_view qlog_target_ = (target);                                          \
        if (::qorva_base::log_enabled(qlog_level_, qlog_target_)) {                                \
            ::qorva_base::log_event(qlog_level_, qlog_target_, __VA_ARGS__);                       \
        }                                                                                          \
    } while (0)

/// QLOG_INFO(target, message) or QLOG_INFO(target, message, {{"name", value}, …})
#define QLOG_ERROR(target, ...) QORVA_LOG_AT(::qorva_base::LogLevel::Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QORVA_LOG_AT(::qorva_base::LogLevel::Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QORVA_LOG_AT(::qorva_base::LogLevel::Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QORVA_LOG_AT(::qorva_base::LogLevel::Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QORVA_LOG_AT(::qorva_base::LogLevel::Trace, target, __VA_ARGS__)
