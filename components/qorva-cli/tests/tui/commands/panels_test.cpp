// The slash command panels, approval-mode names and the /model name resolution.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/commands/panels.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using std::chrono::sys_seconds;

qorva_agent::session::SessionMeta session(std::string id, std::int64_t updated, std::uint64_t count, std::string summary) {
    qorva_agent::session::SessionMeta m;
    m.id = std::move(id);
    m.updated_at = qorva_base::SystemTime(std::chrono::seconds(updated));
    m.message_count = count;
    m.summary = std::move(summary);
    return m;
}

TEST(Panels, Goldens) {
    std::string out;
    auto add = [&](const std::string& title, const std::string& text) { out += "== " + title + "\n" + text + "\n"; };
    std::vector<qorva_agent::session::SessionMeta> sessions;
    for (int i = 0; i < 12; ++i)
        sessions.push_back(session(i == 0 ? "0123456789abcdef-long-identifier-36" : "s" + std::to_string(i), 1772874300 + i * 60,
                                   static_cast<std::uint64_t>(i), i == 1 ? "first line\nsecond" : std::string(60, 'x')));
    sessions.push_back(session("same-a", 1772874300 + 11 * 60, 1, "a"));
    add("sessions", sessions_panel(sessions));
    add("sessions empty", sessions_panel({}));
    add("profiles", profiles_panel({{"fast", "openai", "gpt-4o"}, {"bare", "", ""}, {"modelonly", "", "m"}}));
    add("profiles empty", profiles_panel({}));
    EngineLists lists{{{"review", "Reviews code\nmore", true}, {"auto", "Runs itself", false}},
                      {{"docs", true}, {"gone", false}},
                      {{"fmt", "post_tool_use", "post_tool_use"}}};
    EngineLists empty;
    add("mcp", mcp_servers_panel(&lists));
    add("mcp empty", mcp_servers_panel(&empty));
    add("mcp no engine", mcp_servers_panel(nullptr));
    add("providers", providers_panel("OpenAI", std::nullopt));
    add("providers current", providers_panel("openai", std::nullopt));
    add("providers known", providers_panel("openai", std::string_view("OpenAI")));
    add("providers unknown", providers_panel("openai", std::string_view("foo")));
    add("providers empty arg", providers_panel("openai", std::string_view("")));
    add("hooks", hooks_panel(&lists));
    add("hooks empty", hooks_panel(&empty));
    add("hooks no engine", hooks_panel(nullptr));
    add("models vertex", models_panel("vertex", "vertex:opus"));
    add("models anthropic", models_panel("anthropic", "claude-sonnet-4-6"));
    add("models groq", models_panel("groq", "llama"));
    add("models none", models_panel("", "x"));
    const std::uint64_t now = 1'800'000'000;
    add("checkpoints", checkpoints_panel({{"3", "turn end · 2 file(s)", 2, now - 4}, {"2", "b", 1, now - 59},
                                          {"1", "c", 0, now - 61 * 60}, {"0", "d", 5, now - 3 * 86400}, {"9", "e", 1, now + 50}},
                                         std::optional<std::uint64_t>(now)));
    add("checkpoints before 1970", checkpoints_panel({{"1", "x", 1, 5}}, std::optional<std::optional<std::uint64_t>>(std::in_place, std::nullopt)));
    add("checkpoints empty", checkpoints_panel({}));
    add("skills", skills_panel(&lists));
    EngineLists auto_only{{{"auto", "Runs itself", false}}, {}, {}};
    add("skills auto only", skills_panel(&auto_only));
    add("skills empty", skills_panel(&empty));
    add("skills no engine", skills_panel(nullptr));
    CostReport cost{"s", {}, 1.23456};
    for (std::uint64_t t = 1; t <= 7; ++t) cost.per_turn.push_back(CostTurnRow{"m" + std::to_string(t), "anthropic", t, 0.1 * t});
    add("cost", cost_panel(cost));
    add("cost no turns", cost_panel(CostReport{"s", {}, 0.5}));
    add("cost none", cost_panel(std::nullopt));
    add("replay", replay_notice());
    testing::expect_golden("panels", out);
}

TEST(Panels, ModesAndModels) {
    EXPECT_EQ(parse_approval_mode("AUTO-EDIT"), qorva_config::ApprovalMode::AutoEdit);
    EXPECT_EQ(parse_approval_mode("Auto_Edit"), qorva_config::ApprovalMode::AutoEdit);
    EXPECT_EQ(parse_approval_mode(" force"), std::nullopt);
    EXPECT_EQ(parse_approval_mode("autoedit "), std::nullopt);
    EXPECT_EQ(parse_approval_mode("yolo"), qorva_config::ApprovalMode::Force);
    EXPECT_EQ(parse_approval_mode("ask"), qorva_config::ApprovalMode::Default);
    EXPECT_EQ(resolve_model_choice("anthropic", "opus"), (ModelChoice{"claude-opus-4-8", "anthropic:opus"}));
    EXPECT_EQ(resolve_model_choice("anthropic", "openai:gpt4o"), (ModelChoice{"gpt-4o", "openai:gpt4o"}));
    EXPECT_EQ(resolve_model_choice("anthropic", "my-custom-model"), (ModelChoice{"my-custom-model", "my-custom-model"}));
    EXPECT_EQ(short_session_id("12345678"), "12345678");
    EXPECT_EQ(short_session_id("123456789"), "12345678");
    EXPECT_EQ(short_session_id("1234567\xC3\xA9x"), "1234567\xC3\xA9x");
}

} // namespace
} // namespace qorva_cli::tui
