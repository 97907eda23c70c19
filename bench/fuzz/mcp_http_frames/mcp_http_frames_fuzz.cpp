// What an MCP server over HTTP sends back: the event stream of the SSE binding (its endpoint
// event, then replies) and the body of a streamable-HTTP reply, read as the transports read
// them. Fed whole or in the input's chunks, the stream gives the same endpoints and replies; a
// resolved endpoint never leaves the configured origin; every reply read can be written.

#include "support/sse.hpp"
#include "support/stream_check.hpp"

#include "transports/http_common.hpp"

#include <qorva_base/text.hpp>
#include <qorva_egress/stream_decoders.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_mcp/transports/sse.hpp>

#include <fmt/format.h>

namespace {

constexpr std::string_view kConfigured = "https://mcp.example.com/sse";

std::string describe_reply(const qorva_json::Result<qorva_mcp::JsonRpcResponse>& reply) {
    if (!reply) return "unread: " + reply.error().display();
    std::string out = reply->id ? fmt::format("reply {}", *reply->id) : std::string("reply -");
    if (reply->result) out += " result " + qorva_json::to_compact(*reply->result);
    if (reply->error) out += fmt::format(" error {} {}", reply->error->code, reply->error->message);
    return out;
}

std::string describe_endpoint(std::string_view data) {
    auto endpoint = qorva_mcp::resolve_sse_endpoint(kConfigured, data, [](std::string_view) { return true; });
    if (!endpoint) return "endpoint refused: " + endpoint.error().display();
    auto url = qorva_egress::Url::parse(*endpoint);
    qorva_fuzz::check(url.has_value(), "a resolved endpoint is a URL");
    static const std::string configured = qorva_egress::Url::parse(kConfigured)->origin();
    qorva_fuzz::check(url->origin() == configured, "a resolved endpoint keeps the configured origin");
    return "endpoint " + *endpoint;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qorva_fuzz::ChunkedInput input(data, size);
    qorva_fuzz::check_chunking(input, [](const std::vector<std::string_view>& chunks) {
        qorva_egress::SseDecoder decoder(qorva_mcp::sse_buffer_cap);
        std::vector<qorva_egress::SseEvent> events;
        qorva_fuzz::Decoded out;
        auto fed = qorva_fuzz::decode_sse(decoder, chunks, events);
        for (const auto& event : events) {
            const std::string text = qorva_mcp::detail::trimmed_data(event);
            if (qorva_base::trim(event.event) == "endpoint") {
                out.events.push_back(describe_endpoint(text));
            } else if (!text.empty()) {
                out.events.push_back(describe_reply(qorva_mcp::read_jsonrpc_response(text)));
            }
        }
        out.end = fed ? "ok" : fed.error().display();
        return out;
    });
    // The payload as a whole JSON reply body (the streamable binding's other answer form).
    (void)describe_reply(qorva_mcp::read_jsonrpc_response(input.payload));
    return 0;
}
