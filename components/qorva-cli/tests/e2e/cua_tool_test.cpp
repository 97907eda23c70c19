// The Cua tool end to end: the real program in line mode against a scripted Anthropic server
// operates a test window on a virtual X server of its own (Xvfb), asking once on the terminal
// before the first operation on the window's application, and not at all with --auto-approve.

#include "cli_process.hpp"
#include "text_fixture.hpp"

#include <qorva_testkit/temp.hpp>
#include <qorva_testkit/xvfb.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cli {
namespace {

using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;
using testing::tool_result;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

struct Desktop {
    std::optional<qorva_testkit::Xvfb> server = qorva_testkit::Xvfb::start(400, 300);
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir pictures;
    qorva_testkit::LoopbackServer model;
    std::unique_ptr<qorva_testkit::XClient> window;

    /// The test window at (0, 0), 400×160, showing an e-mail address and a card number.
    bool show_window() {
        auto picture = qorva_cua::testing::secrets_picture(400, 160);
        if (!picture) return false;
        qorva_cua::testing::write_paint_file(pictures.path() / "secrets.rgba", picture->image);
        window = std::make_unique<qorva_testkit::XClient>(
            QORVA_CUA_X_CLIENT, server->display(),
            std::vector<std::string>{"--x", "0", "--y", "0", "--width", "400", "--height", "160", "--pid", "--paint",
                                     (pictures.path() / "secrets.rgba").string()});
        return window->wait_for("ready");
    }

    testing::CliRun run(const std::string& input, bool auto_approve = false) {
        std::vector<std::string> args{"--provider", "anthropic", "--api-key", "test", "--base-url", model.url(),
                                      "--no-color", "--no-tui"};
        if (auto_approve) args.push_back("--auto-approve");
        return testing::run_cli(args,
                                {.env = {{"DISPLAY", server->display()}, {"WAYLAND_DISPLAY", ""}},
                                 .cwd = home.root(),
                                 .stdin_bytes = input});
    }
};

json click(int x, int y) {
    return {{"op", {{"kind", "left_click"}, {"x", x}, {"y", y}}}};
}

TEST(CuaToolEndToEnd, AutoApproveGrantsTheApplicationAndClicksAndRedactsAScreenshot) {
    Desktop d;
    if (!d.server) GTEST_SKIP() << "Xvfb is not installed";
    if (!d.show_window()) GTEST_SKIP() << "the test window could not be shown (fonts-dejavu-core?)";
    d.model.enqueue(tool_answer("t1", "Cua", click(150, 80)));
    d.model.enqueue(tool_answer("t2", "Cua", click(160, 90)));
    d.model.enqueue(tool_answer("t3", "Cua", {{"op", {{"kind", "screenshot"}, {"redact", true}}}}));
    d.model.enqueue(text_answer("Clicked twice."));
    const auto run = d.run("click the window\n", /*auto_approve=*/true);
    EXPECT_EQ(run.code, 0) << run.err;
    const auto requests = d.model.requests();
    ASSERT_EQ(requests.size(), 4u) << run.err;

    const auto first = tool_result(requests[1], "t1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, R"({"kind":"ok"})");
    const auto second = tool_result(requests[2], "t2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, R"({"kind":"ok"})");
    EXPECT_TRUE(d.window->wait_for("button_press 1 150 80 0"));
    EXPECT_TRUE(d.window->wait_for("button_press 1 160 90 0"));
    // --auto-approve grants the application's first-time approval as it grants every other one.
    EXPECT_EQ(count_of(run.err, "[cua] first-time approval needed"), 0u) << run.err;

    const auto shot = tool_result(requests[3], "t3");
    ASSERT_TRUE(shot);
    ASSERT_FALSE(shot->is_error) << shot->text.substr(0, 300);
    const json parsed = json::parse(shot->text);
    EXPECT_EQ(parsed.at("kind"), "screenshot");
    EXPECT_EQ(parsed.at("format"), "png");
    EXPECT_EQ(parsed.at("width"), 400);
    EXPECT_EQ(parsed.at("height"), 300);
    EXPECT_EQ(parsed.at("redacted"), true);
    EXPECT_FALSE(parsed.at("data_b64").get<std::string>().empty());
}

TEST(CuaToolEndToEnd, DeclinedApprovalSendsNothing) {
    Desktop d;
    if (!d.server) GTEST_SKIP() << "Xvfb is not installed";
    if (!d.show_window()) GTEST_SKIP() << "the test window could not be shown (fonts-dejavu-core?)";
    d.model.enqueue(tool_answer("t1", "Cua", click(150, 80)));
    d.model.enqueue(text_answer("Not allowed."));
    const auto run = d.run("click the window\nn\n");
    EXPECT_EQ(run.code, 0) << run.err;
    const auto requests = d.model.requests();
    ASSERT_EQ(requests.size(), 2u) << run.err;
    const auto refused = tool_result(requests[1], "t1");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is_error);
    EXPECT_EQ(refused->text, "Tool execution denied by user");
    for (const auto& line : d.window->events()) EXPECT_FALSE(line.starts_with("button_")) << line;
}

} // namespace
} // namespace qorva_cli
