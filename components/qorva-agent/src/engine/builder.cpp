/*
 * Collects the parts an agent is built from. The with_ steps run on an rvalue builder and pass it
 * on by move, so they chain, and the builder they were called on must not be used afterwards.
 */
#include <qorva_agent/engine/builder.hpp>

namespace qorva_agent::engine {

AgentBuilder AgentBuilder::with_provider_factory(ProviderFactory factory) && {
    provider_factory = std::move(factory);
    return std::move(*this);
}

AgentBuilder AgentBuilder::with_session(session::Session session, std::optional<session::SessionOnDisk> read) && {
    resumed_session = std::move(session);
    resumed_disk = std::move(read);
    return std::move(*this);
}

AgentBuilder AgentBuilder::with_extra_dir(std::filesystem::path dir, std::string tag) && {
    extra_dirs.push_back(ExtraDir{std::move(dir), std::move(tag)});
    return std::move(*this);
}

AgentBuilder AgentBuilder::with_observer(std::shared_ptr<qorva_memory::MemoryOpObserver> next) && {
    observer = std::move(next);
    return std::move(*this);
}

std::vector<std::filesystem::path> AgentBuilder::existing_dirs(std::string_view tag) const {
    std::vector<std::filesystem::path> dirs;
    for (const auto& dir : extra_dirs) {
        // With an error code the check does not throw; a directory that cannot be examined is left
        // out like a missing one.
        std::error_code error;
        if (dir.tag == tag && std::filesystem::is_directory(dir.path, error)) dirs.push_back(dir.path);
    }
    return dirs;
}

qorva_providers::SharedProvider AgentBuilder::supplied_provider() const {
    // A ready provider wins over the factory, which is called anew each time. With neither, the
    // result is null.
    if (ready_provider) return ready_provider;
    if (provider_factory) return provider_factory();
    return nullptr;
}

} // namespace qorva_agent::engine
