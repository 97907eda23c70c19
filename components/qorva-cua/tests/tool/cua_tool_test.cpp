#include <qorva_cua/tool/cua_tool.hpp>

#include <qorva_testkit/recording_sink.hpp>
#include <qorva_tools/shell/script_tool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <qorva_cua/image/image.hpp>
#include <qorva_base/base64.hpp>


#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <thread>

namespace qorva_cua {
namespace {

using nlohmann::json;

/// Records what reaches it; answers a scripted front application.
class FakeBackend final : public CuaBackend {
public:
    std::string_view name() const override { return "fake"; }
    PlatformCode platform() const override { return platform_linux; }
    std::expected<CuaResult, CuaError> execute(const CuaSession& session, CuaOp op,
                                               const qorva_runtime::CancelToken& cancel) override {
        const std::lock_guard lock(mutex);
        sessions.push_back(session);
        ops.push_back(op);
        if (const auto* wait = std::get_if<op::Wait>(&op); wait && wait->duration_ms > 0) {
            if (qorva_runtime::sleep_for(std::chrono::milliseconds(wait->duration_ms), cancel) ==
                qorva_runtime::WaitStatus::Cancelled)
                return std::unexpected(CuaError::cancelled());
        }
        if (failure) return std::unexpected(*failure);
        if (answer) return *answer;
        return result::Ok{};
    }
    std::expected<std::optional<std::string>, CuaError> frontmost_app() override {
        if (app_error) return std::unexpected(CuaError::backend("no"));
        return app;
    }

    std::mutex mutex;
    std::vector<CuaSession> sessions;
    std::vector<CuaOp> ops;
    std::optional<std::string> app;
    bool app_error = false;
    std::optional<CuaError> failure;
    std::optional<CuaResult> answer;
};

class ScriptedApprover final : public CuaApprover {
public:
    explicit ScriptedApprover(ApprovalAnswer answer) : m_answer(answer) {}
    ApprovalAnswer ask(const ApprovalQuestion& question, const qorva_runtime::CancelToken&) override {
        questions.push_back(question);
        return m_answer;
    }
    std::vector<ApprovalQuestion> questions;

private:
    ApprovalAnswer m_answer;
};

struct Rig {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<ApproverSlot> approvals = std::make_shared<ApproverSlot>();
    std::shared_ptr<CuaTool> tool;

    explicit Rig(bool first_use = true, std::vector<std::string> per_op_apps = {}) {
        qorva_plugin_api::CuaToolSpec spec{"Cua", std::move(per_op_apps), {}, {}, static_cast<std::uint8_t>(first_use ? 1 : 0), 0};
        auto config = CuaToolConfig::from_registration(spec, true);
        config.backend = backend;
        config.approvals = approvals;
        tool = *CuaTool::create(std::move(config));
    }
};

json click() {
    return json{{"op", {{"kind", "left_click"}, {"x", 5}, {"y", 6}}}};
}

TEST(CuaTool, FacesTheModel) {
    Rig rig;
    EXPECT_EQ(rig.tool->name(), "Cua");
    EXPECT_EQ(rig.tool->description(),
              "Computer-use tool: synthesized mouse + keyboard + screenshot + a11y tree against the host desktop. "
              "Background-clean: does not move the user cursor or steal focus. Per-sub-agent session isolation.");
    EXPECT_EQ(rig.tool->input_schema().dump(),
              R"({"properties":{"op":{"description":"CUA operation tagged by `kind` (see qorva_cua::op::CuaOp).","type":"object"},"sub_agent":{"description":"Optional sub-agent name; isolates modifier state.","type":["string","null"]}},"required":["op"],"type":"object"})");
    EXPECT_FALSE(rig.tool->is_read_only(json::object()));
    EXPECT_TRUE(rig.tool->is_available());
    EXPECT_EQ(rig.tool->max_result_size(), 50000u);
    EXPECT_EQ(rig.tool->category(), qorva_tools::ToolCategory::Exec);
}

TEST(CuaTool, InputErrors) {
    Rig rig;
    for (const json& input : {json::object(), json("op"), json{{"opx", 1}}}) {
        EXPECT_EQ(rig.tool->execute(input), qorva_tools::ToolOutput::error("cua: missing required field `op`"));
    }
    const auto unknown = rig.tool->execute(json{{"op", {{"kind", "explode"}}}});
    EXPECT_TRUE(unknown.is_error);
    EXPECT_TRUE(unknown.output.starts_with("cua: invalid op: unknown variant `explode`, expected one of `left_click`"))
        << unknown.output;
    EXPECT_TRUE(rig.backend->ops.empty());
}

TEST(CuaTool, SessionsPerSubAgent) {
    Rig rig(false);
    for (const std::optional<json>& sub : {std::optional<json>(), std::optional<json>(json(nullptr)),
                                           std::optional<json>(json("")), std::optional<json>(json(7))}) {
        json input = {{"op", {{"kind", "wait"}, {"duration_ms", 0}}}};
        if (sub) input["sub_agent"] = *sub;
        EXPECT_EQ(rig.tool->execute(input), qorva_tools::ToolOutput::success(R"({"kind":"ok"})"));
    }
    (void)rig.tool->execute({{"op", {{"kind", "wait"}, {"duration_ms", 0}}}, {"sub_agent", "alpha"}});
    (void)rig.tool->execute({{"op", {{"kind", "wait"}, {"duration_ms", 0}}}, {"sub_agent", "alpha"}});
    ASSERT_EQ(rig.backend->sessions.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.backend->sessions[i], (CuaSession{"cua-main", std::nullopt}));
    EXPECT_EQ(rig.backend->sessions[4], (CuaSession{"cua-alpha", "alpha"}));
    EXPECT_EQ(rig.backend->sessions[5], (CuaSession{"cua-alpha", "alpha"}));
    EXPECT_EQ(rig.tool->session_for("alpha"), "cua-alpha");
}

TEST(CuaTool, RefusalsNeverReachTheBackend) {
    Rig rig;
    rig.backend->app = "xterm";
    // No approver: the request for approval is the answer.
    EXPECT_EQ(rig.tool->execute(click()),
              qorva_tools::ToolOutput::error(
                  "cua: policy requires approval (suspend): first-time approval needed for app xterm"));
    const auto control = rig.tool->execute(json{{"op", {{"kind", "type"}, {"text", "a\rb"}}}});
    EXPECT_EQ(control, qorva_tools::ToolOutput::error(
                           "cua: policy denied: Type payload contains forbidden control character U+000D"));
    EXPECT_TRUE(rig.backend->ops.empty());
    EXPECT_FALSE(rig.tool->policy().is_seen("xterm"));
}

TEST(CuaTool, ApprovalThenSeen) {
    Rig rig;
    rig.backend->app = "xterm";
    auto approver = std::make_shared<ScriptedApprover>(ApprovalAnswer::Approved);
    rig.approvals->set(approver);
    auto context = qorva_tools::ToolContext::for_call("call-1", qorva_runtime::CancelToken());
    EXPECT_EQ(rig.tool->execute_with_context(click(), context), qorva_tools::ToolOutput::success(R"({"kind":"ok"})"));
    ASSERT_EQ(approver->questions.size(), 1u);
    EXPECT_EQ(approver->questions[0].call_id, "call-1");
    EXPECT_EQ(approver->questions[0].app_id, "xterm");
    EXPECT_EQ(approver->questions[0].op_kind, "left_click");
    EXPECT_EQ(approver->questions[0].message, "first-time approval needed for app xterm");
    EXPECT_TRUE(rig.tool->policy().is_seen("xterm"));
    // The second operation on the same application asks nobody.
    EXPECT_FALSE(rig.tool->execute(click()).is_error);
    EXPECT_EQ(approver->questions.size(), 1u);
    EXPECT_EQ(rig.backend->ops.size(), 2u);
}

TEST(CuaTool, DeclinedOrCancelledApproval) {
    Rig rig;
    rig.backend->app = "xterm";
    rig.approvals->set(std::make_shared<ScriptedApprover>(ApprovalAnswer::Declined));
    EXPECT_EQ(rig.tool->execute(click()).output,
              "cua: policy requires approval (suspend): first-time approval needed for app xterm");
    rig.approvals->set(std::make_shared<ScriptedApprover>(ApprovalAnswer::Cancelled));
    EXPECT_EQ(rig.tool->execute(click()), qorva_tools::ToolOutput::error("cua op cancelled"));
    EXPECT_TRUE(rig.backend->ops.empty());
    EXPECT_FALSE(rig.tool->policy().is_seen("xterm"));
}

// --auto-approve and force mode grant the policy's approvals: nobody is asked, the operation
// runs and the application counts as seen; without the grant the approver is asked again.
TEST(CuaTool, StandingGrantApprovesWithoutAsking) {
    Rig rig;
    rig.backend->app = "xterm";
    auto approver = std::make_shared<ScriptedApprover>(ApprovalAnswer::Declined);
    rig.approvals->set(approver);
    auto grant = std::make_shared<std::atomic<bool>>(true);
    rig.approvals->set_standing_grant([grant] { return grant->load(); });
    EXPECT_EQ(rig.tool->execute(click()), qorva_tools::ToolOutput::success(R"({"kind":"ok"})"));
    EXPECT_TRUE(approver->questions.empty());
    EXPECT_TRUE(rig.tool->policy().is_seen("xterm"));

    grant->store(false);
    rig.backend->app = "firefox";
    EXPECT_EQ(rig.tool->execute(click()).output,
              "cua: policy requires approval (suspend): first-time approval needed for app firefox");
    EXPECT_EQ(approver->questions.size(), 1u);
    // The grant never lifts a refusal.
    grant->store(true);
    EXPECT_EQ(rig.tool->execute(json{{"op", {{"kind", "type"}, {"text", "a\rb"}}}}).output,
              "cua: policy denied: Type payload contains forbidden control character U+000D");
    EXPECT_EQ(rig.backend->ops.size(), 1u);
}

// Without a front application to tell apart (no window manager), one approval covers the rest
// of the caller's session; another sub-agent is asked for its own. With per-operation
// applications configured, every operation is asked about.
TEST(CuaTool, UnknownFrontApplicationIsAskedOncePerSession) {
    Rig rig;
    auto approver = std::make_shared<ScriptedApprover>(ApprovalAnswer::Approved);
    rig.approvals->set(approver);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.tool->execute(click()).is_error);
    ASSERT_EQ(approver->questions.size(), 1u);
    EXPECT_EQ(approver->questions[0].message,
              "frontmost app could not be resolved; HITL approval required because app-scoped policy rules are "
              "configured");
    json beta = click();
    beta["sub_agent"] = "beta";
    EXPECT_FALSE(rig.tool->execute(beta).is_error);
    EXPECT_FALSE(rig.tool->execute(beta).is_error);
    EXPECT_EQ(approver->questions.size(), 2u);
    EXPECT_EQ(rig.backend->ops.size(), 5u);

    Rig per_op(true, {"secret-app"});
    auto asked = std::make_shared<ScriptedApprover>(ApprovalAnswer::Approved);
    per_op.approvals->set(asked);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(per_op.tool->execute(click()).is_error);
    EXPECT_EQ(asked->questions.size(), 3u);

    // A declined question is asked again next time.
    Rig declined;
    auto no = std::make_shared<ScriptedApprover>(ApprovalAnswer::Declined);
    declined.approvals->set(no);
    EXPECT_TRUE(declined.tool->execute(click()).is_error);
    EXPECT_TRUE(declined.tool->execute(click()).is_error);
    EXPECT_EQ(no->questions.size(), 2u);
}

/// A screenshot of `width`×`height` pixels of noise (the worst case for compression).
result::Screenshot noisy_screenshot(std::uint32_t width, std::uint32_t height) {
    RgbaImage image(width, height);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        image.pixels[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(state >> 24);
    }
    return result::Screenshot{qorva_base::base64_encode(*encode_png(image)), width, height, false, std::nullopt};
}

RgbaImage image_of(const json& result) {
    const std::string b64 = result.at("data_b64").get<std::string>();
    auto image = decode_screenshot_image(b64);
    EXPECT_TRUE(image.has_value()) << image.error();
    return image ? *image : RgbaImage{};
}

// A screenshot too large for the result is scaled down until the whole answer fits, so that the
// engine's cap never cuts its Base64; the answer says by how much. One that fits is untouched.
TEST(CuaTool, ScreenshotsFitTheResultWhole) {
    Rig rig(false);
    rig.backend->answer = noisy_screenshot(1920, 1080);
    const auto big = rig.tool->execute(json{{"op", {{"kind", "screenshot"}}}});
    ASSERT_FALSE(big.is_error) << big.output.substr(0, 200);
    EXPECT_LE(big.output.size(), rig.tool->max_result_size());
    const json shot = json::parse(big.output);
    EXPECT_EQ(shot.at("width"), 1920);
    EXPECT_EQ(shot.at("height"), 1080);
    const double scale = shot.at("scale").get<double>();
    EXPECT_GT(scale, 0.0);
    EXPECT_LT(scale, 1.0);
    const RgbaImage image = image_of(shot);
    EXPECT_EQ(image.width, static_cast<std::uint32_t>(std::lround(1920 * scale)));
    EXPECT_EQ(image.height, static_cast<std::uint32_t>(std::lround(1080 * scale)));

    const result::Screenshot small = noisy_screenshot(40, 30);
    rig.backend->answer = small;
    const auto fits = rig.tool->execute(json{{"op", {{"kind", "screenshot"}}}});
    EXPECT_EQ(fits, qorva_tools::ToolOutput::success(write_cua_result(small)));
    EXPECT_FALSE(json::parse(fits.output).contains("scale"));
}

TEST(CuaTool, UnknownFrontApplicationMarksNothing) {
    Rig rig(false);
    rig.backend->app_error = true;
    EXPECT_FALSE(rig.tool->execute(click()).is_error);
    EXPECT_TRUE(rig.tool->policy().seen_apps->keys.empty());
    rig.backend->app_error = false;
    rig.backend->failure = CuaError::backend("boom");
    rig.backend->app = "xterm";
    EXPECT_EQ(rig.tool->execute(click()), qorva_tools::ToolOutput::error("cua: backend error: boom"));
    EXPECT_FALSE(rig.tool->policy().is_seen("xterm"));
}

TEST(CuaTool, Cancellation) {
    Rig rig(false);
    qorva_runtime::CancelToken cancel;
    cancel.cancel();
    auto context = qorva_tools::ToolContext::for_call("c", cancel);
    EXPECT_EQ(rig.tool->execute_with_context(click(), context), qorva_tools::ToolOutput::error("cua op cancelled"));
    EXPECT_TRUE(rig.backend->ops.empty());

    qorva_runtime::CancelToken later;
    std::thread stopper([later] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        later.cancel();
    });
    auto waiting = qorva_tools::ToolContext::for_call("w", later);
    EXPECT_EQ(rig.tool->execute_with_context({{"op", {{"kind", "wait"}, {"duration_ms", 3600000}}}}, waiting),
              qorva_tools::ToolOutput::error("cua op cancelled"));
    stopper.join();
}

TEST(CuaTool, CapabilitySwitchOff) {
    auto config = CuaToolConfig::from_registration({"Cua", {}, {}, {}, 1, 0}, false);
    auto tool = CuaTool::create(std::move(config));
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error().display(), "computer-use capability disabled on host");
}

TEST(CuaTool, RegistrationFillsThePolicy) {
    auto config = CuaToolConfig::from_registration({"Desk", {"a"}, {"b"}, {"c"}, 1, 1}, true);
    EXPECT_EQ(config.name, "Desk");
    EXPECT_EQ(config.policy.hitl_per_op_apps, std::vector<std::string>{"a"});
    EXPECT_EQ(config.policy.forbidden_apps, std::vector<std::string>{"b"});
    EXPECT_EQ(config.policy.forbidden_key_combos, std::vector<std::string>{"c"});
    EXPECT_TRUE(config.policy.require_first_use_approval);
    EXPECT_EQ(config.policy.owner, "quorvel-cua");
    auto tool = CuaTool::create(std::move(config));
    ASSERT_TRUE(tool);
    EXPECT_EQ((*tool)->name(), "Desk");
}

/// A broker stand-in: decides every request at once and remembers it.
class DecidingBridge final : public qorva_tools::ApprovalBridge {
public:
    explicit DecidingBridge(std::optional<bool> approve) : m_approve(approve) {}
    qorva_tools::ApprovalTicket request(std::string label, std::string summary, std::string details) override {
        requests.push_back({label, summary, details});
        auto [tx, rx] = qorva_runtime::oneshot_channel<qorva_tools::ApprovalDecision>();
        if (m_approve) (void)tx.send({*m_approve, std::nullopt});
        if (!m_approve) pending.push_back(std::move(tx));
        return {"apr-" + std::to_string(requests.size()), std::move(rx)};
    }
    std::vector<std::array<std::string, 3>> requests;
    std::deque<qorva_runtime::OneshotSender<qorva_tools::ApprovalDecision>> pending;

private:
    std::optional<bool> m_approve;
};

TEST(BridgeApprover, FilesAndAnnounces) {
    auto bridge = std::make_shared<DecidingBridge>(true);
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();
    BridgeApprover approver(bridge, sink);
    const ApprovalQuestion question{"call-9", "xterm", "type", "first-time approval needed for app xterm"};
    EXPECT_EQ(approver.ask(question, qorva_runtime::CancelToken::never()), ApprovalAnswer::Approved);
    ASSERT_EQ(bridge->requests.size(), 1u);
    EXPECT_EQ(bridge->requests[0][0], "call-9");
    EXPECT_EQ(bridge->requests[0][1], "first-time approval needed for app xterm");
    EXPECT_EQ(bridge->requests[0][2],
              R"({"app_id":"xterm","op":"type","reason":"first-time approval needed for app xterm"})");
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("approval_required: call-9 apr-1 ")) << lines[0];
    EXPECT_EQ(lines[1], "suspend: awaiting_approval apr-1");

    EXPECT_EQ(BridgeApprover(std::make_shared<DecidingBridge>(false), nullptr)
                  .ask(question, qorva_runtime::CancelToken::never()),
              ApprovalAnswer::Declined);
    // A request that is dropped (its broker gone) declines; a cancelled wait says so.
    auto silent = std::make_shared<DecidingBridge>(std::nullopt);
    BridgeApprover waiting(silent, nullptr);
    qorva_runtime::CancelToken cancel;
    std::thread stopper([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancel.cancel();
    });
    EXPECT_EQ(waiting.ask(question, cancel), ApprovalAnswer::Cancelled);
    stopper.join();
    std::thread dropper([silent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        silent->pending.clear();
    });
    EXPECT_EQ(waiting.ask(question, qorva_runtime::CancelToken::never()), ApprovalAnswer::Declined);
    dropper.join();
}

TEST(TerminalApprover, AnswersFromALine) {
    const std::vector<std::pair<std::string, ApprovalAnswer>> cases = {
        {"y\n", ApprovalAnswer::Approved}, {" YES \n", ApprovalAnswer::Approved}, {"n\n", ApprovalAnswer::Declined},
        {"\n", ApprovalAnswer::Declined},  {"", ApprovalAnswer::Declined},
    };
    for (const auto& [text, answer] : cases) {
        std::FILE* in = ::fmemopen(const_cast<char*>(text.data()), text.size() + 1, "r");
        char buffer[512] = {};
        std::FILE* out = ::fmemopen(buffer, sizeof buffer, "w");
        TerminalApprover approver(in, out);
        EXPECT_EQ(approver.ask({"c", "xterm", "type", "first-time approval needed for app xterm"},
                               qorva_runtime::CancelToken::never()),
                  answer)
            << text;
        std::fclose(out);
        std::fclose(in);
        EXPECT_EQ(std::string(buffer), "\n[cua] first-time approval needed for app xterm (type)\nAllow? [y]es / [n]o > ");
    }
}

} // namespace
} // namespace qorva_cua
