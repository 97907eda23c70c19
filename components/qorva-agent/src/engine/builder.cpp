#include <qorva_agent/engine/builder.hpp>

namespace qorva_agent::engine {

AgentBuilder AgentBuilder::with_provider_factory(ProviderFactory factory) && {
    provider_factory = std::move(factory);
    return std::move(*this);
}

AgentBuilder AgentBuilder::with_session(session::Session session) && {
    resumed_session = std::move(session);
    return std::move(*this);
}

qorva_providers::SharedProvider AgentBuilder::supplied_provider() const {
    if (ready_provider) return ready_provider;
    if (provider_factory) return provider_factory();
    return nullptr;
}

} // namespace qorva_agent::engine
