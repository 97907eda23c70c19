#pragma once
// The records of the JSON-RPC exchange with signal-cli: the request line, the frames read from
// its output, the `receive` notification's parameters and the result of `send`. Keys keep
// signal-cli's camelCase; unknown keys are skipped, a repeated key is an error, a `null`
// optional is absent, and every record may also come as an array of its fields in order.
//
//     auto frame = qorva_channel_signal::records::read_frame(line);    // Result<Frame>
//     std::string request = write_request("send", params, 1);          // no line feed

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_json {
template <class T> class Record;
}

namespace qorva_channel_signal::records {

struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<qorva_json::Value> data;
    static const qorva_json::Record<RpcError>& record();
};

struct Frame {
    std::optional<std::string> jsonrpc;
    std::optional<qorva_json::Value> id;
    std::optional<std::string> method;
    std::optional<qorva_json::Value> params;
    std::optional<qorva_json::Value> result;
    std::optional<RpcError> error;
    static const qorva_json::Record<Frame>& record();
};

struct GroupInfo {
    std::optional<std::string> groupId;
    static const qorva_json::Record<GroupInfo>& record();
};

struct DataMessage {
    std::optional<std::string> message;
    std::optional<GroupInfo> groupInfo;
    std::optional<std::int64_t> timestamp;
    static const qorva_json::Record<DataMessage>& record();
};

struct Envelope {
    std::optional<std::string> source;
    std::optional<std::string> sourceName;
    std::optional<std::string> sourceUuid;
    std::optional<std::int64_t> timestamp;
    std::optional<DataMessage> dataMessage;
    static const qorva_json::Record<Envelope>& record();
};

struct ReceiveParams {
    Envelope envelope;
    std::optional<std::string> account;
    static const qorva_json::Record<ReceiveParams>& record();
};

struct SendResult {
    std::optional<std::int64_t> timestamp;
    std::optional<std::vector<qorva_json::Value>> results;
    static const qorva_json::Record<SendResult>& record();
};

/// One output line: exactly one JSON value with only white space around it.
[[nodiscard]] qorva_json::Result<Frame> read_frame(std::string_view line);
[[nodiscard]] qorva_json::Result<ReceiveParams>
read_receive_params(const qorva_json::Value& params);
/// A `null` (a response without `result`) fails: it is not a SendResult.
[[nodiscard]] qorva_json::Result<SendResult> read_send_result(const qorva_json::Value& result);
/// {"jsonrpc":"2.0","method":…,"params":…,"id":…}, compact, the params' keys in byte order.
[[nodiscard]] std::string write_request(std::string_view method, const qorva_json::Value& params,
                                        std::uint64_t id);
/// The params of `send`: {"message":…,"recipient":[conversation id]}.
[[nodiscard]] qorva_json::Value send_params(std::string_view message, std::string_view recipient);

} // namespace qorva_channel_signal::records
