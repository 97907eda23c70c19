// What the sign-in and self-inspection paths cost.
//
//   StreamDirect/StreamObserved  one model answer of N events read straight from the provider,
//                                and through the statistics wrapper that every session's
//                                provider now sits behind (it pumps the answer on a thread of
//                                its own); the difference is the wrapper's cost per request
//   TokenFileSave/TokenFileLoad  one Google token file written (0600, temp file, fsync,
//                                rename) and read back
//   CallbackRoundTrip            a loopback listener bound, one browser callback sent to it and
//                                its page read back, the listener closed

#include "bench_support.hpp"

#include <benchmark/benchmark.h>

#include <qorva_agent/backends/self_status.hpp>
#include <qorva_agent/oauth/flow.hpp>
#include <qorva_agent/oauth/token_store.hpp>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace qp = qorva_providers;

// Answers from memory with no network or model, so the benchmarks measure only the handling of the
// stream. The count covers the closing Done event: 200 means 199 text deltas and one Done.
class FixedProvider final : public qp::LlmProvider {
public:
    explicit FixedProvider(std::size_t events) : m_events(events) {}
    std::expected<qp::EventStream, qp::ProviderError> stream(const qp::ChatRequest&,
                                                             const qorva_runtime::CancelToken&) const override {
        // Built anew for each request because the vector is moved into the stream. Both stream
        // benchmarks pay this cost, so it drops out of their difference.
        std::vector<qp::StreamEvent> events;
        // Written as i + 1 < m_events because m_events - 1 would wrap to a huge number at zero.
        // Counts of 0 and 1 both give a lone Done.
        for (std::size_t i = 0; i + 1 < m_events; ++i) events.emplace_back(qp::TextDelta{"token "});
        events.emplace_back(qp::Done{.usage = {.input_tokens = 100, .output_tokens = 50}});
        return qp::EventStream::from_events(std::move(events));
    }

private:
    std::size_t m_events;
};

// Takes the provider by its base class, so the direct and the observed runs share exactly the same
// loop.
void drain(const qp::LlmProvider& provider, benchmark::State& state) {
    qp::ChatRequest request;
    request.model = "m";
    for (auto _ : state) {
        // Every iteration opens its own stream, since the loop below reads each one to its end.
        auto stream = provider.stream(request, qorva_runtime::CancelToken::never());
        std::size_t count = 0;
        while (stream->next()) ++count;
        benchmark::DoNotOptimize(count);
    }
}

void StreamDirect(benchmark::State& state) {
    FixedProvider provider(static_cast<std::size_t>(state.range(0)));
    drain(provider, state);
}
// One event shows the fixed cost of a request, and 200 show what each further event adds.
BENCHMARK(StreamDirect)->Arg(1)->Arg(200);

void StreamObserved(benchmark::State& state) {
    // One statistics object serves all iterations of a run, so creating it is not timed.
    auto stats = std::make_shared<qorva_agent::backends::SessionStatistics>("m");
    auto provider = qorva_agent::backends::observe_provider(
        std::make_shared<FixedProvider>(static_cast<std::size_t>(state.range(0))), stats);
    drain(*provider, state);
}
BENCHMARK(StreamObserved)->Arg(1)->Arg(200);

const qorva_agent::oauth::OAuthTokens kTokens{"ya29.a0AfH6SMB-access-token-of-some-length", "1//0g-refresh-token",
                                              1767225600, "Bearer",
                                              "https://www.googleapis.com/auth/meetings.space.created"};

// The name stays the same, so every save after the first replaces an existing file. The scratch
// directory is declared before the store and therefore outlives it.
void TokenFileSave(benchmark::State& state) {
    qorva_bench::Scratch scratch("meet-bench");
    auto store = qorva_agent::oauth::OAuthTokenStore::open(scratch.root() / "oauth");
    for (auto _ : state) benchmark::DoNotOptimize(store->save("google_meet", kTokens));
}
BENCHMARK(TokenFileSave);

void TokenFileLoad(benchmark::State& state) {
    qorva_bench::Scratch scratch("meet-bench");
    auto store = qorva_agent::oauth::OAuthTokenStore::open(scratch.root() / "oauth");
    (void)store->save("google_meet", kTokens);
    // The file is written once before the loop, so only reading it back is timed.
    for (auto _ : state) benchmark::DoNotOptimize(store->load("google_meet"));
}
BENCHMARK(TokenFileLoad);

// A small blocking client for the loopback address. It returns everything the listener sends, or
// an empty string if the connection fails.
std::string browse(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        // One recv may return only part of the page, so it repeats until 0, when the peer has
        // closed, or a negative error. The call therefore lasts until the listener closes its
        // side.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

void CallbackRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        auto listener = qorva_agent::oauth::CallbackListener::bind(std::nullopt);
        // The wait needs its own thread, because browse blocks until the answer has come. A
        // deferred launch would start only at get(), after browse, and the two would never meet.
        // The lambda holds the listener by reference, so the wait must finish before the listener
        // is destroyed.
        auto wait = std::async(std::launch::async,
                               [&] { return listener->wait_for_code("state", std::chrono::seconds(10)); });
        // The state in the query is the same string that the waiting side was given.
        benchmark::DoNotOptimize(browse(listener->port(), "GET /callback?code=c&state=state HTTP/1.1\r\n\r\n"));
        benchmark::DoNotOptimize(wait.get());
    }
}
BENCHMARK(CallbackRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace
