#include <qorva_cua/backends/backend.hpp>

#include <qorva_cua/backends/unsupported/unsupported_backend.hpp>
#include <qorva_cua/backends/x11/x11_backend.hpp>

#include <qorva_base/env.hpp>

namespace qorva_cua {

std::string CuaError::display() const {
    switch (m_kind) {
    case Kind::Cancelled: return "cua op cancelled";
    case Kind::PolicyDenied: return "policy denied: " + m_detail;
    case Kind::ApprovalRequired: return "policy requires approval (suspend): " + m_detail;
    case Kind::Backend: return "backend error: " + m_detail;
    case Kind::Io: return "io: " + m_detail;
    case Kind::Image: return "image: " + m_detail;
    case Kind::CompositorRestricted: return "wayland compositor restricted: " + m_detail;
    case Kind::CapabilityDisabled: return "computer-use capability disabled on host";
    case Kind::PlatformNotSupported: return "platform not supported: " + m_detail;
    case Kind::InvalidInput: return "invalid input: " + m_detail;
    }
    return m_detail;
}

std::shared_ptr<CuaBackend> make_backend(PlatformCode code) {
    // Platforms other than Linux never look at the environment.
    if (code != platform_linux) return std::make_shared<UnsupportedBackend>(code);
    const auto non_empty = [](const char* name) {
        auto value = qorva_base::get_env(name);
        return value && !value->empty();
    };
    // Wayland without X has its own error text. When both variables are set, the X display is
    // used.
    if (!non_empty("DISPLAY") && non_empty("WAYLAND_DISPLAY")) {
        return std::make_shared<UnsupportedBackend>(
            UnsupportedBackend::failing(code, CuaError::compositor_restricted("no X display")));
    }
    if (!non_empty("DISPLAY")) return std::make_shared<UnsupportedBackend>(code);
    auto x11 = X11Backend::connect(std::nullopt);
    if (x11) return *x11;
    // A display is configured but unusable: say why (a missing library names its package).
    return std::make_shared<UnsupportedBackend>(UnsupportedBackend::failing(code, CuaError::backend(x11.error())));
}

CuaBackend& DeferredBackend::get() const {
    // Concurrent first callers wait here for one factory run, and later calls reuse its result. A
    // null result is replaced, so the dereference below is valid.
    std::call_once(m_once, [this] {
        m_backend = m_factory();
        if (!m_backend) m_backend = std::make_shared<UnsupportedBackend>(this_platform());
    });
    return *m_backend;
}

std::string_view DeferredBackend::name() const {
    return get().name();
}

PlatformCode DeferredBackend::platform() const {
    return get().platform();
}

std::expected<CuaResult, CuaError> DeferredBackend::execute(const CuaSession& session, CuaOp op,
                                                            const qorva_runtime::CancelToken& cancel) {
    return get().execute(session, std::move(op), cancel);
}

std::expected<std::optional<std::string>, CuaError> DeferredBackend::frontmost_app() {
    return get().frontmost_app();
}

} // namespace qorva_cua
