/*
 * Sends provider requests with retries, works out how long a rate limit asks to wait, and writes
 * debug dumps. retry_request() repeats a request after transient statuses and connection errors,
 * with growing waits that a cancel token can cut short. retry_after_delay_ms() looks for a delay
 * in the Retry-After header, then in the JSON body, then takes a default; the parsers below it
 * return nothing for input that names no usable delay, which lets the next source have its turn.
 * The dump functions go through open_dump(), which refuses files that are not private to the user.
 */
#include <qorva_providers/retry.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/owned_path.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_providers::retry {

using qorva_egress::EgressError;
using qorva_egress::ResponseStream;
using qorva_runtime::CancelToken;
using qorva_runtime::WaitStatus;

namespace {

constexpr std::string_view log_target = "qorva_providers::retry";
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// 429 is left out on purpose of retry_request(): such a response goes back to the caller at once,
// with the headers and body that retry_after_delay_ms() reads.
bool is_transient_status(int status) {
    return status == 408 || status >= 500;
}

} // namespace

// The wait for real use. retry_request() takes its wait as a parameter, so a caller can put
// another one in its place.
RetryWait sleeping_wait() {
    return [](std::chrono::milliseconds delay, const CancelToken& cancel) {
        return qorva_runtime::sleep_for(delay, cancel);
    };
}

std::expected<ResponseStream, EgressError>
send_request(const qorva_egress::EgressRequestBuilder& builder, const CancelToken& cancel) {
    return builder.send_streaming(cancel);
}

bool is_timeout_or_connect(const EgressError& error) {
    return error.kind() == EgressError::Kind::Timeout || error.kind() == EgressError::Kind::Connect;
}

// Timeouts and failed connects become Connection errors, the kind that retry_request() tries
// again. Their text is taken without the URL. Other transport errors keep their details as http
// errors and are not retried.
ProviderError provider_error_from_transport(const EgressError& error) {
    if (is_timeout_or_connect(error)) return ProviderError::connection(error.text_without_url());
    return ProviderError::http(error);
}

// Returns the first response whose status is not transient, or whatever the last attempt brings. A
// response here is not yet a success: statuses such as 400 and 429 come back as values, and the
// caller must check them.
std::expected<ResponseStream, ProviderError>
retry_request(const qorva_egress::EgressRequestBuilder& builder, const CancelToken& cancel,
              const RetryWait& wait) {
    std::chrono::milliseconds delay = initial_retry_delay;
    for (std::uint32_t attempt = 0;; ++attempt) {
        // Attempts count from 0: with retry_attempts at 3, attempts 0 and 1 may be followed by
        // another and attempt 2 is final.
        const bool last = attempt + 1 >= retry_attempts;
        {
            auto outcome = send_request(builder, cancel);
            if (outcome) {
                // On the last attempt even a 503 is handed over, so that the caller can read its
                // status and body.
                if (last || !is_transient_status(outcome->status())) return std::move(*outcome);
                QLOG_WARN(log_target, "transient HTTP status; retrying",
                          {{"attempt", attempt + 1},
                           {"total", retry_attempts},
                           {"status", static_cast<std::uint16_t>(outcome->status())}});
                // Leaving the scope drops the response unread and frees its connection before
                // the wait.
            } else {
                const EgressError& error = outcome.error();
                // A request denied by the egress layer is reported as such before the conversion
                // below, and is not tried again.
                if (error.is_denied()) return std::unexpected(ProviderError::egress(error));
                ProviderError converted = provider_error_from_transport(error);
                if (converted.kind() != ProviderError::Kind::Connection || last) {
                    return std::unexpected(std::move(converted));
                }
                QLOG_WARN(log_target, "connection error; retrying",
                          {{"attempt", attempt + 1},
                           {"total", retry_attempts},
                           {"error", converted.display()}});
            }
        }
        // Checks the token as well as the wait's result, because a cancellation can arrive just as
        // the wait ends, and no further request should go out then.
        if (wait(delay, cancel) == WaitStatus::Cancelled || cancel.is_cancelled()) {
            return std::unexpected(provider_error_from_transport(
                EgressError::transport(EgressError::Kind::Cancelled, "request cancelled")));
        }
        // Grows the wait up to a ceiling. Starting at 500 ms with a factor of 2 and a ceiling of
        // 1500 ms, for example, the waits would be 500, 1000, 1500 and 1500 ms.
        delay = std::min(delay * retry_delay_growth, max_retry_delay);
    }
}

// ---------------------------------------------------------------------------------------------
// Retry-After

namespace {

using qorva_base::saturating_mul;

std::uint64_t seconds_to_ms(double seconds) {
    const double ms = seconds * 1000.0;
    // The limit is 2^64. Converting a double at or above it to uint64 is undefined, so such values
    // saturate; the negated comparison sends NaN the same way.
    if (!(ms < 18446744073709551616.0)) return max_u64;
    return static_cast<std::uint64_t>(ms);
}

// Reads a decimal that must span the whole text, so "1.5s" is refused. No value means "not a
// number", which lets the caller try a date, while 0.0 means "a number, but no delay". from_chars
// also accepts "inf" and "nan", so the caller has to test for them.
std::optional<double> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double's range: an infinity or a zero, neither of them a delay.
        return 0.0;
    }
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

// Accepts tab and printable ASCII. A header value with other bytes is ignored by
// retry_after_header_ms(), and the body gets its turn.
bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> day_names{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> long_day_names{"Monday", "Tuesday", "Wednesday", "Thursday",
                                                         "Friday", "Saturday", "Sunday"};

// Checks for digits first because from_chars would stop quietly at the first other character and
// read "1x" as 1. The callers pass at most four characters, so the value cannot overflow.
std::optional<unsigned> number_of(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::optional<unsigned> month_of(std::string_view name) {
    const auto found = std::find(month_names.begin(), month_names.end(), name);
    if (found == month_names.end()) return std::nullopt;
    // The position counts from 0 and months from 1, so "Jan" gives 1 and "Nov" gives 11.
    return static_cast<unsigned>(found - month_names.begin()) + 1;
}

/// "HH:MM:SS" as seconds of the day.
std::optional<std::int64_t> clock_of(std::string_view text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
    const auto hour = number_of(text.substr(0, 2));
    const auto minute = number_of(text.substr(3, 2));
    const auto second = number_of(text.substr(6, 2));
    // A second of 60 is let through for leap seconds.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    // "08:49:37" gives 28800 + 2940 + 37 = 31777.
    return std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + std::int64_t{*second};
}

std::optional<qorva_base::SystemTime> at(std::int64_t year, unsigned month, unsigned day, std::int64_t seconds) {
    // Refuses days the month does not have, such as 30 February. The month must already be 1 to
    // 12, which month_of() ensures.
    if (day < 1 || day > qorva_base::days_in_month(year, month)) return std::nullopt;
    // Whole days since 1970 times 86400, plus the seconds of the day. "23:59:60" is 86400 seconds
    // and so lands on the next midnight.
    return qorva_base::from_unix_seconds(qorva_base::days_from_civil(year, month, day) * 86400 + seconds);
}

/// RFC 850's "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year more than 50 years ahead is
/// read in the century before, as HTTP asks.
std::optional<qorva_base::SystemTime> parse_rfc850(std::string_view text, const qorva_base::SystemTime now) {
    const auto comma = text.find(", ");
    if (comma == std::string_view::npos ||
        std::find(long_day_names.begin(), long_day_names.end(), text.substr(0, comma)) == long_day_names.end())
        return std::nullopt;
    const std::string_view rest = text.substr(comma + 2);
    // The part after the comma has fixed columns, "06-Nov-94 08:49:37 GMT": the date in 0 to 8,
    // the clock in 10 to 17, then " GMT", 22 characters together. The length test comes first, so
    // the indexing stays in range.
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT")
        return std::nullopt;
    const auto day = number_of(rest.substr(0, 2));
    const auto month = month_of(rest.substr(3, 3));
    const auto short_year = number_of(rest.substr(7, 2));
    const auto seconds = clock_of(rest.substr(10, 8));
    if (!day || !month || !short_year || !seconds) return std::nullopt;
    const std::int64_t this_year = qorva_base::to_civil(now).year;
    // Puts the two digits into the current century first. In 2025, "94" becomes 2094, which is
    // beyond 2075 and so drops to 1994, while "30" stays 2030.
    std::int64_t year = this_year - this_year % 100 + *short_year;
    if (year > this_year + 50) year -= 100;
    return at(year, *month, *day, *seconds);
}

/// C's asctime form "Sun Nov  6 08:49:37 1994" (a one-digit day after two spaces).
std::optional<qorva_base::SystemTime> parse_asctime(std::string_view text) {
    // This form has fixed columns too. The weekday must be a known short name, but it is not
    // compared with the date.
    if (text.size() != 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[19] != ' ' ||
        std::find(day_names.begin(), day_names.end(), text.substr(0, 3)) == day_names.end())
        return std::nullopt;
    const auto month = month_of(text.substr(4, 3));
    // A one-digit day is padded with a space, which number_of() would refuse, so the padding is
    // skipped.
    const std::string_view day_text = text[8] == ' ' ? text.substr(9, 1) : text.substr(8, 2);
    const auto day = number_of(day_text);
    const auto seconds = clock_of(text.substr(11, 8));
    const auto year = number_of(text.substr(20, 4));
    if (!month || !day || !seconds || !year) return std::nullopt;
    return at(*year, *month, *day, *seconds);
}

/// An HTTP date in any of the three forms a recipient must accept: IMF-fixdate (read with
/// the RFC 2822 reader, which takes it and its relatives), RFC 850 and asctime.
std::optional<qorva_base::SystemTime> parse_http_date(std::string_view text, const qorva_base::SystemTime now) {
    if (auto when = qorva_base::parse_rfc2822(text)) return when;
    if (auto when = parse_rfc850(text, now)) return when;
    return parse_asctime(text);
}

} // namespace

// Tries whole seconds, then a decimal, then an HTTP date, and returns milliseconds. Nothing is
// returned for a delay of zero or a date that is not in the future. No cap is applied here; the
// callers limit the result.
std::optional<std::uint64_t> parse_retry_after_value(std::string_view value,
                                                     const qorva_base::Clock& clock) {
    const std::string_view text = qorva_base::trim(value);
    if (text.empty()) return std::nullopt;

    std::string_view digits = text;
    // from_chars does not accept a leading plus sign, so it is removed here and again for the
    // decimal form.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
        std::uint64_t seconds = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        (void)end;
        // More digits than 64 bits can hold still mean a very long delay, so the result saturates
        // instead of being dropped: "120" gives 120000, and a number of thirty nines gives the
        // maximum.
        if (ec == std::errc::result_out_of_range) return max_u64;
        if (seconds == 0) return std::nullopt;
        return saturating_mul<std::uint64_t>(seconds, 1000);
    }

    if (auto number = parse_decimal(text.starts_with('+') ? text.substr(1) : text)) {
        // Zero, negative numbers, infinities and NaN are no delay, and the date form is not
        // tried for them.
        if (!std::isfinite(*number) || *number <= 0) return std::nullopt;
        return seconds_to_ms(*number);
    }

    // Read once, so that the century choice for two-digit years and the difference below use the
    // same moment.
    const auto now = clock.now_system();
    if (auto when = parse_http_date(text, now)) {
        if (*when <= now) return std::nullopt;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(*when - now).count();
        // A date less than a millisecond ahead is cut to 0 and counts as no delay.
        if (ms <= 0) return std::nullopt;
        return static_cast<std::uint64_t>(ms);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> retry_after_header_ms(const qorva_egress::Headers& headers,
                                                   const qorva_base::Clock& clock) {
    const auto value = headers.get("Retry-After");
    if (!value || !is_header_text(*value)) return std::nullopt;
    return parse_retry_after_value(*value, clock);
}

namespace {

// Looks up a key without throwing: null for a value that is not an object or lacks the key, so
// lookups can be chained. The pointer refers into the document and lasts no longer than it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// "retry_after_ms": milliseconds, cut to an integer.
std::optional<std::uint64_t> positive_ms(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    // Unsigned has to be tested first, because is_number_integer() is true for unsigned numbers as
    // well.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n > 0 ? std::optional(n) : std::nullopt;
    }
    if (value->is_number_integer()) return std::nullopt; // negative
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d) || d <= 0) return std::nullopt;
        // Saturates at 2^64, where the cast would be undefined. A fraction below 1 is cut to 0 and
        // gives nothing.
        const auto n = d >= 18446744073709551616.0 ? max_u64 : static_cast<std::uint64_t>(d);
        return n > 0 ? std::optional(n) : std::nullopt;
    }
    return std::nullopt;
}

// "retry_after": seconds; a fraction is cut to whole seconds first (1.5 gives 1000 ms, 0.5
// gives nothing).
std::optional<std::uint64_t> positive_seconds(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n > 0 ? std::optional(saturating_mul<std::uint64_t>(n, 1000)) : std::nullopt;
    }
    if (value->is_number_integer()) return std::nullopt;
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d) || d <= 0) return std::nullopt;
        const std::uint64_t whole =
            d >= 18446744073709551616.0 ? max_u64 : static_cast<std::uint64_t>(d);
        const std::uint64_t ms = saturating_mul<std::uint64_t>(whole, 1000);
        return ms > 0 ? std::optional(ms) : std::nullopt;
    }
    return std::nullopt;
}

// Milliseconds win over seconds, but an unusable value does not block the other:
// {"retry_after_ms": 0, "retry_after": 2} gives 2000.
std::optional<std::uint64_t> from_pair(const nlohmann::json& object) {
    if (auto ms = positive_ms(member(object, "retry_after_ms"))) return ms;
    return positive_seconds(member(object, "retry_after"));
}

bool is_non_empty_object(const nlohmann::json* value) {
    return value != nullptr && value->is_object() && !value->empty();
}

} // namespace

// Takes the first usable delay, looking at the top level, then in "parameters", then in "body",
// and last in a "retry-after" string under "headers". Later places are not compared with earlier
// ones, so a short delay at the top hides a longer one below.
std::optional<std::uint64_t> retry_after_from_json(const nlohmann::json& document,
                                                   const qorva_base::Clock& clock) {
    if (!document.is_object() || document.empty()) return std::nullopt;
    // Every delay found in a body passes through this cap, including the saturated maximum.
    auto capped = [](std::uint64_t ms) { return std::min(ms, max_body_retry_after_ms); };
    if (auto ms = from_pair(document)) return capped(*ms);
    for (const std::string_view nested : {"parameters", "body"}) {
        const auto* inner = member(document, nested);
        if (!is_non_empty_object(inner)) continue;
        if (auto ms = from_pair(*inner)) return capped(*ms);
    }
    const auto* headers = member(document, "headers");
    if (is_non_empty_object(headers)) {
        const auto* value = member(*headers, "retry-after");
        if (value != nullptr && value->is_string()) {
            // The embedded header follows the same rules as a real one, so it may hold seconds or
            // a date.
            if (auto ms = parse_retry_after_value(value->get_ref<const std::string&>(), clock)) {
                return capped(*ms);
            }
        }
    }
    return std::nullopt;
}

// Always gives a delay. A usable header settles it without the body being parsed, and has a cap of
// its own. An empty body, one that is not JSON, or one without a usable delay gives the default.
std::uint64_t retry_after_delay_ms(const qorva_egress::Headers& headers, std::string_view body,
                                   const qorva_base::Clock& clock) {
    if (auto ms = retry_after_header_ms(headers, clock)) {
        return std::min(*ms, max_header_retry_after_ms);
    }
    const std::string_view trimmed = qorva_base::trim(body);
    if (trimmed.empty()) return default_rate_limit_delay_ms;
    auto document = qorva_json::parse(trimmed);
    if (!document) return default_rate_limit_delay_ms;
    return retry_after_from_json(*document, clock).value_or(default_rate_limit_delay_ms);
}

// ---------------------------------------------------------------------------------------------
// Dumps

namespace {

// Replace empties the file once it has passed the checks; Append adds to its end.
enum class DumpMode { Replace, Append };

/// Says once per run and path why a dump was not written there.
void refuse_dump(const std::string& path, const struct stat& info) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        // insert() reports whether the path is new, so a second refusal of the same path stays
        // silent. The lock covers just the set, and the message is written after it is released.
        if (!said.insert(path).second) return;
    }
    qorva_base::write_standard_error(fmt::format(
        "debug dump not written to {}: it is owned by {} with mode {:04o}; a dump file must be yours and "
        "private (mode 0600)\n",
        path, qorva_base::describe_user(info.st_uid), info.st_mode & 07777));
}

// Opens `path` for writing without following a symbolic link and without blocking on a FIFO,
// and refuses anything that is not a regular file. New files get mode 0600. A file that is not
// the user's alone (another user made it first, or others may read it) would hand the
// conversation to someone else: it is left as it is.
int open_dump(const std::string& path, DumpMode mode) {
    // O_TRUNC is absent because the file may turn out to be someone else's; it is emptied further
    // down, after the checks. O_NONBLOCK makes opening a FIFO without a reader fail instead of
    // hanging.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (mode == DumpMode::Append) flags |= O_APPEND;
    const int fd = ::open(path.c_str(), flags, 0600);
    struct stat info {};
    if (fd < 0) {
        // A kernel that protects files in sticky folders refuses to open another user's file
        // there: said the same way.
        if ((errno == EACCES || errno == EPERM) && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid != ::geteuid())
            refuse_dump(path, info);
        return -1;
    }
    // Looks at the open descriptor and not at the path, so the file that is checked is the one
    // that gets written, even if the path is swapped in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    // The mask 077 covers the rights of group and others: 0600 passes, while 0640 leaves 040 and
    // is refused. The 0600 given to open() applies to new files alone, so an older file needs this
    // test.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        ::close(fd);
        refuse_dump(path, info);
        return -1;
    }
    // Non-blocking mode was needed just for the open; the writes that follow should block as
    // usual.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    if (mode == DumpMode::Replace && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// write() may take part of the bytes, so the loop goes on with the rest. An interrupted call is
// repeated; another error ends the dump quietly, as a debug aid must not fail the request.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_dump(const std::optional<std::string>& path, DumpMode mode, std::string_view bytes) {
    // An unset or empty path means that this dump is switched off.
    if (!path || path->empty()) return;
    const int fd = open_dump(*path, mode);
    if (fd < 0) return;
    write_all(fd, bytes);
    ::close(fd);
}

} // namespace

// Replaces the file, so it holds the latest request.
void dump_request_json(const qorva_config::DebugConfig& dumps, const nlohmann::json& body) {
    if (!dumps.dump_request_path) return;
    write_dump(dumps.dump_request_path, DumpMode::Replace, qorva_json::to_pretty(body));
}

void dump_response_text(const qorva_config::DebugConfig& dumps, std::string_view text) {
    if (!dumps.dump_response_path) return;
    std::string line;
    // Text and newline are joined first so that they are handed to write() together, which with
    // O_APPEND helps to keep a line in one piece.
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write_dump(dumps.dump_response_path, DumpMode::Append, line);
}

void clear_response_dump(const qorva_config::DebugConfig& dumps) {
    // Writing no bytes in Replace mode leaves an empty file, and creates it if it was not there.
    // Responses are appended, so without this call they would pile up behind older ones.
    write_dump(dumps.dump_response_path, DumpMode::Replace, {});
}

} // namespace qorva_providers::retry
