#pragma once
// The optional `[memory]` section and its embedder.

#include <qorva_config/toml/record.hpp>

#include <qorva_json/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_config {

/// Spelled "hashed", "open_ai", "voyage", "local_bge".
enum class EmbedderBackend : std::uint8_t { Hashed, OpenAi, Voyage, LocalBge };

[[nodiscard]] std::string_view spelling(EmbedderBackend backend);
/// The backend named `name` exactly, else "unknown variant `<name>`, expected one of `hashed`,
/// `open_ai`, `voyage`, `local_bge`".
[[nodiscard]] qorva_json::Result<EmbedderBackend> parse_embedder_backend(std::string_view name);

struct EmbedderConfig {
    EmbedderBackend backend = EmbedderBackend::Hashed;
    std::optional<std::string> api_key_env;
    std::optional<std::string> model;

    friend bool operator==(const EmbedderConfig&, const EmbedderConfig&) = default;
    static const qorva_json::Record<EmbedderConfig>& record();
};

struct MemoryConfig {
    bool enabled = true;
    std::uint64_t dream_cycle_throttle_secs = 1800;
    std::uint64_t decay_interval_secs = 3600;
    EmbedderConfig embedder;

    friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
    static const qorva_json::Record<MemoryConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_ENUM_CODEC(qorva_config::EmbedderBackend);
QORVA_CONFIG_RECORD_CODEC(qorva_config::EmbedderConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::MemoryConfig);
