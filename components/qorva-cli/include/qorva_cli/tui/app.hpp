#pragma once
// The whole state of the full-screen terminal UI: the transcript as shown, one card per tool
// call, what the agent is doing now, the header facts and the per-turn bookkeeping. One `App`
// exists per run of the UI, behind one mutex shared by the main loop (which draws it and hands
// it keys) and the engine event bridge (its only writer for engine events).
//
//     qorva_cli::tui::App app(qorva_cli::tui::SurfaceKind::Workspace);
//     app.push_notice("Turn cancelled.");
//     (void)app.trim_transcript();          // keeps the newest 500 entries between turns
//
// Times are read from `App::now` (the monotonic clock unless a test replaces it).

#include <qorva_cli/tui/render/reasoning.hpp>

#include <qorva_config/loader.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_cli::tui {

class TurnStartCopies;

using Instant = std::chrono::steady_clock::time_point;

enum class TranscriptRole : std::uint8_t { User = 0, Assistant = 1, System = 2 };

struct TextBlock {
    std::string text;
    friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct ThinkingBlock {
    std::string text;
    std::uint64_t elapsed_secs = 0;
    std::uint64_t tokens = 0;
    friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};
struct SourcesBlock {
    std::vector<std::string> urls;
    friend bool operator==(const SourcesBlock&, const SourcesBlock&) = default;
};
struct FilesBlock {
    std::vector<std::string> paths;
    friend bool operator==(const FilesBlock&, const FilesBlock&) = default;
};
struct ToolCallBlock {
    std::string call_id;
    friend bool operator==(const ToolCallBlock&, const ToolCallBlock&) = default;
};
using TranscriptBlock = std::variant<TextBlock, ThinkingBlock, SourcesBlock, FilesBlock, ToolCallBlock>;

struct TranscriptEntry {
    TranscriptRole role = TranscriptRole::System;
    std::vector<TranscriptBlock> blocks;
    friend bool operator==(const TranscriptEntry&, const TranscriptEntry&) = default;
};

/// The transcript as shown: its entries, and a revision that every change moves. Reading is
/// free; every change goes through a member here, so whoever keeps something derived from the
/// entries (the transcript view's rendered lines) compares one number to know it is stale,
/// whichever entry changed.
class TranscriptEntries {
public:
    using const_iterator = std::vector<TranscriptEntry>::const_iterator;

    TranscriptEntries() = default;
    TranscriptEntries(std::vector<TranscriptEntry> entries) : m_entries(std::move(entries)) {}
    TranscriptEntries& operator=(std::vector<TranscriptEntry> entries) {
        m_entries = std::move(entries);
        ++m_revision;
        return *this;
    }

    [[nodiscard]] const std::vector<TranscriptEntry>& entries() const { return m_entries; }
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }
    [[nodiscard]] bool empty() const { return m_entries.empty(); }
    [[nodiscard]] const TranscriptEntry& operator[](std::size_t i) const { return m_entries[i]; }
    [[nodiscard]] const TranscriptEntry& front() const { return m_entries.front(); }
    [[nodiscard]] const TranscriptEntry& back() const { return m_entries.back(); }
    [[nodiscard]] const_iterator begin() const { return m_entries.begin(); }
    [[nodiscard]] const_iterator end() const { return m_entries.end(); }
    [[nodiscard]] auto rbegin() const { return m_entries.rbegin(); }
    [[nodiscard]] auto rend() const { return m_entries.rend(); }
    friend bool operator==(const TranscriptEntries& a, const std::vector<TranscriptEntry>& b) {
        return a.m_entries == b;
    }
    /// Moves with every change; never goes back, not even when the entries are replaced.
    [[nodiscard]] std::uint64_t revision() const { return m_revision; }

    void push_back(TranscriptEntry entry) {
        m_entries.push_back(std::move(entry));
        ++m_revision;
    }
    /// The entry at `i`, to be changed: the revision moves now, before the change, which is
    /// made before the next frame reads the entries (one lock covers both).
    [[nodiscard]] TranscriptEntry& edit(std::size_t i) {
        ++m_revision;
        return m_entries.at(i);
    }
    /// Removes the oldest `n` entries.
    void erase_front(std::size_t n) {
        m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, m_entries.size())));
        ++m_revision;
    }
    void clear() {
        m_entries.clear();
        ++m_revision;
    }

private:
    std::vector<TranscriptEntry> m_entries;
    std::uint64_t m_revision = 0;
};

enum class ToolCardStatus : std::uint8_t {
    AwaitingApproval = 0, Running = 1, Done = 2, Failed = 3, Cancelled = 4,
};

struct FileEdit {
    std::string path;
    std::string old_text;
    std::string new_text;
    friend bool operator==(const FileEdit&, const FileEdit&) = default;
};

struct ToolCard {
    std::string call_id;
    std::string tool_name;
    std::string summary;
    std::string input_json;
    std::string detail;
    std::optional<std::string> output;
    std::optional<FileEdit> edit;
    std::optional<std::string> plan;
    ToolCardStatus status = ToolCardStatus::Running;
    friend bool operator==(const ToolCard&, const ToolCard&) = default;
};

struct PlanProposal {
    std::string title;
    std::string body;
    friend bool operator==(const PlanProposal&, const PlanProposal&) = default;
};

struct ActivityState {
    enum class Kind : std::uint8_t {
        Idle, Thinking, DraftingReply, CallingTool, RunningTool, WrappingUp, AwaitingApproval,
    };
    Kind kind = Kind::Idle;
    std::string tool;        ///< CallingTool, RunningTool, AwaitingApproval
    std::size_t count = 0;   ///< AwaitingApproval: cards awaiting approval
    [[nodiscard]] static ActivityState of(Kind kind, std::string tool = {}, std::size_t count = 0) {
        return ActivityState{kind, std::move(tool), count};
    }
    friend bool operator==(const ActivityState&, const ActivityState&) = default;
};

/// "idle", "thinking", "drafting reply", "calling <name>", "running <name>", "wrapping up",
/// "awaiting approval: <name>".
[[nodiscard]] std::string activity_label(const ActivityState& state);

/// Where a sub-agent's run stands, as its feed last said; one still running when its turn
/// ended was stopped with it.
enum class SubAgentState : std::uint8_t { Running, Finished, Failed, Stopped };

struct SubAgentActivity {
    std::string key;
    std::string name;
    std::vector<std::string> lines;
    std::uint64_t turns = 0;
    std::uint64_t tokens = 0;
    SubAgentState state = SubAgentState::Running;
    friend bool operator==(const SubAgentActivity&, const SubAgentActivity&) = default;
};

/// How many of `agents` are in `state`.
[[nodiscard]] std::size_t count_agents_in_group(std::span<const SubAgentActivity> agents, SubAgentState state);

struct FileTreeNode {
    std::string name;
    std::vector<FileTreeNode> children;
    bool is_dir = false;
    friend bool operator==(const FileTreeNode&, const FileTreeNode&) = default;
};

struct CostTurnRow {
    std::string model;
    std::string provider;
    std::uint64_t turn = 0;
    double cost_usd = 0.0;
};
struct CostReport {
    std::string session_id;
    std::vector<CostTurnRow> per_turn;
    double total_cost_usd = 0.0;
};

/// Header, status-line and settings facts, from the resolved configuration.
struct StatusSnapshot {
    std::optional<std::uint64_t> max_turns;
    std::string provider;
    std::string model;
    std::string compaction = "off";
    std::string approval_label = "default";
    bool first_switch = false;
    bool long_term_memory = false;
    bool plan_first = false;
    bool mode_pinned = false;
    friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

/// What snapshot observers receive. Equality is field by field, costs compared as floating
/// point numbers (a NaN total is never equal).
struct ViewSnapshot {
    std::optional<CostReport> session_cost;
    std::optional<std::string> toast;
    std::optional<Instant> toast_at;
    std::map<std::string, std::size_t> mcp_servers;
    std::uint64_t context_tokens = 0;
    std::uint64_t context_window = 0;
};
[[nodiscard]] bool operator==(const ViewSnapshot& a, const ViewSnapshot& b);

enum class SurfaceKind : std::uint8_t {
    Onboarding = 0, Workspace = 1, SubAgents = 2, Palette = 3, Plan = 4, Config = 5,
    Plugins = 6, Diagnostics = 7, Agents = 8, Agent = 9,
};
/// The byte that stands for "no surface" (no overlay, no previous surface).
inline constexpr std::uint8_t kNoSurface = 10;

class App {
public:
    using SnapshotObserver = std::function<void(const ViewSnapshot&)>;
    using SnapshotHook = std::function<void(const ViewSnapshot& now, const ViewSnapshot& before)>;

    explicit App(SurfaceKind surface);

    /// Keeps the newest 500 entries (never while a turn writes into an entry) and the cards
    /// they still reference; returns how many entries it removed.
    std::size_t trim_transcript();
    void clear_transcript();
    void reset_turn_state();
    /// Appends a System entry holding `text`.
    void push_notice(std::string text);
    void record_touched_path(std::string_view path);
    void record_pending_file_op(std::string call_id, std::string path);
    void record_touched_file(std::string path);
    void set_pulse(std::uint8_t key, bool flag);
    /// Expires the toast after `interval` and publishes the snapshot without it; true when it
    /// published.
    bool publish_snapshot(std::chrono::nanoseconds interval);
    /// The publication rule: `before` becomes the published snapshot silently; when `after`
    /// differs, the hook gets (after, before), each observer `after`, and `after` is stored.
    void publish(const ViewSnapshot& before, const ViewSnapshot& after);
    /// The snapshot of the fields now.
    [[nodiscard]] ViewSnapshot view_snapshot() const;
    /// The first card with `call_id`; null when none.
    [[nodiscard]] ToolCard* card(std::string_view call_id);
    /// Whether any running animation asks for quick redraws.
    [[nodiscard]] bool animating() const { return !pulses.empty() && !terminal_unfocused; }

    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };

    TranscriptEntries transcript;
    std::optional<std::size_t> open_entry;
    std::string stream_text;
    std::string stream_thinking;
    ReasoningFilter reasoning_filter;
    std::vector<ToolCard> tool_cards;
    std::vector<SubAgentActivity> subagents;
    ActivityState activity;
    Instant activity_since;
    Instant stream_started_at;
    Instant last_delta_at;
    std::uint64_t stream_output_tokens = 0;
    std::uint64_t turn_seed = 0;
    bool streaming = false;
    bool compact_tool_cards = true;
    StatusSnapshot status;
    std::optional<std::size_t> history_position;
    /// The transcript entry whose thinking block is selected.
    std::optional<std::size_t> thinking_cursor;
    std::vector<FileTreeNode> touched_tree;
    std::deque<std::string> input_history;
    std::vector<SnapshotObserver> snapshot_observers;
    ViewSnapshot published_snapshot;
    SnapshotHook snapshot_change_hook;
    /// Surfaces to return to (saved view position, kind); "back" pops the newest.
    std::vector<std::pair<std::uint16_t, SurfaceKind>> surface_back_stack;
    /// The sub-agent whose transcript the Agent surface shows.
    std::optional<std::string> focused_agent;
    /// Which thinking blocks are unfolded, by transcript index.
    std::map<std::size_t, bool> thinking_expanded;
    std::optional<PlanProposal> pending_plan;
    std::optional<std::string> queued_message;
    std::optional<CostReport> session_cost;
    std::optional<std::string> toast;
    std::optional<Instant> toast_at;
    /// The command line's --base-url on a first run: where the wizard checks keys.
    std::optional<std::string> base_url_override;
    std::map<std::uint8_t, std::pair<Instant, bool>> pulses;
    std::vector<std::string> touched_files;
    std::map<std::string, std::string, std::less<>> pending_file_ops;
    std::optional<Instant> subagents_first_seen;
    std::map<std::string, Instant, std::less<>> subagents_finished;
    std::map<std::string, Instant, std::less<>> subagents_last_event;
    /// When each sub-agent's entry was made.
    std::map<std::string, Instant, std::less<>> subagents_started;
    bool terminal_unfocused = false;
    std::map<std::string, std::size_t> mcp_servers;
    std::shared_ptr<std::atomic<std::uint64_t>> snapshot_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t context_tokens = 0;
    std::uint64_t context_window = 0;
    std::uint64_t frame_count = 0;
    std::uint64_t frame_tick = 0;
    std::size_t turn_files_start = 0;
    bool should_quit = false;
    bool show_rail = true;
    bool quit_armed = false;
    bool rebind_failed = false;
    bool mouse_capture = true;
    bool approval_pending = false;
    qorva_config::ApprovalMode approval_mode = qorva_config::ApprovalMode::Default;
    bool rebind_requested = false;
    /// The save behind `rebind_requested` wrote the turn limit: the rebind takes it from the
    /// file even where the start's --max-turns gave one.
    bool rebind_saved_turn_limit = false;
    SurfaceKind surface;
    std::uint8_t overlay_surface = kNoSurface;
    /// Where the turn-end checkpoints go; empty until the first one is made.
    std::string checkpoint_root;
    /// Owns a per-run checkpoint directory in the temporary directory: removed with the App.
    std::shared_ptr<const std::string> rewind_temp_dir;
    /// The engine's hook that copies each file before a turn first changes it; absent without
    /// an engine.
    std::shared_ptr<TurnStartCopies> turn_start_copies;
};

/// The facts the header shows, from the resolved configuration.
[[nodiscard]] StatusSnapshot build_status_snapshot(const qorva_config::LoadedConfig& config);

/// The texts of an entry's Text blocks joined by "\n".
[[nodiscard]] std::string join_text_blocks(const TranscriptEntry& entry);

} // namespace qorva_cli::tui
