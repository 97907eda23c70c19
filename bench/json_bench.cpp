// qorva-json against nlohmann::json on a ~20 MB session-shaped document: long texts, many small
// objects, tool inputs. Run a Release build:
//     cmake -B build/json-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/json-rel --target json_bench
//     build/json-rel/bin/json_bench

#include <qorva_json/json.hpp>
#include <qorva_types/message.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qorva_json::Value;
using namespace qorva_types;

/// splitmix64: the same document on every run.
struct Random {
    // Each draw advances this by a fixed step, so the seed alone decides the whole sequence. The
    // generators below take the struct by reference, because a copy would replay the same numbers.
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        // The mixing works on a copy and never feeds back into the state. Unsigned multiplication
        // wraps by definition, so overflow here is intended.
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1 by remainder, so n must not be zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Several entries cost more than a plain copy in JSON: quotes, tabs and backslashes need escaping,
// so the 8 bytes of the quoted word are written as 10, and the accented, Chinese and emoji words
// are multi-byte UTF-8.
const char* const words[] = {"the", "agent", "reads", "file", "function", "returns", "error", "value", "déjà",
                             "naïve", "中文", "🙂", "config", "path", "\"quoted\"", "tab\tstop", "back\\slash", "build"};

// Appends whole words until the length reaches the target, counted in UTF-8 bytes and not
// characters. The result can overshoot by part of a word and its separator, and a target of 0
// gives an empty string.
std::string prose(Random& r, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
        out += words[r.below(std::size(words))];
        // One draw for both tests keeps the odds simple: on average 1 word in 20 is followed by a
        // line feed, 1 in 20 by a full stop and the other 18 by a space.
        std::size_t k = r.below(20);
        out += k == 0 ? "\n" : k == 1 ? ". " : " ";
    }
    return out;
}

std::string code(Random& r, std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) {
        // Indents by 0 to 14 spaces in steps of two, giving the long runs of blanks that source
        // text has.
        out.append(r.below(8) * 2, ' ');
        // A typical line is: let value_17 = compute("agent", 4021); its quotes and its line feed
        // all have to be escaped when the text is written as JSON.
        out += "let value_" + std::to_string(r.below(1000)) + " = compute(\"" + words[r.below(std::size(words))] + "\", " +
               std::to_string(r.below(100000)) + ");\n";
    }
    return out;
}

// Adds rounds of user, assistant and tool messages until their summed pretty size reaches the
// target. The test runs before a round, so the last one may overshoot. Messages are measured one
// by one, so the enclosing array's brackets and separators are not counted.
std::vector<Message> session(std::size_t target_bytes) {
    Random r{42};
    std::vector<Message> messages;
    std::size_t size = 0;
    // Counts across the whole session and not per round, so no two tool calls share an id.
    std::uint64_t call = 0;
    auto stamp = qorva_base::SystemTime(std::chrono::nanoseconds(1741944413589793200LL));
    while (size < target_bytes) {
        Message user = Message::text(Role::User, prose(r, 100 + r.below(1500)));
        user.timestamp = stamp;
        Message assistant;
        assistant.role = Role::Assistant;
        assistant.timestamp = stamp + std::chrono::milliseconds(1500);
        assistant.content.push_back(ThinkingBlock{prose(r, 200 + r.below(800))});
        assistant.content.push_back(TextBlock{prose(r, 50 + r.below(600))});
        Message tools;
        tools.role = Role::Tool;
        // n is drawn once, in the initialiser, giving 1 to 4 calls. Drawing it in the condition
        // would move the limit on every pass and use up extra random numbers.
        for (std::size_t k = 0, n = 1 + r.below(4); k < n; ++k) {
            // The same id goes into the tool use and its result below, which is what pairs them.
            std::string id = "toolu_" + std::to_string(call++);
            // Mixes strings, integers, booleans, a fraction and a nested object, so parsing and
            // writing meet more than text.
            Value input = {{"path", "/src/module_" + std::to_string(r.below(500)) + ".rs"},
                           {"offset", r.below(2000)},
                           {"limit", 200},
                           {"recursive", r.below(2) == 0},
                           {"pattern", "fn\\s+\\w+"},
                           {"options", {{"case_sensitive", true}, {"context", 3}, {"threshold", 0.75}}}};
            // About one call in three also carries 5 to 44 lines of code. This has to happen
            // before input is moved into the block below.
            if (r.below(3) == 0) input["content"] = code(r, 5 + r.below(40));
            assistant.content.push_back(ToolUseBlock{id, r.below(2) ? "Read" : "Grep", std::move(input), std::nullopt});
            tools.content.push_back(ToolResultBlock{id, code(r, 10 + r.below(120)), r.below(10) == 0});
        }
        if (r.below(7) == 0) assistant.cache_breakpoint = CacheBreakpoint::Breakpoint;
        // The order puts each tool call ahead of its result in the session.
        for (Message* m : {&user, &assistant, &tools}) {
            // The text is written only for its length, and this must come before the move on the
            // next line, which empties the message.
            size += qorva_json::write(*m, qorva_json::Style::Pretty).size();
            messages.push_back(std::move(*m));
        }
        // Rounds lie 30 seconds apart, well beyond the 1.5 second offset of the assistant message,
        // so the stamps keep rising.
        stamp += std::chrono::seconds(30);
    }
    return messages;
}

// Members are initialised in the order they are declared, and the later ones are built from
// messages or pretty, so that order must stay. Both parsed values come from the same pretty text,
// which gives the two writers the same document.
struct Fixture {
    // 20u << 20 is 20,971,520 bytes.
    std::vector<Message> messages = session(20u << 20);
    std::string pretty = qorva_json::write(messages, qorva_json::Style::Pretty);
    std::string compact = qorva_json::write(messages);
    Value value = *qorva_json::parse(pretty);
    nlohmann::json nlohmann_value = nlohmann::json::parse(pretty);
};

// The static is built on the first call and then shared, even though the library may run a
// benchmark function several times to settle its iteration count. Callers fetch it before their
// loop, so building it is not timed.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// n is the bytes handled by one iteration. Call it after the loop, when the iteration count is
// final.
void bytes(benchmark::State& state, std::size_t n) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

// The result lives inside the loop body, so freeing the parsed tree is timed along with building
// it.
void ParseValue_Ours(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto v = qorva_json::parse(f.pretty);
        if (!v) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    bytes(state, f.pretty.size());
}

void ParseValue_Nlohmann(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        // This parse throws on bad input, so there is no result to test here.
        auto v = nlohmann::json::parse(f.pretty);
        benchmark::DoNotOptimize(v);
    }
    bytes(state, f.pretty.size());
}

// Reads typed messages from the same text as the parse benchmarks above, so the times compare
// directly.
void ReadMessages_Ours(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto v = qorva_json::read<std::vector<Message>>(f.pretty);
        if (!v) state.SkipWithError(v.error().display().c_str());
        benchmark::DoNotOptimize(v);
    }
    bytes(state, f.pretty.size());
}

// The compact text holds the same messages in fewer bytes. Against the pretty run, compare the
// time as well as the rate, since each rate is based on its own input size.
void ReadMessagesCompact_Ours(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto v = qorva_json::read<std::vector<Message>>(f.compact);
        if (!v) state.SkipWithError(v.error().display().c_str());
        benchmark::DoNotOptimize(v);
    }
    bytes(state, f.compact.size());
}

void ParseCompact_Nlohmann(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(f.compact);
        benchmark::DoNotOptimize(v);
    }
    bytes(state, f.compact.size());
}

void WriteCompact_Ours(benchmark::State& state) {
    const auto& f = fixture();
    // Keeps the last output's length for the rate. The input never changes, so one length stands
    // for all iterations.
    std::size_t n = 0;
    for (auto _ : state) {
        std::string out = qorva_json::to_compact(f.value);
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    bytes(state, n);
}

void WriteCompact_Nlohmann(benchmark::State& state) {
    const auto& f = fixture();
    std::size_t n = 0;
    for (auto _ : state) {
        // With no argument, dump writes no line breaks or indentation.
        std::string out = f.nlohmann_value.dump();
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    bytes(state, n);
}

void WritePretty_Ours(benchmark::State& state) {
    const auto& f = fixture();
    std::size_t n = 0;
    for (auto _ : state) {
        std::string out = qorva_json::to_pretty(f.value);
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    bytes(state, n);
}

void WritePretty_Nlohmann(benchmark::State& state) {
    const auto& f = fixture();
    std::size_t n = 0;
    for (auto _ : state) {
        // The argument is the indent width, two spaces per level.
        std::string out = f.nlohmann_value.dump(2);
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    bytes(state, n);
}

// Starts from the typed messages and not from a parsed value, so turning the structs into JSON is
// part of the time.
void WriteMessages_Ours(benchmark::State& state) {
    const auto& f = fixture();
    std::size_t n = 0;
    for (auto _ : state) {
        std::string out = qorva_json::write(f.messages, qorva_json::Style::Pretty);
        n = out.size();
        benchmark::DoNotOptimize(out);
    }
    bytes(state, n);
}

// Benchmarks run in the order they are registered, so the first one selected also builds the
// fixture, before its timed loop.
BENCHMARK(ParseValue_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseValue_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadMessages_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadMessagesCompact_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseCompact_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteCompact_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteCompact_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePretty_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(WritePretty_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteMessages_Ours)->Unit(benchmark::kMillisecond);

} // namespace
