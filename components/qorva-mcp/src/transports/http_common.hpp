#pragma once
// What the two HTTP transports share beyond their public helpers: status texts, the data of an
// event, and the token that aborts the exchanges in flight.

#include <qorva_mcp/records/jsonrpc.hpp>

#include <qorva_egress/stream_decoders.hpp>
#include <qorva_runtime/cancel.hpp>

#include <mutex>
#include <utility>
#include <string>
#include <string_view>

namespace qorva_mcp::detail {

/// "404 Not Found": the code and its standard reason phrase.
[[nodiscard]] std::string status_text(int status);

/// The event's data lines, each trimmed of white space at both ends, joined with LF.
[[nodiscard]] std::string trimmed_data(const qorva_egress::SseEvent& event);

/// The exchanges of a transport in flight: each takes the current token; aborting cancels it and
/// puts a fresh one in place, so later exchanges go out as usual.
class InFlight {
public:
    [[nodiscard]] qorva_runtime::CancelToken token() const {
        std::lock_guard lock(m_mutex);
        return m_token;
    }
    void abort_all() {
        qorva_runtime::CancelToken old;
        {
            std::lock_guard lock(m_mutex);
            old = std::exchange(m_token, qorva_runtime::CancelToken());
        }
        old.cancel();
    }

private:
    mutable std::mutex m_mutex;
    qorva_runtime::CancelToken m_token;
};

} // namespace qorva_mcp::detail
