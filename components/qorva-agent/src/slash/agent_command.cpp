// The `agent` command: the built-in personas listed or shown, and the wizard for a new one.

#include <fmt/format.h>
#include <qorva_agent/slash/agent_definitions.hpp>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_base/error.hpp>

namespace qorva_agent::slash {

// Turns the arguments of the agent command into a reply text or a bad-invocation error.
// AgentCommand::run picks the branch from the first argument: listing and showing format built-in
// definitions, while `new` hands the two streams to run_agent_wizard and returns its result
// unchanged. The two formatting functions get the agents they print as parameters, so the lookups
// stay in run.
std::string agent_list_text(const std::vector<AgentDefinition>& agents) {
    std::string out = "built-in agents:\n";
    for (const auto& agent : agents)
        out += fmt::format("  {:<24}  {}\n", agent.name, agent.description);
    out += "\nuser agents: use `quorvel-core agent list` from the CLI (or /agent new)";
    return out;
}

std::string agent_show_text(const AgentDefinition& agent) {
    std::string tools;
    for (const auto& tool : agent.allowed_tools) {
        if (!tools.empty()) tools += ", ";
        tools += qorva_base::debug_quote(tool);
    }
    // A limit of 20 shows as Some(20), an absent one as None.
    const std::string max_turns =
        agent.max_turns ? fmt::format("Some({})", *agent.max_turns) : std::string("None");
    return fmt::format("name: {}\ndescription: {}\nmodel: {}\nmax_turns: {}\nallowed_tools: "
                       "[{}]\n\nsystem_prompt:\n{}",
                       agent.name, agent.description, qorva_base::debug_optional(agent.model),
                       max_turns, tools, agent.system_prompt);
}

SlashResult AgentCommand::run(const SlashInvocation& invocation) const {
    const auto& args = invocation.args;
    // The empty check must come first, since it keeps args[0] from being read when there are no
    // arguments; a bare command thus lists the agents.
    if (args.empty() || args[0] == "list")
        return SlashOutcome(SlashReply{agent_list_text(builtin_agents())});
    if (args[0] == "show") {
        if (args.size() < 2)
            return std::unexpected(
                SlashError::bad_invocation("/agent show requires a name (run /agent list)"));
        const auto agent = find_builtin_agent(args[1]);
        if (!agent)
            return std::unexpected(SlashError::bad_invocation(
                fmt::format("no built-in agent named '{}' (run /agent list)", args[1])));
        return SlashOutcome(SlashReply{agent_show_text(*agent)});
    }
    if (args[0] == "new") {
        // Both streams are needed: the wizard locks the input before its first question and prints
        // to the output.
        if (m_in == nullptr || m_out == nullptr)
            return std::unexpected(
                SlashError::bad_invocation(std::string(kAgentWizardNeedsTerminal)));
        return run_agent_wizard(m_in, m_out);
    }
    return std::unexpected(SlashError::bad_invocation(
        fmt::format("/agent: unknown sub-action '{}'. Try: list | show <name> | new", args[0])));
}

} // namespace qorva_agent::slash
