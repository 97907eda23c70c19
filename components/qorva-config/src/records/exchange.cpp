#include <qorva_config/records/exchange.hpp>

#include "records/json_records.hpp"

#include <qorva_config/toml/codecs.hpp>

#include <qorva_json/record.hpp>

#include <fmt/format.h>

namespace qorva_config {

const qorva_json::Record<JsonRpcError>& JsonRpcError::record() {
    static const auto r = qorva_json::Record<JsonRpcError>("JsonRpcError")
                              .required("code", &JsonRpcError::code)
                              .required("message", &JsonRpcError::message)
                              .optional("data", &JsonRpcError::data);
    return r;
}

const qorva_json::Record<McpResource>& McpResource::record() {
    static const auto r = qorva_json::Record<McpResource>("McpResource")
                              .required("uri", &McpResource::uri)
                              .optional("name", &McpResource::name)
                              .optional("description", &McpResource::description)
                              .optional("mimeType", &McpResource::mime_type);
    return r;
}

const qorva_json::Record<ResourceContent>& ResourceContent::record() {
    static const auto r = qorva_json::Record<ResourceContent>("ResourceContent")
                              .required("uri", &ResourceContent::uri)
                              .optional("mimeType", &ResourceContent::mime_type)
                              .optional("text", &ResourceContent::text);
    return r;
}

const qorva_json::Record<McpToolDef>& McpToolDef::record() {
    static const auto r = qorva_json::Record<McpToolDef>("McpToolDef")
                              .required("name", &McpToolDef::name)
                              .optional("description", &McpToolDef::description)
                              .required("inputSchema", &McpToolDef::input_schema);
    return r;
}

const qorva_json::Record<FileEntry>& FileEntry::record() {
    static const auto r = qorva_json::Record<FileEntry>("FileEntry")
                              .required("path", &FileEntry::path, PathCodec{})
                              .optional("blob", &FileEntry::blob);
    return r;
}

const qorva_json::Record<frecency::Entry>& frecency::Entry::record() {
    static const auto r = qorva_json::Record<Entry>("Entry")
                              .required("hits", &Entry::hits)
                              .required("last_used", &Entry::last_used);
    return r;
}

namespace {

template <class T>
qorva_json::Result<std::vector<T>> read_list(qorva_json::Value value) {
    return qorva_json::from_value<std::vector<T>>(value);
}

// ---- diagnostic texts ----

void quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void text_of(std::string& out, const std::string& value) { quoted(out, value); }
void text_of(std::string& out, bool value) { out += value ? "true" : "false"; }
void text_of(std::string& out, const qorva_json::Value& value) { out += value.dump(); }

void text_of(std::string& out, const plugin::ToolDescriptor& tool);

template <class T>
void text_of(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    text_of(out, *value);
    out += ')';
}

template <class T>
void text_of(std::string& out, const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        text_of(out, items[i]);
    }
    out += ']';
}

/// "Name { a: …, b: … }".
class Fields {
public:
    Fields(std::string& out, std::string_view name) : m_out(out) {
        m_out += name;
        m_out += " { ";
    }
    template <class T>
    Fields& field(std::string_view name, const T& value) {
        if (!m_first) m_out += ", ";
        m_first = false;
        m_out += name;
        m_out += ": ";
        text_of(m_out, value);
        return *this;
    }
    void end() { m_out += " }"; }

private:
    std::string& m_out;
    bool m_first = true;
};

void text_of(std::string& out, const plugin::ToolDescriptor& tool) {
    Fields(out, "ToolDescriptor")
        .field("name", tool.name)
        .field("description", tool.description)
        .field("input_schema", tool.input_schema)
        .end();
}

} // namespace

qorva_json::Result<std::optional<JsonRpcError>> read_json_rpc_error(qorva_json::Source& source) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == qorva_json::Kind::Null) {
        if (auto s = source.read_null(); !s) return std::unexpected(std::move(s.error()));
        return std::optional<JsonRpcError>();
    }
    auto error = qorva_json::read_from<JsonRpcError>(source);
    if (!error) return std::unexpected(std::move(error.error()));
    return std::optional<JsonRpcError>(std::move(*error));
}

qorva_json::Result<std::vector<McpResource>> read_mcp_resources(qorva_json::Value value) {
    return read_list<McpResource>(std::move(value));
}

qorva_json::Result<std::vector<ResourceContent>> read_resource_contents(qorva_json::Value value) {
    return read_list<ResourceContent>(std::move(value));
}

qorva_json::Result<std::vector<McpToolDef>> read_mcp_tool_defs(qorva_json::Value value) {
    return read_list<McpToolDef>(std::move(value));
}

qorva_json::Result<std::vector<FileEntry>> read_checkpoint_files(qorva_json::Source& source) {
    return qorva_json::read_from<std::vector<FileEntry>>(source);
}

qorva_json::Result<std::map<std::string, frecency::Entry>> read_frecency_entries(qorva_json::Source& source) {
    return qorva_json::read_from<std::map<std::string, frecency::Entry>>(source);
}

void describe_plugin_reply(const plugin::ReplyBody& reply, std::string& out) {
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, plugin::InitResult>) {
                Fields(out, "InitResult")
                    .field("manifest_version", body.manifest_version)
                    .field("capabilities", body.capabilities)
                    .end();
            } else if constexpr (std::is_same_v<T, plugin::ToolsList>) {
                Fields(out, "ToolsList").field("tools", body.tools).end();
            } else if constexpr (std::is_same_v<T, plugin::CallToolResult>) {
                Fields(out, "CallToolResult")
                    .field("stdout", body.stdout_text)
                    .field("structured", body.structured)
                    .field("is_error", body.is_error)
                    .end();
            } else if constexpr (std::is_same_v<T, plugin::Ack>) {
                out += "Ack";
            } else {
                Fields(out, "Error").field("code", body.code).field("message", body.message).field("data", body.data).end();
            }
        },
        reply);
}

} // namespace qorva_config

QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::JsonRpcError, 3);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::McpResource, 3);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::ResourceContent, 1);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::McpToolDef, 3);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::FileEntry, 2);
QORVA_CONFIG_JSON_RECORD_CODEC_DEFINE(qorva_config::frecency::Entry, 2);
