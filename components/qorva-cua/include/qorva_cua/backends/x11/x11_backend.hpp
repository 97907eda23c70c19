#pragma once
// The desktop backend of an X11 session: pointer and keyboard input through the XTest
// extension, screen capture of the root window (MIT-SHM when the server offers it), the
// frontmost application from _NET_ACTIVE_WINDOW (else the input focus), and screenshot
// redaction on request.
//
//     auto backend = qorva_cua::X11Backend::connect(":99");     // or std::nullopt for $DISPLAY
//     if (!backend) fail(backend.error());                      // names the missing package, or the display
//     (*backend)->execute(session, op::LeftClick{100, 80}, cancel);
//
// libX11, libXtst and libXext are opened at the first connection. Coordinates are root-window
// pixels (the root spans every monitor), clamped to the screen. One connection serves every
// call; operations on it take turns (Xlib connections are not shared between threads), a wait
// holds nothing. A keysym that no key produces is bound for the moment to a spare keycode,
// and the keyboard mapping is restored afterwards on every path.

#include <qorva_cua/backends/backend.hpp>
#include <qorva_cua/redact/ocr/tesseract.hpp>

#include <qorva_base/dynlib.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qorva_cua {

class X11Backend final : public CuaBackend {
public:
    struct Options {
        /// Recognises text for redacted screenshots; null: the default recogniser.
        const TextRecognizer* recognizer = nullptr;
        /// Opens the X libraries; null: the process-wide loader.
        qorva_base::LibraryLoader* loader = nullptr;
    };

    /// Connects to `display` ($DISPLAY when absent). Fails with the loader's text for a missing
    /// library, "cannot open X display …", or "X display … has no XTest extension".
    [[nodiscard]] static std::expected<std::shared_ptr<X11Backend>, std::string>
    connect(std::optional<std::string> display, Options options);
    [[nodiscard]] static std::expected<std::shared_ptr<X11Backend>, std::string>
    connect(std::optional<std::string> display) {
        return connect(std::move(display), Options{});
    }

    ~X11Backend() override;
    X11Backend(const X11Backend&) = delete;
    X11Backend& operator=(const X11Backend&) = delete;

    [[nodiscard]] std::string_view name() const override { return "x11"; }
    [[nodiscard]] PlatformCode platform() const override { return platform_linux; }
    [[nodiscard]] std::expected<CuaResult, CuaError> execute(const CuaSession& session, CuaOp op,
                                                             const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::expected<std::optional<std::string>, CuaError> frontmost_app() override;

    /// Whether captures go through MIT-SHM.
    [[nodiscard]] bool uses_shared_memory() const;

    struct Impl;

private:
    explicit X11Backend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace qorva_cua
