#include <qorva_channel_signal/records/records.hpp>
#include <qorva_json/json.hpp>

namespace qorva_channel_signal::records {

const qorva_json::Record<RpcError>& RpcError::record() {
    static const auto r = qorva_json::Record<RpcError>("RpcError")
                              .required("code", &RpcError::code)
                              .required("message", &RpcError::message)
                              .optional("data", &RpcError::data)
                              .strict_array(2);
    return r;
}

const qorva_json::Record<Frame>& Frame::record() {
    static const auto r = qorva_json::Record<Frame>("Frame")
                              .optional("jsonrpc", &Frame::jsonrpc)
                              .optional("id", &Frame::id)
                              .optional("method", &Frame::method)
                              .optional("params", &Frame::params)
                              .optional("result", &Frame::result)
                              .optional("error", &Frame::error)
                              .strict_array(0);
    return r;
}

const qorva_json::Record<GroupInfo>& GroupInfo::record() {
    static const auto r = qorva_json::Record<GroupInfo>("GroupInfo")
                              .optional("groupId", &GroupInfo::groupId)
                              .strict_array(0);
    return r;
}

const qorva_json::Record<DataMessage>& DataMessage::record() {
    static const auto r = qorva_json::Record<DataMessage>("DataMessage")
                              .optional("message", &DataMessage::message)
                              .optional("groupInfo", &DataMessage::groupInfo)
                              .optional("timestamp", &DataMessage::timestamp)
                              .strict_array(0);
    return r;
}

const qorva_json::Record<Envelope>& Envelope::record() {
    static const auto r = qorva_json::Record<Envelope>("Envelope")
                              .optional("source", &Envelope::source)
                              .optional("sourceName", &Envelope::sourceName)
                              .optional("sourceUuid", &Envelope::sourceUuid)
                              .optional("timestamp", &Envelope::timestamp)
                              .optional("dataMessage", &Envelope::dataMessage)
                              .strict_array(0);
    return r;
}

const qorva_json::Record<ReceiveParams>& ReceiveParams::record() {
    static const auto r = qorva_json::Record<ReceiveParams>("ReceiveParams")
                              .required("envelope", &ReceiveParams::envelope)
                              .optional("account", &ReceiveParams::account)
                              .strict_array(1);
    return r;
}

const qorva_json::Record<SendResult>& SendResult::record() {
    static const auto r = qorva_json::Record<SendResult>("SendResult")
                              .optional("timestamp", &SendResult::timestamp)
                              .optional("results", &SendResult::results)
                              .strict_array(0);
    return r;
}

qorva_json::Result<Frame> read_frame(std::string_view line) {
    return qorva_json::read<Frame>(line);
}

qorva_json::Result<ReceiveParams> read_receive_params(const qorva_json::Value& params) {
    return qorva_json::from_value<ReceiveParams>(params);
}

qorva_json::Result<SendResult> read_send_result(const qorva_json::Value& result) {
    return qorva_json::from_value<SendResult>(result);
}

std::string write_request(std::string_view method, const qorva_json::Value& params,
                          std::uint64_t id) {
    std::string line;
    line.reserve(128);
    line += R"({"jsonrpc":"2.0","method":)";
    line += qorva_json::to_compact(qorva_json::Value(std::string(method)));
    line += R"(,"params":)";
    line += qorva_json::to_compact(params);
    line += R"(,"id":)";
    line += std::to_string(id);
    line += "}";
    return line;
}

qorva_json::Value send_params(std::string_view message, std::string_view recipient) {
    qorva_json::Value params = qorva_json::Value::object();
    params["recipient"] = qorva_json::Value::array({std::string(recipient)});
    params["message"] = std::string(message);
    return params;
}

} // namespace qorva_channel_signal::records
