// The database and home-automation tools end to end: the real program in one-shot mode against a
// scripted Anthropic server on 127.0.0.1 queries a SQLite file, a throw-away PostgreSQL server
// and a fake Home Assistant, and the next request carries each result.

#include "cli_process.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/home_assistant.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/postgres.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace data_tools_test {

using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;

/// The names of the tools the first request offered.
std::vector<std::string> offered(const qorva_testkit::LoopbackServer& server) {
    std::vector<std::string> names;
    const json first = server.requests().at(0).json_body();
    for (const auto& tool : first.at("tools")) names.push_back(tool.at("name").get<std::string>());
    return names;
}

/// One turn: the model calls `tool` with `input`, then ends; the result the program sent back.
struct Turn {
    testing::CliRun run;
    std::vector<std::string> tools;
    std::optional<testing::ToolResult> result;
};
Turn one_call(const qorva_testkit::TempHome& home, const std::string& tool, const json& input,
              std::vector<std::pair<std::string, std::string>> env) {
    qorva_testkit::LoopbackServer server;
    server.enqueue(tool_answer("toolu_svc", tool, input));
    server.enqueue(text_answer("done."));
    for (const char* name : {"DATABASE_URL", "POSTGRES_URL", "PG_CONN_STRING", "HASS_URL", "HASS_TOKEN"}) {
        if (std::ranges::none_of(env, [&](const auto& pair) { return pair.first == name; }))
            env.emplace_back(name, "");
    }
    Turn turn;
    turn.run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                 server.url(), "--no-color", "--auto-approve", "use the tool"},
                                {.env = std::move(env), .cwd = home.root()});
    if (server.requests().size() == 2) {
        turn.tools = offered(server);
        turn.result = testing::tool_result(server.requests()[1], "toolu_svc");
    }
    return turn;
}

TEST(ServiceTools, SqlQueryOnASqliteFile) {
    qorva_testkit::TempHome home;
    const auto db = home.root() / "shop.db";
    const auto made = qorva_testkit::run_capture(
        {"sqlite3", db.string(),
         "CREATE TABLE items(id INTEGER, name TEXT); INSERT INTO items VALUES (1, 'tea'), (2, 'milk');"});
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error());

    const auto turn = one_call(home, "sql_query",
                               {{"database", db.string()}, {"query", "SELECT id, name FROM items ORDER BY id"}},
                               {});
    EXPECT_EQ(turn.run.code, 0) << turn.run.err;
    EXPECT_THAT(turn.tools, ::testing::IsSupersetOf({"sql_query", "kubectl", "gcloud", "aws_cli"}));
    EXPECT_THAT(turn.tools, ::testing::Not(::testing::Contains("postgres_schema")));
    EXPECT_THAT(turn.tools, ::testing::Not(::testing::Contains("homeassistant")));
    ASSERT_TRUE(turn.result);
    EXPECT_FALSE(turn.result->is_error);
    // A query's table reaches the model as the tool laid it out, the padding of its last column
    // included: only a command's terminal output is cleaned.
    EXPECT_EQ(turn.result->text, "id | name\n---+-----\n1  | tea \n2  | milk\n\n(2 row(s))");
}

TEST(ServiceTools, PostgresSchemaOnARealServer) {
    auto pg = qorva_testkit::TempPostgres::start();
    if (!pg) GTEST_SKIP() << "no PostgreSQL server: " << pg.error();
    ASSERT_EQ((*pg)->sql("CREATE TABLE orders (id int PRIMARY KEY, note text);"), "");
    qorva_testkit::TempHome home;
    const auto turn = one_call(home, "postgres_schema", {{"operation", "list_columns"}, {"table", "orders"}},
                               {{"DATABASE_URL", (*pg)->url("postgres")}});
    EXPECT_EQ(turn.run.code, 0) << turn.run.err;
    EXPECT_THAT(turn.tools, ::testing::Contains("postgres_schema"));
    ASSERT_TRUE(turn.result);
    EXPECT_FALSE(turn.result->is_error);
    EXPECT_EQ(turn.result->text,
              R"j({"columns":[{"default":null,"name":"id","nullable":false,"position":1,"type":"integer"},)j"
              R"j({"default":null,"name":"note","nullable":true,"position":2,"type":"text"}],)j"
              R"j("operation":"list_columns","schema":"public","success":true,"table":"orders"})j");
}

TEST(ServiceTools, HomeAssistantOnTheFakeInstance) {
    qorva_testkit::FakeHomeAssistant ha("tok-123");
    ha.add_entity("light.desk", "off", {{"friendly_name", "Desk Lamp"}});
    ha.add_service("light", {"turn_on", "turn_off"});
    qorva_testkit::TempHome home;
    const auto turn = one_call(home, "homeassistant",
                               {{"operation", "call_service"}, {"domain", "light"},
                                {"service", "turn_on"}, {"entity_id", "light.desk"}},
                               {{"HASS_URL", ha.url() + "/"}, {"HASS_TOKEN", "tok-123"}});
    EXPECT_EQ(turn.run.code, 0) << turn.run.err;
    EXPECT_THAT(turn.tools, ::testing::Contains("homeassistant"));
    ASSERT_TRUE(turn.result);
    EXPECT_FALSE(turn.result->is_error) << turn.result->text;
    EXPECT_EQ(ha.state_of("light.desk"), "on");
    const json answer = json::parse(turn.result->text);
    EXPECT_EQ(answer.at("result").at("service"), "light.turn_on");
    EXPECT_EQ(answer.at("result").at("affected_entities").at(0).at("state"), "on");
}

} // namespace data_tools_test
} // namespace
} // namespace qorva_cli
