/*
 * Checks that a cron target can be looked up without firing it, and that the answer agrees with
 * what a real send would meet. A lookup over a temporary work folder gets one skill file and one
 * registered channel; each case then asks missing_cron_target for a reason, where no value means
 * found. At the end a ManagerChannelSink, over a second manager with the same channel, accepts the
 * known name and rejects the unknown one.
 */
#include <qorva_agent/cron/target_lookup.hpp>

#include <qorva_agent/cron/channel_sink.hpp>
#include <qorva_channels/manager/manager.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace qorva_agent::cron {
namespace {

using qorva_channels::ChannelError;

// The smallest adapter that can be registered: the lookup needs only its name, while send answers
// with a receipt that echoes the conversation, so the sink can succeed without any network.
class QuietChannel final : public qorva_channels::ChannelAdapter {
public:
    explicit QuietChannel(std::string name) : m_name(std::move(name)) {}
    std::string name() const override { return m_name; }
    std::string kind() const override { return "quiet"; }
    std::expected<void, ChannelError> start(const qorva_runtime::CancelToken&) override { return {}; }
    std::expected<void, ChannelError> stop() override { return {}; }
    std::expected<std::vector<qorva_channels::ChannelEvent>, ChannelError> poll_events() override { return {}; }
    std::expected<qorva_channels::SendReceipt, ChannelError> send(qorva_channels::OutgoingMessage message,
                                                                  const qorva_runtime::CancelToken&) override {
        return qorva_channels::SendReceipt{"m1", message.conversation_id, 0};
    }
    std::string_view config_schema() const override { return "{}"; }

private:
    std::string m_name;
};

TEST(CronTargetLookup, NamesTheChannelOrSkillAFireWouldNotFind) {
    qorva_testkit::TempHome home;
    const auto work = home.root() / "work";
    std::filesystem::create_directories(work / ".quorvel-core" / "skills" / "deploy");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the lookup below is built.
    std::ofstream(work / ".quorvel-core" / "skills" / "deploy" / "SKILL.md")
        << "---\nname: deploy\ndescription: ships it\n---\nShip $ARGUMENTS.\n";
    auto lookup = cron_target_lookup(nullptr, work);
    // Registered after the lookup was made; the cases still find it because they go through the
    // manager that the lookup points to.
    lookup.channels->register_channel(std::make_unique<QuietChannel>("team"));

    struct Case {
        qorva_cron::TargetRepr target;
        std::optional<std::string> starts; // nothing: found
    };
    // Channel names compare exactly, so "Team" is missing although "team" exists. Skill names lose
    // their leading slash, so "/deploy" finds deploy. A slash command is reported as found here.
    const Case cases[] = {
        {qorva_cron::ChannelTarget{"team", "standup"}, std::nullopt},
        {qorva_cron::ChannelTarget{"nochannel", "hello"},
         "channel 'nochannel' does not exist yet (no channel of that name is registered from ~/.quorvel/channels)"},
        {qorva_cron::ChannelTarget{"Team", "hello"}, "channel 'Team' does not exist yet"},
        {qorva_cron::SkillTarget{"deploy", nlohmann::json::object()}, std::nullopt},
        {qorva_cron::SkillTarget{"/deploy", "now"}, std::nullopt},
        {qorva_cron::SkillTarget{"hello", nlohmann::json::object()}, std::nullopt}, // built in
        {qorva_cron::SkillTarget{"no-such-skill", nlohmann::json::object()},
         "skill 'no-such-skill' does not exist yet (Skill 'no-such-skill' not found."},
        {qorva_cron::SlashTarget{"/status"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto missing = missing_cron_target(c.target, lookup);
        if (!c.starts) {
            EXPECT_EQ(missing, std::nullopt);
            // Skips the assertions below, which require a reason to be present.
            continue;
        }
        ASSERT_TRUE(missing.has_value()) << *c.starts;
        // Compares the start only, so the cases need not spell out the rest of a message.
        EXPECT_TRUE(missing->starts_with(*c.starts)) << *missing;
    }

    // The handler's own sink misses exactly the channels the lookup names.
    ManagerChannelSink sink(std::make_shared<qorva_channels::SharedChannelManager>(std::move(
        [&] {
            // A ChannelManager of its own, filled like the lookup's, because the sink takes over
            // the manager it is given.
            auto manager = std::make_unique<qorva_channels::ChannelManager>();
            manager->register_channel(std::make_unique<QuietChannel>("team"));
            return manager;
        }())));
    EXPECT_TRUE(sink.send("team", "team", "hi"));
    // The sink words the failure differently from the lookup; what has to agree is which names
    // fail.
    EXPECT_EQ(sink.send("nochannel", "nochannel", "hi").error(), "config: unknown channel: nochannel");
}

} // namespace
} // namespace qorva_agent::cron
