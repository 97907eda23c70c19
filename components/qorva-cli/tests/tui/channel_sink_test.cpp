// The terminal UI's event sink: one event per report, in order, on the UI channel.

#include <qorva_cli/tui/channel_sink.hpp>
#include <qorva_cli/tui/event_tap.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::tui {
namespace {

namespace ev = qorva_protocol::event;
namespace qp = qorva_protocol;
using nlohmann::json;

std::vector<qp::ProtocolEvent> drain(EventReceiver& rx) {
    std::vector<qp::ProtocolEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
}

TEST(ChannelSink, ARowPerReport) {
    auto [tx, rx] = qorva_runtime::unbounded_channel<qp::ProtocolEvent>();
    const ChannelSink sink(tx);
    sink.emit(qorva_protocol::event::StreamStart{.msg_id = "m1"});
    sink.emit(qorva_protocol::event::TextDelta{.text = "hi", .msg_id = "m1"});
    sink.emit(qorva_protocol::event::Thinking{.text = "t", .msg_id = "m1"});
    sink.emit(ev::ToolRequest{.call_id = "c0", .tool = {.name = "Bash", .args = json::object()}});
    sink.emit(ev::ToolResult{.call_id = "c0",
                             .tool_name = "Bash",
                             .status = qp::ToolResultStatus::Error,
                             .output = "out"});
    sink.emit(qorva_protocol::event::StreamEnd{.msg_id = "m1",
                                               .finish_reason = qp::StreamFinishReason::Stop,
                                               .usage = qorva_protocol::stream_usage(10, 4, 0, 0),
                                               .turns = 3});
    sink.emit(qorva_protocol::event::StreamEnd{.msg_id = "m1",
                                               .finish_reason = qp::StreamFinishReason::Length,
                                               .usage = qorva_protocol::stream_usage(10, 4, 5, 0),
                                               .turns = 3});
    sink.emit(qorva_protocol::engine_error("bad", true));
    sink.emit(qorva_protocol::event::Info{.message = "note"});
    sink.emit(qorva_protocol::event::ProviderCircuitEvent{
        .primary = "a", .fallback = std::nullopt, .state = "open", .error = std::nullopt});
    sink.emit(qorva_protocol::event::ApprovalRequired{
        .call_id = "c1", .resume_token = "tok", .reason = "why", .context = "ctx"});
    sink.emit(qorva_protocol::event::ToolChunk{
        .msg_id = "m1", .call_id = "c1", .tool_name = "Bash", .chunk = "part"});
    sink.emit(
        qorva_protocol::event::BudgetExceeded{.reason = "cost", .observed = "2", .limit = "1"});
    EXPECT_TRUE(sink.wants_tool_chunks());
    const std::vector<qp::ProtocolEvent> expected = {
        ev::StreamStart{"m1"},
        ev::TextDelta{"hi", "m1"},
        ev::Thinking{"t", "m1"},
        ev::StreamEnd{"m1", qp::StreamFinishReason::Stop,
                      qp::ProtocolUsage{10, 4, std::nullopt, std::nullopt}, 3},
        ev::StreamEnd{"m1", qp::StreamFinishReason::Length,
                      qp::ProtocolUsage{10, 4, std::nullopt, 5}, 3},
        ev::Error{std::nullopt, qp::ProtocolErrorInfo{"engine_error", "bad", true}},
        ev::Info{"", "note"},
        ev::ProviderCircuitEvent{"a", std::nullopt, "open", std::nullopt},
        ev::ApprovalRequired{"c1", "tok", "tok", "why", "ctx"},
        ev::ToolChunk{"m1", "c1", "Bash", "part"},
        ev::BudgetExceeded{"cost", "2", "1"},
    };
    EXPECT_EQ(drain(rx), expected);
}

TEST(SessionCostReport, ReadBack) {
    struct Case {
        json report;
        double total;
        std::size_t rows;
    };
    const Case cases[] = {
        {json{{"total_cost_usd", 1}, {"per_turn", json::array({json::array({1, "m", "p", 0.5})})}}, 1.0, 1},
        {json{{"total_cost_usd", "1"}}, 0.0, 0},
        {json{{"total_cost_usd", 2.5},
              {"per_turn", json::array({json{{"turn", 1}, {"model", "m"}, {"provider", "p"}, {"cost_usd", 1}},
                                        json{{"turn", 2}, {"provider", "p"}, {"cost_usd", 1}}})}},
         2.5, 0},
        {json{{"total_cost_usd", 1}, {"per_turn", json::array({json::array({1, "m", "p", 0.5, 9})})}}, 1.0, 0},
        {json::array({1, 2}), 0.0, 0},
    };
    for (const auto& c : cases) {
        const auto e = qp::session_cost_from_report("s", c.report);
        EXPECT_EQ(e.total_cost_usd, c.total) << c.report.dump();
        EXPECT_EQ(e.per_turn.size(), c.rows) << c.report.dump();
        EXPECT_EQ(e.session_id, "s");
    }
}

TEST(ChannelSink, MutedTurnsAndAGoneReceiverDropEvents) {
    auto [tx, rx] = qorva_runtime::unbounded_channel<qp::ProtocolEvent>();
    auto muted = std::make_shared<MutedTurns>();
    const ChannelSink sink(tx, muted);
    EventTap tap(tx, muted);
    muted->mute("tui-1");
    sink.emit(qorva_protocol::event::TextDelta{.text = "late", .msg_id = "tui-1"});
    tap.forward(ev::ToolRunning{"tui-1", "c1", "Bash"});
    sink.emit(qorva_protocol::event::TextDelta{.text = "new", .msg_id = "tui-2"});
    tap.forward(ev::ApprovalRequired{"c2", "c2", "c2", "exec", ""});
    tap.suppress("c3");
    tap.forward(ev::ApprovalRequired{"c3", "c3", "c3", "exec", ""});
    tap.forward(ev::ToolRunning{"tui-2", "c3", "Bash"});
    EXPECT_EQ(drain(rx), (std::vector<qp::ProtocolEvent>{ev::TextDelta{"new", "tui-2"},
                                                         ev::ApprovalRequired{"c2", "c2", "c2", "exec", ""},
                                                         ev::ToolRunning{"tui-2", "c3", "Bash"}}));
    { auto gone = std::move(rx); }
    sink.emit(qorva_protocol::event::Info{.message = "nobody listens"}); // returns normally
    tap.forward(ev::Info{"", "x"});
}

} // namespace
} // namespace qorva_cli::tui
