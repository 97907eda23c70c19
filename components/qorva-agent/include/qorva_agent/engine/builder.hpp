#pragma once
// The record a run mode fills and hands to the bootstrap, which turns it into an engine.
//
//     qorva_agent::engine::AgentBuilder builder;  // provider_name, project_root, sink filled in
//     builder = std::move(builder)
//                   .with_provider_factory([] { return make_provider(); })
//                   .with_session(std::move(resumed));
//     // the bootstrap: ready_provider, else the factory, else the configured chain
//
// The builder is a plain value: each setter takes it by value, replaces one field (the old
// value is released) and hands it back.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qorva_agent/session/session.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_providers/provider.hpp>
#include <string>
#include <vector>

namespace qorva_plugin_api {
class PluginRuntimes;
} // namespace qorva_plugin_api

namespace qorva_agent::engine {

/// A further directory the run may draw on, with a one-word tag saying what for.
struct ExtraDir {
    std::filesystem::path path;
    /// "skills": its ".quorvel-core/skills" folder joins the skill catalog and the watcher.
    std::string tag;

    friend bool operator==(const ExtraDir&, const ExtraDir&) = default;
};

struct AgentBuilder {
    using ProviderFactory = std::function<qorva_providers::SharedProvider()>;

    /// The configured provider's name: names the provider chain and goes into new sessions.
    std::string provider_name;
    /// The run's working directory: memory paths derive from it and sessions record it.
    std::string project_root;
    /// A session to resume; absent for a fresh one.
    std::optional<session::Session> resumed_session;
    /// What the disk held of it when it was loaded (`SessionStore::load_session` with a
    /// record): its saves check that the file is still that one.
    std::optional<session::SessionOnDisk> resumed_disk;
    /// Where the engine reports the run.
    std::shared_ptr<const qorva_protocol::OutputSink> sink;
    /// Used as the engine's provider when present; nothing is built then.
    qorva_providers::SharedProvider ready_provider;
    /// Builds the provider when there is no ready one.
    ProviderFactory provider_factory;
    /// Further directories; the bootstrap uses only those that are directories.
    std::vector<ExtraDir> extra_dirs;
    /// Watches every operation of the session's memory once the store is open (it replaces the
    /// trace observer there).
    std::shared_ptr<qorva_memory::MemoryOpObserver> observer;
    /// What starts on-disk plugins (WebAssembly components, subprocesses, MCP bridges); the
    /// program hands in its own. Null: every start answers that the runtime is not available in
    /// this build.
    std::shared_ptr<const qorva_plugin_api::PluginRuntimes> plugin_runtimes;
    /// The run answers the one message it was started with and ends (the one-shot): the skill
    /// watcher, whose changes apply only at the next session start, is not started for it. (The
    /// external-edit watcher and the cron runner stay: the edits made while the model thinks go
    /// back with the tool results of the same run, and a run that lasts past the runner's tick
    /// fires the jobs due.)
    bool single_message = false;

    /// This builder with `factory` set (a factory set before is released).
    [[nodiscard]] AgentBuilder with_provider_factory(ProviderFactory factory) &&;
    /// This builder with `session` as the session to resume (one set before is released), and
    /// `read`, what its load found on the disk.
    [[nodiscard]] AgentBuilder with_session(session::Session session,
                                            std::optional<session::SessionOnDisk> read = std::nullopt) &&;
    /// This builder with `dir` added to the extra directories.
    [[nodiscard]] AgentBuilder with_extra_dir(std::filesystem::path dir, std::string tag) &&;
    /// This builder with `observer` as the memory observer (one set before is released).
    [[nodiscard]] AgentBuilder with_observer(std::shared_ptr<qorva_memory::MemoryOpObserver> observer) &&;

    /// The paths of the extra directories tagged `tag` that are directories now, in order.
    [[nodiscard]] std::vector<std::filesystem::path> existing_dirs(std::string_view tag) const;

    /// The provider the bootstrap uses when it builds none from the configuration:
    /// `ready_provider`, else the factory's, else null. The factory is called only without a
    /// ready provider.
    [[nodiscard]] qorva_providers::SharedProvider supplied_provider() const;
};

} // namespace qorva_agent::engine
