#pragma once
// The optional `[bedrock]` and `[vertex]` sections. Secret values written here are kept as
// literal text.

#include <qorva_config/toml/record.hpp>

#include <optional>
#include <string>

namespace qorva_config {

struct BedrockConfig {
    std::optional<std::string> region;
    std::optional<std::string> access_key_id;
    std::optional<std::string> secret_access_key;
    std::optional<std::string> session_token;
    std::optional<std::string> profile;

    friend bool operator==(const BedrockConfig&, const BedrockConfig&) = default;
    /// Array form: all five elements.
    static const qorva_json::Record<BedrockConfig>& record();
};

struct VertexConfig {
    std::optional<std::string> project_id;
    std::optional<std::string> region;
    std::optional<std::string> credentials_file;
    std::optional<std::string> service_account_json;

    friend bool operator==(const VertexConfig&, const VertexConfig&) = default;
    /// Array form: all four elements.
    static const qorva_json::Record<VertexConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::BedrockConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::VertexConfig);
