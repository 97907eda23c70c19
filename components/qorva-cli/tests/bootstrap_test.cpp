// The engine settings taken from the configuration.

#include <qorva_cli/bootstrap.hpp>

#include <qorva_agent/engine/engine.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qorva_cli {
namespace {

namespace qe = qorva_agent::engine;

TEST(SettingsFromConfig, CarriesEveryConfiguredValue) {
    qorva_config::LoadedConfig config;
    config.model = "claude-test";
    config.system_prompt = "be brief";
    config.max_turns = 7;
    config.max_tokens = 1234;
    config.tools.auto_approve = true;
    config.tools.allow_list = {"Read"};
    config.session.max_sessions = 9;
    config.approval_mode = qorva_config::ApprovalMode::Default;
    const qe::AgentSettings settings = settings_from_config(config);
    EXPECT_EQ(settings.model, "claude-test");
    EXPECT_EQ(settings.system_prompt, std::optional<std::string>("be brief"));
    EXPECT_EQ(settings.max_turns, std::optional<std::uint64_t>(7));
    EXPECT_EQ(settings.max_tokens, 1234u);
    EXPECT_EQ(settings.tools, config.tools);
    EXPECT_EQ(settings.session, config.session);
    EXPECT_EQ(settings.compact, config.compact);
    EXPECT_EQ(settings.provider_compat, config.compat);
    EXPECT_EQ(settings.observability, config.observability);
}

} // namespace
} // namespace qorva_cli
