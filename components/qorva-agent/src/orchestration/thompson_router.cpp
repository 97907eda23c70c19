#include <qorva_agent/orchestration/thompson_router.hpp>

namespace qorva_agent::orchestration {

std::optional<OrchestrationTemplate> ThompsonTemplateRouter::choose(std::string_view request) {
    auto kind = m_router.choose(request);
    if (!kind) return std::nullopt;
    // The two enumerations share their values: Direct 0 … Hierarchical 4.
    return static_cast<OrchestrationTemplate>(static_cast<std::uint8_t>(*kind));
}

} // namespace qorva_agent::orchestration
