/*
 * Tells whether the channel or skill a cron job points at exists, without running the job. One
 * function gathers the registered channels and the skill catalog for a working directory; the
 * other tests a target against that lookup, returning nullopt when nothing is missing and
 * otherwise a sentence for the user.
 */
#include <qorva_agent/cron/target_lookup.hpp>

#include <qorva_agent/skill_tool/skill_tool.hpp>
#include <qorva_base/log.hpp>
#include <qorva_channels_registry/registry.hpp>
#include <qorva_skills/bundled/bundled.hpp>
#include <qorva_skills/loader/catalog.hpp>

#include <fmt/format.h>

namespace qorva_agent::cron {

CronTargetLookup cron_target_lookup(const std::shared_ptr<const qorva_config::CredentialsStore>& credentials,
                                    const std::filesystem::path& working_dir) {
    CronTargetLookup lookup;
    lookup.channels = std::make_shared<qorva_channels::ChannelManager>();
    // Without credentials no registration takes place, and a failed one is only logged. The lookup
    // is returned either way, and a channel that did not get registered is later reported as
    // missing.
    if (credentials) {
        if (auto count = qorva_channels_registry::auto_register_default(*lookup.channels, credentials); !count) {
            QLOG_DEBUG("qorva_agent::cron", "channel files could not be listed for the target lookup",
                       {{"error", count.error().display()}});
        }
    }
    qorva_skills::init_bundled_skills();
    lookup.skills = std::make_shared<qorva_skills::SkillRegistry>(qorva_skills::load_catalog(working_dir, {}));
    // Sibling projects' skills resolve too, as in the agent's registry.
    if (working_dir.has_parent_path() && working_dir.parent_path() != working_dir)
        lookup.skills->skills_root = working_dir.parent_path();
    return lookup;
}

std::optional<std::string> missing_cron_target(const qorva_cron::TargetRepr& target, const CronTargetLookup& lookup) {
    if (const auto* channel = std::get_if<qorva_cron::ChannelTarget>(&target)) {
        // The channel sink sends through the manager, which knows a channel by its exact name.
        if (lookup.channels && lookup.channels->has_channel(channel->channel_name)) return std::nullopt;
        return fmt::format("channel '{}' does not exist yet (no channel of that name is registered from "
                           "~/.quorvel/channels)",
                           channel->channel_name);
    }
    if (const auto* skill = std::get_if<qorva_cron::SkillTarget>(&target)) {
        // Leading slashes are dropped for the search alone: "/deploy" and "deploy" resolve alike,
        // while the message quotes the name as it was written.
        std::string_view bare = skill->name;
        while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
        if (!lookup.skills) return fmt::format("skill '{}' does not exist yet", skill->name);
        auto resolved = skill_tool::resolve_skill_ref(*lookup.skills, bare, bare);
        if (resolved) return std::nullopt;
        return fmt::format("skill '{}' does not exist yet ({})", skill->name, resolved.error().text);
    }
    // Other kinds of target are not looked up, so they count as present.
    return std::nullopt;
}

} // namespace qorva_agent::cron
