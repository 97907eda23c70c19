#include <qorva_mcp/transports/server_stdio.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qorva_mcp {

namespace {

constexpr std::size_t kBufferBytes = 8192;

/// Lines from a descriptor through an 8192-byte buffer; an over-long line is skipped to its end.
class LineReader {
public:
    LineReader(int fd, std::size_t max_line) : m_fd(fd), m_max(max_line) {}

    enum class Status { Line, TooLong, End, Failed };

    Status next(std::string& line) {
        line.clear();
        bool discarding = false;
        for (;;) {
            if (m_pos == m_len) {
                if (m_eof) {
                    if (discarding) return Status::TooLong;
                    return line.empty() ? Status::End : Status::Line;
                }
                const ssize_t n = ::read(m_fd, m_buffer, sizeof m_buffer);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    m_error = errno;
                    return Status::Failed;
                }
                m_pos = 0;
                m_len = static_cast<std::size_t>(n);
                if (n == 0) m_eof = true;
                continue;
            }
            const char* start = m_buffer + m_pos;
            const void* nl = std::memchr(start, '\n', m_len - m_pos);
            const std::size_t take =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : m_len - m_pos;
            if (!discarding) {
                line.append(start, take);
                const std::size_t content = line.size() - (nl ? 1 : 0);
                if (content > m_max) {
                    discarding = true;
                    line.clear();
                    line.shrink_to_fit();
                }
            }
            m_pos += take;
            if (nl) return discarding ? Status::TooLong : Status::Line;
        }
    }

    [[nodiscard]] int error() const { return m_error; }

private:
    int m_fd;
    std::size_t m_max;
    char m_buffer[kBufferBytes];
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    bool m_eof = false;
    int m_error = 0;
};

std::expected<void, qorva_base::Error> write_line(int fd, std::string text) {
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(qorva_base::Error(std::strerror(errno)));
        }
        if (n == 0) return std::unexpected(qorva_base::Error("failed to write whole buffer"));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

std::expected<void, qorva_base::Error> serve_stdio(const McpServer& server, int input_fd,
                                                   int output_fd, std::size_t max_line_bytes) {
    LineReader reader(input_fd, max_line_bytes);
    std::string line;
    for (;;) {
        const auto status = reader.next(line);
        if (status == LineReader::Status::End) return {};
        if (status == LineReader::Status::Failed) {
            return std::unexpected(qorva_base::Error(std::strerror(reader.error())));
        }
        std::optional<ServerJsonRpcResponse> reply;
        if (status == LineReader::Status::TooLong) {
            reply = ServerJsonRpcResponse::parse_error("parse error: message exceeds 1 MiB cap");
        } else {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!qorva_base::is_valid_utf8(line)) {
                return std::unexpected(qorva_base::Error("stream did not contain valid UTF-8"));
            }
            if (qorva_base::trim(line).empty()) continue;
            auto request = read_server_request(line);
            if (!request) {
                reply = ServerJsonRpcResponse::parse_error("parse error: " + request.error().display());
            } else {
                reply = mcp_handle_request(server, std::move(*request));
            }
        }
        if (!reply) continue;
        if (auto written = write_line(output_fd, write_jsonrpc_response(*reply)); !written) {
            return written;
        }
    }
}

} // namespace qorva_mcp
