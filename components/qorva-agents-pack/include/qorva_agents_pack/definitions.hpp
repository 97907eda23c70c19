#pragma once
// Agent definitions: the record of a persona, its manifest file (one TOML file per agent in
// `~/.quorvel/agents`), the name rule, and listing, loading, building, writing and deleting user
// agents.
//
//     auto dir = qorva_agents_pack::user_agents_dir();   // $QUORVEL_HOME/agents, else ~/.quorvel/agents
//     auto agents = qorva_agents_pack::list_user_agents(*dir);               // sorted by name
//     auto path = qorva_agents_pack::render_agent_manifest(*dir, {.name = "my-reviewer",
//                                                                 .inherit_from = "architect"});
//
// Every failure is an AgentPackError; nothing is logged here. A listing that meets one
// unreadable or invalid file returns that error and no definitions.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_json {
template <class T>
class Record;
} // namespace qorva_json

namespace qorva_agents_pack {

/// A named persona. The field order is the key order of the manifest.
struct AgentDefinition {
    std::string name;
    std::string description;
    std::optional<std::string> model;
    std::string system_prompt;
    std::vector<std::string> allowed_tools;
    std::optional<std::uint32_t> max_turns;

    friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
    static const qorva_json::Record<AgentDefinition>& record();
};

/// The request to create a user agent.
struct AgentCreateSpec {
    std::string name{};
    std::optional<std::string> description{};
    std::optional<std::string> inherit_from{};
    std::optional<std::string> system_prompt{};
    std::optional<std::string> model{};
    std::optional<std::uint32_t> max_turns{};
    std::vector<std::string> tools{}; ///< extra tools beyond the inherited ones
    friend bool operator==(const AgentCreateSpec&, const AgentCreateSpec&) = default;
};

class AgentPackError {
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

    [[nodiscard]] static AgentPackError invalid_name(std::string name);
    [[nodiscard]] static AgentPackError inherit_not_builtin(std::string name);
    [[nodiscard]] static AgentPackError no_home();
    [[nodiscard]] static AgentPackError write(const std::filesystem::path& path, std::string error);
    [[nodiscard]] static AgentPackError read(const std::filesystem::path& path, std::string error);
    [[nodiscard]] static AgentPackError parse(std::string error);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;
    friend bool operator==(const AgentPackError&, const AgentPackError&) = default;

private:
    AgentPackError(Kind kind, std::string subject, std::string detail)
        : m_kind(kind), m_subject(std::move(subject)), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_subject;
    std::string m_detail;
};

/// The prompt of an agent created without one and without a parent (53 characters).
inline constexpr std::string_view default_agent_prompt =
    "You are an assistant. Be terse and direct. No filler.";

/// Non-empty, only "a"–"z", "0"–"9" and "-", neither beginning nor ending with "-".
[[nodiscard]] std::expected<void, AgentPackError> validate_agent_name(std::string_view name);

/// One manifest text as a definition, or the TOML reader's error text.
[[nodiscard]] std::expected<AgentDefinition, std::string> parse_agent_manifest(std::string_view text);

/// The manifest text: name, description, model, system_prompt, allowed_tools, max_turns in this
/// order, model and max_turns left out when absent.
[[nodiscard]] std::string agent_manifest_text(const AgentDefinition& definition);

/// `agents` in the program's folder (`qorva_config::program_dir`): `$QUORVEL_HOME/agents` when
/// QUORVEL_HOME is set, else `$HOME/.quorvel/agents` (the password database's home when HOME is
/// unset or empty); the no-home error when there is none. Not created here.
[[nodiscard]] std::expected<std::filesystem::path, AgentPackError> user_agents_dir();

/// The `*.toml` files of `dir` (empty when it does not exist), sorted by name (stable).
[[nodiscard]] std::expected<std::vector<AgentDefinition>, AgentPackError>
list_user_agents(const std::filesystem::path& dir);

/// `<dir>/<name>.toml`, as parsed (even when its `name` differs from the file's).
[[nodiscard]] std::expected<AgentDefinition, AgentPackError> load_user_agent(const std::filesystem::path& dir,
                                                                            std::string_view name);

/// The request over an optional built-in parent; writes nothing.
[[nodiscard]] std::expected<AgentDefinition, AgentPackError> build_agent_definition(const AgentCreateSpec& spec);

/// Builds the definition and writes `<dir>/<name>.toml` (creating the directories, replacing an
/// existing file through a temporary file and a rename); returns the path.
[[nodiscard]] std::expected<std::filesystem::path, AgentPackError>
render_agent_manifest(const std::filesystem::path& dir, const AgentCreateSpec& spec);

/// Removes `<dir>/<name>.toml`: true when a file was removed, false when there was none.
[[nodiscard]] std::expected<bool, AgentPackError> delete_user_agent(const std::filesystem::path& dir,
                                                                   std::string_view name);

} // namespace qorva_agents_pack
