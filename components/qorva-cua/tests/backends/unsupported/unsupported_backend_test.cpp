#include <qorva_cua/backends/unsupported/unsupported_backend.hpp>

#include <qorva_testkit/env.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace qorva_cua {
namespace {
namespace unsupported_backend_test {

const CuaSession session{"cua-main", std::nullopt};

TEST(UnsupportedBackend, OnlyWaits) {
    UnsupportedBackend backend(platform_macos);
    EXPECT_EQ(backend.name(), "unsupported");
    EXPECT_EQ(backend.platform(), platform_macos);
    auto waited = backend.execute(session, op::Wait{0}, qorva_runtime::CancelToken::never());
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, CuaResult(result::Ok{}));
    auto moved = backend.execute(session, op::MouseMove{1, 2}, qorva_runtime::CancelToken::never());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "platform not supported: no native cua backend for this platform");
    auto app = backend.frontmost_app();
    ASSERT_TRUE(app);
    EXPECT_FALSE(*app);
}

TEST(UnsupportedBackend, WaitEndsWhenCancelled) {
    UnsupportedBackend backend(platform_linux);
    qorva_runtime::CancelToken cancel;
    std::thread stopper([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cancel.cancel();
    });
    auto waited = backend.execute(session, op::Wait{3'600'000}, cancel);
    stopper.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), CuaError::Kind::Cancelled);
}

TEST(MakeBackend, WaylandWithoutDisplayIsRestricted) {
    const qorva_testkit::EnvScope env({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-0"}});
    auto backend = make_backend(this_platform());
    EXPECT_EQ(backend->name(), "unsupported");
    auto moved = backend->execute(session, op::MouseMove{1, 2}, qorva_runtime::CancelToken::never());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "wayland compositor restricted: no X display");
    EXPECT_TRUE(backend->execute(session, op::Wait{0}, qorva_runtime::CancelToken::never()));
}

TEST(MakeBackend, OtherPlatformsAndNoDisplay) {
    EXPECT_EQ(make_backend(platform_windows)->platform(), platform_windows);
    EXPECT_EQ(make_backend(platform_windows)->name(), "unsupported");
    const qorva_testkit::EnvScope env({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(make_backend(this_platform())->name(), "unsupported");
}

TEST(CuaErrorText, Displays) {
    EXPECT_EQ(CuaError::cancelled().display(), "cua op cancelled");
    EXPECT_EQ(CuaError::capability_disabled().display(), "computer-use capability disabled on host");
    EXPECT_EQ(CuaError::image("x").display(), "image: x");
    EXPECT_EQ(CuaError::io("x").display(), "io: x");
    EXPECT_EQ(CuaError::invalid_input("unknown key combo: f5").display(), "invalid input: unknown key combo: f5");
    EXPECT_EQ(CuaError::backend("GetDC failed").display(), "backend error: GetDC failed");
}

} // namespace unsupported_backend_test
} // namespace
} // namespace qorva_cua
