#include <qorva_agent/compaction/micro.hpp>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <qorva_tools/files/read_tool.hpp>
#include <unordered_map>
#include <utility>
#include <variant>

namespace qorva_agent::compact {

using qorva_types::ContentBlock;
using qorva_types::Message;
using qorva_types::Role;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

namespace {

bool holds_tool_results(const Message& message) {
    return std::any_of(message.content.begin(), message.content.end(), [](const ContentBlock& b) {
        return std::holds_alternative<ToolResultBlock>(b);
    });
}

/// Whole seconds from `then` to `now`, rounded toward zero; negative for a time in the future.
std::int64_t whole_seconds_between(qorva_base::SystemTime then, qorva_base::SystemTime now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

bool idle_gap_reached(std::span<const Message> messages, std::uint64_t gap_seconds,
                      qorva_base::SystemTime now) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != Role::Assistant || !it->timestamp) continue;
        const std::int64_t age = whole_seconds_between(*it->timestamp, now);
        return age >= 0 && static_cast<std::uint64_t>(age) >= gap_seconds;
    }
    return false;
}

} // namespace

ToolUseNames tool_use_names(std::span<const Message> messages) {
    std::size_t calls = 0;
    for (const auto& message : messages)
        if (message.role == Role::Assistant) calls += message.content.size();
    ToolUseNames names;
    names.reserve(calls);
    for (const auto& message : messages)
        for (const auto& block : message.content)
            if (const auto* call = std::get_if<ToolUseBlock>(&block))
                names.insert_or_assign(std::string_view(call->id), std::string_view(call->name));
    return names;
}

bool is_compactable_result(const ContentBlock& block, const ToolUseNames& names,
                           std::span<const std::string> compactable_tools) {
    const auto* result = std::get_if<ToolResultBlock>(&block);
    if (result == nullptr || result->content == cleared_tool_result_text) return false;
    const auto found = names.find(std::string_view(result->tool_use_id));
    if (found == names.end()) return false;
    return std::find(compactable_tools.begin(), compactable_tools.end(), found->second) !=
           compactable_tools.end();
}

bool should_microcompact(std::span<const Message> messages,
                         const qorva_config::CompactConfig& config, qorva_base::SystemTime now) {
    if (!config.enabled) return false;
    if (idle_gap_reached(messages, config.micro_gap_seconds, now)) return true;

    const ToolUseNames names = tool_use_names(messages);
    // 2 x keep, without overflowing for absurd settings.
    const std::uint64_t limit =
        config.micro_keep_recent > std::numeric_limits<std::uint64_t>::max() / 2
            ? std::numeric_limits<std::uint64_t>::max()
            : config.micro_keep_recent * 2;
    std::uint64_t count = 0;
    for (const auto& message : messages)
        for (const auto& block : message.content)
            if (is_compactable_result(block, names, config.compactable_tools) && ++count > limit)
                return true;
    return false;
}

namespace {

/// What each cleared result held before it was cleared.
using Originals = std::unordered_map<const ToolResultBlock*, std::string>;

/// Walks the Read results of `messages` in conversation order, taking each result for what it
/// held before this compaction (`originals`), and calls `on_gone` with every "unchanged" notice
/// that is not cleared and whose earlier result is cleared or absent, together with that earlier
/// result's original content (null when nothing holds it any more). A notice that `on_gone`
/// gives the content back (it returns true) is what later notices of its file point at.
template <typename OnGone>
void walk_notices(std::vector<Message>& messages, const Originals& originals, OnGone on_gone) {
    std::unordered_map<std::string_view, const ToolUseBlock*> calls;
    for (const auto& message : messages)
        for (const auto& block : message.content)
            if (const auto* call = std::get_if<ToolUseBlock>(&block)) calls.insert_or_assign(call->id, call);

    // The result that each read (file and window) can point back to, in conversation order: the
    // last Read that returned the content, or null after a Write or Edit, whose call carries it.
    struct Served {
        const ToolResultBlock* result = nullptr;
    };
    std::map<std::string, Served> served;
    const auto text_of = [](const qorva_json::Value& input, const char* key) -> std::string {
        const auto found = input.is_object() ? input.find(key) : input.end();
        if (!input.is_object() || found == input.end()) return "-";
        if (found->is_string()) return found->get<std::string>();
        // As Read takes its window: a whole number of at least 0, anything else absent.
        if (found->is_number_unsigned() || (found->is_number_integer() && found->get<std::int64_t>() >= 0))
            return std::to_string(found->get<std::uint64_t>());
        return "-";
    };
    const auto original_of = [&originals](const ToolResultBlock* result) -> const std::string* {
        const auto found = originals.find(result);
        return found == originals.end() ? &result->content : &found->second;
    };
    for (auto& message : messages) {
        for (auto& block : message.content) {
            auto* result = std::get_if<ToolResultBlock>(&block);
            if (result == nullptr || result->is_error) continue;
            const auto call = calls.find(std::string_view(result->tool_use_id));
            if (call == calls.end()) continue;
            const ToolUseBlock* use = call->second;
            const std::string path = text_of(use->input, "file_path");
            if (use->name == "Write" || use->name == "Edit") {
                // The written content stands for the whole file; other windows were replaced.
                const auto from = served.lower_bound(path + '\n');
                const auto to = served.lower_bound(path + char('\n' + 1));
                served.erase(from, to);
                served[path + "\n-\n-"] = Served{};
                continue;
            }
            if (use->name != "Read") continue;
            const std::string key =
                path + '\n' + text_of(use->input, "offset") + '\n' + text_of(use->input, "limit");
            if (*original_of(result) != qorva_tools::read::unchanged_notice) {
                served[key] = Served{result};
                continue;
            }
            if (result->content == cleared_tool_result_text) continue; // a notice cleared itself
            const auto earlier = served.find(key);
            if (earlier == served.end()) {
                (void)on_gone(*result, nullptr);
                continue;
            }
            const ToolResultBlock* original = earlier->second.result;
            if (original == nullptr || original->content != cleared_tool_result_text) continue;
            const std::string* content = original_of(original);
            if (*content == cleared_tool_result_text) content = nullptr;
            if (on_gone(*result, content)) earlier->second = Served{result};
        }
    }
}

} // namespace

MicrocompactOutcome microcompact(std::vector<Message>& messages,
                                 const qorva_config::CompactConfig& config) {
    const ToolUseNames names = tool_use_names(messages);
    std::vector<ToolResultBlock*> results;
    for (auto& message : messages)
        for (auto& block : message.content)
            if (is_compactable_result(block, names, config.compactable_tools))
                results.push_back(&std::get<ToolResultBlock>(block));

    const std::uint64_t keep = std::max<std::uint64_t>(config.micro_keep_recent, 1);
    MicrocompactOutcome outcome;
    if (results.size() <= keep) return outcome;
    // Returns what the result held.
    const auto clear_result = [&outcome](ToolResultBlock& result) {
        outcome.tokens_freed += result.content.size() / 4;
        ++outcome.cleared;
        return std::exchange(result.content, std::string(cleared_tool_result_text));
    };
    Originals originals;
    const std::size_t clear = results.size() - static_cast<std::size_t>(keep);
    for (std::size_t i = 0; i < clear; ++i)
        originals.emplace(results[i], clear_result(*results[i]));
    // A kept "unchanged" notice whose earlier result is now cleared would point the model at
    // nothing: the first such notice of a file takes that result's content (the file has not
    // changed since), so the newest results stay readable and later notices point at it. A
    // notice whose content nothing holds any more goes too; the next read brings it again.
    walk_notices(messages, originals, [&](ToolResultBlock& notice, const std::string* content) {
        if (content == nullptr) {
            (void)clear_result(notice);
            return false;
        }
        notice.content = *content;
        return true;
    });
    return outcome;
}

std::vector<ToolResultBlock*> notices_without_content(std::vector<Message>& messages) {
    std::vector<ToolResultBlock*> out;
    walk_notices(messages, Originals{}, [&out](ToolResultBlock& notice, const std::string*) {
        out.push_back(&notice);
        return false;
    });
    return out;
}

std::string fold_note_text(std::size_t folded) {
    return fmt::format("[Previous conversation summary: {} messages exchanged, including tool "
                       "calls and results. Key context preserved in recent messages.]",
                       folded);
}

void fold_conversation(std::vector<Message>& messages, std::size_t keep) {
    const std::size_t n = messages.size();
    if (keep >= n || n - keep <= 2) return;

    // The kept tail is [cut, n); the folded part is [1, cut). A tail that opened with tool
    // results would answer calls that only the folded part holds, and providers refuse that.
    std::size_t cut = n - keep;
    const auto opens_with_results = [&](std::size_t at) {
        return at < n && messages[at].role == Role::User && holds_tool_results(messages[at]);
    };
    while (opens_with_results(cut) && cut > 2)
        --cut;
    while (opens_with_results(cut))
        ++cut;

    const std::size_t folded = cut - 1;
    std::vector<Message> out;
    out.reserve(n - folded + 1);
    out.push_back(std::move(messages.front()));
    out.push_back(Message::text(Role::User, fold_note_text(folded)));
    for (std::size_t i = cut; i < n; ++i)
        out.push_back(std::move(messages[i]));
    messages = std::move(out);
}

} // namespace qorva_agent::compact
