#include <qorva_cli/tui/app.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace qorva_cli::tui {

std::string activity_label(const ActivityState& state) {
    using K = ActivityState::Kind;
    switch (state.kind) {
        case K::Idle: return "idle";
        case K::Thinking: return "thinking";
        case K::DraftingReply: return "drafting reply";
        case K::CallingTool: return "calling " + state.tool;
        case K::RunningTool: return "running " + state.tool;
        case K::WrappingUp: return "wrapping up";
        case K::AwaitingApproval: return "awaiting approval: " + state.tool;
    }
    return "idle";
}

namespace {

bool same_cost(const std::optional<CostReport>& a, const std::optional<CostReport>& b) {
    if (!a || !b) return !a && !b;
    if (!(a->total_cost_usd == b->total_cost_usd) || a->session_id != b->session_id ||
        a->per_turn.size() != b->per_turn.size())
        return false;
    for (std::size_t i = 0; i < a->per_turn.size(); ++i) {
        const auto& x = a->per_turn[i];
        const auto& y = b->per_turn[i];
        if (!(x.cost_usd == y.cost_usd) || x.turn != y.turn || x.model != y.model ||
            x.provider != y.provider)
            return false;
    }
    return true;
}

} // namespace

bool operator==(const ViewSnapshot& a, const ViewSnapshot& b) {
    return same_cost(a.session_cost, b.session_cost) && a.mcp_servers == b.mcp_servers &&
           a.context_tokens == b.context_tokens && a.context_window == b.context_window &&
           a.toast == b.toast && a.toast_at == b.toast_at;
}

// --- App -----------------------------------------------------------------------------------------

App::App(SurfaceKind initial) : surface(initial) {
    const Instant t = now();
    activity_since = stream_started_at = last_delta_at = t;
    auto generation = snapshot_generation;
    snapshot_observers.emplace_back([generation](const ViewSnapshot&) { generation->fetch_add(1); });
}

std::size_t App::trim_transcript() {
    constexpr std::size_t kKeep = 500;
    if (open_entry || transcript.size() <= kKeep) return 0;
    const std::size_t removed = transcript.size() - kKeep;
    transcript.erase_front(removed);
    std::set<std::string, std::less<>> referenced;
    for (const auto& entry : transcript)
        for (const auto& block : entry.blocks)
            if (const auto* call = std::get_if<ToolCallBlock>(&block)) referenced.insert(call->call_id);
    std::erase_if(tool_cards, [&](const ToolCard& c) { return !referenced.contains(c.call_id); });
    return removed;
}

void App::clear_transcript() {
    transcript.clear();
    tool_cards.clear();
    subagents.clear();
    stream_text.clear();
    stream_thinking.clear();
    streaming = false;
    open_entry.reset();
}

void App::reset_turn_state() {
    subagents_last_event.clear();
    subagents_finished = {};
    surface_back_stack.clear();
    focused_agent.reset();
    thinking_expanded.clear();
    thinking_cursor.reset();
}

void App::push_notice(std::string text) {
    transcript.push_back(TranscriptEntry{TranscriptRole::System, {TextBlock{std::move(text)}}});
}

void App::record_touched_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const auto seg = path.substr(start, end - start);
        if (!seg.empty() && seg != "." && seg != "..") segments.push_back(seg);
        start = end + 1;
    }
    std::vector<FileTreeNode>* level = &touched_tree;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto it = std::find_if(level->begin(), level->end(),
                               [&](const FileTreeNode& n) { return n.name == segments[i]; });
        if (it == level->end()) {
            level->push_back(FileTreeNode{std::string(segments[i]), {}, i + 1 < segments.size()});
            it = level->end() - 1;
        }
        level = &it->children;
    }
}

void App::record_pending_file_op(std::string call_id, std::string path) {
    pending_file_ops.insert_or_assign(std::move(call_id), std::move(path));
}

void App::record_touched_file(std::string path) {
    if (std::find(touched_files.begin(), touched_files.end(), path) == touched_files.end())
        touched_files.push_back(std::move(path));
}

void App::set_pulse(std::uint8_t key, bool flag) { pulses.insert_or_assign(key, std::make_pair(now(), flag)); }

ViewSnapshot App::view_snapshot() const {
    return ViewSnapshot{session_cost, toast, toast_at, mcp_servers, context_tokens, context_window};
}

void App::publish(const ViewSnapshot& before, const ViewSnapshot& after) {
    published_snapshot = before;
    if (after == before) return;
    if (snapshot_change_hook) snapshot_change_hook(after, before);
    for (const auto& observer : snapshot_observers) observer(after);
    published_snapshot = after;
}

bool App::publish_snapshot(std::chrono::nanoseconds interval) {
    if (!toast_at) return false;
    if (now() - *toast_at < interval) return false;
    const ViewSnapshot with_toast = view_snapshot();
    ViewSnapshot without = with_toast;
    without.toast.reset();
    without.toast_at.reset();
    publish(with_toast, without);
    toast.reset();
    toast_at.reset();
    return true;
}

ToolCard* App::card(std::string_view call_id) {
    for (auto& c : tool_cards)
        if (c.call_id == call_id) return &c;
    return nullptr;
}

StatusSnapshot build_status_snapshot(const qorva_config::LoadedConfig& config) {
    StatusSnapshot s;
    s.max_turns = config.max_turns;
    s.provider = config.provider_name;
    s.model = config.model;
    switch (config.compact.compaction) {
        case qorva_config::CompactionMode::Off: s.compaction = "off"; break;
        case qorva_config::CompactionMode::Safe: s.compaction = "safe"; break;
        default: s.compaction = "full"; break;
    }
    switch (config.approval_mode) {
        case qorva_config::ApprovalMode::Default: s.approval_label = "default"; break;
        case qorva_config::ApprovalMode::AutoEdit: s.approval_label = "auto-edit"; break;
        default: s.approval_label = "force"; break;
    }
    s.first_switch = config.compact.toon;
    s.long_term_memory = config.memory.enabled;
    s.plan_first = config.plan.plan_first;
    s.mode_pinned = false;
    return s;
}

std::string join_text_blocks(const TranscriptEntry& entry) {
    std::string out;
    bool first = true;
    for (const auto& block : entry.blocks)
        if (const auto* t = std::get_if<TextBlock>(&block)) {
            if (!first) out += '\n';
            out += t->text;
            first = false;
        }
    return out;
}

std::size_t count_agents_in_group(std::span<const SubAgentActivity> agents, SubAgentState state) {
    std::size_t count = 0;
    for (const auto& agent : agents)
        if (agent.state == state) ++count;
    return count;
}

} // namespace qorva_cli::tui
