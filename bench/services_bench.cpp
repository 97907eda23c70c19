// The service tools' own work: a sql_query over a large SQLite table (every row stepped to count
// it, 200 kept), the same query through the sqlite3 program for comparison, one postgres_schema
// call against a throw-away local server (a whole connection set-up per call), and the cloud
// tools' outcome text over a 4 MiB output.

#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/postgres_schema.hpp>
#include <qorva_testkit/postgres.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_tools/cloud/cloud_cli.hpp>
#include <qorva_tools/database/sql_query_tool.hpp>
#include <sqlite3.h>

namespace {

// Builds the table on the first call and hands out the same path afterwards. The directory is
// declared before the path because the lambda writes into it; it is also destroyed after it, at
// program exit.
const std::filesystem::path& big_database() {
    static qorva_bench::Scratch scratch("qorva-sql-bench");
    static const std::filesystem::path path = [] {
        const auto file = scratch.root() / "big.db";
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        // The recursive query yields i from 1 and stops adding at 100,000; i = 3 becomes the row
        // (3, 'name-3', 1.5). One INSERT fills the table, so SQLite commits once rather than per
        // row.
        sqlite3_exec(db,
                     "CREATE TABLE t(id INTEGER, name TEXT, score REAL);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
                     " INSERT INTO t SELECT i, 'name-' || i, i * 0.5 FROM n;",
                     nullptr, nullptr, nullptr);
        // Closed before the path is returned, so the benchmarks open a finished file that this
        // connection no longer holds.
        sqlite3_close(db);
        return file;
    }();
    return path;
}

void SqlQuery200Of100k(benchmark::State& state) {
    const qorva_tools::database::SqlQueryTool tool;
    // Asking for the path here builds the database before the loop starts, which keeps the fill
    // out of the measured time.
    const nlohmann::json input{{"database", big_database().string()}, {"query", "SELECT * FROM t"}};
    for (auto _ : state) benchmark::DoNotOptimize(tool.execute(input));
}
BENCHMARK(SqlQuery200Of100k)->Unit(benchmark::kMillisecond);

void Sqlite3ProgramFullScan(benchmark::State& state) {
    for (auto _ : state) {
        // The time includes starting the program and opening the file, since a new process runs
        // per iteration. The count makes it print one number instead of 100,000 rows.
        auto run = qorva_testkit::run_capture(
            {"sqlite3", "-readonly", big_database().string(), "SELECT count(*) FROM (SELECT * FROM t)"});
        benchmark::DoNotOptimize(run);
    }
}
BENCHMARK(Sqlite3ProgramFullScan)->Unit(benchmark::kMillisecond);

// Without a file or a table to scan, what remains is the fixed cost of a call, to be set against
// the large query above.
void SqlQueryInMemoryConstant(benchmark::State& state) {
    const qorva_tools::database::SqlQueryTool tool;
    const nlohmann::json input{{"database", ":memory:"}, {"query", "SELECT 1 AS one"}};
    for (auto _ : state) benchmark::DoNotOptimize(tool.execute(input));
}
BENCHMARK(SqlQueryInMemoryConstant)->Unit(benchmark::kMicrosecond);

void PostgresListColumns(benchmark::State& state) {
    // The library may enter this function several times while it settles on an iteration count. A
    // static server is started once and shared by those entries, which is also why the table is
    // created with IF NOT EXISTS. A failed start is kept too, so later entries report the same
    // error.
    static auto server = qorva_testkit::TempPostgres::start();
    if (!server) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    (void)(*server)->sql("CREATE TABLE IF NOT EXISTS users (id int PRIMARY KEY, name text)");
    auto settings = qorva_agent::backends::build_postgres_schema_backend((*server)->url("postgres"));
    const qorva_agent::backends::PostgresSchemaClient client(*settings);
    const qorva_tools::database::SchemaRequest request{
        qorva_tools::database::SchemaRequest::Kind::ListColumns, "public", "users"};
    for (auto _ : state) benchmark::DoNotOptimize(client.introspect(request, {}));
}
BENCHMARK(PostgresListColumns)->Unit(benchmark::kMillisecond);

void CloudOutcome4MiB(benchmark::State& state) {
    // The 4,194,304 bytes are filled before the loop, so building the input is not timed.
    const std::string out(4 * 1024 * 1024, 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_tools::cloud::cloud_outcome_text(
            0, out, "warning", qorva_tools::cloud::OutputLimitRule::CutWithCount));
}
BENCHMARK(CloudOutcome4MiB)->Unit(benchmark::kMillisecond);

} // namespace
