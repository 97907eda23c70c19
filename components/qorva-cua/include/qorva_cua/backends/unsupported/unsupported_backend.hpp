#pragma once
// The backend of a platform without a native one: it can only wait.
//
//     qorva_cua::UnsupportedBackend backend(qorva_cua::platform_macos);
//     backend.execute(session, op::Wait{0}, cancel);        // ok
//     backend.execute(session, op::MouseMove{1, 2}, cancel); // "platform not supported: no native cua backend for this platform"

#include <qorva_cua/backends/backend.hpp>

#include <optional>
#include <string>

namespace qorva_cua {

/// Waits `duration_ms` or until `cancel` fires.
[[nodiscard]] std::expected<CuaResult, CuaError> wait_op(std::uint64_t duration_ms,
                                                         const qorva_runtime::CancelToken& cancel);

class UnsupportedBackend final : public CuaBackend {
public:
    explicit UnsupportedBackend(PlatformCode code) : m_code(code) {}
    /// Every operation but wait ends with `error` (a Wayland session without an X display, a
    /// display that would not open) instead of `PlatformNotSupported`.
    [[nodiscard]] static UnsupportedBackend failing(PlatformCode code, CuaError error);

    [[nodiscard]] std::string_view name() const override { return "unsupported"; }
    [[nodiscard]] PlatformCode platform() const override { return m_code; }
    [[nodiscard]] std::expected<CuaResult, CuaError> execute(const CuaSession& session, CuaOp op,
                                                             const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::expected<std::optional<std::string>, CuaError> frontmost_app() override { return std::nullopt; }

private:
    PlatformCode m_code;
    std::optional<CuaError> m_failure;
};

} // namespace qorva_cua
