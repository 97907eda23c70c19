/*
 * Describes the layout of a PostgreSQL database (tables, columns, foreign keys) as JSON. A call's
 * JSON input becomes a SchemaRequest whose names are checked before the backend is asked, and the
 * rows that come back are reshaped by answer_of into the reply. The SQL texts take the schema and
 * table as $1 and $2, and their result column names are the keys that answer_of looks up, so the
 * two must change together. Bad input and backend errors leave through error_result_json, not as
 * exceptions thrown here.
 */
#include <qorva_tools/database/postgres_schema_tool.hpp>

#include <qorva_base/text.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qorva_tools::database {
namespace {

using nlohmann::json;

// Takes one parameter, the schema, while the other two statements also need the table as $2. The
// BASE TABLE filter leaves views out of the list.
constexpr std::string_view list_tables_sql =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = $1 AND table_type = "
    "'BASE TABLE' ORDER BY table_name";
constexpr std::string_view list_columns_sql =
    "SELECT column_name, data_type, is_nullable, column_default, ordinal_position FROM "
    "information_schema.columns WHERE table_schema = $1 AND table_name = $2 ORDER BY "
    "ordinal_position";
// Both joined views have a column_name, so the referenced side is renamed to foreign_table_name
// and foreign_column_name. Without the aliases a row keyed by column name could not hold both ends
// of the reference.
constexpr std::string_view list_foreign_keys_sql =
    "SELECT tc.constraint_name, kcu.column_name, ccu.table_name AS foreign_table_name, "
    "ccu.column_name AS foreign_column_name FROM information_schema.table_constraints AS tc "
    "JOIN information_schema.key_column_usage AS kcu ON tc.constraint_name = kcu.constraint_name "
    "AND tc.table_schema = kcu.table_schema JOIN information_schema.constraint_column_usage AS "
    "ccu ON ccu.constraint_name = tc.constraint_name AND ccu.table_schema = tc.table_schema WHERE "
    "tc.constraint_type = 'FOREIGN KEY' AND tc.table_schema = $1 AND tc.table_name = $2 ORDER BY "
    "tc.constraint_name, kcu.column_name";

// Yields an empty string when the row is not an object, or the key is absent, null or not a
// string. The type test comes before get, which would throw on a mismatch.
std::string text_member(const json& row, std::string_view key) {
    if (!row.is_object()) return {};
    const auto found = row.find(key);
    if (found == row.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// Keeps the JSON type the backend delivered, unlike text_member. A column with no default
// therefore stays null instead of turning into an empty string, and a numeric position stays a
// number.
json any_member(const json& row, std::string_view key) {
    if (!row.is_object()) return nullptr;
    const auto found = row.find(key);
    return found == row.end() ? json(nullptr) : *found;
}

// These names are also spelled out in input_schema and in execute_with_context, so a new kind has
// to be added in all three places. The return after the switch covers a value outside the
// enumerators.
std::string_view operation_name(SchemaRequest::Kind kind) {
    switch (kind) {
    case SchemaRequest::Kind::ListTables:
        return "list_tables";
    case SchemaRequest::Kind::ListColumns:
        return "list_columns";
    case SchemaRequest::Kind::ListForeignKeys:
        return "list_foreign_keys";
    }
    return "list_tables";
}

std::string identifier_error(std::string_view what, std::string_view name) {
    return fmt::format("invalid {} name '{}': must match [A-Za-z_][A-Za-z0-9_$]*", what, name);
}

json answer_of(const SchemaRequest& request, const std::vector<SchemaRow>& rows) {
    json answer{{"operation", operation_name(request.kind)},
                {"schema", request.schema},
                {"success", true}};
    // Starting from an explicit array makes an empty result appear as [] rather than null.
    json items = json::array();
    switch (request.kind) {
    case SchemaRequest::Kind::ListTables:
        for (const auto& row : rows) items.push_back(text_member(row, "table_name"));
        answer["tables"] = std::move(items);
        // Returns here instead of breaking, because the shared tail adds a "table" member that has
        // no meaning when listing tables.
        return answer;
    case SchemaRequest::Kind::ListColumns:
        for (const auto& row : rows) {
            const std::string nullable = text_member(row, "is_nullable");
            // Nullability arrives as text, so "YES" in any letter case becomes true. Anything
            // else, including a missing value that text_member turned into "", becomes false.
            items.push_back(json{{"name", text_member(row, "column_name")},
                                 {"type", text_member(row, "data_type")},
                                 {"nullable", qorva_base::eq_ignore_ascii_case(nullable, "YES")},
                                 {"default", any_member(row, "column_default")},
                                 {"position", any_member(row, "ordinal_position")}});
        }
        answer["columns"] = std::move(items);
        break;
    case SchemaRequest::Kind::ListForeignKeys:
        for (const auto& row : rows) {
            items.push_back(json{{"constraint", text_member(row, "constraint_name")},
                                 {"column", text_member(row, "column_name")},
                                 {"references_table", text_member(row, "foreign_table_name")},
                                 {"references_column", text_member(row, "foreign_column_name")}});
        }
        answer["foreign_keys"] = std::move(items);
        break;
    }
    answer["table"] = request.table;
    return answer;
}

} // namespace

std::string_view schema_statement(SchemaRequest::Kind kind) {
    switch (kind) {
    case SchemaRequest::Kind::ListTables:
        return list_tables_sql;
    case SchemaRequest::Kind::ListColumns:
        return list_columns_sql;
    case SchemaRequest::Kind::ListForeignKeys:
        return list_foreign_keys_sql;
    }
    return list_tables_sql;
}

// Accepts plain ASCII names by explicit ranges, so the locale has no influence. For example
// "_tmp$1" passes, while "1abc", "my-table" and "" fail. The empty test must come first because
// name[0] is read right after it.
bool is_valid_identifier(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.empty() || !(letter(name[0]) || name[0] == '_')) return false;
    return std::ranges::all_of(name.substr(1), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
    });
}

PostgresSchemaTool::PostgresSchemaTool(std::shared_ptr<const PostgresSchemaBackend> backend,
                                       BackendState state)
    : CatalogTool(ToolKind::PostgresSchema, state), m_backend(std::move(backend)) {}

// Only operation is listed as required. Whether table is needed depends on the operation's value,
// so execute_with_context checks that at run time.
json PostgresSchemaTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"operation",
           {{"type", "string"},
            {"enum", {"list_tables", "list_columns", "list_foreign_keys"}},
            {"description", "Which introspection to run."}}},
          {"schema", {{"type", "string"}, {"description", "Schema name. Defaults to 'public'."}}},
          {"table",
           {{"type", "string"},
            {"description", "Table name. Required for list_columns and list_foreign_keys."}}}}},
        {"required", json::array({"operation"})},
    };
}

ToolOutput PostgresSchemaTool::execute(json input) const {
    return execute_with_context(std::move(input), ToolContext::detached());
}

// Checks run in a fixed order: operation present, schema valid, operation known, then table. A bad
// schema name is thus reported even when the operation is unknown as well. The operation is
// lowercased first, so "LIST_TABLES" is accepted.
ToolOutput PostgresSchemaTool::execute_with_context(json input, const ToolContext& context) const {
    const auto operation_text = optional_string_param(input, "operation");
    if (!operation_text) return error_result_json("operation is required");
    const std::string operation = qorva_base::to_ascii_lowercase(*operation_text);
    SchemaRequest request;
    request.schema = optional_string_param(input, "schema").value_or("public");
    if (!is_valid_identifier(request.schema))
        return error_result_json(identifier_error("schema", request.schema));
    if (operation == "list_tables") {
        request.kind = SchemaRequest::Kind::ListTables;
    } else if (operation == "list_columns" || operation == "list_foreign_keys") {
        request.kind = operation == "list_columns" ? SchemaRequest::Kind::ListColumns
                                                   : SchemaRequest::Kind::ListForeignKeys;
        // The table is read only for the two operations that use it; one passed along with
        // list_tables is ignored, not validated.
        auto table = optional_string_param(input, "table");
        if (!table)
            return error_result_json(fmt::format("table is required for operation='{}'", operation));
        if (!is_valid_identifier(*table)) return error_result_json(identifier_error("table", *table));
        request.table = std::move(*table);
    } else {
        return error_result_json(fmt::format("unknown operation '{}'", operation));
    }
    // The request is complete and its names are checked by this point. The call's cancel token
    // goes along so the backend can see it, and an error text from the backend is returned to the
    // caller unchanged.
    auto rows = m_backend->introspect(request, context.cancel);
    if (!rows) return error_result_json(rows.error());
    return value_to_json_text(answer_of(request, *rows));
}

} // namespace qorva_tools::database
