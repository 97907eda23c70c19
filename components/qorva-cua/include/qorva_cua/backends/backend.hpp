#pragma once
// The desktop backend: performs computer-use operations for the `Cua` tool.
//
//     auto backend = qorva_cua::make_backend(qorva_cua::this_platform());
//     backend->name();                                       // "x11" on a desktop with XTest, else "unsupported"
//     auto done = backend->execute({"cua-main", std::nullopt}, op::MouseMove{10, 20}, cancel);
//
// `make_backend` opens the display (and with it libX11 and libXtst) when it is called; the tool
// builds its backend through `DeferredBackend`, so that nothing is opened before the first call.

#include <qorva_cua/op/cua_op.hpp>

#include <qorva_runtime/cancel.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_cua {

class CuaError {
public:
    enum class Kind : std::uint8_t {
        Cancelled,
        PolicyDenied,
        ApprovalRequired,
        Backend,
        Io,
        Image,
        CompositorRestricted,
        CapabilityDisabled,
        PlatformNotSupported,
        InvalidInput,
    };

    [[nodiscard]] static CuaError cancelled() { return {Kind::Cancelled, {}}; }
    [[nodiscard]] static CuaError policy_denied(std::string message) { return {Kind::PolicyDenied, std::move(message)}; }
    [[nodiscard]] static CuaError approval_required(std::string message) {
        return {Kind::ApprovalRequired, std::move(message)};
    }
    [[nodiscard]] static CuaError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
    [[nodiscard]] static CuaError io(std::string text) { return {Kind::Io, std::move(text)}; }
    [[nodiscard]] static CuaError image(std::string text) { return {Kind::Image, std::move(text)}; }
    [[nodiscard]] static CuaError compositor_restricted(std::string text) {
        return {Kind::CompositorRestricted, std::move(text)};
    }
    [[nodiscard]] static CuaError capability_disabled() { return {Kind::CapabilityDisabled, {}}; }
    [[nodiscard]] static CuaError platform_not_supported(std::string text) {
        return {Kind::PlatformNotSupported, std::move(text)};
    }
    [[nodiscard]] static CuaError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    /// "cua op cancelled", "policy denied: …", "policy requires approval (suspend): …",
    /// "backend error: …", "io: …", "image: …", "wayland compositor restricted: …",
    /// "computer-use capability disabled on host", "platform not supported: …", "invalid input: …".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const CuaError&, const CuaError&) = default;

private:
    CuaError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind m_kind;
    std::string m_detail;
};

/// The session of a call: its id and the sub-agent it belongs to.
struct CuaSession {
    std::string id;
    std::optional<std::string> sub_agent;
    friend bool operator==(const CuaSession&, const CuaSession&) = default;
};

/// The platform a backend is made for: 3 stands for Windows, 1 for Linux (this build's own).
using PlatformCode = std::uint8_t;
inline constexpr PlatformCode platform_linux = 1;
inline constexpr PlatformCode platform_macos = 2;
inline constexpr PlatformCode platform_windows = 3;
[[nodiscard]] constexpr PlatformCode this_platform() { return platform_linux; }

/// Shared by every call of every sub-agent; every operation may be called concurrently.
class CuaBackend {
public:
    virtual ~CuaBackend() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual PlatformCode platform() const = 0;
    /// Performs `op`; a wait ends early with `Cancelled` when `cancel` fires.
    [[nodiscard]] virtual std::expected<CuaResult, CuaError> execute(const CuaSession& session, CuaOp op,
                                                                     const qorva_runtime::CancelToken& cancel) = 0;
    /// The identifier of the application in front, none when nothing has focus.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, CuaError> frontmost_app() = 0;
};

/// For Linux: the X11 backend when an X display opens with the XTest extension; otherwise an
/// unsupported backend (which answers "wayland compositor restricted: no X display" under a
/// Wayland session without DISPLAY). Any other code: an unsupported backend for that code.
[[nodiscard]] std::shared_ptr<CuaBackend> make_backend(PlatformCode code);

/// A backend made by `factory` at its first use (the first call), then kept.
class DeferredBackend final : public CuaBackend {
public:
    explicit DeferredBackend(std::function<std::shared_ptr<CuaBackend>()> factory) : m_factory(std::move(factory)) {}

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] PlatformCode platform() const override;
    [[nodiscard]] std::expected<CuaResult, CuaError> execute(const CuaSession& session, CuaOp op,
                                                             const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::expected<std::optional<std::string>, CuaError> frontmost_app() override;

    /// The backend, made now when it does not exist yet.
    [[nodiscard]] CuaBackend& get() const;

private:
    std::function<std::shared_ptr<CuaBackend>()> m_factory;
    mutable std::once_flag m_once;
    mutable std::shared_ptr<CuaBackend> m_backend;
};

} // namespace qorva_cua
