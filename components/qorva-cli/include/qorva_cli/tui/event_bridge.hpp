#pragma once
// The engine event bridge: one task drains the UI event channel and applies every event to the
// `App` under its lock (`translate_engine_event`), trims the transcript and wakes the main loop.
//
//     auto app = std::make_shared<qorva_cli::tui::SharedApp>(SurfaceKind::Workspace);
//     auto wake = std::make_shared<qorva_cli::tui::WakeSignal>();
//     auto task = qorva_cli::tui::spawn_protocol_bridge(runtime, std::move(rx), app, wake);
//
// Also here: the summaries, edit previews and plan proposals of tool cards, which the
// transcript of a stored session (history.hpp) shares.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/channel_sink.hpp>

#include <qorva_json/value.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_runtime/pool.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

/// A notification with one stored permit: a notify while nobody waits makes the next wait return
/// at once; several notifies before a wait make one wake-up.
class WakeSignal {
public:
    void notify();
    /// True when woken, false when `timeout` passed first.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_permit = false;
};

/// The `App` and its lock. A lock held while an exception unwound is marked poisoned.
struct SharedApp {
    explicit SharedApp(SurfaceKind surface) : app(surface) {}
    std::mutex mutex;
    App app;
    bool poisoned = false;
    /// Raised by the bridge task after every event it applied; the loop redraws when it moved.
    std::uint64_t redraw_generation = 0;
};

/// Starts the bridge task on `runtime`'s blocking pool; it ends when the channel closes.
qorva_runtime::JoinHandle<void> spawn_protocol_bridge(qorva_runtime::Runtime& runtime,
                                                      EventReceiver events,
                                                      std::shared_ptr<SharedApp> app,
                                                      std::shared_ptr<WakeSignal> wake);
/// The task's body, for callers that run it on a thread of their own.
void run_protocol_bridge(EventReceiver& events, SharedApp& app, WakeSignal& wake,
                         const qorva_runtime::CancelToken& cancel);

/// Applies one event to the app.
void translate_engine_event(App& app, qorva_protocol::ProtocolEvent event);

/// Rings the terminal bell on approval requests; tests replace it.
void set_bell(std::function<void()> bell);

[[nodiscard]] std::optional<FileEdit> tool_call_edit(std::string_view tool_name, const qorva_json::Value& input);
[[nodiscard]] std::string pretty_input_json(const qorva_json::Value& input);
[[nodiscard]] PlanProposal plan_from_input(const qorva_json::Value& input);
[[nodiscard]] std::string display_path(std::string_view path);
[[nodiscard]] std::string clip_message(std::string_view text);
void append_text_lines(SubAgentActivity& agent, std::string_view text);
/// The display message of an engine error event's message.
[[nodiscard]] std::string error_display_message(std::string_view message);

} // namespace qorva_cli::tui
