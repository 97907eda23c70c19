/*
 * Carries settings from an older YAML config into the user's TOML config, once, when the TOML file
 * sets no default model. Migration finds both files, parses the TOML one first and stops early if
 * there is nothing to do; only then does it read the YAML, map its few known keys onto the config
 * and write the result. The YAML reader checks syntax and nesting before it walks the tree, and
 * stops at the first error. A failed migration step ends in a logged warning, and the user file
 * changes only through the final rename. The YAML file is never deleted.
 */
#include <qorva_config/legacy_yaml.hpp>
#include <qorva_config/yaml_syntax.hpp>

#include "credentials/secrets_document.hpp"

#include <qorva_config/config.hpp>
#include <qorva_config/config_writer.hpp>
#include <qorva_config/paths.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace qorva_config {

namespace {

constexpr std::string_view log_target = "qorva_config::config";
// Applies to both files the migration reads, the legacy YAML and the user's TOML.
constexpr std::size_t max_file_bytes = 16 * 1024 * 1024;
// Shared by the syntax check on the raw text and by too_deep on the parsed tree, so both work to
// one limit.
constexpr int max_depth = 128;

using Failure = std::unexpected<LegacyYamlError>;

std::string at(const YAML::Node& node, std::string message) {
    const YAML::Mark mark = node.Mark();
    if (mark.line < 0) return message;
    return fmt::format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

// yaml-cpp tags quoted and block scalars "!" and untagged plain ones "?". This is how a quoted
// "true" stays a string while a bare true is a boolean.
bool is_plain(const YAML::Node& node) { return node.Tag() != "!"; }

// The whole text must be consumed: "12" and "-7" pass, while "12a", "+7" and a number too large
// for long long do not, and describe then reports them as strings.
bool is_integer(const std::string& text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

/// The found part of an invalid-type message, in the way the YAML core schema would type it.
std::string describe(const YAML::Node& node) {
    switch (node.Type()) {
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Null: return "unit value";
    default: break;
    }
    const std::string& text = node.Scalar();
    // Only plain scalars can be typed as booleans or integers; a quoted "5" is reported as a
    // string.
    if (is_plain(node)) {
        if (text == "true" || text == "True" || text == "TRUE") return "boolean `true`";
        if (text == "false" || text == "False" || text == "FALSE") return "boolean `false`";
        if (is_integer(text)) return "integer `" + text + "`";
    }
    std::string quoted = "string \"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

Failure invalid_type(const YAML::Node& node, std::string_view expected) {
    return Failure(LegacyYamlError(at(node, "invalid type: " + describe(node) + ", expected " + std::string(expected))));
}

/// Deeper nesting than the reader allows anywhere in the document, skipped values included.
bool too_deep(const YAML::Node& node, int depth) {
    if (!node.IsMap() && !node.IsSequence()) return false;
    // Tested before descending, which also bounds this function's own recursion. The root counts
    // as depth 0, so 128 nested containers pass and a 129th is refused; scalars never count.
    if (depth >= max_depth) return true;
    if (node.IsMap()) {
        // A YAML key may itself be a map or sequence, so keys are measured as well as values.
        for (const auto& entry : node) {
            if (too_deep(entry.first, depth + 1) || too_deep(entry.second, depth + 1)) return true;
        }
    } else {
        for (const auto& item : node)
            if (too_deep(item, depth + 1)) return true;
    }
    return false;
}

// Null gives an empty optional, not an error, so `provider: ~` reads as unset. Any scalar is taken
// as its text: a plain 42 becomes "42".
std::expected<std::optional<std::string>, LegacyYamlError> read_text(const YAML::Node& value) {
    if (value.IsNull()) return std::nullopt;
    if (!value.IsScalar()) return invalid_type(value, "a string");
    return value.Scalar();
}

// Only the three plain spellings of each boolean are accepted. A quoted "true", or a plain yes or
// on, is an invalid type; null means unset.
std::expected<std::optional<bool>, LegacyYamlError> read_bool(const YAML::Node& value) {
    if (value.IsNull()) return std::nullopt;
    if (value.IsScalar() && is_plain(value)) {
        const std::string& text = value.Scalar();
        if (text == "true" || text == "True" || text == "TRUE") return true;
        if (text == "false" || text == "False" || text == "FALSE") return false;
    }
    return invalid_type(value, "a boolean");
}

/// Walks a mapping's entries in document order: `on_key` gets each known key's value.
template <class OnKey>
std::expected<void, LegacyYamlError> walk(const YAML::Node& map, std::string_view expected,
                                          const std::vector<std::string_view>& keys, OnKey on_key) {
    if (!map.IsMap()) return invalid_type(map, expected);
    // One flag per known key. Keys outside the list are skipped without a check, so they may
    // repeat and hold anything that passed the depth check.
    std::vector<bool> seen(keys.size(), false);
    for (const auto& entry : map) {
        if (!entry.first.IsScalar()) return invalid_type(entry.first, "field identifier");
        const std::string& key = entry.first.Scalar();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (key != keys[i]) continue;
            // A repeated known key is an error instead of the last one winning, even if its first
            // value was null.
            if (seen[i]) return Failure(LegacyYamlError(at(entry.first, "duplicate field `" + key + "`")));
            seen[i] = true;
            // The index passed on is the key's position in `keys`, so a callback's index tests
            // must follow the order of its list. The first error ends the walk.
            if (auto read = on_key(i, entry.second); !read) return read;
        }
    }
    return {};
}

std::expected<LegacyYaml, LegacyYamlError> read_root(const YAML::Node& root) {
    LegacyYaml out;
    // An empty root is a valid file with neither section set, and the migration then has nothing
    // to map from it.
    if (root.IsNull()) return out;
    if (root.IsScalar() && root.Scalar().empty() && is_plain(root)) return out;
    auto walked = walk(root, "struct LegacyYaml", {"model", "memory"},
                       [&](std::size_t key, const YAML::Node& value) -> std::expected<void, LegacyYamlError> {
                           // A section written with no value, such as `model:` alone, stays unset
                           // instead of failing as a non-mapping.
                           if (value.IsNull()) return {};
                           if (key == 0) {
                               LegacyYamlModel model;
                               auto inner = walk(value, "struct LegacyYamlModel", {"default", "provider", "base_url"},
                                                 [&](std::size_t k, const YAML::Node& v) -> std::expected<void, LegacyYamlError> {
                                                     auto text = read_text(v);
                                                     if (!text) return std::unexpected(std::move(text.error()));
                                                     (k == 0 ? model.default_model : k == 1 ? model.provider : model.base_url) =
                                                         std::move(*text);
                                                     return {};
                                                 });
                               if (!inner) return inner;
                               // Stored only after the inner walk succeeded. The section then
                               // counts as present even if all its fields are null.
                               out.model = std::move(model);
                           } else {
                               LegacyYamlMemory memory;
                               auto inner = walk(value, "struct LegacyYamlMemory", {"memory_enabled"},
                                                 [&](std::size_t, const YAML::Node& v) -> std::expected<void, LegacyYamlError> {
                                                     auto flag = read_bool(v);
                                                     if (!flag) return std::unexpected(std::move(flag.error()));
                                                     memory.memory_enabled = *flag;
                                                     return {};
                                                 });
                               if (!inner) return inner;
                               out.memory = memory;
                           }
                           return {};
                       });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

// A value that is not valid UTF-8 is treated as unset. An empty value is still returned, so
// callers must test for it themselves.
std::optional<std::string> valid_env(const qorva_base::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (value && !qorva_base::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text has to be copied out before returning.
    return std::string(found->pw_dir);
}

// Returns void, which lets the migration leave with `return warn(...)` at each failure.
void warn(const std::string& message) { QLOG_WARN(log_target, message + " — skipping"); }

std::string os_text(int error) { return qorva_base::io_error_display(std::error_code(error, std::system_category())); }

/// Writes `text` to `tmp` (created or truncated, with `mode`) and flushes it to the disk.
std::expected<void, int> write_tmp(const std::filesystem::path& tmp, std::string_view text, unsigned mode) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    auto fail = [&](int error) {
        ::close(fd);
        return std::unexpected(error);
    };
    // The mode given to open is narrowed by the umask and ignored for a file that already exists;
    // fchmod sets it exactly in both cases, before any text is written.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    // write may take only part of the text, so the written prefix is dropped and the rest is tried
    // again.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        // A signal that interrupted the call before anything was written is no failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        // Without this, a write that makes no progress would loop forever.
        if (n == 0) return fail(EIO);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must reach the disk before the caller renames the file into place, or a crash could
    // leave a truncated config under the final name.
    if (::fsync(fd) != 0) return fail(errno);
    // Does not go through `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
}

} // namespace

std::expected<LegacyYaml, LegacyYamlError> read_legacy_yaml(std::string_view text) {
    // Runs first, so text it refuses never reaches yaml-cpp.
    if (auto error = yaml_syntax_error(text, max_depth)) return Failure(LegacyYamlError(*error));
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& error) {
        return Failure(LegacyYamlError(error.what()));
    } catch (const std::exception& error) {
        return Failure(LegacyYamlError(error.what()));
    }
    // Text without any document is an error, unlike a document that is just `~`, which read_root
    // accepts as empty.
    if (documents.empty()) return Failure(LegacyYamlError("EOF while parsing a value"));
    if (documents.size() > 1) {
        return Failure(LegacyYamlError("deserializing from YAML containing more than one document is not supported"));
    }
    try {
        // Must come before read_root, which passes over unknown keys without looking at their
        // values.
        if (too_deep(documents[0], 0)) return Failure(LegacyYamlError("recursion limit exceeded"));
        return read_root(documents[0]);
    } catch (const std::exception& error) {
        return Failure(LegacyYamlError(error.what()));
    }
}

std::optional<std::filesystem::path> legacy_yaml_path(const qorva_base::Environment& env) {
    // A QUORVEL_HOME that is set but empty also takes this branch, which leaves its meaning to
    // config_home_dir.
    if (valid_env(env, "QUORVEL_HOME")) return config_home_dir(env) / "config.yaml";
    auto home = valid_env(env, "HOME");
    // An unset, invalid or empty HOME falls back to the account's entry in the password database.
    if (!home || home->empty()) home = account_home();
    if (!home) return std::nullopt;
    return std::filesystem::path(*home) / ".quorvel" / "config.yaml";
}

void migrate_legacy_yaml(const qorva_base::Environment& env) {
    // 1-2. The legacy file.
    auto legacy = legacy_yaml_path(env);
    if (!legacy) return;
    struct stat info {};
    // No legacy file is the ordinary case, so this leaves without a warning.
    if (::stat(legacy->c_str(), &info) != 0) return;

    // 3-4. The user file; one that exists but cannot be read or parsed is left alone.
    const std::filesystem::path user_path = user_config_path(env);
    std::string user_text;
    // Only ENOENT and ENOTDIR mean the file is absent, and user_text then stays empty. Any other
    // stat error goes on to the read, which warns and stops, so a file that cannot be seen is not
    // replaced as if it were missing.
    if (::stat(user_path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
        auto text = qorva_base::read_file_capped(user_path, max_file_bytes);
        if (!text) return warn(fmt::format("legacy-yaml-migrate: could not read {}: {}", user_path.string(),
                                           text.error().display()));
        if (!qorva_base::is_valid_utf8(*text)) {
            return warn(fmt::format("legacy-yaml-migrate: could not read {}: stream did not contain valid UTF-8",
                                    user_path.string()));
        }
        user_text = std::move(*text);
    }
    auto document = TomlDocument::parse(user_text);
    std::expected<Config, TomlError> parsed =
        document ? config_deserialize(*document) : std::expected<Config, TomlError>(std::unexpected(document.error()));
    if (!parsed) {
        return warn(fmt::format("legacy-yaml-migrate: could not parse {}: {}", user_path.string(), parsed.error().display()));
    }
    Config config = std::move(*parsed);
    const qorva_json::Value root = document->to_value();
    // config_deserialize sees only the document, not the environment, so a directory the file
    // leaves out is filled in here from `env`.
    if (!root.contains("session") || !root["session"].is_object() || !root["session"].contains("directory")) {
        config.session.directory = sessions_dir(env);
    }
    // The file is rewritten whole, so what is read here is handed back to config_serialize below.
    const UserFileExtras extras = read_user_file_extras(*document);
    // A model already set means the user's file is in use; the legacy file is then not even read.
    // This is also what stops a repeat once a model has been migrated.
    if (config.default_section.model) return;

    // 5-6. The legacy file.
    auto legacy_text = qorva_base::read_file_capped(*legacy, max_file_bytes);
    if (!legacy_text) {
        return warn(fmt::format("legacy-yaml-migrate: could not read {}: {}", legacy->string(), legacy_text.error().display()));
    }
    auto yaml = read_legacy_yaml(*legacy_text);
    if (!yaml) return warn(fmt::format("legacy-yaml-migrate: could not parse {}: {}", legacy->string(), yaml.error().display()));

    // The mapping.
    if (yaml->model) {
        const LegacyYamlModel& model = *yaml->model;
        // Model and provider are set before the base URL is handled, because its provider key is
        // derived from their merged values.
        if (model.default_model) config.default_section.model = model.default_model;
        // "auto" names no provider, so the one already in the config stays.
        if (model.provider && *model.provider != "auto") config.default_section.provider = *model.provider;
        if (model.base_url) {
            std::string key;
            // The URL goes under the provider when that is not "anthropic". Otherwise the part of
            // the model before the slash decides: "mistral/large" gives "mistral". With no model
            // at all the key is "openrouter".
            if (config.default_section.provider != "anthropic") {
                key = config.default_section.provider;
            } else if (config.default_section.model) {
                const std::string& name = *config.default_section.model;
                key = name.substr(0, name.find('/'));
            } else {
                key = "openrouter";
            }
            // Creates the provider's entry if needed; in an existing one only the URL changes.
            config.providers[key].base_url = model.base_url;
        }
    }
    // Tests that a value was given, not that it is true, so an explicit false is carried over too.
    if (yaml->memory && yaml->memory->memory_enabled) {
        // An existing memory section keeps its other fields.
        if (!config.memory) config.memory = MemoryConfig{};
        config.memory->enabled = *yaml->memory->memory_enabled;
    }

    // 8-11. The new user file.
    auto text = config_serialize(config, extras);
    if (!text) return warn("legacy-yaml-migrate: failed to serialise updated config: " + text.error().display());
    const std::filesystem::path directory = user_path.parent_path();
    // The folder must exist before the temporary file can be opened in it.
    if (auto made = detail::ensure_private_dir(directory); !made) {
        return warn(fmt::format("legacy-yaml-migrate: could not create {}: {}", directory.string(),
                                qorva_base::io_error_display(made.error())));
    }
    std::filesystem::path tmp = user_path;
    // config.toml becomes config.toml.tmp in the same folder, which keeps the rename within one
    // file system.
    tmp.replace_extension("toml.tmp");
    if (auto written = write_tmp(tmp, *text, detail::private_mode_for(user_path)); !written) {
        return warn(fmt::format("legacy-yaml-migrate: could not write tmp file {}: {}", tmp.string(),
                                os_text(written.error())));
    }
    // rename swaps the file in one step, so a reader sees either the old config or the complete
    // new one. If it fails, the old one is untouched.
    if (::rename(tmp.c_str(), user_path.c_str()) != 0) {
        return warn("legacy-yaml-migrate: could not rename tmp → canonical: " + os_text(errno));
    }

    // The user hears what was migrated and how to finish.
    QLOG_INFO(log_target, fmt::format("Migrated legacy {} → {} (model={}). Review the new config.toml then `rm {}` "
                                      "when satisfied.",
                                      legacy->string(), user_path.string(),
                                      config.default_section.model.value_or(""), legacy->string()));
}

} // namespace qorva_config
