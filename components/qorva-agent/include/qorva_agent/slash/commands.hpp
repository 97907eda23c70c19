#pragma once
// The eight built-in slash commands. Each reads only the args of its invocation and answers
// with an outcome or an error; `memory`, `plugin` and `skill` report on an optional handle and
// answer fixed texts without it. Only `agent new` (the definition wizard, which talks to the
// terminal itself) and `memory` (which waits on memory operations) do work of their own.
//
//     qorva_agent::slash::StyleCommand style;
//     style.run({"style", {"terse"}});   // SlashSetStyle{"Respond in a terse style."}

#include <cstdio>
#include <expected>
#include <memory>
#include <qorva_agent/slash/registry.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_memory {
class Memory;
} // namespace qorva_memory

namespace qorva_agents_pack {
struct AgentDefinition;
} // namespace qorva_agents_pack

namespace qorva_agent::slash {

using AgentDefinition = qorva_agents_pack::AgentDefinition;

class PluginRegistry;
class SkillRegistry;

/// The fixed text of `/help`.
[[nodiscard]] std::string_view slash_help_text();

class HelpCommand final : public SlashCommand {
public:
    [[nodiscard]] std::string_view name() const override { return "help"; }
    [[nodiscard]] std::string_view description() const override { return "Show this help."; }
    [[nodiscard]] SlashResult run(const SlashInvocation& invocation) const override;
};

class StyleCommand final : public SlashCommand {
public:
    [[nodiscard]] std::string_view name() const override { return "style"; }
    [[nodiscard]] std::string_view description() const override {
        return "Set the response style (terse / playful / focused / match-me).";
    }
    [[nodiscard]] SlashResult run(const SlashInvocation& invocation) const override;
};

class ExitCommand final : public SlashCommand {
public:
    [[nodiscard]] std::string_view name() const override { return "exit"; }
    [[nodiscard]] std::string_view description() const override { return "Exit the session."; }
    [[nodiscard]] SlashResult run(const SlashInvocation& invocation) const override;
};

class ClearCommand final : public SlashCommand {
public:
    [[nodiscard]] std::string_view name() const override { return "clear"; }
    [[nodiscard]] std::string_view description() const override { return "Clear the screen."; }
    [[nodiscard]] SlashResult run(const SlashInvocation& invocation) const override;
};

class PluginCommand final : public SlashCommand {
public:
    explicit PluginCommand(std::shared_ptr<const PluginRegistry> plugins = nullptr)
        : m_plugins(std::move(plugins)) {}
    [[nodiscard]] std::string_view name() const override { return "plugin"; }
    [[nodiscard]] std::string_view description() const override {
        return "List / install / remove plugins.";
    }
    [[nodiscard]] SlashResult run(const SlashInvocation& invocation) const override;

private:
    std::shared_ptr<const PluginRegistry> m_plugins;
};

class SkillCommand final : public SlashCommand {
public:
    explicit SkillCommand(std::shared_ptr<const SkillRegistry> skills = nullptr)
        : m_skills(std::move(skills)) {}
    [[nodiscard]] std::string_view name() const override { return "skill"; }
    [[nodiscard]] std::string_view description() const override {
        return "List / show / run a skill.";
    }
    [[nodiscard]] SlashResult run(const SlashInvocation& invocation) const override;

private:
    std::shared_ptr<const SkillRegistry> m_skills;
};

/// `agent list`, `agent show <name>` and the `agent new` wizard, which prompts on `out` and
/// reads the answers from `in` (the process's standard streams unless a test gives others).
/// With a null `in` or `out` there is no terminal to talk to (the host protocol owns standard
/// input and output): `agent new` is then refused with kAgentWizardNeedsTerminal instead of
/// reading protocol lines as answers.

/// The `agent list` reply for `agents`: each name padded to 24 characters (a longer one written
/// whole), two spaces, the description; then the pointer to the user agents.
[[nodiscard]] std::string agent_list_text(const std::vector<AgentDefinition>& agents);
/// The `agent show` reply: name, description, model, max_turns and allowed_tools in their debug
/// forms, an empty line, then "system_prompt:" and the prompt.
[[nodiscard]] std::string agent_show_text(const AgentDefinition& agent);

inline constexpr std::string_view kAgentWizardNeedsTerminal =
    "/agent new needs an interactive terminal; run it from the line prompt (--no-tui) instead";

class AgentCommand final : public SlashCommand {
public:
    explicit AgentCommand(std::FILE* in = stdin, std::FILE* out = stdout) : m_in(in), m_out(out) {}
    [[nodiscard]] std::string_view name() const override { return "agent"; }
    [[nodiscard]] std::string_view description() const override {
        return "List, show, or create an agent.";
    }
    [[nodiscard]] SlashResult run(const SlashInvocation& invocation) const override;

private:
    std::FILE* m_in;
    std::FILE* m_out;
};

/// Why `agent new` stopped; its display text becomes the message of a BadInvocation.
class AgentWizardError {
public:
    enum class Kind {
        Aborted, ///< "interactive flow aborted at step '{step}'"
        Io,      ///< "io: {error}"
        Factory, ///< "factory: {error}"
        Invalid, ///< the wizard's own refusal, as its message says
    };

    [[nodiscard]] static AgentWizardError aborted(std::string_view step);
    [[nodiscard]] static AgentWizardError io(std::string error);
    [[nodiscard]] static AgentWizardError factory(std::string error);
    [[nodiscard]] static AgentWizardError invalid(std::string message);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const AgentWizardError&, const AgentWizardError&) = default;

private:
    AgentWizardError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

/// The definition wizard: six questions on `out`, answers from `in` (locked for the whole run),
/// the manifest saved in the user agent directory. The reply text on success. A failure to
/// resolve the directory comes back as the BadInvocation "could not resolve user-agent dir: …"
/// before anything is printed.
[[nodiscard]] SlashResult run_agent_wizard(std::FILE* in, std::FILE* out);

/// The report of `/memory show`: the procedural section (project tier) and the core section,
/// each line ending with a line feed; a failing section shows its error and the other goes on.
[[nodiscard]] std::string slash_memory_report(const qorva_memory::Memory& memory);

class MemoryCommand final : public SlashCommand {
public:
    explicit MemoryCommand(std::shared_ptr<const qorva_memory::Memory> memory = nullptr)
        : m_memory(std::move(memory)) {}
    [[nodiscard]] std::string_view name() const override { return "memory"; }
    [[nodiscard]] std::string_view description() const override {
        return "Inspect or clear memory partitions.";
    }
    [[nodiscard]] SlashResult run(const SlashInvocation& invocation) const override;

private:
    std::shared_ptr<const qorva_memory::Memory> m_memory;
};

} // namespace qorva_agent::slash
