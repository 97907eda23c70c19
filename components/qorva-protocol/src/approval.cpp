/*
 * Keeps tool calls that wait for a host's decision and hands each decision to the waiter over a
 * one-shot channel. A call enters the pending table with a deadline and leaves it when it is
 * answered, replaced, withdrawn or expired, so an entry is answered at most once. Layered
 * registries share the root's table and mode but hold their own grants on top of the inherited
 * ones. A call can also be tested against the mode and the stored prefix rules, where a command
 * passes only if its segments are all covered. Replies are sent after the table's lock is
 * released.
 */
#include <qorva_protocol/approval.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/service.hpp>

namespace qorva_protocol {

namespace {

/// Whether `command` could run something its segments do not show: a command substitution, a
/// process substitution, or a lone "&" (a background job, or "2>&1"-style plumbing).
bool hides_commands(std::string_view command) {
    // These are plain text searches that ignore quoting: `echo '$(x)'` is reported as well, and
    // is_pre_approved then answers false for it.
    if (command.find("$(") != std::string_view::npos) return true;
    if (command.find('`') != std::string_view::npos) return true;
    if (command.find("<(") != std::string_view::npos) return true;
    if (command.find(">(") != std::string_view::npos) return true;
    // Both halves of "&&" are stepped over, so `a && b` gives no hit, while the third "&" of `a
    // &&& b` stands alone and does.
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] != '&') continue;
        if (i + 1 < command.size() && command[i + 1] == '&') {
            ++i; // a pair "&&"
            continue;
        }
        return true;
    }
    return false;
}

/// Splits at the separators ";", line feed, "&&", "||", "|" and "&", trims the pieces and drops
/// the empty ones. One left-to-right pass, taking a doubled "&&" or "||" as one separator, gives
/// the same segments as splitting at each separator in turn: the separators share no characters
/// except within those pairs, and the pieces a pair would leave between its halves are empty.
std::vector<std::string_view> command_segments(std::string_view command) {
    // The segments are views into `command`, whose text must outlive them.
    std::vector<std::string_view> segments;
    auto keep = [&](std::size_t begin, std::size_t end) {
        const std::string_view piece = qorva_base::trim(command.substr(begin, end - begin));
        if (!piece.empty()) segments.push_back(piece);
    };
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < command.size()) {
        const char c = command[i];
        // A width of 0 marks an ordinary character. In `a && b|c` the "&&" at index 2 gives width
        // 2 and start 4, the "|" at index 6 gives width 1 and start 7, and the pieces are "a", "b"
        // and "c".
        std::size_t width = 0;
        if (c == ';' || c == '\n') {
            width = 1;
        } else if (c == '&' || c == '|') {
            width = (i + 1 < command.size() && command[i + 1] == c) ? 2 : 1;
        }
        if (width == 0) {
            ++i;
            continue;
        }
        keep(start, i);
        i += width;
        start = i;
    }
    // The last piece has no separator after it; a command without separators comes out here whole.
    keep(start, command.size());
    return segments;
}

/// A redirection reads or writes a file the prefix says nothing about (`cat x > ~/.bashrc`).
bool has_redirection(std::string_view segment) {
    for (const char c : segment) {
        if (c == '<' || c == '>') return true;
    }
    return false;
}

/// A stored prefix as it is matched: cut before its first "{", "*" or ":", and trimmed.
std::string_view rule_command(std::string_view prefix) {
    // `git diff:*` is cut at index 8 and leaves "git diff"; a bare "*" leaves an empty text, which
    // covers() refuses.
    std::size_t cut = 0;
    while (cut < prefix.size() && prefix[cut] != '{' && prefix[cut] != '*' && prefix[cut] != ':')
        ++cut;
    return qorva_base::trim(prefix.substr(0, cut));
}

/// Whether the segment, without its leading white space, is `command` or `command` followed by
/// white space.
bool covers(std::string_view command, std::string_view segment) {
    // Every segment starts with the empty text, so without this line an empty rule would cover
    // them all.
    if (command.empty()) return false;
    const std::string_view rest = qorva_base::trim_start(segment);
    if (!rest.starts_with(command)) return false;
    if (rest.size() == command.size()) return true;
    // The prefix has to end at a word boundary: "git diff" covers `git diff --stat` but not `git
    // difftool`. A whole code point is decoded because white space may lie outside ASCII, and
    // malformed UTF-8 is no boundary.
    const auto next = qorva_base::decode_utf8_char(rest, command.size());
    return next.status == qorva_base::Utf8Status::Valid &&
           qorva_base::is_whitespace(next.code_point);
}

} // namespace

// Takes one segment that is already split off. Unlike is_pre_approved, it looks for neither
// substitutions nor redirections.
bool prefix_rule_matches(std::string_view prefix, std::string_view segment) {
    return covers(rule_command(prefix), segment);
}

// The clock is kept by address, so it must outlive the registry and the layers made over it.
ApprovalRegistry::ApprovalRegistry(std::chrono::nanoseconds timeout, const qorva_base::Clock& clock)
    : m_timeout(timeout), m_clock(&clock), m_mode(ApprovalMode::Default) {}

std::shared_ptr<ApprovalRegistry> ApprovalRegistry::layer_over(std::shared_ptr<ApprovalRegistry> parent) {
    auto layer = std::make_shared<ApprovalRegistry>(parent->m_timeout, *parent->m_clock);
    // The grants are linked, not copied: a later grant to the parent also holds in the layer,
    // while one made for the layer stays out of the parent.
    layer->m_grants->inherited = parent->m_grants;
    // A layer over another layer points straight at the root, so the table is one hop away at any
    // depth.
    layer->m_table = parent->m_table ? parent->m_table : std::move(parent);
    return layer;
}

bool ApprovalRegistry::Grants::allows(std::string_view tool_name) const {
    // A lock that cannot be taken counts as no grant. The guard ends with this statement, so the
    // locks of two levels are not held together.
    if (auto guard = always_allowed.lock(); guard && (*guard)->contains(tool_name)) return true;
    return inherited && inherited->allows(tool_name);
}

std::vector<std::string> ApprovalRegistry::Grants::prefixes(std::string_view category) const {
    // Copies are returned, inherited rules first, so that the caller matches without holding a
    // lock.
    std::vector<std::string> out = inherited ? inherited->prefixes(category) : std::vector<std::string>{};
    if (auto guard = prefix_rules.lock()) {
        const auto& rules = **guard;
        if (auto it = rules.find(category); it != rules.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
}

qorva_runtime::OneshotReceiver<ApprovalDecision>
ApprovalRegistry::register_call(std::string_view call_id, ToolCategory category,
                                std::string_view tool_name) {
    // The entry goes into the shared table but carries this layer's grants, so that an "always"
    // answer is remembered for the layer that asked.
    return table().register_with(call_id, category, tool_name, m_grants);
}

qorva_runtime::OneshotReceiver<ApprovalDecision>
ApprovalRegistry::register_with(std::string_view call_id, ToolCategory category, std::string_view tool_name,
                                std::shared_ptr<Grants> grants) {
    auto channel = qorva_runtime::oneshot_channel<ApprovalDecision>();
    std::optional<Pending> replaced; // dropped after the lock is released
    {
        auto guard = m_pending.lock();
        if (!guard) return std::move(channel.second); // the sender goes: the wait ends closed
        auto& pending = **guard;
        Pending entry{category, std::string(tool_name), m_clock->now_steady() + m_timeout,
                      std::move(channel.first), std::move(grants)};
        // A second registration under the same id takes over the slot. The earlier waiter gets no
        // decision; its sender is dropped with `replaced`.
        if (auto it = pending.find(call_id); it != pending.end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(entry);
        } else {
            pending.emplace(std::string(call_id), std::move(entry));
        }
    }
    // Looked at after the entry is in: a close that drained the table just before finds it here.
    if (host_input_closed()) deny_for_closed_input(call_id);
    return std::move(channel.second);
}

std::optional<std::function<void()>> ApprovalRegistry::host_input_closed() const {
    // A present result means the input is closed, even if the function in it is empty, which is
    // why a caller about to run it tests twice. It is a copy, so it runs without this lock.
    auto guard = m_input_closed.lock();
    if (!guard) return std::nullopt;
    return **guard;
}

void ApprovalRegistry::deny_for_closed_input(std::string_view call_id) {
    // Closing the input and registering a call can both get here for one id. Whoever takes the
    // entry denies it and runs the callback; the other finds nothing.
    auto entry = take(call_id);
    if (!entry) return;
    (void)entry->reply.send(ApprovalDecision::denied(std::string(host_input_closed_reason)));
    if (auto on_denial = host_input_closed(); on_denial && *on_denial) (*on_denial)();
}

void ApprovalRegistry::close_host_input(std::function<void()> on_denial) {
    if (m_table) {
        m_table->close_host_input(std::move(on_denial));
        return;
    }
    // Set before the table is read: a call already entered is then found below, and a later one
    // sees the flag in register_with. In the opposite order a call could slip between the two and
    // wait for its deadline.
    if (auto guard = m_input_closed.lock()) **guard = std::move(on_denial);
    // The ids are copied out because deny_for_closed_input locks the table itself.
    std::vector<std::string> waiting;
    if (auto guard = m_pending.lock()) {
        for (const auto& [call_id, entry] : **guard) waiting.push_back(call_id);
    }
    for (const auto& call_id : waiting) deny_for_closed_input(call_id);
}

std::optional<ApprovalRegistry::Pending> ApprovalRegistry::take(std::string_view call_id) {
    if (m_table) return m_table->take(call_id);
    auto guard = m_pending.lock();
    if (!guard) return std::nullopt;
    auto& pending = **guard;
    auto it = pending.find(call_id);
    if (it == pending.end()) return std::nullopt;
    // Moved out before the erase destroys the node, so that the caller can send or drop the sender
    // without the lock.
    std::optional<Pending> entry(std::move(it->second));
    pending.erase(it);
    return entry;
}

void ApprovalRegistry::remove(std::string_view call_id) {
    auto entry = take(call_id); // its sender is dropped here, after the lock
}

void ApprovalRegistry::remember(const Pending& entry, const ApprovalScope& scope) {
    // A scope of Once matches neither test below and stores nothing.
    if (!entry.grants) return;
    if (std::holds_alternative<ApprovalScope::Always>(scope.value)) {
        if (auto guard = entry.grants->always_allowed.lock()) (*guard)->insert(entry.tool_name);
        return;
    }
    if (const auto* rule = std::get_if<ApprovalScope::AlwaysPrefix>(&scope.value)) {
        if (auto guard = entry.grants->prefix_rules.lock()) {
            auto& rules = **guard;
            // Rules are filed under the category's name, the key by which is_pre_approved looks
            // them up. A literal `npm run test:unit` is kept whole, while as a host's rule it
            // would become "npm run test".
            const std::string category(tool_category_name(entry.category));
            // Kept as the command it covers: a host's rule syntax read once here, an editor's
            // text as it showed it.
            rules[category].push_back(std::string(rule->literal ? qorva_base::trim(rule->prefix)
                                                                : rule_command(rule->prefix)));
        }
    }
}

void ApprovalRegistry::approve(std::string_view call_id, const ApprovalScope& scope,
                               std::optional<std::string> answer) {
    auto entry = take(call_id);
    if (!entry) return;
    // Remembered before the reply goes out, so the woken waiter already finds the new grant.
    remember(*entry, scope);
    (void)entry->reply.send(ApprovalDecision::approved(std::move(answer)));
}

void ApprovalRegistry::complete(std::string_view call_id, ApprovalDecision decision) {
    // Passes the decision on as given and records no grant. An unknown or already answered id is
    // ignored.
    auto entry = take(call_id);
    if (!entry) return;
    (void)entry->reply.send(std::move(decision));
}

bool ApprovalRegistry::resolve(std::string_view call_id, bool approved, const ApprovalScope& scope,
                               std::optional<std::string> answer) {
    // The result tells whether the entry was found, not whether anyone was still listening for the
    // reply.
    auto entry = take(call_id);
    if (!entry) return false;
    if (approved) {
        remember(*entry, scope);
        (void)entry->reply.send(ApprovalDecision::approved(std::move(answer)));
    } else {
        (void)entry->reply.send(ApprovalDecision::denied(std::string(denied_by_host_reason)));
    }
    return true;
}

bool ApprovalRegistry::is_pre_approved(std::string_view category,
                                       std::optional<std::string_view> command) const {
    if (auto guard = table().m_mode.lock()) {
        const ApprovalMode mode = **guard;
        guard->unlock();
        if (mode == ApprovalMode::Force) return true;
        if (mode == ApprovalMode::AutoEdit && (category == "info" || category == "edit"))
            return true;
    }
    if (!command) return false;

    // The mode above is shared by the layers, but the rules are those of this layer and the ones
    // it inherits.
    const std::vector<std::string> prefixes = m_grants->prefixes(category);
    if (prefixes.empty()) return false;

    // Tested on the whole command, since splitting would consume a lone "&" as a separator.
    if (hides_commands(*command)) return false;
    const auto segments = command_segments(*command);
    // A command such as ";" has no segments; without this line the loop would run zero times and
    // approve it.
    if (segments.empty()) return false;
    // With the rules "git status" and "ls", `git status && ls -l` passes, while `git status && rm
    // x` fails at its second segment.
    for (std::string_view segment : segments) {
        if (has_redirection(segment)) return false;
        bool covered = false;
        for (std::string_view rule : prefixes) {
            if (covers(rule, segment)) {
                covered = true;
                break;
            }
        }
        if (!covered) return false;
    }
    return true;
}

bool ApprovalRegistry::is_always_allowed(std::string_view tool_name) const {
    return m_grants->allows(tool_name);
}

std::size_t ApprovalRegistry::expire_overdue() {
    if (m_table) return m_table->expire_overdue();
    std::vector<std::string> due;
    qorva_base::SteadyTime now;
    {
        auto guard = m_pending.lock();
        if (!guard) return 0;
        now = m_clock->now_steady();
        for (const auto& [call_id, entry] : **guard) {
            // A deadline equal to `now` is overdue. An entry whose receiver has gone is collected
            // too, as nobody waits for it.
            if (entry.deadline <= now || entry.reply.is_closed()) due.push_back(call_id);
        }
    }
    if (due.empty()) return 0;

    // The entries are moved out so that the denials are sent after the lock is released.
    std::vector<Pending> removed;
    {
        auto guard = m_pending.lock();
        if (!guard) return 0;
        auto& pending = **guard;
        for (const auto& call_id : due) {
            auto it = pending.find(call_id);
            // A registration made meanwhile under the same id is not overdue.
            if (it == pending.end()) continue;
            // Compared with the same `now` as in the first pass, so both passes agree on what is
            // overdue.
            if (it->second.deadline > now && !it->second.reply.is_closed()) continue;
            removed.push_back(std::move(it->second));
            pending.erase(it);
        }
    }
    for (auto& entry : removed) {
        (void)entry.reply.send(ApprovalDecision::denied(std::string(approval_timeout_reason)));
    }
    return removed.size();
}

std::expected<qorva_runtime::JoinHandle<void>, SweeperError>
ApprovalRegistry::spawn_sweeper(std::shared_ptr<ApprovalRegistry> registry,
                                qorva_runtime::Runtime& runtime, std::chrono::nanoseconds period) {
    if (period <= std::chrono::nanoseconds::zero()) {
        return std::unexpected(SweeperError(SweeperError::Kind::ZeroPeriod));
    }
    // A sweep is short and the sweeper lives as long as its session: it runs on the service
    // thread, sweeping at once and then once per period.
    return runtime.spawn_service(
        [registry = std::move(registry)] {
            registry->expire_overdue();
            return qorva_runtime::ServiceStep::Again;
        },
        {.period = period, .first = qorva_runtime::FirstStep::AtOnce, .wake = nullptr});
}

void ApprovalRegistry::set_mode(ApprovalMode mode) {
    // Written to the shared table, so a mode set through one layer holds for the others as well.
    if (auto guard = table().m_mode.lock()) **guard = mode;
}

std::string_view ApprovalRegistry::mode_name() const {
    auto guard = table().m_mode.lock();
    if (!guard) return "default";
    return approval_mode_name(**guard);
}

ApprovalMode ApprovalRegistry::mode() const {
    auto guard = table().m_mode.lock();
    // The fallback is the mode that pre-approves nothing by itself.
    if (!guard) return ApprovalMode::Default;
    return **guard;
}

std::size_t ApprovalRegistry::pending_count() const {
    auto guard = table().m_pending.lock();
    if (!guard) return 0;
    return (*guard)->size();
}

} // namespace qorva_protocol
