#pragma once
// Agent definitions as far as the `agent` command needs them: the thirteen built-in personas,
// the user agent directory, and the writing of a user agent manifest from a draft.
//
//     auto parent = qorva_agent::slash::find_builtin_agent("architect");
//     auto dir = qorva_agent::slash::user_agents_dir();                 // ~/.quorvel/agents
//     auto path = qorva_agent::slash::render_agent_manifest(draft, *dir); // <dir>/<name>.toml
//
// Definitions are plain values; every operation hands out copies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::slash {

/// A named persona a run can adopt. The field order is the key order of the manifest.
struct AgentDefinition {
    std::string name;
    std::string description;
    std::optional<std::string> model;
    std::string system_prompt;
    std::vector<std::string> allowed_tools;
    std::optional<std::uint32_t> max_turns;

    friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
};

/// The answers of the definition wizard.
struct AgentDraft {
    std::string name{};
    std::string description{};
    std::optional<std::string> inherit_from{};
    std::vector<std::string> extra_tools{};
    std::optional<std::string> system_prompt{};
    std::optional<std::string> model{};
    std::optional<std::uint32_t> max_turns{};
};

/// Why an agent definition could not be resolved, built or written.
class AgentFactoryError {
public:
    enum class Kind {
        InvalidName,       ///< "agent name must be a non-empty kebab-case slug (got {name})"
        InheritNotBuiltin, ///< "inherited agent {name} is not a built-in (run --list-agents)"
        NoHome,            ///< "could not resolve user agent directory (HOME unset?)"
        Write,             ///< "failed to write manifest at {path}: {error}"
        Read,              ///< "failed to read manifest at {path}: {error}"
        Serialise,         ///< "failed to serialise manifest: {error}"
        Parse,             ///< "failed to parse manifest: {error}"
    };

    [[nodiscard]] static AgentFactoryError invalid_name(std::string name);
    [[nodiscard]] static AgentFactoryError inherit_not_builtin(std::string name);
    [[nodiscard]] static AgentFactoryError no_home();
    [[nodiscard]] static AgentFactoryError write(std::filesystem::path path, std::string error);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const AgentFactoryError&, const AgentFactoryError&) = default;

private:
    AgentFactoryError(Kind kind, std::string subject, std::string detail)
        : m_kind(kind), m_subject(std::move(subject)), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_subject; // the name or the path
    std::string m_detail;  // the underlying error's text
};

/// Copies of the thirteen built-in definitions, in pack order.
[[nodiscard]] std::vector<AgentDefinition> builtin_agents();
/// Their names, in the same order.
[[nodiscard]] std::vector<std::string> builtin_agent_names();
/// A copy of the built-in named exactly `name`; nothing otherwise.
[[nodiscard]] std::optional<AgentDefinition> find_builtin_agent(std::string_view name);

/// Non-empty, only "a"–"z", "0"–"9" and "-", neither beginning nor ending with "-".
[[nodiscard]] bool is_valid_agent_name(std::string_view name);

/// `$HOME/.quorvel/agents` (the password database's home when HOME is unset or empty); the
/// no-home error when neither gives one. The directory is not created.
[[nodiscard]] std::expected<std::filesystem::path, AgentFactoryError> user_agents_dir();

/// The definition a draft stands for: the draft's values over those of an optional built-in
/// parent, the parent's tools first and each extra tool once. Writes nothing.
[[nodiscard]] std::expected<AgentDefinition, AgentFactoryError>
build_agent_definition(const AgentDraft& draft);

/// The manifest text of `definition`: keys name, description, model, system_prompt,
/// allowed_tools, max_turns in this order, model and max_turns left out when absent.
[[nodiscard]] std::string agent_manifest_text(const AgentDefinition& definition);

/// Builds the definition, writes it to `<dir>/<name>.toml` (creating the directories, replacing
/// an existing file through a temporary file and a rename) and returns that path.
[[nodiscard]] std::expected<std::filesystem::path, AgentFactoryError>
render_agent_manifest(const AgentDraft& draft, const std::filesystem::path& dir);

} // namespace qorva_agent::slash
