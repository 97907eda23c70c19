#pragma once
// `postgres_schema`: the structure of one PostgreSQL database, read-only: the base tables of a
// schema, the columns of a table, or its foreign keys, from the standard information_schema
// views.
//
//     qorva_tools::database::PostgresSchemaTool tool(backend);
//     tool.execute({{"operation", "list_columns"}, {"table", "users"}});
//     // {"columns":[{"default":null,"name":"id","nullable":false,"position":1,"type":"integer"}],
//     //  "operation":"list_columns","schema":"public","success":true,"table":"users"}
//
// The tool runs no SQL of the model's: the backend runs one of three fixed statements, with the
// schema and table names (checked against an identifier pattern first) bound as parameters.

#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::database {

/// What the tool asks of the backend.
struct SchemaRequest {
    enum class Kind : std::uint8_t { ListTables = 0, ListColumns = 1, ListForeignKeys = 2 };
    Kind kind = Kind::ListTables;
    std::string schema;
    /// Empty for `ListTables`.
    std::string table;

    friend bool operator==(const SchemaRequest&, const SchemaRequest&) = default;
};

/// The fixed statement of `kind`: $1 is the schema, $2 the table.
[[nodiscard]] std::string_view schema_statement(SchemaRequest::Kind kind);

/// One result row: the statement's column names to their values (text, integer or null).
using SchemaRow = nlohmann::json;

/// A PostgreSQL database as the tool uses it. Calls may run at once; each ends early when
/// `cancel` is cancelled.
class PostgresSchemaBackend {
public:
    virtual ~PostgresSchemaBackend() = default;
    /// The rows of the request's statement in the server's order, or one error text that the
    /// tool passes on unchanged.
    [[nodiscard]] virtual std::expected<std::vector<SchemaRow>, std::string>
    introspect(SchemaRequest request, const qorva_runtime::CancelToken& cancel) const = 0;
};

/// Not empty, an ASCII letter or "_" first, then ASCII letters, digits, "_" or "$".
[[nodiscard]] bool is_valid_identifier(std::string_view name);

class PostgresSchemaTool final : public CatalogTool {
public:
    explicit PostgresSchemaTool(std::shared_ptr<const PostgresSchemaBackend> backend,
                                BackendState state = BackendState::Configured);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`; the backend's call ends when the call is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    std::shared_ptr<const PostgresSchemaBackend> m_backend;
};

} // namespace qorva_tools::database
