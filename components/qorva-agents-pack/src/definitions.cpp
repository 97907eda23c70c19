/*
 * Turns agent manifests into AgentDefinition values and back, and manages the files that hold
 * them. Reading goes from bytes through a UTF-8 check to the TOML reader; creating goes from a
 * spec through the name check and an optional built-in parent to manifest text and an atomic
 * write. Loading, building and deleting check the name first, since it becomes the file name. The
 * functions keep no state between calls apart from the static field record, and failures come back
 * as values: a plain string from the manifest parser, an AgentPackError elsewhere.
 */
#include <qorva_agents_pack/definitions.hpp>

#include <qorva_agents_pack/manifests.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/toml/codecs.hpp>
#include <qorva_config/toml/record.hpp>
#include <qorva_config/toml/source.hpp>
#include <qorva_config/toml/writer.hpp>
#include <qorva_json/record.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <system_error>
#include <unistd.h>

QORVA_CONFIG_RECORD_CODEC(qorva_agents_pack::AgentDefinition);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_agents_pack::AgentDefinition);

namespace qorva_agents_pack {
namespace {

// Gives, for example, "No such file or directory (os error 2)".
std::string os_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

/// The whole file as text; the read error with the path otherwise (a directory included).
std::expected<std::string, AgentPackError> read_text(const std::filesystem::path& path) {
    std::error_code error;
    // Checked ahead of the open because a file stream may open a directory without complaint on
    // Linux and then yield no text. A path that does not exist gives false here and is reported by
    // the open below.
    if (std::filesystem::is_directory(path, error))
        return std::unexpected(AgentPackError::read(path, os_text(std::make_error_code(std::errc::is_a_directory))));
    std::ifstream in(path, std::ios::binary);
    // `errno` is read straight after the failed open, since a call in between could overwrite the
    // cause.
    if (!in) return std::unexpected(AgentPackError::read(path, os_text(std::error_code(errno, std::generic_category()))));
    std::ostringstream text;
    text << in.rdbuf();
    std::string bytes = text.str();
    // Checked over the whole file, so the TOML reader only gets valid UTF-8 and the error can
    // still name the path.
    if (!qorva_base::is_valid_utf8(bytes))
        return std::unexpected(AgentPackError::read(path, "stream did not contain valid UTF-8"));
    return bytes;
}

/// The part after the last ".", where a name that begins with its only "." has none.
bool has_toml_extension(const std::string& file_name) {
    // "a.b.toml" counts and ".toml" does not, since its only dot is at position 0. The comparison
    // is case-sensitive, so "a.TOML" is skipped.
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return file_name.substr(dot + 1) == "toml";
}

} // namespace

// Describes the manifest to the reader: a file without name, description or system_prompt is
// refused, while the other keys may be missing. The writer, agent_manifest_text, does not use this
// record but lists the keys by hand, so a new field has to be added in both places, and in
// build_agent_definition if a spec can set it.
const qorva_json::Record<AgentDefinition>& AgentDefinition::record() {
    static const auto r = qorva_json::Record<AgentDefinition>("AgentDefinition")
                              .required("name", &AgentDefinition::name)
                              .required("description", &AgentDefinition::description)
                              .optional("model", &AgentDefinition::model)
                              .required("system_prompt", &AgentDefinition::system_prompt)
                              .defaulted("allowed_tools", &AgentDefinition::allowed_tools)
                              .optional("max_turns", &AgentDefinition::max_turns);
    return r;
}

// The constructor is private, so these factories decide what the two text slots mean for each
// kind: the subject is a name or a path, the detail is the underlying error. display() relies on
// that layout.
AgentPackError AgentPackError::invalid_name(std::string name) { return {Kind::InvalidName, std::move(name), {}}; }
AgentPackError AgentPackError::inherit_not_builtin(std::string name) {
    return {Kind::InheritNotBuiltin, std::move(name), {}};
}
AgentPackError AgentPackError::no_home() { return {Kind::NoHome, {}, {}}; }
AgentPackError AgentPackError::write(const std::filesystem::path& path, std::string error) {
    return {Kind::Write, path.string(), std::move(error)};
}
AgentPackError AgentPackError::read(const std::filesystem::path& path, std::string error) {
    return {Kind::Read, path.string(), std::move(error)};
}
AgentPackError AgentPackError::parse(std::string error) { return {Kind::Parse, {}, std::move(error)}; }

std::string AgentPackError::display() const {
    // The switch names each Kind and has no default, so a compiler can warn when a new kind is
    // added without a text. The return after it is reached only by a value outside the
    // enumeration.
    switch (m_kind) {
    case Kind::InvalidName: return fmt::format("agent name must be a non-empty kebab-case slug (got {})", m_subject);
    case Kind::InheritNotBuiltin:
        return fmt::format("inherited agent {} is not a built-in (run --list-agents)", m_subject);
    case Kind::NoHome: return "could not resolve user agent directory (HOME unset?)";
    case Kind::Write: return fmt::format("failed to write manifest at {}: {}", m_subject, m_detail);
    case Kind::Read: return fmt::format("failed to read manifest at {}: {}", m_subject, m_detail);
    case Kind::Serialise: return fmt::format("failed to serialise manifest: {}", m_detail);
    case Kind::Parse: return fmt::format("failed to parse manifest: {}", m_detail);
    }
    return m_detail;
}

std::expected<void, AgentPackError> validate_agent_name(std::string_view name) {
    // The emptiness test comes first because front() and back() on an empty view are undefined.
    bool valid = !name.empty() && name.front() != '-' && name.back() != '-';
    // Once false, `valid` stays false. "my-reviewer" and "a--b" pass; "My-agent", "a_b" and "-a"
    // fail. As "/" and "." fail too, name plus ".toml" is an entry directly inside the agent
    // directory.
    for (const char c : name) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!valid) return std::unexpected(AgentPackError::invalid_name(std::string(name)));
    return {};
}

std::expected<AgentDefinition, std::string> parse_agent_manifest(std::string_view text) {
    auto parsed = qorva_config::read_toml<AgentDefinition>(text, qorva_config::TomlKeyOrder::Document);
    // The reader's own error type ends here. Callers that work on user files wrap the text in
    // AgentPackError::parse; the built-in table prints it as it is.
    if (!parsed) return std::unexpected(parsed.error().display());
    return std::move(*parsed);
}

std::string agent_manifest_text(const AgentDefinition& definition) {
    qorva_config::TomlWriter doc;
    const auto root = qorva_config::TomlWriter::root;
    doc.write_string(root, "name", definition.name);
    doc.write_string(root, "description", definition.description);
    // TOML has no null, so an absent value is expressed by leaving out the key, which the record
    // reads back as absent. The tool list is written even when it is empty.
    if (definition.model) doc.write_string(root, "model", *definition.model);
    doc.write_string(root, "system_prompt", definition.system_prompt);
    doc.write_string_list(root, "allowed_tools", definition.allowed_tools);
    if (definition.max_turns) doc.write_uint(root, "max_turns", *definition.max_turns);
    return doc.render();
}

std::expected<std::filesystem::path, AgentPackError> user_agents_dir() {
    // In the program's folder, which QUORVEL_HOME moves as it moves the cron store.
    auto dir = qorva_config::program_dir();
    if (!dir) return std::unexpected(AgentPackError::no_home());
    return *dir / "agents";
}

std::expected<std::vector<AgentDefinition>, AgentPackError> list_user_agents(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    // A directory that does not exist yet means there are no user agents. Other failures to open
    // it are errors.
    if (error == std::errc::no_such_file_or_directory) return std::vector<AgentDefinition>{};
    if (error) return std::unexpected(AgentPackError::read(dir, os_text(error)));
    std::vector<AgentDefinition> agents;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        if (!has_toml_extension(it->path().filename().string())) continue;
        auto text = read_text(it->path());
        if (!text) return std::unexpected(text.error());
        auto parsed = parse_agent_manifest(*text);
        if (!parsed) return std::unexpected(AgentPackError::parse(parsed.error()));
        agents.push_back(std::move(*parsed));
    }
    // Directory order is unspecified, so the result is sorted by the name inside each manifest,
    // not by the file name. Two files may carry the same name; both are kept.
    std::stable_sort(agents.begin(), agents.end(),
                     [](const AgentDefinition& a, const AgentDefinition& b) { return a.name < b.name; });
    return agents;
}

std::expected<AgentDefinition, AgentPackError> load_user_agent(const std::filesystem::path& dir,
                                                              std::string_view name) {
    // The check precedes the path, so a bad name gives InvalidName and the disk is not touched.
    if (auto valid = validate_agent_name(name); !valid) return std::unexpected(valid.error());
    const auto path = dir / (std::string(name) + ".toml");
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_agent_manifest(*text);
    if (!parsed) return std::unexpected(AgentPackError::parse(parsed.error()));
    return std::move(*parsed);
}

// Each field is taken from the spec, else from the parent, else from a fallback. With the name
// "my-reviewer", the parent "architect" and the tools Read and Bash, the result has architect's
// description, prompt and 12 turns, no model, and the tools Read, Grep, Glob, WebFetch, WebSearch,
// Bash.
std::expected<AgentDefinition, AgentPackError> build_agent_definition(const AgentCreateSpec& spec) {
    if (auto valid = validate_agent_name(spec.name); !valid) return std::unexpected(valid.error());
    std::optional<AgentDefinition> parent;
    if (spec.inherit_from) {
        // Parents are looked up among the built-ins alone, so a user agent cannot be inherited
        // from.
        parent = find_builtin_agent(*spec.inherit_from);
        if (!parent) return std::unexpected(AgentPackError::inherit_not_builtin(*spec.inherit_from));
    }
    AgentDefinition definition;
    definition.name = spec.name;
    // Presence decides, not content: an empty description in the spec still replaces the parent's.
    // The prompt below follows the same rule.
    definition.description = spec.description ? *spec.description
                             : parent         ? parent->description
                                              : "User-defined agent: " + spec.name;
    definition.system_prompt = spec.system_prompt ? *spec.system_prompt
                               : parent           ? parent->system_prompt
                                                  : std::string(default_agent_prompt);
    definition.model = spec.model ? spec.model : parent ? parent->model : std::nullopt;
    definition.max_turns = spec.max_turns ? spec.max_turns : parent ? parent->max_turns : std::nullopt;
    if (parent) definition.allowed_tools = parent->allowed_tools;
    // Appends in the order given and skips a tool already in the list, whether it came from the
    // parent or from earlier in the spec.
    for (const auto& tool : spec.tools)
        if (std::find(definition.allowed_tools.begin(), definition.allowed_tools.end(), tool) ==
            definition.allowed_tools.end())
            definition.allowed_tools.push_back(tool);
    return definition;
}

std::expected<std::filesystem::path, AgentPackError> render_agent_manifest(const std::filesystem::path& dir,
                                                                          const AgentCreateSpec& spec) {
    // The definition is built before the disk is touched, so a refused request leaves no directory
    // behind.
    auto definition = build_agent_definition(spec);
    if (!definition) return std::unexpected(definition.error());
    const std::filesystem::path target = dir / (definition->name + ".toml");
    // The directory has to exist before the file can be written. A failure here is reported with
    // the manifest's path, not the directory's.
    if (auto made = qorva_base::ensure_dir(target.parent_path()); !made)
        return std::unexpected(AgentPackError::write(target, qorva_base::io_error_display(made.error())));
    if (auto written = qorva_base::write_file_atomic(target, agent_manifest_text(*definition)); !written)
        return std::unexpected(AgentPackError::write(target, qorva_base::io_error_display(written.error())));
    return target;
}

std::expected<bool, AgentPackError> delete_user_agent(const std::filesystem::path& dir, std::string_view name) {
    if (auto valid = validate_agent_name(name); !valid) return std::unexpected(valid.error());
    const auto path = dir / (std::string(name) + ".toml");
    std::error_code error;
    // This overload does not throw. For a missing file it returns false and leaves `error` clear,
    // which separates "nothing to delete" from a failed removal.
    const bool removed = std::filesystem::remove(path, error);
    // A failed removal uses the Write kind, so its text begins "failed to write manifest at".
    if (error) return std::unexpected(AgentPackError::write(path, os_text(error)));
    return removed;
}

} // namespace qorva_agents_pack
