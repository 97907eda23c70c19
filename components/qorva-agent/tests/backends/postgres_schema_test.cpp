#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/postgres_schema.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/postgres.hpp>

#include <chrono>
#include <thread>

namespace qorva_agent::backends {
namespace {
namespace postgres_schema_test {

namespace tk = qorva_testkit;
using nlohmann::json;
using qorva_tools::ToolOutput;
using qorva_tools::database::PostgresSchemaTool;
using qorva_tools::database::SchemaRequest;
using Kind = SchemaRequest::Kind;

// ---- the checks before any connection ----

TEST(PostgresConnectionString, Checks) {
    const std::string blocked_tail = " is in a blocked private range (169.254/16 link-local or "
                                     "10.0.0.0/8)";
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"host=db sslmode=REQUIRE", std::nullopt},
        {"postgres://10.1.2.3/db", "postgres host 10.1.2.3" + blocked_tail},
        {"postgres://169.254.169.254/db", "postgres host 169.254.169.254" + blocked_tail},
        {"host=::ffff:10.0.0.1", "postgres host ::ffff:10.0.0.1" + blocked_tail},
        {"host=fe80::1", "postgres host fe80::1" + blocked_tail},
        {"postgres://192.168.1.5/db", std::nullopt},
        {"postgres://127.0.0.1/db", std::nullopt},
        {"host=db.internal", std::nullopt},
        {"host=/var/run/postgresql dbname=x", std::nullopt},
        {"dbname=x", "postgres connection string has no host"},
        {"host=db1,10.0.0.2", "postgres host 10.0.0.2" + blocked_tail},
        {"host=db hostaddr=10.9.9.9", "postgres host 10.9.9.9" + blocked_tail},
    };
    for (const auto& c : cases) {
        auto built = build_postgres_schema_backend(c.text);
        if (c.error) {
            EXPECT_EQ(built, std::unexpected(*c.error)) << c.text;
        } else {
            EXPECT_TRUE(built.has_value()) << c.text << ": " << built.error();
        }
    }
    auto parsed = build_postgres_schema_backend("postgresql://app:pw@db.example:5433/shop?sslmode=verify-full");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->get("host"), "db.example");
    EXPECT_EQ(parsed->get("port"), "5433");
    EXPECT_EQ(parsed->get("dbname"), "shop");
    EXPECT_EQ(parsed->get("sslmode"), "verify-full");
}

TEST(PostgresConnectionString, ParseErrorsHideThePassword) {
    auto uri = build_postgres_schema_backend("postgresql://app:s3cr%65t@[::1/db");
    ASSERT_FALSE(uri.has_value());
    EXPECT_TRUE(uri.error().starts_with("invalid postgres connection string: ")) << uri.error();
    EXPECT_NE(uri.error().find("app:***@"), std::string::npos) << uri.error();
    EXPECT_EQ(uri.error().find("s3cr"), std::string::npos) << uri.error();

    auto pairs = build_postgres_schema_backend("host=db password='p w' bogus=1");
    ASSERT_FALSE(pairs.has_value());
    EXPECT_EQ(pairs.error(), "invalid postgres connection string: invalid connection option \"bogus\"");

    EXPECT_EQ(mask_connection_secrets("a postgresql://u:p%40ss@h/d b p@ss",
                                      "postgresql://u:p%40ss@h/d"),
              "a postgresql://u:***@h/d b ***");
    EXPECT_EQ(mask_connection_secrets("x 'it''s' it's", "host=h password='it\\'s'"),
              "x 'it''s' ***");
    EXPECT_EQ(mask_connection_secrets("x hunter2 y", "host=h password = hunter2"), "x *** y");
    EXPECT_EQ(mask_connection_secrets("x hunter2", "postgresql://h/d?password=hunter2"), "x ***");
    EXPECT_EQ(mask_connection_secrets("nothing", "host=h"), "nothing");
}

TEST(PostgresConnectionString, BlockedAddresses) {
    for (std::string ip : {"10.0.0.1", "10.255.255.255", "169.254.0.1", "::ffff:10.1.1.1",
                           "::ffff:169.254.1.1", "fe80::1", "febf::1"})
        EXPECT_TRUE(is_blocked_postgres_ip(ip)) << ip;
    for (std::string ip : {"127.0.0.1", "172.16.0.1", "192.168.1.1", "11.0.0.1", "169.253.0.1",
                           "::1", "fec0::1", "::ffff:192.168.0.1", "db.example"})
        EXPECT_FALSE(is_blocked_postgres_ip(ip)) << ip;
}

TEST(PostgresConnectionString, MissingLibpqNamesItsPackage) {
    qorva_base::LibraryLoader absent([](const std::string&, std::string& error) -> void* {
        error = "cannot open shared object file";
        return nullptr;
    });
    auto built = build_postgres_schema_backend("host=db", absent);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "libpq.so.5 could not be loaded (install the Debian package libpq5): "
                             "cannot open shared object file");
}

TEST(PostgresConnectionString, SelectionFromTheEnvironment) {
    qorva_base::LogCapture capture;
    const auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& r : capture.records_for("qorva_agent::tool_backends::postgres_schema"))
            out.push_back(r.message);
        capture.clear();
        return out;
    };
    EXPECT_FALSE(postgres_connection_from_env(qorva_base::MapEnvironment{{"DATABASE_URL", "  "}}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "postgres_schema: no DATABASE_URL / POSTGRES_URL / PG_CONN_STRING set — "
                           "tool hidden"}));
    auto second = postgres_connection_from_env(qorva_base::MapEnvironment{
        {"DATABASE_URL", " "}, {"POSTGRES_URL", "host=db"}, {"PG_CONN_STRING", "host=other"}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->env, "POSTGRES_URL");
    EXPECT_EQ(lines(), (std::vector<std::string>{"postgres_schema: backend configured from POSTGRES_URL"}));
    // A refused first string does not fall back to the next.
    EXPECT_FALSE(postgres_connection_from_env(qorva_base::MapEnvironment{
        {"DATABASE_URL", "postgres://u:topsecret@10.0.0.5/db"}, {"POSTGRES_URL", "host=db"}}));
    const auto records = capture.records_for("qorva_agent::tool_backends::postgres_schema");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "postgres_schema: rejecting connection string — tool hidden");
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
}

// ---- a real server ----

class PostgresServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = tk::TempPostgres::start();
        if (!started) {
            s_skip = started.error();
            return;
        }
        s_pg = std::move(*started);
        const std::string made = s_pg->sql(R"(
            CREATE TABLE users (id serial PRIMARY KEY, name text NOT NULL,
                                email varchar(200) DEFAULT 'none', score numeric);
            CREATE TABLE parent (a int, b int, PRIMARY KEY (a, b));
            CREATE TABLE child (id int, x int, y int,
                                CONSTRAINT child_parent_fk FOREIGN KEY (x, y) REFERENCES parent (a, b));
            CREATE VIEW user_names AS SELECT name FROM users;
            CREATE SCHEMA "Public";
            CREATE TABLE "Public".shadow (v int);
            CREATE TABLE "odd;name" (v int);
        )");
        if (!made.empty()) s_skip = "schema: " + made;
    }
    static void TearDownTestSuite() { s_pg.reset(); }

    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << "no PostgreSQL server: " << s_skip;
    }

    static PostgresSettings settings(const std::string& text) {
        auto built = build_postgres_schema_backend(text);
        EXPECT_TRUE(built.has_value()) << built.error();
        return built.value_or(PostgresSettings{});
    }
    static std::string answer(const json& input, const std::string& conninfo) {
        PostgresSchemaTool tool(std::make_shared<PostgresSchemaClient>(settings(conninfo)));
        auto out = tool.execute(input);
        return (out.is_error ? "error: " : "") + out.output;
    }
    static std::string url() { return s_pg->url("postgres"); }

    static inline std::unique_ptr<tk::TempPostgres> s_pg;
    static inline std::string s_skip;
};

TEST_F(PostgresServer, TheThreeAnswers) {
    EXPECT_EQ(answer({{"operation", "list_tables"}}, url()),
              R"j({"operation":"list_tables","schema":"public","success":true,"tables":["child","odd;name","parent","users"]})j");
    EXPECT_EQ(
        answer({{"operation", "list_columns"}, {"table", "users"}}, url()),
        R"j({"columns":[)j"
        R"j({"default":"nextval('users_id_seq'::regclass)","name":"id","nullable":false,"position":1,"type":"integer"},)j"
        R"j({"default":null,"name":"name","nullable":false,"position":2,"type":"text"},)j"
        R"j({"default":"'none'::character varying","name":"email","nullable":true,"position":3,"type":"character varying"},)j"
        R"j({"default":null,"name":"score","nullable":true,"position":4,"type":"numeric"}],)j"
        R"j("operation":"list_columns","schema":"public","success":true,"table":"users"})j");
    EXPECT_EQ(
        answer({{"operation", "list_foreign_keys"}, {"table", "child"}}, url()),
        R"j({"foreign_keys":[)j"
        R"j({"column":"x","constraint":"child_parent_fk","references_column":"a","references_table":"parent"},)j"
        R"j({"column":"x","constraint":"child_parent_fk","references_column":"b","references_table":"parent"},)j"
        R"j({"column":"y","constraint":"child_parent_fk","references_column":"a","references_table":"parent"},)j"
        R"j({"column":"y","constraint":"child_parent_fk","references_column":"b","references_table":"parent"}],)j"
        R"j("operation":"list_foreign_keys","schema":"public","success":true,"table":"child"})j");
}

TEST_F(PostgresServer, NamesAreValuesNotSql) {
    EXPECT_EQ(answer({{"operation", "list_columns"}, {"table", "missing"}}, url()),
              R"j({"columns":[],"operation":"list_columns","schema":"public","success":true,"table":"missing"})j");
    EXPECT_EQ(answer({{"operation", "list_foreign_keys"}, {"table", "users"}}, url()),
              R"j({"foreign_keys":[],"operation":"list_foreign_keys","schema":"public","success":true,"table":"users"})j");
    EXPECT_EQ(answer({{"operation", "list_tables"}, {"schema", "Public"}}, url()),
              R"j({"operation":"list_tables","schema":"Public","success":true,"tables":["shadow"]})j");
    EXPECT_EQ(answer({{"operation", "list_tables"}, {"schema", "nowhere"}}, url()),
              R"j({"operation":"list_tables","schema":"nowhere","success":true,"tables":[]})j");
    // The backend binds whatever it is given: a quote or a semicolon finds nothing and runs
    // nothing.
    PostgresSchemaClient client(settings(url()));
    auto rows = client.introspect({Kind::ListColumns, "public", "users' OR '1'='1"}, {});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_TRUE(rows->empty());
    rows = client.introspect({Kind::ListColumns, "public", "odd;name"}, {});
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0), (json{{"column_default", nullptr}, {"column_name", "v"},
                                 {"data_type", "integer"}, {"is_nullable", "YES"},
                                 {"ordinal_position", 1}}));
}

TEST_F(PostgresServer, ConnectFailures) {
    const auto closed = tk::unused_loopback_port();
    PostgresSchemaClient refused(settings("host=127.0.0.1 port=" + std::to_string(closed)));
    auto rows = refused.introspect({Kind::ListTables, "public", ""}, {});
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().starts_with("connect failed: ")) << rows.error();
    EXPECT_NE(rows.error().find("Connection refused"), std::string::npos) << rows.error();

    PostgresSchemaClient no_password(settings(s_pg->url("postgres", "pw_user")));
    rows = no_password.introspect({Kind::ListTables, "public", ""}, {});
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().starts_with("connect failed: ")) << rows.error();
    EXPECT_NE(rows.error().find("no password supplied"), std::string::npos) << rows.error();

    PostgresSchemaClient wrong(settings("postgresql://pw_user:wrong-secret@127.0.0.1:" +
                                        std::to_string(s_pg->port()) + "/postgres"));
    rows = wrong.introspect({Kind::ListTables, "public", ""}, {});
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().find("password authentication failed"), std::string::npos) << rows.error();
    EXPECT_EQ(rows.error().find("wrong-secret"), std::string::npos) << rows.error();

    PostgresSchemaClient right(settings("postgresql://pw_user:pw-secret@127.0.0.1:" +
                                        std::to_string(s_pg->port()) + "/postgres"));
    EXPECT_TRUE(right.introspect({Kind::ListTables, "public", ""}, {}).has_value());
}

// A statement held up by a lock ends at the query limit, and the server keeps no session of it.
TEST_F(PostgresServer, QueryTimeOutLeavesNoConnection) {
    std::jthread locker([] {
        (void)s_pg->sql("SET application_name = 'qorva_locker'; BEGIN; "
                        "LOCK TABLE pg_catalog.pg_constraint IN ACCESS EXCLUSIVE MODE; "
                        "SELECT pg_sleep(60); COMMIT;");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s_pg->value("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                       "WHERE c.relname = 'pg_constraint' AND l.mode = 'AccessExclusiveLock' "
                       "AND l.granted") != "1") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the lock was never taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PostgresSchemaClient client(settings(url() + "?application_name=qorva_schema_probe"),
                                {.connect = std::chrono::seconds(5),
                                 .query = std::chrono::milliseconds(1000)});
    auto rows = client.introspect({Kind::ListForeignKeys, "public", "child"}, {});
    EXPECT_EQ(rows, std::unexpected(std::string("query timed out after 1s")));

    (void)s_pg->sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    "WHERE application_name = 'qorva_locker'");
    locker.join();
    while (s_pg->value("SELECT count(*) FROM pg_stat_activity "
                       "WHERE application_name = 'qorva_schema_probe'") != "0") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probe's session stayed";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The server works on: the next call answers.
    EXPECT_TRUE(client.introspect({Kind::ListForeignKeys, "public", "child"}, {}).has_value());
}

TEST_F(PostgresServer, RequireAgainstAServerWithoutTls) {
    PostgresSchemaClient client(settings(url() + "?sslmode=require"));
    auto rows = client.introspect({Kind::ListTables, "public", ""}, {});
    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().starts_with("connect failed: ")) << rows.error();
    EXPECT_NE(rows.error().find("SSL"), std::string::npos) << rows.error();
}

class PostgresTlsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = tk::TempPostgres::start(tk::TempPostgres::Tls::On);
        if (!started) {
            s_skip = started.error();
            return;
        }
        s_pg = std::move(*started);
    }
    static void TearDownTestSuite() { s_pg.reset(); }
    void SetUp() override {
        if (!s_skip.empty()) GTEST_SKIP() << "no PostgreSQL server with TLS: " << s_skip;
    }

    /// Whether the server logged the connection of `app` as encrypted.
    static bool logged_with_tls(const std::string& app) {
        // The lines are views into the log: it must outlive the loop.
        const std::string log = s_pg->server_log();
        for (auto line : qorva_base::lines(log)) {
            if (line.find("application_name=" + app) != std::string_view::npos)
                return line.find("SSL enabled") != std::string_view::npos;
        }
        return false;
    }
    static std::expected<std::vector<qorva_tools::database::SchemaRow>, std::string>
    tables(const std::string& query) {
        auto built = build_postgres_schema_backend(s_pg->url("postgres") + "?" + query);
        if (!built) return std::unexpected(built.error());
        return PostgresSchemaClient(*built).introspect({Kind::ListTables, "public", ""}, {});
    }

    static inline std::unique_ptr<tk::TempPostgres> s_pg;
    static inline std::string s_skip;
};

TEST_F(PostgresTlsServer, SslModesAreHonoured) {
    EXPECT_TRUE(tables("sslmode=require&application_name=tls_require").has_value());
    EXPECT_TRUE(logged_with_tls("tls_require"));
    EXPECT_TRUE(tables("sslmode=verify-full&application_name=tls_verified&sslrootcert=" +
                       s_pg->ca_file().string())
                    .has_value());
    EXPECT_TRUE(logged_with_tls("tls_verified"));
    // The default (prefer) takes TLS when the server offers it.
    EXPECT_TRUE(tables("application_name=tls_preferred").has_value());
    EXPECT_TRUE(logged_with_tls("tls_preferred"));

    auto wrong_ca = tables("sslmode=verify-full&sslrootcert=" + s_pg->other_ca_file().string());
    ASSERT_FALSE(wrong_ca.has_value());
    EXPECT_TRUE(wrong_ca.error().starts_with("connect failed: ")) << wrong_ca.error();
    EXPECT_NE(wrong_ca.error().find("certificate verify failed"), std::string::npos)
        << wrong_ca.error();
}

} // namespace postgres_schema_test
} // namespace
} // namespace qorva_agent::backends
