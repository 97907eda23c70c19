/*
 * Reads schema rows from a PostgreSQL server through libpq, which is opened at run time. A
 * connection string from the environment is parsed, checked against blocked address ranges and
 * kept as PostgresSettings. PostgresSchemaClient::introspect then opens a new connection for each
 * call, runs one fixed statement and returns the rows as JSON objects. Connecting and querying are
 * driven by polling, with wait_socket watching a deadline and a cancel token in both phases. Error
 * texts from libpq pass through mask_connection_secrets before they are returned, since they can
 * quote parts of the connection string.
 */
#include <qorva_agent/backends/postgres_schema.hpp>
#include <qorva_agent/backends/shared_client.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url_safety.hpp>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <poll.h>

namespace qorva_agent::backends {
namespace {

using nlohmann::json;
using qorva_tools::database::SchemaRequest;
using qorva_tools::database::SchemaRow;

constexpr std::string_view log_target = "qorva_agent::tool_backends::postgres_schema";
constexpr std::string_view mask = "***";

/// The libpq calls this backend makes, looked up in the library opened at first use.
struct LibPq {
    // decltype takes the exact signature from libpq-fe.h without using the function itself, so
    // these members create no link-time dependency on libpq.
    decltype(&PQconninfoParse) conninfo_parse;
    decltype(&PQconninfoFree) conninfo_free;
    decltype(&PQfreemem) freemem;
    decltype(&PQconnectStartParams) connect_start_params;
    decltype(&PQconnectPoll) connect_poll;
    decltype(&PQstatus) status;
    decltype(&PQerrorMessage) error_message;
    decltype(&PQsocket) socket;
    decltype(&PQfinish) finish;
    decltype(&PQsetnonblocking) set_nonblocking;
    decltype(&PQsendQueryParams) send_query_params;
    decltype(&PQflush) flush;
    decltype(&PQconsumeInput) consume_input;
    decltype(&PQisBusy) is_busy;
    decltype(&PQgetResult) get_result;
    decltype(&PQresultStatus) result_status;
    decltype(&PQresultErrorMessage) result_error_message;
    decltype(&PQclear) clear;
    decltype(&PQntuples) ntuples;
    decltype(&PQnfields) nfields;
    decltype(&PQfname) fname;
    decltype(&PQftype) ftype;
    decltype(&PQgetisnull) getisnull;
    decltype(&PQgetvalue) getvalue;
    decltype(&PQgetlength) getlength;
    // The last three belong together: a cancel handle is taken from a connection, used once and
    // freed.
    decltype(&PQgetCancel) get_cancel;
    decltype(&PQcancel) cancel;
    decltype(&PQfreeCancel) free_cancel;
};

// Fills the whole table or fails; a partly bound table is not returned. The pointers are used
// after this function has returned, so the loader has to keep the library loaded for as long as
// they are in use.
std::expected<LibPq, std::string> load_libpq(qorva_base::LibraryLoader& loader) {
    auto library = loader.open({"libpq.so.5", "libpq5"});
    if (!library) return std::unexpected(library.error().display());
    LibPq api{};
    std::optional<std::string> missing;
    const auto bind = [&](auto& slot, const char* name) {
        using F = std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>;
        auto symbol = (*library)->symbol<F>(name);
        if (!symbol) {
            // Only the first missing name is kept for the error. The remaining binds still run,
            // and the check after the last one rejects the table.
            if (!missing) missing = symbol.error().display();
            return;
        }
        slot = *symbol;
    };
    bind(api.conninfo_parse, "PQconninfoParse");
    bind(api.conninfo_free, "PQconninfoFree");
    bind(api.freemem, "PQfreemem");
    bind(api.connect_start_params, "PQconnectStartParams");
    bind(api.connect_poll, "PQconnectPoll");
    bind(api.status, "PQstatus");
    bind(api.error_message, "PQerrorMessage");
    bind(api.socket, "PQsocket");
    bind(api.finish, "PQfinish");
    bind(api.set_nonblocking, "PQsetnonblocking");
    bind(api.send_query_params, "PQsendQueryParams");
    bind(api.flush, "PQflush");
    bind(api.consume_input, "PQconsumeInput");
    bind(api.is_busy, "PQisBusy");
    bind(api.get_result, "PQgetResult");
    bind(api.result_status, "PQresultStatus");
    bind(api.result_error_message, "PQresultErrorMessage");
    bind(api.clear, "PQclear");
    bind(api.ntuples, "PQntuples");
    bind(api.nfields, "PQnfields");
    bind(api.fname, "PQfname");
    bind(api.ftype, "PQftype");
    bind(api.getisnull, "PQgetisnull");
    bind(api.getvalue, "PQgetvalue");
    bind(api.getlength, "PQgetlength");
    bind(api.get_cancel, "PQgetCancel");
    bind(api.cancel, "PQcancel");
    bind(api.free_cancel, "PQfreeCancel");
    if (missing) return std::unexpected(*missing);
    return api;
}

/// libpq's texts end in a line break.
std::string message_text(const char* text) {
    if (text == nullptr) return {};
    return std::string(qorva_base::trim_end(text));
}

// The result -1 marks a character that is not a hex digit, which percent_decoded uses to leave a
// malformed escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX pairs and copies everything else, a stray '%' included. In "p%40ss" the digits give
// 4 * 16 + 0 = 64, which is '@', so the result is "p@ss".
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits; the loop's own increment moves past the '%'.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_uri(std::string_view text) {
    return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

/// The secrets a connection string carries, as written.
std::vector<std::string> secrets_of(std::string_view source) {
    // Works on the raw text and not on parsed options, because a message may quote the string as
    // it was typed. The list may hold duplicates and empty strings; replace_all ignores the empty
    // ones.
    std::vector<std::string> secrets;
    const std::string_view trimmed = qorva_base::trim(source);
    if (is_uri(trimmed)) {
        std::string_view rest = trimmed.substr(trimmed.find("://") + 3);
        // With neither sign present this is npos, and substr then takes the whole rest as the
        // authority.
        const auto authority_end = rest.find_first_of("/?");
        const std::string_view authority = rest.substr(0, authority_end);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            if (const auto colon = userinfo.find(':'); colon != std::string_view::npos)
                secrets.emplace_back(userinfo.substr(colon + 1));
        }
        // The password can also be given as a query parameter. Its percent escapes stay as written
        // here; mask_connection_secrets adds the decoded form.
        if (const auto query = rest.find('?'); query != std::string_view::npos) {
            for (auto pair : qorva_base::split(rest.substr(query + 1), "&")) {
                const auto eq = pair.find('=');
                if (eq != std::string_view::npos &&
                    qorva_base::eq_ignore_ascii_case(pair.substr(0, eq), "password"))
                    secrets.emplace_back(pair.substr(eq + 1));
            }
        }
        return secrets;
    }
    // key = value pairs; a value is quoted ('…' with \' and \\) or runs to white space.
    std::size_t i = 0;
    // Each round reads one key and its value, with white space allowed around the '='. The scan
    // goes through all the pairs, so a password given twice is collected twice.
    while (i < trimmed.size()) {
        while (i < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[i])) != 0) ++i;
        const std::size_t key_start = i;
        while (i < trimmed.size() && trimmed[i] != '=' &&
               std::isspace(static_cast<unsigned char>(trimmed[i])) == 0)
            ++i;
        const std::string_view key = trimmed.substr(key_start, i - key_start);
        while (i < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[i])) != 0) ++i;
        // A word with no '=' after it is dropped. The scan has already moved past it, so the next
        // round starts at the following word.
        if (i >= trimmed.size() || trimmed[i] != '=') {
            if (key.empty()) ++i;
            continue;
        }
        ++i;
        while (i < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[i])) != 0) ++i;
        std::string value;
        std::string raw;
        // For password='a\'b' the raw text is a\'b and the value is a'b. An unterminated quote
        // runs to the end of the string.
        if (i < trimmed.size() && trimmed[i] == '\'') {
            const std::size_t raw_start = ++i;
            while (i < trimmed.size() && trimmed[i] != '\'') {
                if (trimmed[i] == '\\' && i + 1 < trimmed.size()) ++i;
                value += trimmed[i++];
            }
            raw = std::string(trimmed.substr(raw_start, i - raw_start));
            if (i < trimmed.size()) ++i;
        } else {
            const std::size_t raw_start = i;
            while (i < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[i])) == 0)
                value += trimmed[i++];
            raw = std::string(trimmed.substr(raw_start, i - raw_start));
        }
        // Both spellings are kept, since a message may show the value as written, with its
        // backslashes, or as it reads once they are resolved.
        if (qorva_base::eq_ignore_ascii_case(key, "password")) {
            secrets.push_back(raw);
            secrets.push_back(value);
        }
    }
    return secrets;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty search text matches at each position, so the loop below would insert masks without
    // end.
    if (what.empty()) return;
    // The search resumes behind the inserted text. Replacing "*" with "***" would otherwise find
    // its own output again and never finish.
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

/// Waits until `fd` is ready for `events`, the deadline passes or `cancel` is cancelled.
enum class Wait { Ready, Deadline, Cancelled };
// Cancellation is tested before the deadline, so it wins when both have happened.
Wait wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                 const qorva_runtime::CancelToken& cancel) {
    for (;;) {
        if (cancel.is_cancelled()) return Wait::Cancelled;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Wait::Deadline;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd entry{.fd = fd, .events = events, .revents = 0};
        // Sleeps at most 100 ms at a time so that a cancellation is noticed soon. The cast to
        // milliseconds rounds down, and the added 1 keeps a remainder such as 0.4 ms from becoming
        // a zero timeout that would spin.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 100)));
        // An error or hang-up on the socket also makes poll return a positive count; the libpq
        // call that follows then reports it.
        if (ready > 0) return Wait::Ready;
        if (ready < 0 && errno != EINTR) return Wait::Ready; // let libpq report the socket's error
    }
}

// Closes the connection on each way out of introspect, early returns included. It holds the
// function table by reference, so the table must outlive it.
struct Connection {
    const LibPq& pq;
    PGconn* conn = nullptr;
    ~Connection() {
        if (conn != nullptr) pq.finish(conn);
    }
};

std::optional<std::int64_t> integer_of(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number: "12a" stops early and an out-of-range value sets the
    // error, and both give no value.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Type identifiers of the built-in types whose values are converted (pg_type.dat).
constexpr Oid int8_oid = 20;
constexpr Oid int2_oid = 21;
constexpr Oid int4_oid = 23;
constexpr Oid name_oid = 19;
constexpr Oid text_oid = 25;
constexpr Oid unknown_oid = 705;
constexpr Oid bpchar_oid = 1042;
constexpr Oid varchar_oid = 1043;

// Converts one field in text format, which introspect requests when it sends the statement. SQL
// null, a type outside the listed ones and a value that does not convert become JSON null, so one
// odd field does not fail the whole row.
json value_of(const LibPq& pq, const PGresult* result, int row, int column) {
    if (pq.getisnull(result, row, column) != 0) return nullptr;
    const std::string_view text(pq.getvalue(result, row, column),
                                static_cast<std::size_t>(pq.getlength(result, row, column)));
    switch (pq.ftype(result, column)) {
    case int2_oid:
    case int4_oid:
    case int8_oid:
        if (auto value = integer_of(text)) return *value;
        return nullptr;
    case name_oid:
    case text_oid:
    case unknown_oid:
    case bpchar_oid:
    case varchar_oid:
        // Invalid UTF-8 is dropped here because nlohmann's dump throws on it by default, which
        // would otherwise happen far from the cause.
        if (!qorva_base::is_valid_utf8(text)) return nullptr;
        return std::string(text);
    default:
        return nullptr;
    }
}

std::vector<SchemaRow> rows_of(const LibPq& pq, const PGresult* result) {
    std::vector<SchemaRow> rows;
    const int columns = pq.nfields(result);
    for (int r = 0; r < pq.ntuples(result); ++r) {
        json row = json::object();
        // Fields are keyed by column name, so if two columns shared a name, the later one would
        // overwrite the earlier.
        for (int c = 0; c < columns; ++c) row[pq.fname(result, c)] = value_of(pq, result, r, c);
        rows.push_back(std::move(row));
    }
    return rows;
}

/// Asks the server to stop the connection's running statement (a lock wait holds the server's
/// session even after the socket is closed).
void cancel_running_query(const LibPq& pq, PGconn* conn) {
    // PQcancel sends its request over a separate connection and waits for it to be handled. Its
    // outcome is ignored, because the caller is already returning a timeout or a cancellation.
    PGcancel* handle = pq.get_cancel(conn);
    if (handle == nullptr) return;
    std::array<char, 256> error{};
    (void)pq.cancel(handle, error.data(), static_cast<int>(error.size()));
    pq.free_cancel(handle);
}

} // namespace

std::optional<std::string> PostgresSettings::get(std::string_view keyword) const {
    // Keywords are compared exactly, and the first match wins. An option that was not in the
    // connection string gives no value.
    for (const auto& [key, value] : options) {
        if (key == keyword) return value;
    }
    return std::nullopt;
}

std::string mask_connection_secrets(std::string text, std::string_view source) {
    // Replaces the secrets found in source wherever they occur in text, both as written and
    // percent-decoded, since libpq may quote either form.
    auto secrets = secrets_of(source);
    const std::size_t written = secrets.size();
    // The count is taken beforehand because the list grows inside the loop; the decoded entries
    // must not be decoded a second time.
    for (std::size_t i = 0; i < written; ++i) secrets.push_back(percent_decoded(secrets[i]));
    // Longer first, so that a secret holding another is masked whole.
    std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // With the secrets "ab" and "abc", masking "ab" first would turn "abc" into "***c" and leave a
    // piece of the longer one visible.
    for (const auto& secret : secrets) replace_all(text, secret, mask);
    return text;
}

bool is_blocked_postgres_ip(std::string_view address) {
    auto ip = qorva_egress::IpAddress::parse(address);
    // A host name does not parse as an address and gives false. Names are not resolved here, so
    // only literal addresses are judged.
    if (!ip) return false;
    const auto blocked_v4 = [](std::uint8_t first, std::uint8_t second) {
        return first == 10 || (first == 169 && second == 254);
    };
    const auto& bytes = ip->octets();
    if (ip->family() == qorva_egress::IpAddress::Family::V4) return blocked_v4(bytes[0], bytes[1]);
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                        bytes[10] == 0xFF && bytes[11] == 0xFF;
    if (mapped) return blocked_v4(bytes[12], bytes[13]);
    // Matches fe80::/10, the IPv6 link-local range. The mask keeps the top two bits of the second
    // byte, so 0xBF gives 0x80 and matches, while 0xC0 does not.
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

std::expected<PostgresSettings, std::string>
build_postgres_schema_backend(std::string_view connection_string, qorva_base::LibraryLoader& loader) {
    // Parsing is left to libpq, so the options are read just as the later connection will read
    // them. No connection is made here.
    auto pq = load_libpq(loader);
    if (!pq) return std::unexpected(pq.error());
    // A string_view need not end in a null byte, which PQconninfoParse requires, so the text is
    // copied first.
    const std::string source(connection_string);
    char* error = nullptr;
    PQconninfoOption* parsed = pq->conninfo_parse(source.c_str(), &error);
    if (parsed == nullptr) {
        // libpq leaves the error pointer null when it runs out of memory. Otherwise the text
        // belongs to libpq's allocator and has to go back through PQfreemem, after it was copied.
        std::string message = error != nullptr ? message_text(error) : "out of memory";
        if (error != nullptr) pq->freemem(error);
        return std::unexpected(
            mask_connection_secrets("invalid postgres connection string: " + message, source));
    }
    PostgresSettings settings;
    settings.source = source;
    // The array ends at a null keyword. A null val means the string did not set that option, so
    // only the options given explicitly are kept.
    for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
        if (option->val != nullptr) settings.options.emplace_back(option->keyword, option->val);
    }
    // Frees the keywords and values too, so the copies above have to be made before this call.
    pq->conninfo_free(parsed);

    std::vector<std::string> hosts;
    // Both options may hold a comma-separated list, and libpq can connect to each entry. They are
    // gathered into one list so that the check below covers all of them; empty entries are
    // dropped.
    for (const char* keyword : {"host", "hostaddr"}) {
        if (auto value = settings.get(keyword)) {
            for (auto host : qorva_base::split(*value, ",")) {
                if (!qorva_base::trim(host).empty()) hosts.emplace_back(qorva_base::trim(host));
            }
        }
    }
    // A string that names no host is refused instead of leaving the choice to libpq's default.
    if (hosts.empty()) return std::unexpected(std::string("postgres connection string has no host"));
    for (const auto& host : hosts) {
        if (is_blocked_postgres_ip(host))
            return std::unexpected(fmt::format("postgres host {} is in a blocked private range "
                                               "(169.254/16 link-local or 10.0.0.0/8)",
                                               host));
    }
    return settings;
}

std::optional<PostgresConnection> postgres_connection_from_env(const qorva_base::Environment& env,
                                                               qorva_base::LibraryLoader& loader) {
    // The first variable with a value decides. When its string is rejected the search ends, so a
    // faulty DATABASE_URL is not covered up by a usable POSTGRES_URL.
    for (std::string_view name : {"DATABASE_URL", "POSTGRES_URL", "PG_CONN_STRING"}) {
        auto value = qorva_base::env_non_blank(env, name);
        if (!value) continue;
        auto settings = build_postgres_schema_backend(*value, loader);
        if (!settings) {
            QLOG_WARN(log_target, "postgres_schema: rejecting connection string — tool hidden",
                      {{"env", std::string(name)}, {"error", settings.error()}});
            return std::nullopt;
        }
        // Logs the name of the variable and not its value, which may contain the password.
        QLOG_INFO(log_target, fmt::format("postgres_schema: backend configured from {}", name),
                  {{"env", std::string(name)}});
        return PostgresConnection{std::string(name), *std::move(settings)};
    }
    QLOG_INFO(log_target,
              "postgres_schema: no DATABASE_URL / POSTGRES_URL / PG_CONN_STRING set — tool hidden",
              {});
    return std::nullopt;
}

// The loader is kept as a pointer, so it has to outlive the client.
PostgresSchemaClient::PostgresSchemaClient(PostgresSettings settings, PostgresLimits limits,
                                           qorva_base::LibraryLoader& loader)
    : m_settings(std::move(settings)), m_limits(limits), m_loader(&loader) {}

std::expected<std::vector<SchemaRow>, std::string>
PostgresSchemaClient::introspect(SchemaRequest request,
                                 const qorva_runtime::CancelToken& cancel) const {
    // The error texts taken from libpq below go through this. The fixed texts for timeout and
    // cancellation hold nothing from the connection string and skip it.
    const auto masked = [&](std::string text) {
        return mask_connection_secrets(std::move(text), m_settings.source);
    };
    auto loaded = load_libpq(*m_loader);
    if (!loaded) return std::unexpected("connect failed: " + loaded.error());
    const LibPq& pq = *loaded;

    // 1. Connect, under the connect limit.
    std::vector<const char*> keywords;
    // These arrays borrow the characters of m_settings.options, which stays unchanged during the
    // call.
    std::vector<const char*> values;
    for (const auto& [key, value] : m_settings.options) {
        keywords.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    // libpq finds the end of the two arrays by a null keyword.
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // Taken before the start call, so that time spent inside it counts toward the limit.
    const auto connect_deadline = std::chrono::steady_clock::now() + m_limits.connect;
    // The final 0 turns off expansion of dbname, so a database name that looks like a connection
    // string is taken literally and cannot override the checked options.
    Connection connection{pq, pq.connect_start_params(keywords.data(), values.data(), 0)};
    if (connection.conn == nullptr) return std::unexpected(std::string("connect failed: out of memory"));
    const auto connect_error = [&] {
        return std::unexpected(masked("connect failed: " + message_text(pq.error_message(connection.conn))));
    };
    if (pq.status(connection.conn) == CONNECTION_BAD) return connect_error();
    // libpq asks callers to act, before the first PQconnectPoll, as if it had returned
    // PGRES_POLLING_WRITING, so the loop begins by waiting until the socket is writable.
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK) {
        if (polling == PGRES_POLLING_FAILED) return connect_error();
        const short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        // The socket is asked for anew in each round, because libpq may replace it while
        // connecting, for example when it tries the next host.
        switch (wait_socket(pq.socket(connection.conn), events, connect_deadline, cancel)) {
        case Wait::Deadline:
            return std::unexpected(
                fmt::format("connect timed out after {}s", seconds_text(m_limits.connect)));
        case Wait::Cancelled:
            return std::unexpected(std::string("connect failed: cancelled"));
        case Wait::Ready:
            break;
        }
        polling = pq.connect_poll(connection.conn);
    }

    // 2. The fixed statement with the names bound, under the query limit.
    const auto query_deadline = std::chrono::steady_clock::now() + m_limits.query;
    const std::string sql(qorva_tools::database::schema_statement(request.kind));
    // Values are bound as parameters and not pasted into the SQL. ListTables takes the schema
    // alone; the other kinds take the schema and the table, in that order.
    std::vector<const char*> parameters{request.schema.c_str()};
    if (request.kind != SchemaRequest::Kind::ListTables) parameters.push_back(request.table.c_str());
    const auto query_error = [&](std::string text) {
        return std::unexpected(masked("query failed: " + std::move(text)));
    };
    // Used once the statement may have reached the server. It asks the server to stop first, while
    // the connection is still open; the Connection destructor closes it afterwards.
    const auto stop = [&](Wait why) -> std::expected<std::vector<SchemaRow>, std::string> {
        cancel_running_query(pq, connection.conn);
        if (why == Wait::Deadline)
            return std::unexpected(
                fmt::format("query timed out after {}s", seconds_text(m_limits.query)));
        return std::unexpected(std::string("query failed: cancelled"));
    };
    // Without this, sending could block inside libpq, out of reach of the deadline and the token.
    // In return, the flush loop below has to push out what was not sent at once.
    pq.set_nonblocking(connection.conn, 1);
    // Null types let the server infer the parameter types. The last 0 asks for results in text
    // format, which value_of depends on.
    if (pq.send_query_params(connection.conn, sql.c_str(), static_cast<int>(parameters.size()),
                             nullptr, parameters.data(), nullptr, nullptr, 0) == 0)
        return query_error(message_text(pq.error_message(connection.conn)));
    // PQflush gives 0 when nothing is left to send, 1 when data remains and -1 on failure.
    for (int flushed = pq.flush(connection.conn); flushed != 0; flushed = pq.flush(connection.conn)) {
        if (flushed < 0) return query_error(message_text(pq.error_message(connection.conn)));
        if (auto why = wait_socket(pq.socket(connection.conn), POLLOUT, query_deadline, cancel);
            why != Wait::Ready)
            return stop(why);
    }
    std::optional<std::vector<SchemaRow>> rows;
    std::optional<std::string> failure;
    for (;;) {
        // PQgetResult blocks while libpq is busy, so input is read under the deadline until a
        // result is ready.
        while (pq.is_busy(connection.conn) != 0) {
            if (auto why = wait_socket(pq.socket(connection.conn), POLLIN, query_deadline, cancel);
                why != Wait::Ready)
                return stop(why);
            if (pq.consume_input(connection.conn) == 0)
                return query_error(message_text(pq.error_message(connection.conn)));
        }
        PGresult* result = pq.get_result(connection.conn);
        // Null marks the end of the command. Results are read up to this point even after an
        // error.
        if (result == nullptr) break;
        const ExecStatusType status = pq.result_status(result);
        // Only the first row set is kept, and none is taken once a failure has been seen.
        if (status == PGRES_TUPLES_OK && !rows && !failure) {
            rows = rows_of(pq, result);
        } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && !failure) {
            failure = message_text(pq.result_error_message(result));
        }
        // Rows and messages were copied out above, so the result can be released here.
        pq.clear(result);
    }
    // An error that arrives after some rows still fails the call, so a partial list is not
    // returned as complete.
    if (failure) return query_error(*failure);
    // A command that ended without a row set counts as an empty answer and not as an error.
    return rows.value_or(std::vector<SchemaRow>{});
}

// The limits are copied into the lambda, since it runs after this function has returned.
void set_postgres_schema_tool_factory(qorva_tools::ToolFactories& factories, PostgresLimits limits) {
    factories.set(qorva_tools::ToolKind::PostgresSchema,
                  [limits](const qorva_tools::ToolBuildContext& context)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      const auto& env = context.environment.variables != nullptr
                                            ? *context.environment.variables
                                            : qorva_base::process_environment();
                      // The string is read and checked when the tool is built, and the server is
                      // first contacted in introspect. An unreachable server therefore shows up as
                      // a failed call, while a missing or rejected string leaves the tool out.
                      auto connection = postgres_connection_from_env(env);
                      if (!connection) return nullptr;
                      return std::make_unique<qorva_tools::database::PostgresSchemaTool>(
                          std::make_shared<PostgresSchemaClient>(std::move(connection->settings),
                                                                 limits));
                  });
}

} // namespace qorva_agent::backends
