// The wizard's drafts as creation requests of the agent pack.

#include <qorva_agent/slash/agent_definitions.hpp>

namespace qorva_agent::slash {

bool is_valid_agent_name(std::string_view name) {
    return qorva_agents_pack::validate_agent_name(name).has_value();
}

qorva_agents_pack::AgentCreateSpec create_spec_of(const AgentDraft& draft) {
    qorva_agents_pack::AgentCreateSpec spec;
    spec.name = draft.name;
    // The wizard refuses a blank description, so an empty one only comes from other callers that
    // leave it to the parent or the generic text.
    if (!draft.description.empty()) spec.description = draft.description;
    spec.inherit_from = draft.inherit_from;
    spec.system_prompt = draft.system_prompt;
    spec.model = draft.model;
    spec.max_turns = draft.max_turns;
    spec.tools = draft.extra_tools;
    return spec;
}

std::expected<AgentDefinition, AgentFactoryError> build_agent_definition(const AgentDraft& draft) {
    return qorva_agents_pack::build_agent_definition(create_spec_of(draft));
}

std::expected<std::filesystem::path, AgentFactoryError>
render_agent_manifest(const AgentDraft& draft, const std::filesystem::path& dir) {
    return qorva_agents_pack::render_agent_manifest(dir, create_spec_of(draft));
}

} // namespace qorva_agent::slash
