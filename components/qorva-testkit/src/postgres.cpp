/*
 * Runs a throwaway PostgreSQL server on a loopback port, with its data in a temporary directory.
 * start() finds the installed programs, creates the cluster, writes its settings and access rules,
 * adds TLS files on request, starts the server and creates a password user. A step that fails
 * returns its message and drops the half-built object, whose destructor stops the server only if
 * it had started. sql() and value() then reach the server through psql as the postgres superuser.
 */
#include <qorva_testkit/postgres.hpp>

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>

#include <fmt/format.h>

#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace qorva_testkit {
namespace {

namespace fs = std::filesystem;

// Program output ends in a newline that would spoil a path or a compared value: " 1\n" becomes
// "1".
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ') ++start;
    return text.substr(start);
}

// Call this only for a failed run. It tells a program that couldn't be run from one that exited
// with an error, and gives both output streams for the latter.
std::string failure_of(const std::string& what, const std::expected<CaptureResult, std::string>& run) {
    if (!run) return what + ": " + run.error();
    return fmt::format("{} exited with {}: {}{}", what, run->exit_code, run->stdout_text,
                       run->stderr_text);
}

bool ok(const std::expected<CaptureResult, std::string>& run) {
    return run && run->exit_code == 0;
}

// Creates the file if needed. The stream closes on return, so the next program sees the whole
// text.
void append(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::app);
    out << text;
}

} // namespace

std::expected<std::unique_ptr<TempPostgres>, std::string> TempPostgres::start(Tls tls) {
    auto bindir = run_capture({"pg_config", "--bindir"});
    if (!ok(bindir)) return std::unexpected(failure_of("pg_config --bindir (install postgresql)", bindir));
    std::unique_ptr<TempPostgres> pg(new TempPostgres());
    pg->m_bindir = trimmed(bindir->stdout_text);
    // pg_config can be installed without the server programs, so its success alone proves too
    // little.
    if (!fs::exists(pg->m_bindir / "initdb"))
        return std::unexpected("no initdb in " + pg->m_bindir.string() + " (install postgresql)");

    pg->m_dir = std::make_unique<TempDir>("qorva-pg");
    pg->m_data = pg->m_dir->path() / "data";
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    // PostgreSQL refuses to run as root, so under root the server programs run as the postgres
    // user.
    pg->m_as_postgres_user = uid == 0;
    if (pg->m_as_postgres_user) {
        const passwd* user = ::getpwnam("postgres");
        if (user == nullptr)
            return std::unexpected(std::string("running as root and there is no postgres user to "
                                               "run the server as"));
        uid = user->pw_uid;
        gid = user->pw_gid;
        // The temporary directory stays with root; the execute bits let the postgres user pass
        // through to the data directory without listing what is beside it.
        fs::permissions(pg->m_dir->path(), fs::perms::owner_all | fs::perms::group_exec |
                                               fs::perms::others_exec);
    }
    fs::create_directories(pg->m_data);
    if (::chown(pg->m_data.c_str(), uid, gid) != 0)
        return std::unexpected("cannot give the data directory to the server's user");
    // The server refuses to start on a data directory that is open to other users.
    fs::permissions(pg->m_data, fs::perms::owner_all);

    // Used for initdb and pg_ctl, which must run as the owner of the data directory. The openssl
    // and psql calls don't need it.
    const auto as_server_user = [&](std::vector<std::string> argv) {
        if (pg->m_as_postgres_user) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        return run_capture(argv);
    };
    // The cluster is thrown away after use, so skipping the sync to disk costs nothing and saves
    // time. The trust rules that initdb writes are replaced below.
    auto made = as_server_user({(pg->m_bindir / "initdb").string(), "-D", pg->m_data.string(), "-U",
                                "postgres", "--auth=trust", "-E", "UTF8", "--locale=C",
                                "--no-sync"});
    if (!ok(made)) return std::unexpected(failure_of("initdb", made));

    pg->m_port = unused_loopback_port();
    // An empty socket directory list leaves TCP as the only way in. The scram setting must be
    // active before pw_user is created, because the password is stored in that form and its access
    // rule asks for it. Logged connections let a test look for them in server_log().
    std::string conf = fmt::format("\nlisten_addresses = '127.0.0.1'\nport = {}\n"
                                   "unix_socket_directories = ''\nfsync = off\n"
                                   "password_encryption = 'scram-sha-256'\nlog_connections = on\n",
                                   pg->m_port);
    if (tls == Tls::On) {
        const fs::path dir = pg->m_dir->path();
        const auto openssl = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            return run_capture(args);
        };
        // Only the first CA signs the server certificate. The other lets a test check that a
        // client rejects a server whose CA it doesn't trust.
        for (const auto& [name, subject] :
             std::vector<std::pair<std::string, std::string>>{{"ca", "/CN=qorva test CA"},
                                                              {"other-ca", "/CN=qorva other CA"}}) {
            auto ca = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                               "-subj", subject, "-keyout", (dir / (name + ".key")).string(),
                               "-out", (dir / (name + ".crt")).string()});
            if (!ok(ca)) return std::unexpected(failure_of("openssl req (CA)", ca));
        }
        // The key and certificate go into the data directory, since the server resolves relative
        // file names in its settings from there.
        auto request = openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                                "-keyout", (pg->m_data / "server.key").string(), "-out",
                                (dir / "server.csr").string()});
        if (!ok(request)) return std::unexpected(failure_of("openssl req (server)", request));
        // Clients compare the host with these names, and the address needs an IP entry to match.
        // The names are passed at signing because openssl x509 doesn't copy them from a request by
        // default.
        append(dir / "san.ext", "subjectAltName = IP:127.0.0.1, DNS:localhost\n");
        auto signed_cert = openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA",
                                    (dir / "ca.crt").string(), "-CAkey", (dir / "ca.key").string(),
                                    "-CAcreateserial", "-days", "2", "-extfile",
                                    (dir / "san.ext").string(), "-out",
                                    (pg->m_data / "server.crt").string()});
        if (!ok(signed_cert)) return std::unexpected(failure_of("openssl x509", signed_cert));
        // openssl ran as the current user, so under root these files belong to root until now. The
        // server also rejects a key that other users can access.
        for (const char* file : {"server.key", "server.crt"}) {
            const fs::path path = pg->m_data / file;
            if (::chown(path.c_str(), uid, gid) != 0)
                return std::unexpected(std::string("cannot give the server key to its user"));
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        }
        // Clients that run as another user must be able to read the CA certificate.
        fs::permissions(dir / "ca.crt", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
        conf += "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
    }
    // The last value of a setting wins in postgresql.conf, so appending overrides what initdb
    // wrote.
    append(pg->m_data / "postgresql.conf", conf);
    {
        // The first matching line decides, so pw_user must come before the general rule; in the
        // other order it would get in without a password. A host line covers connections with and
        // without TLS.
        std::ofstream hba(pg->m_data / "pg_hba.conf", std::ios::trunc);
        hba << "host all pw_user 127.0.0.1/32 scram-sha-256\n"
               "host all all 127.0.0.1/32 trust\n";
    }

    // The -w option waits up to 60 seconds until the server accepts connections, so the SQL below
    // can follow at once.
    auto started = as_server_user({(pg->m_bindir / "pg_ctl").string(), "-D", pg->m_data.string(),
                                   "-l", (pg->m_data / "server.log").string(), "-w", "-t", "60",
                                   "start"});
    if (!ok(started)) {
        // The cause of a failed start is usually in the server's log, so its text is added to the
        // message.
        std::ifstream log(pg->m_data / "server.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return std::unexpected(failure_of("pg_ctl start", started) + text);
    }
    // Set before the first SQL, so that a failure to create the user still stops the server.
    pg->m_started = true;
    if (auto made_user = pg->sql("CREATE USER pw_user PASSWORD 'pw-secret'"); !made_user.empty())
        return std::unexpected("creating pw_user: " + made_user);
    return pg;
}

// An immediate stop skips the final checkpoint, which is fine for data nobody keeps. This body
// runs before the members are destroyed, so the server ends while m_dir still exists.
TempPostgres::~TempPostgres() {
    if (!m_started) return;
    std::vector<std::string> argv{(m_bindir / "pg_ctl").string(), "-D", m_data.string(), "-m",
                                  "immediate", "-w", "stop"};
    if (m_as_postgres_user) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    (void)run_capture(argv);
}

// Both names go in unescaped, so a caller must percent-encode special characters. No password is
// included, which a pw_user connection has to supply separately.
std::string TempPostgres::url(std::string_view database, std::string_view user) const {
    return fmt::format("postgresql://{}@127.0.0.1:{}/{}", user, m_port, database);
}

// This file and the other CA's exist only after a start with Tls::On.
std::filesystem::path TempPostgres::ca_file() const {
    return m_dir->path() / "ca.crt";
}

std::filesystem::path TempPostgres::other_ca_file() const {
    return m_dir->path() / "other-ca.crt";
}

// Returns an empty string on success and the error text otherwise. Without ON_ERROR_STOP psql
// would carry on after a failed statement and still exit with 0; -X keeps a user's psqlrc from
// changing the outcome. The script goes in through standard input.
std::string TempPostgres::sql(std::string_view script, std::string_view database) const {
    auto run = run_capture({(m_bindir / "psql").string(), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                            "-h", "127.0.0.1", "-p", std::to_string(m_port), "-U", "postgres",
                            "-d", std::string(database), "-f", "-"},
                           script);
    if (!run) return run.error();
    return run->exit_code == 0 ? std::string() : run->stderr_text + run->stdout_text;
}

std::string TempPostgres::server_log() const {
    std::ifstream log(m_data / "server.log");
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
}

// The -t and -A options strip headers and padding, so a single value comes back bare; several rows
// are separated by newlines and columns by '|'. An error text is returned in the same way as a
// value, so a test that compares the result shows it on failure.
std::string TempPostgres::value(std::string_view query, std::string_view database) const {
    auto run = run_capture({(m_bindir / "psql").string(), "-X", "-q", "-t", "-A", "-h", "127.0.0.1",
                            "-p", std::to_string(m_port), "-U", "postgres", "-d",
                            std::string(database), "-c", std::string(query)});
    if (!run) return run.error();
    return run->exit_code == 0 ? trimmed(run->stdout_text) : run->stderr_text;
}

} // namespace qorva_testkit
