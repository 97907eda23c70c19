#pragma once
// The lookups a fired job meets in the agent, made ahead of time: whether the channel a job
// sends to is one the process's channel manager holds, and whether the skill it runs resolves
// the way the Skill tool resolves it. `cron add` asks when a job is stored, so that a typo is
// named then rather than at every fire.
//
//     auto lookup = qorva_agent::cron::cron_target_lookup(credentials, working_dir);
//     if (auto missing = qorva_agent::cron::missing_cron_target(target, lookup)) warn(*missing);
//
// Registration builds the channels of ~/.quorvel/channels without starting any (no network).

#include <qorva_channels/manager/manager.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_cron/records.hpp>
#include <qorva_skills/registry/registry.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qorva_agent::cron {

/// The collaborators whose lookups the engine's handler makes at a fire.
struct CronTargetLookup {
    std::shared_ptr<qorva_channels::ChannelManager> channels;
    std::shared_ptr<qorva_skills::SkillRegistry> skills;
};

/// The channels an agent would register (the channel files, through `credentials`; none
/// without a store) and the skills it would find from `working_dir` (built-in and directory
/// skills; those of plugins and MCP servers are not loaded here).
[[nodiscard]] CronTargetLookup
cron_target_lookup(const std::shared_ptr<const qorva_config::CredentialsStore>& credentials,
                   const std::filesystem::path& working_dir);

/// Nothing when the target's channel or skill is found (a slash target always is); else what
/// is missing: "channel 'x' does not exist yet (no channel of that name is registered from
/// ~/.quorvel/channels)" or "skill 'x' does not exist yet (Skill '…' not found. …)".
[[nodiscard]] std::optional<std::string> missing_cron_target(const qorva_cron::TargetRepr& target,
                                                             const CronTargetLookup& lookup);

} // namespace qorva_agent::cron
