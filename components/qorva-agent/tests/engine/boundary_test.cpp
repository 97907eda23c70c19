// The engine's boundary, checked over the sources: `Engine` declares no public data member, no
// front end reaches past its operations to the state behind it, and inside the agent only the
// state's own header and the bootstrap, which builds the state, declare functions that take the
// whole of it: every other part names the records it reads and writes.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error; `public_data_members` then reports its class as missing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// `source` with comments, string and character literals blanked out, so that their text never
/// reads as code.
std::string code_only(std::string_view source) {
    // The copy keeps its length and its line breaks, and characters are overwritten, never
    // removed. An offset found in the result is thus also the offset in the source.
    std::string out(source);
    std::size_t i = 0;
    while (i < out.size()) {
        // A line comment is blanked up to its line break, which stays and is stepped over as
        // ordinary code on the next pass.
        if (out.compare(i, 2, "//") == 0) {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const std::size_t end = out.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
            for (; i < stop; ++i)
                if (out[i] != '\n') out[i] = ' ';
        } else if (out[i] == '"' || out[i] == '\'') {
            // The quotes stay and the text between them goes: `"a;b"` becomes a pair of quotes
            // around three blanks. Remembering which quote opened the literal lets the other kind
            // stand inside it without ending it.
            const char quote = out[i++];
            while (i < out.size() && out[i] != quote) {
                // A backslash is blanked together with the character after it, so an escaped quote
                // does not end the literal.
                if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
                out[i++] = ' ';
            }
            // Steps over the closing quote. After a literal that never closes this leaves `i` one
            // past the size, which still ends the outer loop.
            ++i;
        } else {
            ++i;
        }
    }
    return out;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank or empty text has no first character to keep. Leaving here also means that the search
    // from the end below must find one.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool starts_with_word(std::string_view text, std::string_view word) {
    // The character after the word must not continue an identifier: `operator<` starts with the
    // word `operator`, `operator_count` does not. The cast is needed because `std::isalnum` is
    // undefined for negative values, which a plain `char` can hold.
    return text.starts_with(word) &&
           (text.size() == word.size() ||
            !(std::isalnum(static_cast<unsigned char>(text[word.size()])) || text[word.size()] == '_'));
}

/// A declaration that names a function: a parenthesis outside template arguments and before
/// any initialiser.
bool declares_function(std::string_view declaration) {
    // Depth of open template brackets. In `std::function<void(int)> callback` the parenthesis
    // stands at depth 1 and so does not make the member a function.
    int angles = 0;
    for (std::size_t i = 0; i < declaration.size(); ++i) {
        const char c = declaration[i];
        const bool word_start =
            i == 0 || !(std::isalnum(static_cast<unsigned char>(declaration[i - 1])) || declaration[i - 1] == '_');
        // This test comes before those for `=` and `<`, since an operator's own name may hold
        // them: `operator=(` would otherwise end the scan as an initialiser, and `operator<(`
        // would hide its parenthesis in a bracket that never closes.
        if (word_start && starts_with_word(declaration.substr(i), "operator")) return true;
        // What follows a plain `=` is a value, so the call in `int limit = compute(3)` is never
        // reached. Inside template brackets an `=` is a default argument and the scan goes on.
        if (c == '=' && angles == 0) return false;
        if (c == '<') ++angles;
        // The `>` of an arrow closes no bracket, and the count never drops below zero.
        if (c == '>' && angles > 0 && (i == 0 || declaration[i - 1] != '-')) --angles;
        if (c == '(' && angles == 0) return true;
    }
    return false;
}

/// Whether a declaration of a class body adds a data member (constants excepted).
bool declares_data(const std::string& declaration) {
    // A nested type with no name after its closing brace arrives here as empty text.
    if (declaration.empty()) return false;
    for (std::string_view word : {"using", "typedef", "friend", "static_assert", "template"})
        if (starts_with_word(declaration, word)) return false;
    // Functions are ruled out before `static` is looked at, so the test below sees variables
    // alone.
    if (declares_function(declaration)) return false;
    // Leading attributes are taken off one after another, so that a `static` behind them stands at
    // the front for the next test.
    std::string text = declaration;
    while (text.starts_with("[[")) text = trimmed(text.substr(text.find("]]") + 2));
    // Constants are let through when they are static: `static constexpr int limit = 3` is no data
    // member here, while `static int counter` is one. A `const` member without `static` counts as
    // data too.
    if (starts_with_word(text, "static") &&
        (text.find("constexpr") != std::string::npos || text.find("const ") != std::string::npos))
        return false;
    return true;
}

/// The public data members the body of class `name` in `source` declares, as written; a
/// missing class is reported as such.
std::vector<std::string> public_data_members(std::string_view source, std::string_view name) {
    const std::string code = code_only(source);
    std::size_t open = std::string::npos;
    // Each place where the words stand is tried in turn, because a forward declaration or a class
    // with a longer name may come before the definition.
    for (std::size_t at = code.find("class " + std::string(name)); at != std::string::npos;
         at = code.find("class " + std::string(name), at + 1)) {
        // Six is the length of `class ` with its blank. The character at this offset tells
        // `Engine` from a name that goes on, such as `EngineState`.
        const std::size_t after = at + 6 + name.size();
        if (after < code.size() && (std::isalnum(static_cast<unsigned char>(code[after])) || code[after] == '_'))
            continue;
        // Whichever comes first decides: a `;` means a forward declaration and the search goes on,
        // a `{` opens the body. Anything between the name and the brace, such as a base class, is
        // passed over.
        const std::size_t brace = code.find_first_of("{;", after);
        if (brace != std::string::npos && code[brace] == '{') {
            open = brace;
            break;
        }
    }
    // The message is returned as if it were a member, so a comparison with an empty list fails and
    // prints it instead of passing over a class that was not found.
    if (open == std::string::npos) return {"(no definition of class " + std::string(name) + ")"};

    std::vector<std::string> found;
    bool is_public = false; // a class starts private
    // The text of the declaration being read, including what stands in its braces, so that it can
    // be reported as written.
    std::string statement;
    // Counts braces from the class body: 0 is directly inside the class, where labels and
    // semicolons have a meaning; deeper text is just collected.
    int depth = 0;
    int parens = 0; // open parentheses of the declaration so far, outside braces
    bool nested_type = false;
    bool may_be_body = false; // the open brace stands where a function's body would
    for (std::size_t i = open + 1; i < code.size(); ++i) {
        const char c = code[i];
        if (depth == 0) {
            if (c == '}') break;
            if (c == '(') ++parens;
            if (c == ')' && parens > 0) --parens;
            // The text before the brace is judged now, and the findings are kept until the
            // matching brace or the `;` is reached.
            if (c == '{') {
                const std::string head = trimmed(statement);
                nested_type = starts_with_word(head, "struct") || starts_with_word(head, "class") ||
                              starts_with_word(head, "enum") || starts_with_word(head, "union");
                // A brace inside the parameter list is a default argument's.
                may_be_body = parens == 0;
                ++depth;
                statement += c;
                continue;
            }
            // A lone colon ends an access label; one that is half of `::` does not. If the text
            // before it is no label, as with a constructor's initialiser list, the colon is
            // collected like any other character.
            if (c == ':' && (i + 1 >= code.size() || code[i + 1] != ':') &&
                (i == 0 || code[i - 1] != ':')) {
                const std::string head = trimmed(statement);
                if (head == "public" || head == "private" || head == "protected") {
                    is_public = head == "public";
                    statement.clear();
                    continue;
                }
            }
            if (c == ';') {
                std::string declaration = trimmed(statement);
                statement.clear();
                parens = 0;
                // `struct Inner { int a; } inner` is cut down to `inner`, and `struct Snapshot {
                // int turns; }` to nothing, which `declares_data` turns away.
                if (nested_type) {
                    // A nested type's definition declares a member only when a name follows it.
                    const std::size_t close = declaration.rfind('}');
                    declaration = trimmed(declaration.substr(close + 1));
                    nested_type = false;
                }
                // Private and protected declarations are split in the same way but left out here,
                // so a later `public:` starts from clean text.
                if (is_public && declares_data(declaration)) found.push_back(declaration);
                continue;
            }
            statement += c;
            continue;
        }
        statement += c;
        if (c == '{') ++depth;
        // The decrement takes place for each closing brace, and the block runs when the outermost
        // one of the declaration closes.
        if (c == '}' && --depth == 0) {
            // A function's body ends its declaration; an initialiser or a type goes on to the ';'.
            const std::string head = trimmed(statement.substr(0, statement.find('{')));
            // No `;` need follow a function's body. Without this reset `int after_body() { return
            // 1; } Environment env = {};` would be read as one function and `env` would be missed.
            // A lambda as initialiser keeps its text, since the `=` before it makes
            // `declares_function` answer false.
            if (may_be_body && !nested_type && declares_function(head)) statement.clear();
        }
    }
    return found;
}

bool identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

/// The functions (and callback types) that `source` declares with a parameter of the engine
/// state, a reference or a pointer: for each, the name before its parameter list, or
/// "(callback)" when the list belongs to a type's template arguments.
std::vector<std::string> functions_taking_state(std::string_view source) {
    constexpr std::string_view state = "EngineState";
    const std::string code = code_only(source);
    std::vector<std::string> found;
    // The first entry is the outermost list, and the name is taken from before that one. In `void
    // f(std::function<void(EngineState&)> cb)` the function found is therefore `f`.
    std::vector<std::size_t> opens; // the parentheses open here
    std::size_t statement = 0;      // where the statement at parenthesis depth 0 began
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '(') opens.push_back(i);
        if (c == ')' && !opens.empty()) opens.pop_back();
        // Braces inside parentheses do not start a new statement, so the default `{}` in `void
        // f(std::vector<int> v = {}, EngineState* state)` does not cut off the name `f`.
        if (opens.empty() && (c == ';' || c == '{' || c == '}')) statement = i + 1;
        // Outside parentheses the type is a return type or a local variable, not a parameter.
        if (opens.empty() || code.compare(i, state.size(), state) != 0) continue;
        // The match must be a whole identifier: neither `MyEngineState` nor `EngineStateView` is
        // the state.
        if ((i > 0 && identifier_char(code[i - 1])) ||
            (i + state.size() < code.size() && identifier_char(code[i + state.size()])))
            continue;
        // Blanks are skipped so that `EngineState &engine` counts as well as `EngineState&
        // engine`. A name followed by neither sign is passed over.
        const std::size_t after = code.find_first_not_of(" \t\r\n", i + state.size());
        if (after == std::string::npos || (code[after] != '&' && code[after] != '*')) continue;
        // A move hands over the state itself (its own constructor); no part takes one.
        if (code.compare(after, 2, "&&") == 0) continue;
        const std::string_view head(code.data() + statement, opens.front() - statement);
        // More `<` than `>` before the list means that it stands inside template arguments, as in
        // `std::function<void`, where the difference is 1.
        const auto angles =
            std::count(head.begin(), head.end(), '<') - std::count(head.begin(), head.end(), '>');
        std::size_t end = head.find_last_not_of(" \t\r\n");
        std::size_t start = end == std::string_view::npos ? 0 : end + 1;
        // Walks back from the last character before the list. Colons and the tilde belong to the
        // name, so `Tasks::end` is kept whole.
        while (start > 0 && (identifier_char(head[start - 1]) || head[start - 1] == ':' ||
                             head[start - 1] == '~'))
            --start;
        const std::string name(
            head.substr(start, end == std::string_view::npos ? 0 : end + 1 - start));
        // A list with no name in front of it, such as a lambda's, is reported as a callback too. A
        // function with two state parameters appears twice, once for each.
        found.push_back(angles > 0 || name.empty() ? "(callback)" : name);
        // Moves to the last character of the match; the loop's own step goes past it.
        i += state.size() - 1;
    }
    return found;
}

TEST(EngineBoundary, TheEngineHeaderDeclaresNoPublicDataMember) {
    const fs::path header =
        fs::path(QORVA_COMPONENTS_DIR) / "qorva-agent/include/qorva_agent/engine/engine.hpp";
    // Ends the test with the path when the header is not where it is expected.
    ASSERT_TRUE(fs::exists(header)) << header;
    EXPECT_EQ(public_data_members(read_file(header), "Engine"), std::vector<std::string>{});
}

TEST(EngineBoundary, FrontEndsDoNotReachTheEngineState) {
    std::vector<std::string> offenders;
    for (const char* folder : {"qorva-cli/src", "qorva-cli/include"}) {
        const fs::path root = fs::path(QORVA_COMPONENTS_DIR) / folder;
        // Ends the test with the folder's name; the iterator below would throw on a missing one.
        ASSERT_TRUE(fs::is_directory(root)) << root;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            // Mentions in comments and literals are blanked first, so a front end may write about
            // the state without being listed.
            const std::string code = code_only(read_file(entry.path()));
            if (code.find("state_of") != std::string::npos ||
                code.find("EngineState") != std::string::npos)
                offenders.push_back(fs::relative(entry.path(), QORVA_COMPONENTS_DIR).string());
        }
    }
    // Directory iteration has no fixed order; sorting makes a failure print the same list each
    // time.
    std::sort(offenders.begin(), offenders.end());
    EXPECT_EQ(offenders, std::vector<std::string>{});
}

TEST(EngineBoundary, OnlyTheStateAndTheBootstrapDeclareFunctionsOverTheWholeState) {
    std::vector<std::string> offenders;
    const fs::path component = fs::path(QORVA_COMPONENTS_DIR) / "qorva-agent";
    for (const char* folder : {"include", "src"}) {
        const fs::path root = component / folder;
        ASSERT_TRUE(fs::is_directory(root)) << root;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // Headers are what is read here; functions declared in source files alone do not enter
            // this check.
            if (!entry.is_regular_file() || entry.path().extension() != ".hpp") continue;
            // The generic form uses forward slashes on each platform, which the two comparisons
            // below rely on.
            const std::string relative = fs::relative(entry.path(), component).generic_string();
            if (relative == "include/qorva_agent/engine/state.hpp" ||
                relative.find("/bootstrap/") != std::string::npos)
                continue;
            // One entry for each finding, the header's path and then the function, so a failure
            // names the place to change.
            for (const auto& name : functions_taking_state(read_file(entry.path())))
                offenders.push_back(relative + ": " + name);
        }
    }
    std::sort(offenders.begin(), offenders.end());
    EXPECT_EQ(offenders, std::vector<std::string>{});
}

TEST(EngineBoundary, TheCheckFindsEachFunctionOverTheWholeState) {
    struct Case {
        std::string source;
        std::vector<std::string> found;
    };
    // The first group must be found and the second must not. Each source differs in the one thing
    // it tests, such as where the blank stands, a default value in braces or a second function on
    // the line.
    const std::vector<Case> cases = {
        {"void run(EngineState& engine);", {"run"}},
        {"void run(const engine::EngineState& engine, int turn);", {"run"}},
        {"[[nodiscard]] virtual bool compact(EngineState&, std::uint64_t) = 0;", {"compact"}},
        {"void f(std::vector<int> v = {}, EngineState* state);", {"f"}},
        {"void Tasks::end(EngineState &engine) const { go(engine); }", {"Tasks::end"}},
        {"std::function<void(std::vector<int>, const EngineState&)> curate;", {"(callback)"}},
        {"void a(EngineState& x); void b(int n, EngineState& y);", {"a", "b"}},
        // Not over the state: a returned or local reference, a move, other types, comments and
        // text.
        {"[[nodiscard]] EngineState& state_of(Engine& engine);", {}},
        {"EngineState& child = state_of(engine); child.model = name(child.model);", {}},
        {"EngineState(EngineState&&) = default;", {}},
        {"void f(MyEngineState& s); void g(EngineStateView& v); void h(RunContext& run);", {}},
        {"void run(Engine& engine); // void old(EngineState& e);\n/* void older(EngineState*); */",
         {}},
        {"void log(std::string_view text = \"EngineState&\");", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(functions_taking_state(c.source), c.found) << c.source;
    }
}

TEST(EngineBoundary, TheCheckFindsEachKindOfPublicDataMember) {
    struct Case {
        std::string body;
        std::vector<std::string> found;
    };
    // Expected texts are the declarations as written, without the `;` and outer blanks. Several
    // bodies put a function next to a member, which tests that the end of one is not taken for
    // part of the other.
    const std::vector<Case> cases = {
        {"public: int count;", {"int count"}},
        {"public: std::vector<std::string> names{};", {"std::vector<std::string> names{}"}},
        {"public: std::function<void(int)> callback;", {"std::function<void(int)> callback"}},
        {"public: int limit = compute(3);", {"int limit = compute(3)"}},
        {"public: mutable bool failed = false;", {"mutable bool failed = false"}},
        {"public: int operator_count;", {"int operator_count"}},
        {"public: std::map<int, std::pair<int, int>> table, other;",
         {"std::map<int, std::pair<int, int>> table, other"}},
        {"public: struct Inner { int a; } inner;", {"inner"}},
        {"public: static int counter;", {"static int counter"}},
        {"public: std::function<void()> f = [] { run(); };", {"std::function<void()> f = [] { run(); }"}},
        {"private: int hidden; public: void f(); int shown;", {"int shown"}},
        // Not data: functions, constructors, operators, types, constants, private members.
        {"public: Engine(Engine&&) = default; Engine& operator=(Engine&&) = default;", {}},
        {"public: [[nodiscard]] const std::vector<int>& items() const { return m_items; }", {}},
        {"public: explicit Engine(int v) : m_v(v) { if (v) { go(); } }", {}},
        {"public: Engine(int a, Environment e = {}); void f(std::vector<int> v = {1, 2}) {}", {}},
        {"public: int after_body() { return 1; } Environment env = {};", {"Environment env = {}"}},
        {"public: bool operator<(const Engine& other) const;", {}},
        {"public: struct Snapshot { int turns; }; using Id = int; enum class Mode { A, B };", {}},
        {"public: static constexpr int limit = 3; template <class T> T get() const;", {}},
        {"public: friend Engine& own(Engine& e); std::optional<int> pick(std::map<int, int> m);", {}},
        {"int secret; private: std::string also_secret;", {}},
        {"public: // int commented_out;\n /* double block; */ void run(const char* s = \"a;b\");", {}},
    };
    for (const auto& c : cases) {
        // Each body is wrapped in a class, so it starts private, as the case without `public:`
        // needs.
        EXPECT_EQ(public_data_members("class Engine {" + c.body + "};", "Engine"), c.found) << c.body;
    }
    // The brace of `Other` must not be taken for the body of `Engine`: the `;` of the forward
    // declaration comes first.
    EXPECT_EQ(public_data_members("class Engine; struct Other { int x; };", "Engine"),
              std::vector<std::string>{"(no definition of class Engine)"});
}

} // namespace
