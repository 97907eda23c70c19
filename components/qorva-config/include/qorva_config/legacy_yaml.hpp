#pragma once
// The one-time carry-over of the legacy `config.yaml` into `config.toml`.
//
//     qorva_config::migrate_legacy_yaml();   // at start-up, right before load_config
//
// The legacy file is `$QUORVEL_HOME/config.yaml` when QUORVEL_HOME is set, else
// `~/.quorvel/config.yaml`; it is read, never changed. A user file that already names a
// `[default]` `model` is taken as configured and nothing happens. Otherwise the legacy model,
// provider, base URL and memory switch are laid over the user file's configuration and the
// whole record is written back through `config.toml.tmp` and a rename (a new file 0600 in a
// directory created 0700, a replaced one keeps its mode). Every problem is a warning of the
// log target `qorva_config::config` ending in "— skipping"; a user file that exists but cannot
// be read or parsed is never replaced.

#include <qorva_base/env.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_config {

struct LegacyYamlModel {
    std::optional<std::string> default_model; ///< key `default`
    std::optional<std::string> provider;
    std::optional<std::string> base_url;

    friend bool operator==(const LegacyYamlModel&, const LegacyYamlModel&) = default;
};

struct LegacyYamlMemory {
    std::optional<bool> memory_enabled;

    friend bool operator==(const LegacyYamlMemory&, const LegacyYamlMemory&) = default;
};

struct LegacyYaml {
    std::optional<LegacyYamlModel> model;
    std::optional<LegacyYamlMemory> memory;

    friend bool operator==(const LegacyYaml&, const LegacyYaml&) = default;
};

/// A failed read of the legacy file: the YAML reader's message with its position.
class LegacyYamlError {
public:
    explicit LegacyYamlError(std::string message) : m_message(std::move(message)) {}
    [[nodiscard]] const std::string& display() const { return m_message; }

private:
    std::string m_message;
};

/// Exactly one YAML document read into LegacyYaml: null values and missing keys are absent,
/// unknown keys are skipped, text fields take any scalar, `memory_enabled` only the plain
/// scalars true/True/TRUE/false/False/FALSE. Errors: "EOF while parsing a value" (no document),
/// "deserializing from YAML containing more than one document is not supported", "duplicate
/// field `<key>`", "invalid type: <found>, expected <what>", "recursion limit exceeded" (more
/// than 128 levels), and the parser's own syntax errors; positioned ones end in " at line L
/// column C".
[[nodiscard]] std::expected<LegacyYaml, LegacyYamlError> read_legacy_yaml(std::string_view text);

/// Where the legacy file is looked for; nothing when there is no home directory.
[[nodiscard]] std::optional<std::filesystem::path>
legacy_yaml_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// The migration described at the top of this file. Never fails towards the caller.
void migrate_legacy_yaml(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_config
