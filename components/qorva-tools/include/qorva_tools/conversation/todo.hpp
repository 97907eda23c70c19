#pragma once
// `todo`: the model's task list for the session, kept in memory by the tool object and never
// saved.
//
//     qorva_tools::todo::TodoTool tool(std::make_shared<qorva_tools::todo::TodoStore>());
//     tool.execute({{"todos", {{{"id", "1"}, {"content", "write"}, {"status", "pending"}}}}});
//     // {"summary":{"cancelled":0,"completed":0,"in_progress":0,"pending":1,"total":1},
//     //  "todos":[{"content":"write","id":"1","status":"pending"}]}
//     tool.execute(nlohmann::json::object());   // a read: the same list
//
// An input whose `todos` is present and not null writes: by default it replaces the list, with
// `merge` true it updates items by id and appends new ones. Every call answers the whole list
// after it. Bad input (a `todos` that is no array, a `merge` that is no boolean, a status
// outside the four) fails before the list is touched. Calls on one store are serialised by its
// mutex, so each answer shows one consistent list.

#include <qorva_tools/framework/catalog_tool.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorva_tools::todo {

struct TodoItem {
    std::string id;      ///< never empty
    std::string content; ///< never empty
    std::string status;  ///< "pending", "in_progress", "completed" or "cancelled"

    friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

/// The ordered list behind one `todo` tool. Thread-safe.
class TodoStore {
public:
    /// A copy of the list.
    [[nodiscard]] std::vector<TodoItem> read() const;
    /// Applies one write (the elements of `todos`, replace or merge) and returns the list after it.
    std::vector<TodoItem> write(const std::vector<nlohmann::json>& elements, bool merge);

    /// Runs `body` on the list with the store's lock held; for a call that reads or writes and
    /// then builds its answer under one hold.
    template <class F> auto with_lock(F&& body) {
        std::lock_guard lock(m_mutex);
        return body(m_items);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<TodoItem> m_items;
};

/// The item an element of `todos` stands for: id "?" and content "(no description)" when they
/// are missing or blank, status "pending" when it is not one of the four.
[[nodiscard]] TodoItem normalize_todo_item(const nlohmann::json& element);

/// The write itself, on an unlocked list (the store calls it under its lock).
void apply_write(std::vector<TodoItem>& items, const std::vector<nlohmann::json>& elements,
                 bool merge);

/// The compact answer for `items`: the counts per status and the items in list order.
[[nodiscard]] std::string render_todo_list(const std::vector<TodoItem>& items);

class TodoTool final : public CatalogTool {
public:
    explicit TodoTool(std::shared_ptr<TodoStore> store);

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// "todo write" for a write, "todo read" otherwise.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;

private:
    std::shared_ptr<TodoStore> m_store;
};

} // namespace qorva_tools::todo
