// The X11 backend against a real X server: Xvfb on a display of its own and the test client,
// which prints what it receives.

#include <qorva_cua/backends/x11/x11_backend.hpp>
#include <qorva_cua/image/image.hpp>

#include "text_fixture.hpp"

#include <qorva_testkit/temp.hpp>
#include <qorva_testkit/xvfb.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace qorva_cua::testing {
/// The server's core keyboard mapping (in keyboard_mapping_test.cpp, away from gtest, whose names
/// the X headers' macros would break).
std::vector<unsigned long> keyboard_mapping(const std::string& display_name);
} // namespace qorva_cua::testing

namespace qorva_cua {
namespace {
namespace x11_backend_test {

using testing::keyboard_mapping;

const CuaSession session{"cua-main", std::nullopt};
const qorva_runtime::CancelToken never = qorva_runtime::CancelToken::never();

/// The key and button lines among the client's events (pointer motion left out).
std::vector<std::string> presses(const qorva_testkit::XClient& client) {
    std::vector<std::string> out;
    for (const auto& line : client.events()) {
        if (!line.starts_with("motion")) out.push_back(line);
    }
    return out;
}

bool wait_presses(qorva_testkit::XClient& client, std::size_t count) {
    for (int i = 0; i < 400; ++i) {
        if (presses(client).size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

RgbaImage quadrants(std::uint32_t w, std::uint32_t h) {
    RgbaImage image(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = image.at(x, y);
            const bool right = x >= w / 2;
            const bool bottom = y >= h / 2;
            p[0] = !right && !bottom ? 255 : (right && bottom ? 30 : 0);
            p[1] = right && !bottom ? 200 : (right && bottom ? 60 : 0);
            p[2] = !right && bottom ? 180 : (right && bottom ? 90 : 0);
            p[3] = 255;
        }
    }
    return image;
}

RgbaImage decode_screenshot(const CuaResult& result) {
    const auto& shot = std::get<result::Screenshot>(result);
    auto image = decode_screenshot_image(shot.data_b64);
    EXPECT_TRUE(image) << image.error();
    return image ? *image : RgbaImage{};
}

class X11BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = qorva_testkit::Xvfb::start(640, 480);
        if (!server) GTEST_SKIP() << "Xvfb is not installed";
        auto connected = X11Backend::connect(server->display());
        ASSERT_TRUE(connected) << connected.error();
        backend = *connected;
    }

    std::unique_ptr<qorva_testkit::XClient> client(std::vector<std::string> args) {
        auto c = std::make_unique<qorva_testkit::XClient>(QORVA_CUA_X_CLIENT, server->display(), args);
        EXPECT_TRUE(c->wait_for("ready")) << ::testing::PrintToString(c->lines());
        return c;
    }

    std::unique_ptr<qorva_testkit::XClient> standard_client() {
        return client({"--x", "100", "--y", "50", "--width", "200", "--height", "100", "--pid"});
    }

    std::optional<qorva_testkit::Xvfb> server;
    std::shared_ptr<X11Backend> backend;
};

TEST(X11BackendConnect, FailuresNameTheirCause) {
    qorva_base::LibraryLoader failing([](const std::string&, std::string& error) -> void* {
        error = "not here";
        return nullptr;
    });
    auto missing = X11Backend::connect(":0", {.recognizer = nullptr, .loader = &failing});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "libX11.so.6 could not be loaded (install the Debian package libx11-6): not here");
    auto nowhere = X11Backend::connect(":65000");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "cannot open X display \":65000\"");
}

TEST_F(X11BackendTest, FrontmostApplication) {
    // Nothing has the focus yet.
    auto none = backend->frontmost_app();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(backend->name(), "x11");

    // The focused window's process names the program.
    auto program = standard_client();
    auto front = backend->frontmost_app();
    ASSERT_TRUE(front);
    EXPECT_EQ(*front, "qorva-cua-x-client");
    auto tree = backend->execute(session, op::AxTree{}, never);
    ASSERT_TRUE(tree);
    EXPECT_EQ(write_cua_result(*tree),
              R"({"kind":"ax_tree","tree":{"app_id":"qorva-cua-x-client","window_title":"","root":{"role":"Application","name":"","bounds":null,"children":[]}}})");
    auto app = backend->execute(session, op::FrontmostApp{}, never);
    ASSERT_TRUE(app);
    EXPECT_EQ(write_cua_result(*app), R"({"kind":"frontmost_app","app_id":"qorva-cua-x-client"})");

    // Without a process id, the WM_CLASS instance; the root's _NET_ACTIVE_WINDOW wins over the
    // input focus, which a later client takes.
    auto named = client({"--class", "alpha", "--active"});
    front = backend->frontmost_app();
    ASSERT_TRUE(front);
    EXPECT_EQ(*front, "alpha");
    auto focused = client({"--class", "beta", "--x", "300"});
    front = backend->frontmost_app();
    ASSERT_TRUE(front);
    EXPECT_EQ(*front, "alpha");
}

TEST_F(X11BackendTest, ClicksWithModifiers) {
    auto c = standard_client();
    ASSERT_TRUE(backend->execute(session, op::LeftClick{150, 80, MouseButton::Left, KeyMods{false, true, false, false}},
                                 never));
    ASSERT_TRUE(wait_presses(*c, 4));
    EXPECT_EQ(presses(*c), (std::vector<std::string>{"key_press 0xffe3 - 0", "button_press 1 150 80 4",
                                                      "button_release 1 150 80 260", "key_release 0xffe3 - 4"}));
    c->clear_events();

    ASSERT_TRUE(backend->execute(session, op::DoubleClick{120, 60, MouseButton::Left}, never));
    ASSERT_TRUE(wait_presses(*c, 4));
    EXPECT_EQ(presses(*c), (std::vector<std::string>{"button_press 1 120 60 0", "button_release 1 120 60 256",
                                                      "button_press 1 120 60 0", "button_release 1 120 60 256"}));
    c->clear_events();

    ASSERT_TRUE(backend->execute(session, op::RightClick{200, 100, KeyMods{true, false, false, false}}, never));
    ASSERT_TRUE(wait_presses(*c, 4));
    EXPECT_EQ(presses(*c), (std::vector<std::string>{"key_press 0xffe1 - 0", "button_press 3 200 100 1",
                                                      "button_release 3 200 100 1025", "key_release 0xffe1 - 1"}));
}

TEST_F(X11BackendTest, ScrollMoveAndClamp) {
    auto c = standard_client();
    ASSERT_TRUE(backend->execute(session, op::MouseMove{150, 90}, never));
    ASSERT_TRUE(c->wait_for("motion 150 90"));
    ASSERT_TRUE(backend->execute(session, op::Scroll{0, 0, -2, 3}, never));
    ASSERT_TRUE(wait_presses(*c, 10));
    const std::vector<std::string> down = {"button_press 5 150 90 0", "button_release 5 150 90 4096"};
    const std::vector<std::string> left = {"button_press 6 150 90 0", "button_release 6 150 90 0"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), down.begin(), down.end());
    for (int i = 0; i < 2; ++i) expected.insert(expected.end(), left.begin(), left.end());
    EXPECT_EQ(presses(*c), expected);

    auto refused = backend->execute(session, op::Scroll{0, 0, 0, 1001}, never);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CuaError::Kind::InvalidInput);
    auto extreme = backend->execute(session, op::Scroll{0, 0, INT32_MIN, 0}, never);
    ASSERT_FALSE(extreme);

    // Beyond the screen: the pointer stops at its edge.
    ASSERT_TRUE(backend->execute(session, op::MouseMove{-10, 5000}, never));
    ASSERT_TRUE(backend->execute(session, op::MouseMove{150, 60}, never));
    ASSERT_TRUE(c->wait_for("motion 150 60"));
}

TEST_F(X11BackendTest, TypesTextAndRestoresTheKeyboard) {
    auto c = standard_client();
    const auto before = keyboard_mapping(server->display());
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(backend->execute(session, op::Type{"h\u00e9llo \U0001F600A"}, never));
    ASSERT_TRUE(wait_presses(*c, 16));
    std::vector<std::string> typed;
    for (const auto& line : presses(*c)) {
        if (line.starts_with("key_press") && !line.starts_with("key_press 0xffe1")) {
            typed.push_back(line.substr(line.find(' ', 10) + 1, line.rfind(' ') - line.find(' ', 10) - 1));
        }
    }
    EXPECT_EQ(typed, (std::vector<std::string>{"h", "\u00e9", "l", "l", "o", "space", "\U0001F600", "A"}));
    EXPECT_EQ(keyboard_mapping(server->display()), before);

    auto control = backend->execute(session, op::Type{"a\x01"}, never);
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().display(), "invalid input: cannot type U+0001");
    EXPECT_TRUE(backend->execute(session, op::Type{""}, never));
}

TEST_F(X11BackendTest, KeyCombinations) {
    auto c = standard_client();
    ASSERT_TRUE(backend->execute(session, op::Key{"Ctrl-Shift+T", {}}, never));
    ASSERT_TRUE(wait_presses(*c, 6));
    EXPECT_EQ(presses(*c), (std::vector<std::string>{"key_press 0xffe1 - 0", "key_press 0xffe3 - 1",
                                                      "key_press 0x54 T 5", "key_release 0x54 T 5",
                                                      "key_release 0xffe3 - 5", "key_release 0xffe1 - 1"}));
    c->clear_events();
    ASSERT_TRUE(backend->execute(session, op::Key{"a+b", {}}, never));
    ASSERT_TRUE(wait_presses(*c, 2));
    EXPECT_EQ(presses(*c), (std::vector<std::string>{"key_press 0x62 b 0", "key_release 0x62 b 0"}));
    c->clear_events();
    for (const std::string keys : {"f5", "ctrl", "pageup"}) {
        auto refused = backend->execute(session, op::Key{keys, {}}, never);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "invalid input: unknown key combo: " + keys);
    }
    ASSERT_TRUE(backend->execute(session, op::Key{"enter", {}}, never));
    ASSERT_TRUE(wait_presses(*c, 2));
    EXPECT_EQ(presses(*c), (std::vector<std::string>{"key_press 0xff0d - 0", "key_release 0xff0d - 0"}));
}

TEST_F(X11BackendTest, CapturesThePaintedPattern) {
    qorva_testkit::TempDir dir;
    testing::write_paint_file(dir.path() / "quadrants.rgba", quadrants(200, 100));
    auto c = client({"--x", "100", "--y", "50", "--width", "200", "--height", "100", "--paint",
                     (dir.path() / "quadrants.rgba").string()});
    auto full = backend->execute(session, op::Screenshot{}, never);
    ASSERT_TRUE(full) << full.error().display();
    const auto& shot = std::get<result::Screenshot>(*full);
    EXPECT_EQ(shot.width, 640u);
    EXPECT_EQ(shot.height, 480u);
    EXPECT_FALSE(shot.redacted);
    const RgbaImage image = decode_screenshot(*full);
    ASSERT_EQ(image.width, 640u);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = image.at(x, y);
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(110, 60), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(290, 60), (std::array<int, 4>{0, 200, 0, 255}));
    EXPECT_EQ(pixel(110, 140), (std::array<int, 4>{0, 0, 180, 255}));
    EXPECT_EQ(pixel(290, 140), (std::array<int, 4>{30, 60, 90, 255}));

    auto rect = backend->execute(session, op::Screenshot{region::Rect{200, 50, 50, 25}, ScreenshotFormat::Png, false},
                                 never);
    ASSERT_TRUE(rect);
    const RgbaImage part = decode_screenshot(*rect);
    EXPECT_EQ(part.width, 50u);
    EXPECT_EQ(part.height, 25u);
    EXPECT_EQ(std::get<result::Screenshot>(*rect).width, 50u);
    // (200, 50) lies in the top-right quadrant.
    const std::array<int, 4> corner{part.at(0, 0)[0], part.at(0, 0)[1], part.at(0, 0)[2], part.at(0, 0)[3]};
    EXPECT_EQ(corner, (std::array<int, 4>{0, 200, 0, 255}));

    for (const region::Rect bad : {region::Rect{600, 0, 50, 10}, region::Rect{0, 0, 0, 10}, region::Rect{-1, 0, 5, 5}}) {
        auto refused = backend->execute(session, op::Screenshot{bad, ScreenshotFormat::Png, false}, never);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), CuaError::Kind::InvalidInput);
    }
}

TEST_F(X11BackendTest, RedactedScreenshotBlursTheSecrets) {
    auto picture = testing::secrets_picture(600, 240);
    if (!picture) GTEST_SKIP() << "DejaVu Sans is not installed";
    if (::access("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", R_OK) != 0)
        GTEST_SKIP() << "tesseract-ocr-eng is not installed";
    qorva_testkit::TempDir dir;
    testing::write_paint_file(dir.path() / "secrets.rgba", picture->image);
    auto c = client({"--x", "0", "--y", "0", "--width", "600", "--height", "240", "--paint",
                     (dir.path() / "secrets.rgba").string()});
    auto plain = backend->execute(
        session, op::Screenshot{region::Rect{0, 0, 600, 240}, ScreenshotFormat::Png, false}, never);
    auto redacted = backend->execute(
        session, op::Screenshot{region::Rect{0, 0, 600, 240}, ScreenshotFormat::Png, true}, never);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(redacted) << redacted.error().display();
    EXPECT_TRUE(std::get<result::Screenshot>(*redacted).redacted);
    const RgbaImage before = decode_screenshot(*plain);
    const RgbaImage after = decode_screenshot(*redacted);
    EXPECT_EQ(before, picture->image);
    EXPECT_NE(after, before);
    // The plain words stay as they were.
    for (std::uint32_t y = picture->plain.y0; y <= picture->plain.y1; ++y)
        for (std::uint32_t x = picture->plain.x0; x <= picture->plain.x1; ++x)
            ASSERT_EQ(std::memcmp(before.at(x, y), after.at(x, y), 4), 0) << x << "," << y;
}

TEST_F(X11BackendTest, ConcurrentCallsTakeTurns) {
    auto c = standard_client();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                if (!backend->execute(session, op::MouseMove{110 + t, 60 + i}, never)) ++failures;
                if (!backend->frontmost_app()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace x11_backend_test
} // namespace
} // namespace qorva_cua
