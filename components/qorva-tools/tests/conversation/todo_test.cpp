#include <qorva_tools/conversation/todo.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using qorva_tools::ToolOutput;
using qorva_tools::todo::TodoStore;
using qorva_tools::todo::TodoTool;

// One tool with a store of its own. The store must stay declared before the tool: members are
// initialised in order of declaration, and the tool is built from the store.
struct Tool {
    std::shared_ptr<TodoStore> store = std::make_shared<TodoStore>();
    TodoTool tool{store};

    ToolOutput run(const json& input) const { return tool.execute(input); }
    /// The list as the answer to a read shows it.
    json list() const { return json::parse(run(json::object()).output).at("todos"); }
};

// A complete entry as the tool gives it back. Used as input it may also hold untrimmed or invalid
// text, which the tool is then expected to trim or refuse.
json item(const char* id, const char* content, const char* status) {
    return {{"id", id}, {"content", content}, {"status", status}};
}

// The comparison is on text, not on parsed JSON, so it also fixes the absence of blanks and the
// zero counts for statuses that do not occur.
TEST(TodoTool, AFirstReadIsAnEmptyListInItsCompactForm) {
    Tool t;
    EXPECT_EQ(t.run(json::object()),
              ToolOutput::success(R"({"summary":{"cancelled":0,"completed":0,"in_progress":0,)"
                                  R"("pending":0,"total":0},"todos":[]})"));
}

TEST(TodoTool, ReadsLeaveTheListAlone) {
    struct Case {
        const char* label;
        json input;
    };
    const std::vector<Case> cases = {
        {"no properties", json::object()},
        {"todos null", {{"todos", nullptr}}},
        {"merge alone", {{"merge", true}}},
        {"merge false alone", {{"merge", false}}},
        {"a text input", "todos"},
        {"a number input", 7},
    };
    for (const auto& c : cases) {
        Tool t;
        // The list starts with one item, so that a read which emptied it by mistake would show.
        ASSERT_FALSE(t.run({{"todos", {item("a", "A", "pending")}}}).is_error);
        const auto answer = t.run(c.input);
        EXPECT_FALSE(answer.is_error) << c.label;
        EXPECT_EQ(json::parse(answer.output).at("todos"), json::array({item("a", "A", "pending")}))
            << c.label;
        EXPECT_EQ(t.tool.tool_call_summary(c.input), "todo read") << c.label;
    }
    // An empty array is a value, so this is a write: it would empty the list.
    EXPECT_EQ(Tool().tool.tool_call_summary({{"todos", json::array()}}), "todo write");
}

// A replace fills gaps with defaults, a merge keeps what the stored item had. The same entry can
// thus end differently: a blank content becomes "(no description)" in a replace and leaves "A"
// alone in a merge.
TEST(TodoTool, WritesReplaceMergeAndDeduplicate) {
    struct Case {
        const char* label;
        std::vector<json> writes; // applied in order, each an input
        json expected;
    };
    const json start = {{"todos", {item("a", "A", "pending"), item("b", "B", "pending")}}};
    // In the merge that updates and appends, "a" keeps its first place and its content, because
    // the new content is empty, and takes the status completed; "c" goes to the end although it
    // came first in the input. In a replace the later of two equal ids wins and the earlier place
    // is dropped: a, b, a gives b, a. Ids are trimmed before they are compared, so " a " is the
    // same as "a".
    const std::vector<Case> cases = {
        {"a replace discards the old list",
         {start, {{"todos", {item("c", "C", "completed")}}}},
         json::array({item("c", "C", "completed")})},
        {"an empty replace empties the list", {start, {{"todos", json::array()}}}, json::array()},
        {"an empty merge changes nothing",
         {start, {{"todos", json::array()}, {"merge", true}}},
         json::array({item("a", "A", "pending"), item("b", "B", "pending")})},
        {"a merge updates in place and appends",
         {start, {{"todos", {item("c", "C", "pending"), item("a", "", "completed")}}, {"merge", true}}},
         json::array({item("a", "A", "completed"), item("b", "B", "pending"),
                      item("c", "C", "pending")})},
        {"the last of one id stays, at its position",
         {{{"todos", {item("a", "first", "pending"), item("b", "B", "pending"),
                      item(" a ", "second", "pending")}}}},
         json::array({item("b", "B", "pending"), item("a", "second", "pending")})},
        {"unusable ids share the key ?",
         {{{"todos", {{{"content", "x"}}, {{"id", 5}, {"content", "y"}}, {{"id", " "}, {"content", "z"}}}}}},
         json::array({item("?", "z", "pending")})},
        {"a merge skips elements without an id",
         {start, {{"todos", {{{"content", "x"}}, {{"id", "b"}, {"content", "B2"}}}}, {"merge", true}}},
         json::array({item("a", "A", "pending"), item("b", "B2", "pending")})},
        {"ids compare exactly in a merge",
         {{{"todos", {item("task-1", "low", "pending")}}},
          {{"todos", {item("Task-1", "up", "pending")}}, {"merge", true}}},
         json::array({item("task-1", "low", "pending"), item("Task-1", "up", "pending")})},
        {"missing texts are filled in, statuses normalised",
         {{{"todos", {{{"id", " x "}, {"content", "  "}, {"status", " In_Progress "}},
                      {{"id", "y"}, {"status", 3}}, "not an object"}}}},
         json::array({item("x", "(no description)", "in_progress"),
                      item("y", "(no description)", "pending"),
                      item("?", "(no description)", "pending")})},
        {"a merge keeps what a blank or non-text field would change",
         {start, {{"todos", {{{"id", "a"}, {"content", " "}, {"status", 1}}}}, {"merge", true}}},
         json::array({item("a", "A", "pending"), item("b", "B", "pending")})},
        {"several items in progress are fine",
         {{{"todos", {item("a", "A", "in_progress"), item("b", "B", "in_progress")}}}},
         json::array({item("a", "A", "in_progress"), item("b", "B", "in_progress")})},
    };
    for (const auto& c : cases) {
        Tool t;
        // Stops at the first refused write, since the later ones and the final list would make no
        // sense without it.
        for (const auto& write : c.writes) ASSERT_FALSE(t.run(write).is_error) << c.label;
        EXPECT_EQ(t.list(), c.expected) << c.label;
    }
}

// A status that is a text must be one of the four, even when blank. This differs from an absent or
// non-text status, which gets the default in a replace and is ignored in a merge.
TEST(TodoTool, RefusalsComeBeforeTheListIsTouched) {
    struct Case {
        json input;
        std::string message;
    };
    const std::string list = "Expected one of: pending, in_progress, completed, cancelled";
    // In the first row the braces form an object, not an array, since nlohmann reads a list of
    // pairs that start with a text as an object. The row with " Done " has a valid item before the
    // bad one and shows that the write is refused whole; its message quotes the status trimmed and
    // in lower case.
    const std::vector<Case> cases = {
        {{{"todos", {{"id", "a"}}}}, "Invalid input: 'todos' must be an array"},
        {{{"merge", "yes"}}, "Invalid input: 'merge' must be a boolean"},
        {{{"todos", json::array()}, {"merge", 1}}, "Invalid input: 'merge' must be a boolean"},
        {{{"todos", {item("a", "A", "pending"), item("b", "B", " Done ")}}},
         "Invalid status 'done'. " + list},
        {{{"todos", {item("a", "A", "  ")}}}, "Invalid status ''. " + list},
        {{{"todos", {item("a", "A", "")}}, {"merge", true}}, "Invalid status ''. " + list},
        // The todos check comes before the merge check.
        {{{"todos", 5}, {"merge", "x"}}, "Invalid input: 'todos' must be an array"},
    };
    for (const auto& c : cases) {
        Tool t;
        ASSERT_FALSE(t.run({{"todos", {item("keep", "K", "completed")}}}).is_error);
        EXPECT_EQ(t.run(c.input), ToolOutput::error(c.message)) << c.input.dump();
        // The item put in beforehand must still be alone in the list, so neither a partial write
        // nor an emptied list would pass.
        EXPECT_EQ(t.list(), json::array({item("keep", "K", "completed")})) << c.input.dump();
    }
}

TEST(TodoTool, CountsAndKeyOrderOfTheAnswer) {
    Tool t;
    // Two of the four items are completed, one is pending and one cancelled: 1 + 2 + 0 + 1 gives
    // the total of 4. Keys come in alphabetical order, which is how nlohmann's default object type
    // stores them.
    const auto answer =
        t.run({{"todos", {item("1", "a", "pending"), item("2", "b", "completed"),
                          item("3", "c", "cancelled"), item("4", "d", "completed")}}});
    EXPECT_EQ(answer.output,
              R"({"summary":{"cancelled":1,"completed":2,"in_progress":0,"pending":1,"total":4},)"
              R"("todos":[{"content":"a","id":"1","status":"pending"},)"
              R"({"content":"b","id":"2","status":"completed"},)"
              R"({"content":"c","id":"3","status":"cancelled"},)"
              R"({"content":"d","id":"4","status":"completed"}]})");
}

TEST(TodoTool, ParallelMergesNeverLoseAnItem) {
    Tool t;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The tool is shared by reference, so the threads must end before it does; the index is
        // copied because the loop goes on changing it.
        threads.emplace_back([&t, i] {
            for (int j = 0; j < 25; ++j) {
                // Ids such as "3-17" differ across threads and rounds, so no merge overwrites
                // another's item and a lost one lowers the final count.
                const auto id = std::to_string(i) + "-" + std::to_string(j);
                const auto answer = t.run(
                    {{"todos", {{{"id", id}, {"content", "x"}, {"status", "pending"}}}},
                     {"merge", true}});
                const auto parsed = json::parse(answer.output);
                // Every answer is one consistent list.
                EXPECT_EQ(parsed.at("summary").at("total"), parsed.at("todos").size());
            }
        });
    }
    // The read below needs the finished merges: 8 threads with 25 items each make 200. A thread
    // object destroyed without a join would also end the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(t.list().size(), 200u);
}

TEST(TodoTool, EachToolHasItsOwnList) {
    Tool one;
    Tool two;
    ASSERT_FALSE(one.run({{"todos", {item("a", "A", "pending")}}}).is_error);
    EXPECT_EQ(two.list(), json::array());
}

} // namespace
