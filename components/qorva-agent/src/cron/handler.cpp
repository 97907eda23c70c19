/*
 * Carries out a due cron target by handing it to the slash dispatcher, the channel sink or the
 * skill dispatcher, according to the alternative the target holds. Failures come back as dispatch
 * errors prefixed with the kind of target.
 */
#include <qorva_agent/cron/handler.hpp>

#include <qorva_base/log.hpp>

namespace qorva_agent::cron {

using qorva_cron::CronError;

// Each of the three may be null; dispatch tests the one it needs before using it.
EngineCronHandler::EngineCronHandler(std::shared_ptr<SlashCommandDispatcher> slash,
                                     std::shared_ptr<SkillDispatcher> skill,
                                     std::shared_ptr<CronChannelSink> channels)
    : m_slash(std::move(slash)), m_skill(std::move(skill)), m_channels(std::move(channels)) {}

std::expected<qorva_cron::Dispatched, CronError> EngineCronHandler::dispatch(const qorva_cron::TargetRepr& target) {
    if (const auto* slash = std::get_if<qorva_cron::SlashTarget>(&target)) {
        // Without a slash dispatcher the fire is only logged, yet it counts as performed. Skills
        // are treated the same way below.
        if (!m_slash) {
            QLOG_INFO(kCronLogTarget, "slash cron fired (no active dispatcher — fire logged)",
                      {{"command", slash->command}});
            return qorva_cron::Dispatched::Performed;
        }
        if (auto ran = m_slash->run(slash->command); !ran) return std::unexpected(CronError::dispatch("slash: " + ran.error()));
        QLOG_INFO(kCronLogTarget, "slash cron fired", {{"command", slash->command}});
        return qorva_cron::Dispatched::Performed;
    }
    if (const auto* channel = std::get_if<qorva_cron::ChannelTarget>(&target)) {
        // Unlike the other two kinds, a channel message without a sink is an error, so the caller
        // learns that the text was not delivered.
        if (!m_channels) {
            QLOG_WARN(kCronLogTarget, "channel cron fire dropped — no ChannelManager wired",
                      {{"channel", channel->channel_name}});
            return std::unexpected(CronError::dispatch("no channel sink available"));
        }
        // The channel name also serves as the conversation id.
        if (auto sent = m_channels->send(channel->channel_name, channel->channel_name, channel->text); !sent)
            return std::unexpected(CronError::dispatch("channel send: " + sent.error()));
        QLOG_DEBUG(kCronLogTarget, "channel cron fired", {{"channel", channel->channel_name}});
        return qorva_cron::Dispatched::Performed;
    }
    // The last alternative is taken without a test. A new kind of target needs its own branch
    // above, or std::get throws std::bad_variant_access here.
    const auto& skill = std::get<qorva_cron::SkillTarget>(target);
    if (!m_skill) {
        QLOG_INFO(kCronLogTarget, "skill cron fired (no active dispatcher — fire logged)", {{"skill", skill.name}});
        return qorva_cron::Dispatched::Performed;
    }
    if (auto ran = m_skill->run(skill.name, skill.args); !ran) return std::unexpected(CronError::dispatch("skill: " + ran.error()));
    QLOG_INFO(kCronLogTarget, "skill cron fired", {{"skill", skill.name}});
    return qorva_cron::Dispatched::Performed;
}

} // namespace qorva_agent::cron
