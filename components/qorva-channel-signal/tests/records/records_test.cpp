#include <gtest/gtest.h>
#include <qorva_channel_signal/records/records.hpp>

namespace {

using namespace qorva_channel_signal::records;

TEST(SignalRecords, Frames) {
    auto frame = read_frame(R"({"jsonrpc":"2.0","id":7,"result":{"timestamp":123}})");
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame->id, 7);
    auto result = read_send_result(*frame->result);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->timestamp, 123);
    EXPECT_FALSE(result->results);

    auto null_error = read_frame(R"({"id":"7","error":null})");
    ASSERT_TRUE(null_error);
    EXPECT_FALSE(null_error->error);
    EXPECT_TRUE(null_error->id->is_string());
    auto float_id = read_frame(R"({"id":7.0})");
    ASSERT_TRUE(float_id);
    EXPECT_TRUE(float_id->id->is_number_float());

    EXPECT_FALSE(read_frame(R"({"id":1} {"id":2})"));
    EXPECT_FALSE(read_frame(R"({"id":1} x)"));
    EXPECT_FALSE(read_frame(R"({"id":1,"id":2})"));
    auto no_message = read_frame(R"({"id":1,"error":{"code":-1}})");
    ASSERT_FALSE(no_message);
    EXPECT_NE(no_message.error().message().find("missing field `message`"), std::string::npos);
}

TEST(SignalRecords, ReceiveParamsAndSendResults) {
    auto parse = [](std::string_view text) { return qorva_json::Value::parse(text); };
    auto only_source = read_receive_params(
        parse(R"({"envelope":{"source":"+1","timestamp":5,"typingMessage":{}}})"));
    ASSERT_TRUE(only_source);
    EXPECT_FALSE(only_source->envelope.dataMessage);
    EXPECT_FALSE(only_source->account);
    EXPECT_FALSE(read_receive_params(parse(R"({"envelope":{"timestamp":1.5}})")));
    EXPECT_FALSE(read_receive_params(parse(R"({"envelope":{"timestamp":"5"}})")));
    EXPECT_FALSE(read_receive_params(parse(R"({"envelope":"x"})")));
    auto missing = read_receive_params(parse(R"({"account":"+1"})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("missing field `envelope`"), std::string::npos);
    auto array_form = read_receive_params(parse(R"([{"source":"+15551234567"}])"));
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->envelope.source, "+15551234567");

    EXPECT_FALSE(read_send_result(parse(R"({"results":{}})")));
    auto null_results = read_send_result(parse(R"({"results":null})"));
    ASSERT_TRUE(null_results);
    EXPECT_FALSE(null_results->results);
    EXPECT_FALSE(read_send_result(qorva_json::Value()));
}

TEST(SignalRecords, RequestLines) {
    EXPECT_EQ(
        write_request("send", send_params("hello", "+15551234567"), 1),
        R"({"jsonrpc":"2.0","method":"send","params":{"message":"hello","recipient":["+15551234567"]},"id":1})");
    EXPECT_EQ(
        write_request("send", send_params("", ""), 18446744073709551615ULL),
        R"({"jsonrpc":"2.0","method":"send","params":{"message":"","recipient":[""]},"id":18446744073709551615})");
}

} // namespace
