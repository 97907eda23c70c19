// redact_pii on 1 MiB of prose without a single match (the common case: one scan per kind,
// nothing copied) and on 10 KiB with a match of several kinds in every few lines. Run a
// Release build:
//     cmake -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/rel --target redaction_bench
//     build/rel/bin/redaction_bench

#include <qorva_safety/redaction.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

/// Log-like prose with digits, plus signs, slashes, colons and "<@" that never form a match.
std::string clean_text(std::size_t bytes) {
    static const std::string line =
        "2026-12-18 14:03:07 INFO request /api/v1/items?id=42 took 13ms from <@user> "
        "(retry 1/3, +5 queued); see https://example.com/docs#step-2 for details: ok\n";
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes) text += line;
    text.resize(bytes);
    return text;
}

std::string text_with_matches(std::size_t bytes) {
    static const std::string block =
        "user called +4915112345678 and pinged <@123456789012345678> about the deploy\n"
        "DATABASE_URL=postgres://app:s3cret@db.internal:5432/main\n"
        "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl and ghp_"
        "abcdefghijklmnopqrstuvwxyz0123456789\n"
        "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
        "-----END PRIVATE KEY-----\n"
        "nothing to see on this line, just ordinary words and numbers 12 34 56\n";
    std::string text;
    while (text.size() < bytes) text += block;
    text.resize(bytes);
    return text;
}

void BM_RedactNoMatch1MiB(benchmark::State& state) {
    const std::string input = clean_text(1 << 20);
    std::string text = input;
    for (auto _ : state) {
        // Nothing matches, so the same buffer comes back each time: no copy is measured.
        text = qorva_safety::redact_pii(std::move(text));
        benchmark::DoNotOptimize(text.data());
    }
    if (text != input) state.SkipWithError("clean text was changed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_RedactNoMatch1MiB)->Unit(benchmark::kMillisecond);

void BM_RedactWithMatches10KiB(benchmark::State& state) {
    const std::string input = text_with_matches(10 << 10);
    for (auto _ : state) {
        auto out = qorva_safety::redact_pii(input);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_RedactWithMatches10KiB)->Unit(benchmark::kMicrosecond);

} // namespace
