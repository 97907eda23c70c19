#pragma once
// A throw-away PostgreSQL server for tests: a new cluster made by `initdb` in a temporary
// directory, started by `pg_ctl` on 127.0.0.1 and a free port, stopped and removed when the
// object goes. The programs come from `pg_config --bindir` (Debian's postgresql package).
//
//     auto pg = qorva_testkit::TempPostgres::start();
//     if (!pg) GTEST_SKIP() << pg.error();
//     ASSERT_EQ((*pg)->sql("CREATE TABLE t(id int)"), "");      // psql's error text, "" when ok
//     std::string url = (*pg)->url("postgres");                 // postgresql://postgres@127.0.0.1:P/postgres
//
// initdb refuses to run as root: as root the server runs as the `postgres` user on a directory it
// owns. Authentication is trust for every user over 127.0.0.1, except the user `pw_user`, who
// must give the password "pw-secret" (scram-sha-256). With `Tls::On` the server also offers TLS
// with a certificate for 127.0.0.1 signed by a CA of its own (`ca_file()`).

#include <qorva_testkit/temp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_testkit {

class TempPostgres {
public:
    enum class Tls { Off, On };

    /// Makes and starts the cluster; the error says why it could not (no PostgreSQL installed,
    /// no `postgres` user when running as root, initdb or pg_ctl failing with their output).
    [[nodiscard]] static std::expected<std::unique_ptr<TempPostgres>, std::string>
    start(Tls tls = Tls::Off);

    /// Stops the server at once and removes the directory.
    ~TempPostgres();
    TempPostgres(const TempPostgres&) = delete;
    TempPostgres& operator=(const TempPostgres&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    /// "postgresql://USER@127.0.0.1:PORT/DB".
    [[nodiscard]] std::string url(std::string_view database, std::string_view user = "postgres") const;
    /// The CA certificate that signed the server's (Tls::On).
    [[nodiscard]] std::filesystem::path ca_file() const;
    /// A second CA that signed nothing here, for a failing verification.
    [[nodiscard]] std::filesystem::path other_ca_file() const;

    /// Runs `script` with psql as `postgres` on database `database` (stopping at the first
    /// error); "" when it succeeded, else psql's standard error.
    [[nodiscard]] std::string sql(std::string_view script, std::string_view database = "postgres") const;
    /// What the server logged so far (connections are logged, with their TLS state).
    [[nodiscard]] std::string server_log() const;
    /// The first column of the first row of `query`, trimmed; psql's error text on failure.
    [[nodiscard]] std::string value(std::string_view query, std::string_view database = "postgres") const;

private:
    TempPostgres() = default;

    std::unique_ptr<TempDir> m_dir;
    std::filesystem::path m_bindir;
    std::filesystem::path m_data;
    std::uint16_t m_port = 0;
    bool m_as_postgres_user = false;
    bool m_started = false;
};

} // namespace qorva_testkit
