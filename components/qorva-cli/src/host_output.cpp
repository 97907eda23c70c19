#include <qorva_cli/host_output.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_cli {

StreamHost::StreamHost(std::shared_ptr<qorva_protocol::ProtocolWriter> protocol_writer)
    : writer(std::move(protocol_writer)) {}

void set_locked_string(StreamHost& host, std::string_view text) {
    std::unique_lock lock(*host.message_id_lock);
    *host.message_id = std::string(text);
}

std::string locked_string(const StreamHost& host) {
    std::shared_lock lock(*host.message_id_lock);
    return *host.message_id;
}


OAuthRedirectParams parse_oauth_redirect_query(std::string_view url) {
    OAuthRedirectParams params;
    const auto question = url.find('?');
    if (question == std::string_view::npos) return params;
    for (std::string_view piece : qorva_base::split(url.substr(question + 1), "&")) {
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        std::string value = qorva_base::percent_decode(raw);
        if (!qorva_base::is_valid_utf8(value)) value = std::string(raw);
        if (key == "code")
            params.code = std::move(value);
        else if (key == "state")
            params.state = std::move(value);
        else if (key == "error")
            params.error = std::move(value);
    }
    return params;
}

} // namespace qorva_cli
