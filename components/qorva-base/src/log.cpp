/*
 * Turns log events into text lines and sends them to standard error or to a background file
 * writer, and copies them into in-memory captures for callers that want to inspect them.
 * log_setup_for chooses filter and destination, init_logging publishes one sink per process from
 * that choice, and the returned guard closes a file destination when it dies. log_event reads the
 * sink through atomics and takes the registry's mutex only when a capture exists. Changes to the
 * sink or the captures are made under that mutex and end in recompute_max_level, which keeps the
 * global level bound in step.
 */
#include "log_writer.hpp"
#include <qorva_base/log_dir.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <qorva_base/error.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/terminal.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <unistd.h>

namespace qorva_base {

namespace {

/// The size a log file may reach before it is moved to "<file>.1" (replacing the one before)
/// and a new one is started: a long session never takes more than twice this.
constexpr std::uint64_t kLogFileMaxBytes = 16u << 20;

} // namespace


namespace detail {
// Zero is the number for "off", so nothing counts as wanted until a sink or a capture is
// registered.
std::atomic<int> g_log_max_level{0};
} // namespace detail

// Owned jointly by a LogCapture and the registry's list. Its own mutex lets a reader copy or clear
// the records without holding up the whole registry.
struct LogCapture::Buffer {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

// The writer is null when lines go to standard error, which includes the case where the log file
// could not be opened.
struct LogGuard::State {
    std::unique_ptr<detail::BackgroundLineWriter> writer;
};

namespace {

// The most verbose level. It is also what a filter directive without a level means, and the bound
// that applies while a capture exists.
constexpr int kTrace = static_cast<int>(LogLevel::Trace);

// The installed destination. Made once per process and never freed, so that an emitter that has
// loaded the pointer can always use it; a file destination is closed by its guard.
struct Sink {
    // Filled in before the sink is published and left alone afterwards, so emitters read it
    // without a lock.
    LogFilter filter;
    LogDestination destination = LogDestination::StandardError;
    detail::BackgroundLineWriter* writer = nullptr; // owned by the guard's state
    // Set by the guard before it stops the writer; emitters that see it skip the sink.
    std::atomic<bool> closed{false};
};

// The mutex serialises installing, closing and changing the capture list. The atomics exist so
// that emitters can decide without it whether there is anything to do.
struct Registry {
    std::mutex mutex;
    std::atomic<bool> installed{false};
    std::atomic<Sink*> sink{nullptr};
    // Mirrors captures.size(), since the vector itself may only be read under the mutex.
    std::atomic<int> capture_count{0};
    std::vector<std::shared_ptr<LogCapture::Buffer>> captures;
};

Registry& registry() {
    static Registry* r = new Registry(); // never destroyed: events may come during exit
    return *r;
}

// Must be called with the registry's mutex held.
void recompute_max_level(Registry& r) {
    int level = 0;
    if (const Sink* sink = r.sink.load(std::memory_order_acquire); sink && !sink->closed.load()) {
        level = sink->filter.max_level();
    }
    // Captures ignore the sink's filter, so the bound must let everything through: a sink limited
    // to 2 (warn) plus one capture gives trace, and without the capture it falls back to 2.
    if (!r.captures.empty()) level = kTrace;
    detail::g_log_max_level.store(level, std::memory_order_relaxed);
}

// Guards the neighbour pointer and also the write itself, so removing a neighbour waits for a line
// that is passing through it.
std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

// Returns a reference to the pointer so that the set and remove functions can assign through it.
StandardErrorNeighbour*& stderr_neighbour() {
    static StandardErrorNeighbour* neighbour = nullptr; // guarded by stderr_mutex()
    return neighbour;
}

// write may accept only part of the bytes, so the loop goes on with the rest. An interrupted call
// is repeated; another error gives up the remainder, as there is nowhere to report it.
void write_all_to_stderr(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_stderr(std::string_view text) {
    const std::string shown = shown_on(stderr, text);
    const std::string_view line = shown;
    std::lock_guard lock(stderr_mutex());
    if (StandardErrorNeighbour* neighbour = stderr_neighbour()) {
        // Passes the raw write and not write_stderr, which would lock the mutex already held here.
        neighbour->around_line([line] { write_all_to_stderr(line); });
        return;
    }
    write_all_to_stderr(line);
}

// Accepts a name in either case or its digit: "WARN" and "2" both give 2. Other text gives
// nullopt, which LogFilter::parse takes to mean that the directive names a target.
std::optional<int> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, int> kLevels[] = {
        {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
        {"0", 0},   {"1", 1},     {"2", 2},    {"3", 3},    {"4", 4},     {"5", 5},
    };
    for (const auto& [name, level] : kLevels) {
        if (eq_ignore_ascii_case(text, name)) return level;
    }
    return std::nullopt;
}

bool is_target_text(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed, and then the bytes of non-ASCII UTF-8 text would be negative
        // and fail the 0x80 test.
        const auto b = static_cast<unsigned char>(c);
        return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
               b == '_' || b == ':' || b == '-' || b >= 0x80;
    });
}

// A prefix matches only whole "::" segments: "net" covers "net" and "net::http" but not "network".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Uses the shortest digits that read back as the same double. The longest such text, with sign and
// exponent, is far shorter than the buffer, so the to_chars result needs no error check.
std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Zero is excluded because it is below 1e-4 too, and should read "0.0" and not an exponent
    // form.
    if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
        // Shortest digits in exponent form, exponent without "+" or leading zeros: 1e16, 1.5e-7.
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
        const std::size_t e = text.find('e');
        std::string out(text.substr(0, e));
        out += 'e';
        std::string_view exponent = text.substr(e + 1);
        // to_chars writes a sign and at least two exponent digits. For "1.5e-07" the minus is
        // copied, the leading zero is dropped below, and the result is "1.5e-7"; "1e+16" becomes
        // "1e16".
        if (exponent.front() == '-') {
            out += '-';
            exponent.remove_prefix(1);
        } else if (exponent.front() == '+') {
            exponent.remove_prefix(1);
        }
        while (exponent.size() > 1 && exponent.front() == '0')
            exponent.remove_prefix(1);
        out += exponent;
        return out;
    }
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string out(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // Whole numbers come out as bare digits, so 3 becomes "3.0" and stays recognisable as a
    // floating-point field.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// Message "saved" with a field count=3 at level Info gives the time, then "  INFO target: saved
// count=3" and a newline. Level names are padded to five characters so that targets line up.
void append_line(std::string& out, SystemTime time, LogLevel level, std::string_view target,
                 std::string_view message, std::initializer_list<LogField> fields) {
    out += format_rfc3339_micros(time);
    out += fmt::format(" {:>5} ", log_level_name(level));
    out += target;
    out += ": ";
    out += message;
    // Without a message the first field follows ": " directly; a separator there would leave two
    // spaces.
    bool first = message.empty();
    for (const LogField& field : fields) {
        if (!first) out += ' ';
        first = false;
        out += field.name;
        out += '=';
        out += field.value.to_text();
    }
    out += '\n';
}

} // namespace

// With no default label, a compiler can warn when an enumerator lacks a case. A value outside the
// enumeration falls through to "TRACE".
std::string_view log_level_name(LogLevel level) {
    switch (level) {
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warn:
        return "WARN";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Trace:
        return "TRACE";
    }
    return "TRACE";
}

// Strings go through debug_quote, while a Display value is written as it stands, for text that
// should appear unquoted.
std::string LogValue::to_text() const {
    struct Visitor {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return format_float(v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const std::string& v) const { return debug_quote(v); }
        std::string operator()(const Display& v) const { return v.text; }
    };
    return std::visit(Visitor{}, m_value);
}

// Reads a comma-separated list and returns an error at the first bad directive, with no partial
// filter. "warn,net=debug,net::http=off" gives default 2, net 4 and net::http 0. Empty pieces are
// skipped, and a later bare level replaces an earlier one.
std::expected<LogFilter, std::string> LogFilter::parse(std::string_view directives) {
    LogFilter filter;
    for (std::string_view piece : split(directives, ",")) {
        const std::string_view directive = trim(piece);
        if (directive.empty()) continue;
        auto invalid = [&](std::string_view why) {
            return std::unexpected(
                fmt::format("invalid filter directive `{}`: {}", directive, why));
        };
        // Tested before targets, so a bare "info" sets the default level; a target of that name
        // needs the "info=debug" form.
        if (const auto level = parse_level(directive)) {
            filter.m_default_level = *level;
            continue;
        }
        const std::size_t equals = directive.find('=');
        // Without an equals sign the position is npos, and substr then yields the whole directive.
        const std::string_view target = trim(directive.substr(0, equals));
        int level = kTrace;
        if (equals != std::string_view::npos) {
            const std::string_view level_text = trim(directive.substr(equals + 1));
            // "net=" is treated like "net": both keep the trace level set above.
            if (!level_text.empty()) {
                const auto parsed = parse_level(level_text);
                if (!parsed) return invalid("unknown level");
                level = *parsed;
            }
        }
        if (!is_target_text(target)) return invalid("invalid target");
        const auto same = std::find_if(filter.m_directives.begin(), filter.m_directives.end(),
                                       [&](const Directive& d) { return d.target == target; });
        if (same != filter.m_directives.end()) {
            same->level = level; // the later directive for a target wins
        } else {
            filter.m_directives.push_back({std::string(target), level});
        }
    }
    // Longest target first, so that enabled can stop at its first match and still pick the most
    // specific one. Ties do not matter: two different targets of equal length cannot both be a
    // prefix of the same text.
    std::stable_sort(
        filter.m_directives.begin(), filter.m_directives.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

// The first matching directive decides alone, even when it is stricter than the default. With net
// 4 and net::http 0, the target "net::http::client" is refused at each level while "net::dns"
// passes up to 4.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
    int allowed = m_default_level;
    for (const Directive& d : m_directives) {
        if (target_matches(target, d.target)) {
            allowed = d.level;
            break;
        }
    }
    return static_cast<int>(level) <= allowed;
}

// An upper bound over all targets, for a cheap first test: "warn,net=debug" gives 4, although most
// targets stop at 2.
int LogFilter::max_level() const {
    int level = m_default_level;
    for (const Directive& d : m_directives)
        level = std::max(level, d.level);
    return level;
}

// An empty variable counts as unset. With neither variable usable there is no folder, and
// log_setup_for then leaves the destination at its default.
std::optional<std::filesystem::path> log_dir(const Environment& env) {
    std::optional<std::string> base = env.get("QUORVEL_HOME");
    if (!base || base->empty()) base = env.get("HOME");
    if (!base || base->empty()) return std::nullopt;
    return std::filesystem::path(*base) / kLogDirName;
}

// Each step that fails returns the setup built so far, so a missing home, folder or file never
// prevents logging; it only leaves the default destination.
LogSetup log_setup_for(bool tui_eligible, const Environment& env) {
    LogSetup setup;
    // A blank or malformed filter is ignored here, and the setup keeps its own default.
    if (auto value = env.get(kLogFilterVariable);
        value && !trim(*value).empty() && LogFilter::parse(*value)) {
        setup.filter = *value;
    }
    if (!tui_eligible) return setup;

    const auto found = log_dir(env);
    if (!found) return setup;
    const std::filesystem::path& dir = *found;
    // The log tells what the user did and where: a folder of its own for the user alone.
    if (!ensure_dir(dir, kPrivateDirMode)) return setup;
    const std::filesystem::path file = dir / kLogFileName;
    // A trial open: it creates the file if needed and proves that it can be appended to before the
    // file is chosen. init_logging opens it again for the writer.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return setup;
    ::close(fd);
    setup.destination = LogDestination::File;
    setup.file = file;
    return setup;
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    // Without this test a self-move would hand the state to `dying` and shut down logging.
    if (this != &other) {
        // Takes the old state, so its destructor performs the full shutdown at the end of the
        // block, once the new state is in place.
        LogGuard dying(std::move(*this));
        m_state = std::exchange(other.m_state, nullptr);
    }
    return *this;
}

// The order matters: mark the sink closed, lower the level bound, then drain and stop the writer.
// Emitters thus stop bringing lines before the file is closed, and one that already passed the
// check is refused by push.
LogGuard::~LogGuard() {
    if (m_state == nullptr) return;
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // Closes only a sink that uses this guard's writer. A sink for standard error has none and
        // goes on working after the guard is gone.
        if (Sink* sink = r.sink.load();
            sink && m_state->writer && sink->writer == m_state->writer.get()) {
            sink->closed.store(true);
        }
        recompute_max_level(r);
    }
    // Done outside the registry's mutex, because stop waits for pending lines to reach the file
    // and would block others that need the registry.
    if (m_state->writer) m_state->writer->stop();
    // The writer object stays: an emitter may still hold the sink and push into it (and be
    // refused). One guard per process, so this is a bounded keep.
    (void)m_state->writer.release();
    delete m_state;
}

void set_standard_error_neighbour(StandardErrorNeighbour* neighbour) {
    std::lock_guard lock(stderr_mutex());
    stderr_neighbour() = neighbour;
}

void remove_standard_error_neighbour(const StandardErrorNeighbour* neighbour) {
    std::lock_guard lock(stderr_mutex());
    // Compares first, so that a late removal by an earlier neighbour does not unhook the one that
    // replaced it.
    if (stderr_neighbour() == neighbour) stderr_neighbour() = nullptr;
}

LogGuard init_logging(const LogSetup& setup) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Only the first call in the process installs anything; later ones get an empty guard, whose
    // destructor does nothing.
    if (r.installed.exchange(true)) return LogGuard();

    auto* sink = new Sink();
    if (auto filter = LogFilter::parse(setup.filter)) sink->filter = std::move(*filter);

    auto* state = new LogGuard::State();
    if (setup.destination == LogDestination::File) {
        const int fd = ::open(setup.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        // If the open fails, the sink keeps its default destination, standard error.
        if (fd >= 0) {
            state->writer = std::make_unique<detail::BackgroundLineWriter>(
                fd, setup.queue_capacity, detail::BackgroundLineWriter::Start::Running,
                detail::BackgroundLineWriter::Rotation{setup.file, kLogFileMaxBytes});
            sink->destination = LogDestination::File;
            sink->writer = state->writer.get();
        }
    }
    // Pairs with the acquire loads in the emitters: whoever sees the pointer also sees the filter,
    // destination and writer set above. The level bound is computed afterwards because it reads
    // this pointer.
    r.sink.store(sink, std::memory_order_release);
    recompute_max_level(r);
    return LogGuard(state);
}

LogCapture::LogCapture() : m_buffer(std::make_shared<Buffer>()) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.push_back(m_buffer);
    r.capture_count.store(static_cast<int>(r.captures.size()));
    recompute_max_level(r);
}

LogCapture::~LogCapture() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Compares shared pointers, so exactly this capture's buffer goes. log_event appends under the
    // same mutex, so nothing is added to it after this.
    std::erase(r.captures, m_buffer);
    r.capture_count.store(static_cast<int>(r.captures.size()));
    recompute_max_level(r);
}

// Returns a copy, which the caller can examine while further events arrive.
std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(m_buffer->mutex);
    return m_buffer->records;
}

std::vector<LogRecord> LogCapture::records_for(std::string_view target) const {
    std::lock_guard lock(m_buffer->mutex);
    std::vector<LogRecord> out;
    for (const LogRecord& record : m_buffer->records) {
        // An exact comparison, unlike the filter's prefix rule: "net" does not bring in
        // "net::http".
        if (record.target == target) out.push_back(record);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(m_buffer->mutex);
    m_buffer->records.clear();
}

void write_standard_error(std::string_view text) {
    // What stdio buffered for standard error goes first, so that lines keep their order.
    std::fflush(stderr);
    write_stderr(text);
}

std::string format_log_line(SystemTime time, LogLevel level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields) {
    std::string out;
    append_line(out, time, level, target, message, fields);
    return out;
}

// A capture wants each event whatever the filter says, so its presence answers first; otherwise
// the open sink's filter decides.
bool detail::log_enabled_slow(LogLevel level, std::string_view target) {
    Registry& r = registry();
    if (r.capture_count.load(std::memory_order_acquire) > 0) return true;
    const Sink* sink = r.sink.load(std::memory_order_acquire);
    if (sink == nullptr || sink->closed.load(std::memory_order_relaxed)) return false;
    return sink->filter.enabled(level, target);
}

// Serves the sink and the captures independently: an event the filter refuses still reaches the
// captures, and text is formatted only for a sink that accepts it.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
    Registry& r = registry();
    Sink* sink = r.sink.load(std::memory_order_acquire);
    if (sink != nullptr && !sink->closed.load(std::memory_order_relaxed) &&
        sink->filter.enabled(level, target)) {
        std::string line =
            format_log_line(system_clock().now_system(), level, target, message, fields);
        // The result of push is ignored, as a logging call has no use for it; the writer counts
        // what it drops.
        if (sink->destination == LogDestination::File && sink->writer != nullptr) {
            (void)sink->writer->push(std::move(line));
        } else {
            write_stderr(line);
        }
    }

    if (r.capture_count.load(std::memory_order_acquire) == 0) return;
    // The arguments are views that may end with the call, so the record takes its own strings. The
    // return above spares this cost when nobody captures.
    LogRecord record{level, std::string(target), std::string(message), {}};
    record.fields.reserve(fields.size());
    for (const LogField& field : fields)
        record.fields.emplace_back(std::string(field.name), field.value);
    // Locks go registry first, then buffer. Readers of a capture take only the buffer's mutex, so
    // the order cannot turn into a deadlock.
    std::lock_guard lock(r.mutex);
    for (const auto& capture : r.captures) {
        std::lock_guard capture_lock(capture->mutex);
        capture->records.push_back(record);
    }
}

} // namespace qorva_base
