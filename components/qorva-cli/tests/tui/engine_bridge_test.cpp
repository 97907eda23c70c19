// The terminal UI's engine bridge against a real engine that talks to a scripted Anthropic server
// on 127.0.0.1: turns, failures, cancellation, compaction and the answers to approvals.

#include "cli_process.hpp"

#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_cli/tui/engine_bridge.hpp>
#include <qorva_cli/tui/event_bridge.hpp>
#include <qorva_cli/tui/commands/run.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>

#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_config/paths.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace qorva_cli::tui {
namespace {
namespace engine_bridge_test {

namespace ev = qorva_protocol::event;
namespace qp = qorva_protocol;
namespace qe = qorva_agent::engine;

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    qorva_runtime::Runtime runtime;
    std::shared_ptr<MutedTurns> muted = std::make_shared<MutedTurns>();
    std::optional<EventReceiver> rx;
    std::shared_ptr<qp::ApprovalRegistry> approvals = std::make_shared<qp::ApprovalRegistry>(std::chrono::seconds(300));
    std::shared_ptr<EngineBridge> bridge;
    std::shared_ptr<qorva_agent::bootstrap::BootstrapResult> boot;

    Fixture() {
        auto [tx, receiver] = qorva_runtime::unbounded_channel<qp::ProtocolEvent>();
        rx.emplace(std::move(receiver));
        qorva_config::LoadedConfig config;
        config.model = "claude-sonnet-4-6";
        qe::AgentBuilder builder;
        builder.provider_name = "anthropic";
        builder.project_root = home.dir().make_dir("proj").string();
        builder.sink = std::make_shared<ChannelSink>(tx, muted);
        builder.ready_provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
            "test", server.url(), config.compat, config.debug);
        auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
        if (!built) throw std::runtime_error(built.error().display());
        boot = std::make_shared<qorva_agent::bootstrap::BootstrapResult>(std::move(*built));
        boot->engine.set_model("claude-sonnet-4-6");
        auto locked = std::make_shared<LockedEngine>();
        locked->engine = &boot->engine;
        locked->owner = boot;
        bridge = std::make_shared<EngineBridge>(locked, approvals, tx, runtime, muted);
    }

    /// Events until (and with) the stream end of `id`; fails the test after 20 s.
    std::vector<qp::ProtocolEvent> until_end(std::string_view id) {
        std::vector<qp::ProtocolEvent> out;
        for (int i = 0; i < 2000; ++i) {
            auto e = rx->recv_for(std::chrono::milliseconds(10), qorva_runtime::CancelToken::never());
            if (!e) continue;
            out.push_back(*e);
            if (auto* end = std::get_if<ev::StreamEnd>(&*e); end && end->msg_id == id) return out;
        }
        ADD_FAILURE() << "no stream end for " << id;
        return out;
    }
    /// The model of the next request the engine sends, which must reach the scripted server.
    std::string next_request_model(const std::string& turn) {
        // A turn whose end was posted may still be leaving its task: a turn given meanwhile
        // would be dropped.
        for (int i = 0; i < 2000 && bridge->turn_in_progress(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server.enqueue(qorva_cli::testing::text_answer("ok", 1, 1));
        const std::size_t before = server.requests().size();
        bridge->submit_turn("hi", turn);
        (void)until_end(turn);
        EXPECT_TRUE(server.wait_for_requests(before + 1, std::chrono::seconds(10)));
        if (server.requests().size() <= before) return "";
        return server.requests().at(before).json_body().value("model", "");
    }
    std::optional<qp::ProtocolEvent> next() {
        for (int i = 0; i < 2000; ++i)
            if (auto e = rx->recv_for(std::chrono::milliseconds(10), qorva_runtime::CancelToken::never())) return *e;
        return std::nullopt;
    }
};

std::vector<std::string> kinds(const std::vector<qp::ProtocolEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(qp::event_type_name(e));
    return out;
}

TEST(EngineBridge, ATurnStreamsAndEndsWithItsId) {
    Fixture f;
    f.server.enqueue(qorva_cli::testing::text_answer("Hi there", 12, 4));
    f.bridge->submit_turn("hello", "tui-1");
    const auto events = f.until_end("tui-1");
    EXPECT_EQ(kinds(events).front(), "stream_start");
    bool text = false;
    for (const auto& e : events)
        if (auto* d = std::get_if<ev::TextDelta>(&e)) text = text || d->text == "Hi there";
    EXPECT_TRUE(text);
    EXPECT_EQ(std::get<ev::StreamEnd>(events.back()),
              (ev::StreamEnd{"tui-1", qp::StreamFinishReason::Stop, qp::ProtocolUsage{12, 4, std::nullopt, std::nullopt}}));
    EXPECT_EQ(qorva_cli::testing::user_texts(f.server.requests().at(0)), "hello|");
}

TEST(EngineBridge, AFailingTurnPostsOneErrorThenItsStreamEnd) {
    Fixture f;
    f.server.enqueue(qorva_testkit::Response::json(
        400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad request"}})"));
    f.bridge->submit_turn("hello", "tui-1");
    auto events = f.until_end("tui-1");
    ASSERT_GE(events.size(), 2u);
    const auto& error = std::get<ev::Error>(events[events.size() - 2]);
    EXPECT_EQ(error.msg_id, std::optional<std::string>("tui-1"));
    EXPECT_EQ(error.error.code, "engine_error");
    EXPECT_FALSE(error.error.retryable);
    EXPECT_NE(error.error.message.find("bad request"), std::string::npos) << error.error.message;
    EXPECT_EQ(std::get<ev::StreamEnd>(events.back()), (ev::StreamEnd{"tui-1", qp::StreamFinishReason::Error, std::nullopt}));
}

// The UI showed "Error: API 401: invalid x-api-key" with no word of where the key came from, and
// the 404 sent the user to a command line it was not at.
TEST(EngineBridge, AWrongModelAndAWrongKeyAreWordedForTheUi) {
    Fixture f;
    f.bridge->engine()->party = {"anthropic", "", "the variable ANTHROPIC_API_KEY"};
    f.server.enqueue(qorva_testkit::Response::json(
        404, R"({"type":"error","error":{"type":"not_found_error","message":"model: claude-sonnet-4-6"}})"));
    f.server.enqueue(qorva_testkit::Response::json(
        401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
    const auto error_text = [&](const std::string& turn) {
        f.bridge->submit_turn("hello", turn);
        const auto events = f.until_end(turn);
        for (const auto& e : events)
            if (const auto* error = std::get_if<ev::Error>(&e)) return error->error.message;
        return std::string();
    };
    const std::string missing = error_text("tui-1");
    EXPECT_EQ(missing, "Provider error: API error 404: model: claude-sonnet-4-6\nThe model \"claude-sonnet-4-6\" may "
                       "not be one that anthropic serves: type /model to see the models you can use.");
    for (int i = 0; i < 2000 && f.bridge->turn_in_progress(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string refused = error_text("tui-2");
    EXPECT_EQ(refused, "Provider error: API error 401: invalid x-api-key\nThe provider refused the API key from the "
                       "variable ANTHROPIC_API_KEY: check that key, or give another with --api-key.");
    // As the transcript shows it.
    EXPECT_EQ(error_display_message(refused),
              "API error 401: invalid x-api-key\nThe provider refused the API key from the variable ANTHROPIC_API_KEY: "
              "check that key, or give another with --api-key.");
}

TEST(EngineBridge, CancelPostsTwoEventsAndTheAbandonedTurnNothingMore) {
    Fixture f;
    f.bridge->cancel_turn(); // no turn: nothing
    EXPECT_FALSE(f.rx->try_recv());

    auto gate = qorva_testkit::make_gate();
    f.server.enqueue(qorva_testkit::Response::sse(
        {{qorva_cli::testing::message_start(5)},
         {qorva_cli::testing::block_start(0, nlohmann::json{{"type", "text"}, {"text", ""}}) +
              qorva_cli::testing::delta(0, nlohmann::json{{"type", "text_delta"}, {"text", "never shown"}}),
          std::chrono::milliseconds(0), gate},
         {qorva_cli::testing::block_stop(0) + qorva_cli::testing::message_end("end_turn", 2)}}));
    f.server.enqueue(qorva_cli::testing::text_answer("second", 5, 2));
    f.bridge->submit_turn("first", "tui-1");
    auto start = f.next();
    ASSERT_TRUE(start);
    EXPECT_EQ(qp::event_type_name(*start), "stream_start");
    EXPECT_TRUE(f.bridge->turn_in_progress());
    ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(10)));
    f.bridge->cancel_turn();
    EXPECT_FALSE(f.bridge->turn_in_progress());
    EXPECT_EQ(*f.next(), qp::ProtocolEvent(ev::Info{"", "Turn cancelled."}));
    EXPECT_EQ(*f.next(), qp::ProtocolEvent(ev::StreamEnd{"", qp::StreamFinishReason::Error, std::nullopt}));
    gate->open();
    f.bridge->submit_turn("again", "tui-2");
    for (const auto& e : f.until_end("tui-2")) {
        EXPECT_NE(event_msg_id(e), "tui-1") << qp::write_event_line(e);
        if (auto* d = std::get_if<ev::TextDelta>(&e)) {
            EXPECT_EQ(d->text, "second");
        }
    }
}

TEST(EngineBridge, CompactFoldsLongConversationsOnly) {
    struct Case {
        std::size_t messages;
        std::string notice;
    };
    const Case cases[] = {
        {10, "Nothing to compact yet — the conversation is still short."},
        {25, "Context compacted: 25 → 10 messages (older turns folded into a summary)."},
    };
    for (const auto& c : cases) {
        Fixture f;
        {
            const auto held = f.bridge->engine()->lock();
            std::vector<qorva_types::Message> conversation;
            for (std::size_t i = 0; i < c.messages; ++i)
                conversation.push_back(qorva_types::Message::text(i % 2 == 0 ? qorva_types::Role::User : qorva_types::Role::Assistant,
                                                                  "m" + std::to_string(i)));
            f.bridge->engine()->engine->replace_messages(std::move(conversation));
        }
        f.bridge->compact();
        EXPECT_EQ(*f.next(), qp::ProtocolEvent(ev::Info{"", c.notice}));
        const auto held = f.bridge->engine()->lock();
        const auto& conversation = f.bridge->engine()->engine->conversation();
        if (c.messages == 25) {
            ASSERT_EQ(conversation.size(), 10u);
            EXPECT_EQ(std::get<qorva_types::TextBlock>(conversation[1].content[0]).text,
                      "[Previous conversation summary: 16 messages exchanged, including tool calls and results. "
                      "Key context preserved in recent messages.]");
            EXPECT_EQ(std::get<qorva_types::TextBlock>(conversation[2].content[0]).text, "m17");
        }
    }
}

TEST(EngineBridge, ApprovalsGoToTheRegistryAndEgressIdsToTheBroker) {
    Fixture f;
    auto reply = f.approvals->register_call("c1", qp::ToolCategory::Exec, "Bash");
    f.bridge->approve("c1", std::nullopt, qp::ApprovalScope::once());
    auto got = reply.recv(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is_approved());
    auto denied = f.approvals->register_call("c2", qp::ToolCategory::Exec, "Bash");
    f.bridge->deny_approval("c2", "no thanks");
    EXPECT_EQ(*denied.recv(qorva_runtime::CancelToken::never()), qp::ApprovalDecision::denied("no thanks"));

    auto& broker = f.boot->engine.approval_broker();
    ASSERT_NE(broker, nullptr);
    struct Case {
        std::string id;
        bool approve;
        qp::ApprovalScope scope;
        qorva_agent::approvals::ApprovalDecision expected;
    };
    const Case cases[] = {
        {"egress:a", true, qp::ApprovalScope::always_prefix("x"), {true, std::nullopt}},
        {"egress:b", true, qp::ApprovalScope::always(), {true, nlohmann::json{{"egress_scope", "always"}}}},
        {"egress:c", false, qp::ApprovalScope::once(), {false, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto wait = broker->request_with_id(c.id, "l", "s", "d");
        if (c.approve) {
            f.bridge->approve(c.id, std::string("ignored"), c.scope);
        } else {
            f.bridge->deny_approval(c.id, "ignored");
        }
        EXPECT_EQ(*wait.recv(qorva_runtime::CancelToken::never()), c.expected) << c.id;
    }
    // A second answer to the same id finds nothing; an id of six bytes goes to the registry.
    f.bridge->approve("egress:a", std::nullopt, qp::ApprovalScope::once());
    auto short_id = f.approvals->register_call("egress", qp::ToolCategory::Exec, "Bash");
    f.bridge->deny_approval("egress", "r");
    EXPECT_EQ(*short_id.recv(qorva_runtime::CancelToken::never()), qp::ApprovalDecision::denied("r"));
}

} // namespace engine_bridge_test
} // namespace
} // namespace qorva_cli::tui

namespace qorva_cli::tui {
namespace {
namespace engine_bridge_test {

TEST(EngineBridge, RequestsFiledWithTheBrokerAreAnsweredThere) {
    Fixture f;
    auto& broker = f.boot->engine.approval_broker();
    ASSERT_NE(broker, nullptr);
    auto approved = broker->request("cua", "first-time approval needed for app xterm", "{}");
    f.bridge->approve(approved.approval_id, std::nullopt, qp::ApprovalScope::once());
    EXPECT_EQ(*approved.reply.recv(qorva_runtime::CancelToken::never()),
              (qorva_agent::approvals::ApprovalDecision{true, std::nullopt}));
    auto declined = broker->request("cua", "first-time approval needed for app xterm", "{}");
    f.bridge->deny_approval(declined.approval_id, "no");
    EXPECT_EQ(*declined.reply.recv(qorva_runtime::CancelToken::never()),
              (qorva_agent::approvals::ApprovalDecision{false, std::nullopt}));
    EXPECT_TRUE(broker->pending_ids().empty());
}

TEST(EngineBridge, SessionCommandsReadTheStoreInIndexOrder) {
    Fixture f;
    EXPECT_EQ(f.bridge->find_session("ab"), std::nullopt); // no store handed over
    EXPECT_TRUE(f.bridge->list_sessions().empty());
    const auto dir = f.home.dir().make_dir("sessions");
    const qorva_agent::session::SessionStore store(dir, 50);
    for (const char* id : {"abc111", "abd222", "abc1110"}) {
        auto s = store.create_session("anthropic", "m", "/w", std::string(id));
        ASSERT_TRUE(s) << s.error().display();
        s->messages.push_back(qorva_types::Message::text(qorva_types::Role::User, std::string("from ") + id));
        ASSERT_TRUE(store.save(*s));
    }
    f.bridge->sessions_dir = SessionStoreHandle{dir.string(), true, 50};
    const auto listed = f.bridge->list_sessions();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(f.bridge->find_session("ab")->id, listed[0].id);   // the first that begins with it
    EXPECT_EQ(f.bridge->find_session("abc111")->id, listed[0].id); // equal or prefix: first wins
    EXPECT_EQ(f.bridge->find_session("abd")->id, "abd222");
    EXPECT_EQ(f.bridge->find_session("zz"), std::nullopt);

    f.bridge->replace_conversation(f.bridge->find_session("abd")->messages);
    f.bridge->compact(); // queued behind the replacement: proves it ran first
    EXPECT_EQ(*f.next(), qorva_protocol::ProtocolEvent(ev::Info{"", "Nothing to compact yet — the conversation is still short."}));
    {
        const auto held = f.bridge->engine()->lock();
        ASSERT_EQ(f.bridge->engine()->engine->conversation().size(), 1u);
    }
    f.bridge->clear_conversation();
    f.bridge->compact();
    (void)f.next();
    const auto held = f.bridge->engine()->lock();
    EXPECT_TRUE(f.bridge->engine()->engine->conversation().empty());
}


/// A configuration that resolves to the scripted server, with the overrides it was asked for.
struct ResolvedFixture : Fixture {
    std::vector<qorva_config::ConfigOverrides> asked;
    /// The refusal every resolve meets from then on, when set.
    std::optional<qorva_config::LoadError> fail;
    qorva_config::ApprovalMode mode = qorva_config::ApprovalMode::AutoEdit;
    ResolvedFixture() {
        bridge->resolve_config = [this](const qorva_config::ConfigOverrides& o, qorva_config::ModelNeed)
            -> std::expected<qorva_config::LoadedConfig, qorva_config::LoadError> {
            asked.push_back(o);
            if (fail) return std::unexpected(*fail);
            qorva_config::LoadedConfig c;
            c.provider_name = "anthropic";
            c.base_url = server.url();
            c.api_key = "k";
            c.model = o.model.value_or("claude-haiku-4-5-20251001");
            c.approval_mode = mode;
            return c;
        };
    }
};

TEST(EngineBridge, ProviderSwitchRebindsTheLiveEngine) {
    ResolvedFixture f;
    App app(SurfaceKind::Workspace);
    app.status.provider = "anthropic";
    Surfaces s(app, Surfaces::Options{false, f.home.root() / "frecency.json"});
    s.add_dynamic_commands(f.bridge);
    s.model_override = "picked";
    EXPECT_EQ(switch_provider_live(s, app, "openai"),
              "Provider switched to openai (model gpt-4o) — live, no restart. Takes effect on your next message.");
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0].provider, std::optional<std::string>("openai"));
    EXPECT_EQ(f.asked[0].model, std::optional<std::string>("gpt-4o"));
    EXPECT_EQ(app.status.provider, "openai");
    EXPECT_EQ(app.status.model, "gpt-4o");
    EXPECT_EQ(s.model_override, std::nullopt);
    EXPECT_EQ(app.approval_mode, qorva_config::ApprovalMode::AutoEdit);
    EXPECT_EQ(f.next_request_model("tui-1"), "gpt-4o");
    EXPECT_EQ(f.approvals->mode(), qp::ApprovalMode::AutoEdit);
    // A name with no default model keeps the shown model.
    EXPECT_EQ(switch_provider_live(s, app, "groq"), "Provider switched to groq — live, no restart. Takes effect on your next message.");
    EXPECT_EQ(app.status.model, "gpt-4o");
    EXPECT_EQ(f.asked.back().model, std::nullopt);
    EXPECT_EQ(switch_provider_live(s, app, "google"),
              "Provider switched to google (model gemini-2.5-pro) — live, no restart. Takes effect on your next message.");
    // A refusal is shown as the loader words it, with the UI's own way to mend it where it has one.
    f.fail = qorva_config::LoadError(qorva_config::ConfigError::missing_api_key("openai", {"OPENAI_API_KEY"}, std::nullopt));
    EXPECT_EQ(switch_provider_live(s, app, "openai"),
              "Couldn't switch to openai live: No API key found for provider 'openai'. Set OPENAI_API_KEY, or provide "
              "one via --api-key or the config file. Run /setup to configure it, then retry.");
    f.fail = qorva_config::LoadError(qorva_config::MissingModelError{"no model is set for groq, …"});
    EXPECT_EQ(switch_provider_live(s, app, "groq"), "Couldn't switch to groq live: no model is set for groq, …");
    EXPECT_EQ(app.status.provider, "google");
}

TEST(EngineBridge, ProfileLoadRebindsAndKeepsAPinnedMode) {
    ResolvedFixture f;
    App app(SurfaceKind::Workspace);
    app.status.provider = "anthropic";
    app.status.model = "m0";
    app.status.mode_pinned = true;
    app.approval_mode = qorva_config::ApprovalMode::Force;
    f.approvals->set_mode(qp::ApprovalMode::Force);
    Surfaces s(app, Surfaces::Options{false, f.home.root() / "frecency.json"});
    s.add_dynamic_commands(f.bridge);
    s.list_profiles = [] {
        return std::vector<qorva_config::ProfileSummary>{{"fast", "openai", ""}, {"full", "anthropic", "claude-x"}};
    };
    s.model_override = "picked";
    EXPECT_EQ(load_profile_live(s, app, "fast"), "Profile fast loaded — live, no restart. Takes effect on your next message.");
    EXPECT_EQ(f.asked.back().profile, std::optional<std::string>("fast"));
    EXPECT_EQ(app.status.provider, "openai");
    EXPECT_EQ(app.status.model, "m0");
    EXPECT_EQ(s.model_override, std::optional<std::string>("picked"));
    EXPECT_EQ(app.approval_mode, qorva_config::ApprovalMode::Force);
    (void)f.next_request_model("tui-1");
    EXPECT_EQ(f.approvals->mode(), qp::ApprovalMode::Force);
    EXPECT_EQ(load_profile_live(s, app, "full"), "Profile full loaded — live, no restart. Takes effect on your next message.");
    EXPECT_EQ(app.status.model, "claude-x");
    EXPECT_EQ(s.model_override, std::nullopt);
    EXPECT_EQ(load_profile_live(s, app, "unlisted"), "Profile unlisted loaded — live, no restart. Takes effect on your next message.");
    f.fail = qorva_config::LoadError(qorva_config::ProfileError::not_found("nope"));
    EXPECT_EQ(load_profile_live(s, app, "nope"),
              "Couldn't load profile `nope`: Profile 'nope' not found in config (`/profile` lists configured profiles)");
}

/// A user configuration naming Anthropic with a key, and a session started with the endpoint
/// and the model on its command line: the bridge keeps the real configuration loader.
struct StartedWithOverrides : Fixture {
    StartedWithOverrides() {
        std::filesystem::create_directories(qorva_config::user_config_path().parent_path());
        std::ofstream(qorva_config::user_config_path())
            << "[default]\nprovider = \"anthropic\"\nmodel = \"claude-sonnet-4-6\"\nmax_turns = 40\n\n"
               "[providers.anthropic]\napi_key = \"sk-ant-file\"\n";
        bridge->start_overrides.base_url = server.url();
        bridge->start_overrides.model = "gateway-model";
        bridge->start_overrides.max_turns = 3;
    }
};

TEST(EngineBridge, ASettingsSaveRebindsWithTheStartsEndpointAndModel) {
    StartedWithOverrides f;
    App app(SurfaceKind::Workspace);
    Surfaces s(app, Surfaces::Options{false, f.home.root() / "frecency.json"});
    s.add_dynamic_commands(f.bridge);
    // A save of the approval mode: the endpoint, the model and the turn limit of the start stay.
    app.rebind_requested = true;
    (void)s.on_tick(app);
    EXPECT_FALSE(app.rebind_failed);
    EXPECT_EQ(app.status.model, "gateway-model");
    EXPECT_EQ(app.status.max_turns, std::optional<std::uint64_t>(3));
    EXPECT_EQ(f.next_request_model("tui-1"), "gateway-model");
    // A save of the turn limit takes the file's; a model picked with /model wins over --model.
    app.rebind_requested = true;
    app.rebind_saved_turn_limit = true;
    s.model_override = "picked-model";
    (void)s.on_tick(app);
    EXPECT_FALSE(app.rebind_saved_turn_limit);
    EXPECT_EQ(app.status.max_turns, std::optional<std::uint64_t>(40));
    EXPECT_EQ(app.status.model, "picked-model");
    EXPECT_EQ(f.next_request_model("tui-2"), "picked-model");
    // The header line of the saved configuration tells the same.
    const auto saved = f.bridge->saved_status();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->model, "gateway-model");
}

TEST(EngineBridge, RebindOverridesLeaveOutWhatTheChangeChose) {
    qorva_config::ConfigOverrides start;
    start.provider = "anthropic";
    start.model = "m";
    start.base_url = "http://gw";
    start.api_key = "k";
    start.max_turns = 3;
    start.system_prompt = "p";
    /// Provider, model, endpoint, key and turn limit of the overrides, as "-" for none.
    const auto shown = [](const qorva_config::ConfigOverrides& o) {
        return fmt::format("{} {} {} {} {}", o.provider.value_or("-"), o.model.value_or("-"), o.base_url.value_or("-"),
                           o.api_key.value_or("-"), o.max_turns ? std::to_string(*o.max_turns) : "-");
    };
    RebindChange picked;
    picked.picked_model = "x";
    RebindChange turn_limit;
    turn_limit.max_turns = true;
    RebindChange wizard;
    wizard.provider = wizard.model = wizard.api_key = true;
    wizard.picked_model = "x";
    RebindChange another_provider;
    another_provider.provider = another_provider.model = another_provider.base_url = another_provider.api_key = true;
    EXPECT_EQ(shown(rebind_overrides(start, {})), "anthropic m http://gw k 3");
    EXPECT_EQ(shown(rebind_overrides(start, picked)), "anthropic x http://gw k 3");
    EXPECT_EQ(shown(rebind_overrides(start, turn_limit)), "anthropic m http://gw k -");
    EXPECT_EQ(shown(rebind_overrides(start, wizard)), "- - http://gw - 3");
    EXPECT_EQ(shown(rebind_overrides(start, another_provider)), "- - - - 3");
    EXPECT_EQ(rebind_overrides(start, another_provider).system_prompt, std::optional<std::string>("p"));
}

TEST(EngineBridge, AProfileRebindKeepsTheStartsEndpointUnlessTheProfileNamesOne) {
    StartedWithOverrides f;
    std::ofstream(qorva_config::user_config_path(), std::ios::app)
        << "\n[profiles.quick]\nmodel = \"claude-haiku-4-5-20251001\"\n"
           "\n[profiles.elsewhere]\nbase_url = \"http://127.0.0.1:1\"\n";
    auto quick = f.bridge->rebind_profile("quick", false);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->status.model, "claude-haiku-4-5-20251001") << "the profile's model wins over --model";
    EXPECT_EQ(f.next_request_model("tui-1"), "claude-haiku-4-5-20251001") << "at the start's endpoint";
    auto elsewhere = f.bridge->rebind_profile("elsewhere", false, "picked-model");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status.model, "picked-model");
}

// A provider without a default model: a switch to it is refused (the header would keep the old
// model while the engine sent none); a rebind whose status the UI shows binds it with none,
// which the workspace holds back until `/model` picks one.
TEST(EngineBridge, AProviderWithoutAModelIsRefusedBySwitchAndBoundWithNoneBySave) {
    Fixture f;
    std::filesystem::create_directories(qorva_config::user_config_path().parent_path());
    std::ofstream(qorva_config::user_config_path())
        << "[default]\nprovider = \"groq\"\n\n[providers.groq]\napi_key = \"gsk-file\"\n";
    f.bridge->start_overrides.base_url = f.server.url();
    auto switched = f.bridge->rebind_provider("groq", false);
    ASSERT_FALSE(switched);
    EXPECT_TRUE(switched.error().starts_with("no model is set for groq, which has no default model: ")) << switched.error();
    auto saved = f.bridge->rebind_from_config(false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->status.provider, "groq");
    EXPECT_EQ(saved->status.model, "");
    const auto header = f.bridge->saved_status();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->model, "");
    EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(LockedEngine, AWaitThatGivesUpHoldsNobodyUp) {
    LockedEngine engine;
    std::optional<LockedEngine::Guard> held(engine.lock());
    // Busy: the bounded wait gives up and leaves its place in the queue.
    EXPECT_FALSE(engine.lock_for(std::chrono::milliseconds(20)));
    const std::uint64_t behind = engine.take_ticket();
    std::atomic<bool> served{false};
    std::thread waiter([&] {
        const auto guard = engine.wait(behind);
        served = true;
    });
    held.reset();
    waiter.join(); // served, though the given-up ticket came before it
    EXPECT_TRUE(served);
    // Free: the bounded wait takes the engine.
    const auto taken = engine.lock_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(taken);
}

TEST(EngineBridge, CommandsWithAnEngineAttached) {
    ResolvedFixture f;
    App app(SurfaceKind::Workspace);
    app.status.provider = "anthropic";
    Surfaces s(app, Surfaces::Options{false, f.home.root() / "frecency.json"});
    s.add_dynamic_commands(f.bridge);
    auto run = [&](std::string_view line) {
        (void)s.run_command(app, line);
        return join_text_blocks(app.transcript.back());
    };
    EXPECT_EQ(run("/model"), "Fetching models from anthropic…");
    EXPECT_EQ(run("/resume"), "No saved sessions yet — they're written automatically as you work.");
    EXPECT_EQ(run("/resume nothing"), "No saved session matches `nothing`. Type /resume to list recent sessions.");
    EXPECT_EQ(run("/skills"), "No skills loaded. Drop a SKILL.md in .quorvel-core/skills/ (or ~/.quorvel/skills/) and it shows up here.");
}

} // namespace engine_bridge_test
} // namespace
} // namespace qorva_cli::tui

namespace qorva_cli::tui {
namespace {
namespace engine_bridge_test {

/// A "voice_mode" tool that answers with what the test scripts.
class ScriptedVoiceTool final : public qorva_tools::Tool {
public:
    explicit ScriptedVoiceTool(std::shared_ptr<qorva_tools::ToolOutput> reply) : m_reply(std::move(reply)) {}
    std::string_view name() const override { return "voice_mode"; }
    std::string_view description() const override { return "voice"; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only(const nlohmann::json&) const override { return true; }
    qorva_tools::ToolOutput execute(nlohmann::json input) const override {
        if (input != nlohmann::json{{"action", "toggle_record"}}) return qorva_tools::ToolOutput::error("bad input");
        return *m_reply;
    }

private:
    std::shared_ptr<qorva_tools::ToolOutput> m_reply;
};

TEST(EngineBridge, VoiceToggleReadsTheToolsAnswer) {
    Fixture f;
    f.bridge->toggle_voice();
    EXPECT_EQ(*f.next(), qp::ProtocolEvent(ev::Info{"", "Voice capture unavailable — run /doctor for details."}));

    auto reply = std::make_shared<qorva_tools::ToolOutput>();
    f.boot->engine.tool_registry()->register_tool(std::make_unique<ScriptedVoiceTool>(reply));
    struct Case {
        qorva_tools::ToolOutput output;
        std::string notice;
    };
    const Case cases[] = {
        {qorva_tools::ToolOutput::success(R"({"is_recording":true})"), "Recording started…"},
        {qorva_tools::ToolOutput::success(R"({"is_recording":false})"), "Recording stopped, transcribing…"},
        {qorva_tools::ToolOutput::success(R"({"is_recording":"true"})"), "Recording stopped, transcribing…"},
        {qorva_tools::ToolOutput::success(R"([true])"), "Recording stopped, transcribing…"},
        {qorva_tools::ToolOutput::success("not json"), "Recording stopped, transcribing…"},
        {qorva_tools::ToolOutput::error("no input device"), "Voice toggle failed: no input device"},
    };
    for (const auto& c : cases) {
        *reply = c.output;
        f.bridge->toggle_voice();
        EXPECT_EQ(*f.next(), qp::ProtocolEvent(ev::Info{"", c.notice})) << c.output.output;
    }
}

TEST(EngineBridge, IndexingPostsTheReportOfTheProjectRoot) {
    Fixture f;
    const auto root = f.home.dir().make_dir("indexed");
    f.home.dir().write("indexed/lib.rs", "fn a() {}\nfn b() {}\n");
    f.bridge->project_root = root.string();
    f.bridge->index_project();
    auto notice = f.next();
    ASSERT_TRUE(notice);
    const auto& info = std::get<ev::Info>(*notice);
    EXPECT_EQ(info.message, "Indexed 1 files — 2 symbols.\nLanguages: 1 Rust · 0 TS · 0 JS · 0 other\n"
                            "Densest files (top 1):\n  · lib.rs  (2 symbols)\n\n"
                            "Fresh scan — the agent indexes the same map on demand.");
}

std::string stdio_fixture(const std::filesystem::path& record, std::string_view mode) {
    return fmt::format("python3 {}/components/qorva-mcp/tests/fixtures/mcp_stdio_server.py {} {}", QORVA_SOURCE_DIR,
                       mode, record.string());
}

TEST(EngineBridge, AddedMcpServersJoinTheRunningSession) {
    Fixture f;
    const auto record = f.home.dir().make_dir("mcp-record");
    f.bridge->add_mcp_server("fx", "   ");
    EXPECT_EQ(*f.next(), qp::ProtocolEvent(ev::Error{std::nullopt, qp::ProtocolErrorInfo{
        "mcp_add", "Can't add MCP server 'fx': expected a URL or a command after the server name", false}}));

    f.bridge->add_mcp_server("fx", stdio_fixture(record, "normal"));
    EXPECT_EQ(*f.next(), qp::ProtocolEvent(ev::Info{
        "", "MCP server 'fx' connected. 2 tool(s) available now. Type /mcp to see all servers."}));
    EXPECT_TRUE(f.boot->engine.tool_registry()->contains("alpha"));
    EXPECT_TRUE(f.boot->engine.tool_registry()->contains("beta"));
    EXPECT_EQ(f.bridge->mcp_listing(), (std::vector<McpServerStatus>{{"fx", true}}));

    // A resources-only server connects with no tools and still succeeds.
    f.bridge->add_mcp_server("docs", stdio_fixture(record, "resources"));
    EXPECT_EQ(*f.next(), qp::ProtocolEvent(ev::Info{
        "", "MCP server 'docs' connected. 0 tool(s) available now. Type /mcp to see all servers."}));

    f.bridge->add_mcp_server("bad", stdio_fixture(record, "rpc-error"));
    auto failed = f.next();
    ASSERT_TRUE(failed);
    const auto& error = std::get<ev::Error>(*failed);
    EXPECT_EQ(error.msg_id, std::nullopt);
    EXPECT_EQ(error.error.code, "mcp_add");
    EXPECT_FALSE(error.error.retryable);
    EXPECT_TRUE(error.error.message.starts_with("Couldn't connect MCP server 'bad': ")) << error.error.message;
    EXPECT_NE(error.error.message.find("boom"), std::string::npos) << error.error.message;
}

TEST(EngineBridge, AddingAnMcpServerDuringATurnIsRefusedAndRetryable) {
    Fixture f;
    const auto record = f.home.dir().make_dir("mcp-record");
    auto gate = qorva_testkit::make_gate();
    f.server.enqueue(qorva_testkit::Response::sse(
        {{qorva_cli::testing::message_start(5)},
         {qorva_cli::testing::block_start(0, nlohmann::json{{"type", "text"}, {"text", ""}}) +
              qorva_cli::testing::delta(0, nlohmann::json{{"type", "text_delta"}, {"text", "slow"}}),
          std::chrono::milliseconds(0), gate},
         {qorva_cli::testing::block_stop(0) + qorva_cli::testing::message_end("end_turn", 2)}}));
    f.bridge->submit_turn("hello", "tui-1");
    ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(10)));
    f.bridge->add_mcp_server("fx", stdio_fixture(record, "normal"));
    std::optional<ev::Error> refused;
    for (int i = 0; i < 50 && !refused; ++i) {
        auto e = f.next();
        ASSERT_TRUE(e);
        if (auto* err = std::get_if<ev::Error>(&*e)) refused = *err;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, (ev::Error{std::nullopt, qp::ProtocolErrorInfo{
        "mcp_add", "Can't add 'fx' while a turn is running. Try /mcp add again once it's idle.", true}}));
    EXPECT_FALSE(f.boot->engine.tool_registry()->contains("alpha"));
    EXPECT_TRUE(f.bridge->mcp_listing().empty());
    gate->open();
    (void)f.until_end("tui-1");
}

TEST(CompactMessages, AKeptTailKeepsTheCallsOfItsToolResults) {
    using qorva_types::Message;
    using qorva_types::Role;
    std::vector<Message> conversation;
    for (int i = 0; i < 14; ++i) conversation.push_back(Message::text(i % 2 == 0 ? Role::User : Role::Assistant, "m" + std::to_string(i)));
    // Message 11 calls a tool and 12 answers it; keeping the last 4 of 16 would cut between them.
    Message call;
    call.role = Role::Assistant;
    call.content.emplace_back(qorva_types::ToolUseBlock{"c1", "Read", nlohmann::json::object(), std::nullopt});
    Message result;
    result.role = Role::User;
    result.content.emplace_back(qorva_types::ToolResultBlock{"c1", "text", false});
    conversation.insert(conversation.begin() + 11, call);
    conversation.insert(conversation.begin() + 12, result);
    ASSERT_EQ(conversation.size(), 16u);
    compact_messages(conversation, 4);
    ASSERT_EQ(conversation.size(), 2u + 5u);
    EXPECT_EQ(std::get<qorva_types::TextBlock>(conversation[1].content[0]).text,
              "[Previous conversation summary: 10 messages exchanged, including tool calls and results. "
              "Key context preserved in recent messages.]");
    EXPECT_EQ(conversation[2], call);
    EXPECT_EQ(conversation[3], result);

    // A tail that begins elsewhere is cut exactly at the last `keep`.
    std::vector<Message> plain;
    for (int i = 0; i < 25; ++i) plain.push_back(Message::text(i % 2 == 0 ? Role::User : Role::Assistant, "p" + std::to_string(i)));
    compact_messages(plain, 8);
    EXPECT_EQ(plain.size(), 10u);
}

} // namespace engine_bridge_test
} // namespace
} // namespace qorva_cli::tui
