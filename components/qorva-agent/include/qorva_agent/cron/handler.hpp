#pragma once
// The engine's handler for fired jobs: a slash command goes to the slash-command dispatcher, a
// channel message to the channel sink, a skill to the skill dispatcher. Each collaborator is
// optional.
//
//     auto handler = std::make_shared<EngineCronHandler>(nullptr, skill_dispatcher, nullptr);
//     qorva_cron::spawn_cron_runner(runtime, store, handler, 30s, history);
//
// Without a slash or skill dispatcher the handler logs the fire ("… (no active dispatcher — fire
// logged)") and reports success, so the job's schedule moves on to its next occurrence instead
// of coming due again at every tick. Without a channel sink a channel job fails with "no channel
// sink available". Every failure is
// CronError::Dispatch ("dispatch error: …"). Log target "qorva_agent::cron".

#include <qorva_cron/runner.hpp>

#include <qorva_json/value.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_agent::cron {

inline constexpr std::string_view kCronLogTarget = "qorva_agent::cron";

/// Runs a slash command line; an error text on failure.
class SlashCommandDispatcher {
public:
    virtual ~SlashCommandDispatcher() = default;
    [[nodiscard]] virtual std::expected<void, std::string> run(std::string command) = 0;
};

/// Runs a skill by name with its JSON arguments; an error text on failure.
class SkillDispatcher {
public:
    virtual ~SkillDispatcher() = default;
    [[nodiscard]] virtual std::expected<void, std::string> run(std::string name, nlohmann::json args) = 0;
};

/// Sends one message to a registered chat channel (the channel manager, behind its lock); the
/// channel error's display text on failure.
class CronChannelSink {
public:
    virtual ~CronChannelSink() = default;
    [[nodiscard]] virtual std::expected<void, std::string>
    send(std::string_view channel_name, std::string_view conversation_id, std::string_view text) = 0;
};

class EngineCronHandler final : public qorva_cron::CronHandler {
public:
    EngineCronHandler(std::shared_ptr<SlashCommandDispatcher> slash, std::shared_ptr<SkillDispatcher> skill,
                      std::shared_ptr<CronChannelSink> channels);

    [[nodiscard]] std::expected<qorva_cron::Dispatched, qorva_cron::CronError>
    dispatch(const qorva_cron::TargetRepr& target) override;

private:
    std::shared_ptr<SlashCommandDispatcher> m_slash;
    std::shared_ptr<SkillDispatcher> m_skill;
    std::shared_ptr<CronChannelSink> m_channels;
};

} // namespace qorva_agent::cron
