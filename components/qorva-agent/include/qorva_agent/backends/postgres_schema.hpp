#pragma once
// The PostgreSQL backend behind `postgres_schema`: the connection string from the environment,
// checked at start-up, and one connection per call through libpq (opened at its first use; the
// Debian package libpq5), under a 5-second connect and a 10-second query limit.
//
//     auto settings = qorva_agent::backends::postgres_connection_from_env(env);   // logs its choice
//     if (settings) {
//         qorva_agent::backends::PostgresSchemaClient client(std::move(settings->settings));
//         auto rows = client.introspect({.kind = Kind::ListTables, .schema = "public"}, cancel);
//     }
//
// TLS is libpq's: `sslmode` is honoured (prefer by default; require, verify-ca and verify-full
// with `sslrootcert`). Passwords never appear in a text this module logs or returns: they are
// shown as "***" (the `password` value and a URI's user-info password).

#include <qorva_base/dynlib.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/database/postgres_schema_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_agent::backends {

/// The parsed connection settings: (keyword, value) for every option the string set, in libpq's
/// option order.
struct PostgresSettings {
    std::vector<std::pair<std::string, std::string>> options;
    /// The string as given, for masking its secrets in texts.
    std::string source;

    [[nodiscard]] std::optional<std::string> get(std::string_view keyword) const;
};

/// The time limits of one call.
struct PostgresLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds query{10000};
};

/// `text` with every secret of the connection string `source` (its `password` value, a URI's
/// user-info password, raw and percent-decoded) replaced by "***".
[[nodiscard]] std::string mask_connection_secrets(std::string text, std::string_view source);

/// True for 10.0.0.0/8 and 169.254.0.0/16, the same inside an IPv4-mapped IPv6 address, and
/// fe80::/10; false otherwise (loopback, 172.16/12 and 192.168/16 included).
[[nodiscard]] bool is_blocked_postgres_ip(std::string_view address);

/// The checks before any connection: the string parsed by libpq ("invalid postgres connection
/// string: …"), a host present ("postgres connection string has no host"), and no literal host
/// address (in `host` or `hostaddr`) in a blocked range ("postgres host A is in a blocked private
/// range (169.254/16 link-local or 10.0.0.0/8)"). A libpq that cannot be loaded fails too.
[[nodiscard]] std::expected<PostgresSettings, std::string>
build_postgres_schema_backend(std::string_view connection_string,
                              qorva_base::LibraryLoader& loader = qorva_base::LibraryLoader::shared());

/// The settings and the variable they came from.
struct PostgresConnection {
    std::string env;
    PostgresSettings settings;
};

/// The first of DATABASE_URL, POSTGRES_URL, PG_CONN_STRING that is set and not blank, checked by
/// `build_postgres_schema_backend`, with its log line; nothing when none is set or the string is
/// refused (a refused first variable does not fall back to the next).
[[nodiscard]] std::optional<PostgresConnection>
postgres_connection_from_env(const qorva_base::Environment& env,
                             qorva_base::LibraryLoader& loader = qorva_base::LibraryLoader::shared());

class PostgresSchemaClient final : public qorva_tools::database::PostgresSchemaBackend {
public:
    explicit PostgresSchemaClient(PostgresSettings settings, PostgresLimits limits = {},
                                  qorva_base::LibraryLoader& loader = qorva_base::LibraryLoader::shared());

    /// Connects ("connect failed: …", "connect timed out after 5s"), runs the request's
    /// statement with its names bound ("query failed: …", "query timed out after 10s", the
    /// running query cancelled on the server), converts the rows and closes the connection.
    [[nodiscard]] std::expected<std::vector<qorva_tools::database::SchemaRow>, std::string>
    introspect(qorva_tools::database::SchemaRequest request,
               const qorva_runtime::CancelToken& cancel) const override;

private:
    PostgresSettings m_settings;
    PostgresLimits m_limits;
    qorva_base::LibraryLoader* m_loader;
};

/// Sets the factory of `postgres_schema`: the tool over a `PostgresSchemaClient` from
/// `postgres_connection_from_env` of the build context's environment; no tool without one.
void set_postgres_schema_tool_factory(qorva_tools::ToolFactories& factories,
                                      PostgresLimits limits = {});

} // namespace qorva_agent::backends
