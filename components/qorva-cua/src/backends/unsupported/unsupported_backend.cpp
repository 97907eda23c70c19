/*
 * Serves hosts without a usable desktop: waits still run, and other operations return the stored
 * failure, or a general one when none was stored. The wait itself is a free function, which the
 * X11 backend calls too.
 */
#include <qorva_cua/backends/unsupported/unsupported_backend.hpp>

#include <chrono>

namespace qorva_cua {

std::expected<CuaResult, CuaError> wait_op(std::uint64_t duration_ms, const qorva_runtime::CancelToken& cancel) {
    // The clock counts signed nanoseconds; a longer wait is cut to what it can express (some 292
    // years), which no caller outlives.
    constexpr std::uint64_t longest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1'000'000);
    // Cut while still unsigned: a value above the signed range would turn negative in the cast.
    const auto duration = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(duration_ms, longest)));
    if (qorva_runtime::sleep_for(duration, cancel) == qorva_runtime::WaitStatus::Cancelled) {
        return std::unexpected(CuaError::cancelled());
    }
    return result::Ok{};
}

UnsupportedBackend UnsupportedBackend::failing(PlatformCode code, CuaError error) {
    UnsupportedBackend backend(code);
    backend.m_failure = std::move(error);
    return backend;
}

std::expected<CuaResult, CuaError> UnsupportedBackend::execute(const CuaSession&, CuaOp op,
                                                               const qorva_runtime::CancelToken& cancel) {
    // Tested before the stored failure, since waiting needs no desktop and works even where the
    // display could not be opened.
    if (const auto* wait = std::get_if<op::Wait>(&op)) return wait_op(wait->duration_ms, cancel);
    if (m_failure) return std::unexpected(*m_failure);
    return std::unexpected(CuaError::platform_not_supported("no native cua backend for this platform"));
}

} // namespace qorva_cua
