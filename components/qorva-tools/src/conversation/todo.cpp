#include <qorva_tools/conversation/todo.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

namespace qorva_tools::todo {
namespace {

using nlohmann::json;

// input_schema and the error text in execute spell out the same four words, so a change here must
// be repeated there.
constexpr std::array<std::string_view, 4> statuses{"pending", "in_progress", "completed",
                                                   "cancelled"};

// Expects text already passed through normalised_status; "Completed" would not match.
bool is_status(std::string_view text) {
    return std::ranges::find(statuses, text) != statuses.end();
}

/// The member's text trimmed, when the element is an object whose member is a string; else "".
std::string trimmed_member(const json& element, const char* key) {
    if (!element.is_object()) return {};
    const auto found = element.find(key);
    if (found == element.end() || !found->is_string()) return {};
    return std::string(qorva_base::trim(found->get_ref<const std::string&>()));
}

std::string normalised_status(std::string_view text) {
    return qorva_base::to_ascii_lowercase(qorva_base::trim(text));
}

/// Only the last element of each id stays, at its own position.
std::vector<const json*> deduplicated(const std::vector<json>& elements) {
    // Elements without a usable id all share the key "?", so of several such elements only the
    // last survives.
    std::vector<std::string> keys;
    keys.reserve(elements.size());
    // The map's string_views point into keys, which is why keys is complete before the map is
    // filled and is not changed afterwards.
    std::unordered_map<std::string_view, std::size_t> last;
    for (const auto& element : elements) {
        auto key = trimmed_member(element, "id");
        keys.push_back(key.empty() ? std::string("?") : std::move(key));
    }
    // Later indices overwrite earlier ones: ids a, b, a give last[a] = 2 and last[b] = 1, so the
    // result is b, then the second a.
    for (std::size_t i = 0; i < keys.size(); ++i) last[keys[i]] = i;
    std::vector<const json*> kept;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // The pointers refer to the caller's vector and are valid only while it is unchanged.
        if (last.at(keys[i]) == i) kept.push_back(&elements[i]);
    }
    return kept;
}

ToolOutput invalid(std::string text) {
    return ToolOutput::error(std::move(text));
}

} // namespace

TodoItem normalize_todo_item(const json& element) {
    TodoItem item;
    item.id = trimmed_member(element, "id");
    if (item.id.empty()) item.id = "?";
    item.content = trimmed_member(element, "content");
    if (item.content.empty()) item.content = "(no description)";
    item.status = normalised_status(trimmed_member(element, "status"));
    if (!is_status(item.status)) item.status = "pending";
    return item;
}

void apply_write(std::vector<TodoItem>& items, const std::vector<json>& elements, bool merge) {
    const auto kept = deduplicated(elements);
    if (!merge) {
        items.clear();
        for (const auto* element : kept) items.push_back(normalize_todo_item(*element));
        return;
    }
    for (const auto* element : kept) {
        const auto id = trimmed_member(*element, "id");
        // Without an id there is nothing to match on, so merge drops the element, while replace
        // would keep it under "?".
        if (id.empty()) continue;
        auto found = std::ranges::find(items, id, &TodoItem::id);
        if (found == items.end()) {
            items.push_back(normalize_todo_item(*element));
            continue;
        }
        // Only members with usable text overwrite: {"id":"a","status":"completed"} changes the
        // status of a and leaves its content.
        if (auto content = trimmed_member(*element, "content"); !content.empty())
            found->content = std::move(content);
        if (auto status = normalised_status(trimmed_member(*element, "status"));
            !status.empty() && is_status(status))
            found->status = std::move(status);
    }
}

std::vector<TodoItem> TodoStore::read() const {
    // The copy is made while the lock is held, so the caller can read it without one.
    std::lock_guard lock(m_mutex);
    return m_items;
}

std::vector<TodoItem> TodoStore::write(const std::vector<json>& elements, bool merge) {
    std::lock_guard lock(m_mutex);
    apply_write(m_items, elements, merge);
    return m_items;
}

std::string render_todo_list(const std::vector<TodoItem>& items) {
    json summary{{"total", items.size()}};
    for (auto status : statuses)
        summary[std::string(status)] = std::ranges::count(items, status, &TodoItem::status);
    json todos = json::array();
    for (const auto& item : items)
        todos.push_back({{"content", item.content}, {"id", item.id}, {"status", item.status}});
    return qorva_json::to_compact(json{{"summary", std::move(summary)}, {"todos", std::move(todos)}});
}

TodoTool::TodoTool(std::shared_ptr<TodoStore> store)
    : CatalogTool(ToolKind::Todo), m_store(std::move(store)) {}

json TodoTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"todos",
           {{"type", "array"},
            {"description", "Task items to write. Omit to read current list."},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"id", {{"type", "string"}, {"description", "Unique item identifier"}}},
                {"content", {{"type", "string"}, {"description", "Task description"}}},
                {"status",
                 {{"type", "string"},
                  {"enum", json::array({"pending", "in_progress", "completed", "cancelled"})},
                  {"description", "Current status"}}}}},
              {"required", json::array({"id", "content", "status"})}}}}},
          {"merge",
           {{"type", "boolean"},
            {"description", "true: update existing items by id, add new ones. false (default): "
                            "replace the entire list."},
            {"default", false}}}}},
        {"required", json::array()},
    };
}

namespace {

// An explicit null counts as absent, hence a read, but an empty array is a write.
bool is_write(const json& input) {
    if (!input.is_object()) return false;
    const auto todos = input.find("todos");
    return todos != input.end() && !todos->is_null();
}

} // namespace

std::string TodoTool::tool_call_summary(const json& input) const {
    return is_write(input) ? "todo write" : "todo read";
}

ToolOutput TodoTool::execute(json input) const {
    // mode → checks (before the lock) → lock → read or write → answer.
    const bool write = is_write(input);
    bool merge = false;
    if (input.is_object()) {
        if (write && !input.at("todos").is_array())
            return invalid("Invalid input: 'todos' must be an array");
        // merge is type-checked on reads as well, though it has no effect there.
        if (const auto flag = input.find("merge"); flag != input.end() && !flag->is_null()) {
            if (!flag->is_boolean()) return invalid("Invalid input: 'merge' must be a boolean");
            merge = flag->get<bool>();
        }
        if (write) {
            // One bad status refuses the whole call before anything is changed, so the list is not
            // half written. Non-object elements and non-string statuses pass and are left to
            // apply_write.
            for (const auto& element : input.at("todos")) {
                if (!element.is_object()) continue;
                const auto status = element.find("status");
                if (status == element.end() || !status->is_string()) continue;
                const auto text = normalised_status(status->get_ref<const std::string&>());
                if (!is_status(text))
                    return invalid("Invalid status '" + text +
                                   "'. Expected one of: pending, in_progress, completed, "
                                   "cancelled");
            }
        }
    }
    std::vector<json> elements;
    if (write) elements.assign(input.at("todos").begin(), input.at("todos").end());
    // Writing and rendering share one callback, so the answer shows the list as this call left it.
    return ToolOutput::success(m_store->with_lock([&](std::vector<TodoItem>& items) {
        if (write) apply_write(items, elements, merge);
        return render_todo_list(items);
    }));
}

} // namespace qorva_tools::todo
