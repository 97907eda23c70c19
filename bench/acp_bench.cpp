// The agent protocol server in one process: its session service and HTTP/SSE surface over real
// loopback sockets, fully bootstrapped session engines (with the built-in plugins, as the program
// registers them), and an instant loopback Anthropic server.
//
//   BM_PromptStreams/http: 50 prompt streams opened at once over HTTP, each read to its "done"
//     by a client of its own (as 50 programs would; one shared client would put every stream
//     through its one transfer thread); counters: first_frame_us (mean time from sending the
//     prompt to the first frame), frames/s.
//   BM_PromptStreams/direct: the same 50 turns read straight from the engine adapter's streams,
//     without the HTTP layer: what the server adds is the difference.
//   BM_PromptStreams/json_stream: the same turn in 50 running `--json-stream` programs, one
//     message line written to each, read to its "stream_end" (first frame: the first
//     "text_delta" line).
//   BM_PathsSideBySide/streams:50, /streams:1: the three paths interleaved in one benchmark
//     (each iteration one batch of each), so that the comparison holds under a changing load.
//   BM_NewSessionFirstFrame/sessions:1, /sessions:50: N sessions that do not exist yet, each
//     created over HTTP and sent its first prompt by a client of its own, all N at once; per
//     session the time from the create request to the first frame of the prompt stream, which
//     includes building the session's engine; counters mean_us, p50_us, p99_us.
//     Goal: at most 50 ms for one; a p99 of at most 500 ms for 50 with the server on 4 cores,
//     measured by running the whole binary under `taskset -c 0-3` (the clients then share the
//     server's 4 cores, which only makes the figure stricter).
//   BM_Http2AgainstHttp1: 50 prompt streams at once through one libcurl multi handle, in turn
//     over 50 HTTP/1.1 connections and as 50 streams of one HTTP/2 connection (opened by an h2c
//     upgrade and kept across batches),
//     interleaved batch by batch; counters per protocol: frames/s of batch time and the p99 and
//     mean of the first frame (from adding the transfer to its first body byte).
//     Goal: HTTP/2 within 10 % of HTTP/1.1's throughput and within 2 ms of its first-frame p99.
//   BM_ResolveWithStreamsOpen: 50 streams held open (their model answers wait), approval
//     resolutions answered by the engine on other connections; counter p99_us.
//   BM_IdleSessionMemory: resident memory added per idle session (engine built, no turn running).
//   BM_Version: one run of `quorvel-core --version`, start to exit.
//
// Goal: under 2 ms added to the first frame, under 10% to throughput, p99 resolve under 50 ms.

#include <qorva_acp/transport/rest.hpp>
#include <qorva_cli/acp_engine/engine.hpp>
#include <qorva_cli/builtin_plugins.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr int kStreams = 50;
constexpr int kDeltas = 20;
const std::string kKey = "bench-key";

std::string sse(std::string_view name, const json& payload) { return qorva_testkit::sse_event(name, payload.dump()); }

qorva_testkit::Response answer(std::shared_ptr<qorva_testkit::Gate> gate = nullptr) {
    std::string body = sse("message_start", json{{"type", "message_start"},
                                                 {"message",
                                                  {{"id", "m"}, {"type", "message"}, {"role", "assistant"},
                                                   {"model", "claude-sonnet-4-6"}, {"content", json::array()},
                                                   {"stop_reason", nullptr},
                                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
                       sse("content_block_start", json{{"type", "content_block_start"}, {"index", 0},
                                                       {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (int i = 0; i < kDeltas; ++i)
        body += sse("content_block_delta", json{{"type", "content_block_delta"}, {"index", 0},
                                                {"delta", {{"type", "text_delta"}, {"text", "word "}}}});
    body += sse("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}}) +
            sse("message_delta", json{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}},
                                      {"usage", {{"output_tokens", 5}}}}) +
            sse("message_stop", json{{"type", "message_stop"}});
    auto r = qorva_testkit::Response::sse({{body}});
    r.gate = std::move(gate);
    return r;
}

long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct World {
    qorva_testkit::TempHome home;
    std::shared_ptr<qorva_testkit::Gate> hold = qorva_testkit::make_gate();
    qorva_testkit::LoopbackServer model{[this](const qorva_testkit::Request& request) {
        return answer(request.body.find("hold on") != std::string::npos ? hold : nullptr);
    }};
    qorva_runtime::Runtime runtime;
    std::shared_ptr<qorva_cli::acp_engine::AcpEngine> engine;
    std::shared_ptr<qorva_acp::AcpServer> server;
    qorva_server::Listener listener = std::move(*qorva_server::Listener::bind("127.0.0.1:0"));
    std::thread serving;
    std::string url;
    std::vector<std::string> sessions;
    /// The `--json-stream` programs, each with the channel of its output lines.
    struct Host {
        qorva_runtime::Process process;
        qorva_runtime::Receiver<std::string> lines;
    };
    std::vector<Host> hosts;
    /// One HTTP client per stream.
    std::vector<qorva_egress::EgressClient> clients;

    /// With QUORVEL_LOG set, the log goes to standard error as the server's does (the bootstrap's
    /// stage times at "debug"); without it, nowhere.
    qorva_base::LogGuard log_guard =
        qorva_base::get_env("QUORVEL_LOG") ? qorva_base::init_logging(qorva_base::log_setup_for(false))
                                          : qorva_base::LogGuard();

    World() {
        // As the program's `main` does: the built-in plugins take part in every session.
        qorva_cli::register_builtin_plugins();
        qorva_config::LoadedConfig config;
        // The project directory of every session and program, apart from the home (whose
        // session and memory files the project's file watchers would otherwise see).
        const auto work = home.root() / "work";
        std::filesystem::create_directories(work);
        engine = std::make_shared<qorva_cli::acp_engine::AcpEngine>(config, work.string(), runtime);
        engine->provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>("bench", model.url(),
                                                                                         config.compat, config.debug);
        server = std::make_shared<qorva_acp::AcpServer>(engine);
        auto app = qorva_acp::make_app(server, std::make_shared<const qorva_acp::ApiKeyAuth>(kKey));
        serving = std::thread([this, app] { (void)qorva_server::http::serve(listener, app); });
        url = "http://127.0.0.1:" + std::to_string(listener.port());
    }
    /// The 50 sessions with their engines built, a client per stream and the 50 `--json-stream`
    /// programs, for the benchmarks of prompt streams (the new-session one needs none of them).
    void prepare() {
        const auto work = home.root() / "work";
        for (int i = 0; i < kStreams; ++i) sessions.push_back(server->create_session({}).session_id);
        // Every session's engine is built before anything is measured.
        for (const auto& id : sessions) drain_direct(id);
        for (int i = 0; i < kStreams; ++i)
            clients.push_back(*qorva_egress::EgressClient::builder().total_timeout(std::chrono::seconds(120)).build());
        for (int i = 0; i < kStreams; ++i) {
            qorva_runtime::ProcessBuilder builder(QORVA_CLI_EXE);
            builder.args({"--provider", "anthropic", "--api-key", "bench", "--base-url", model.url(), "--json-stream"});
            for (const char* name : {"PROVIDER", "API_KEY", "BASE_URL", "MODEL", "QUORVEL_LOG"}) builder.env_remove(name);
            auto [tx, rx] = qorva_runtime::unbounded_channel<std::string>();
            builder.cwd(work).stderr_null().stdin_pipe().stdout_lines(
                [tx = std::move(tx)](std::string_view line) mutable { (void)tx.send(std::string(line)); });
            auto child = builder.spawn();
            if (!child) throw std::runtime_error(child.error().display());
            hosts.push_back(Host{std::move(*child), std::move(rx)});
        }
        for (int i = 0; i < kStreams; ++i) drain_host(i, nullptr);
    }
    ~World() {
        for (auto& host : hosts)
            if (auto* in = host.process.stdin_writer()) in->close();
        hosts.clear();
        hold->open();
        listener.stop();
        serving.join();
    }

    int drain_direct(const std::string& id, double* first_us = nullptr) {
        const auto start = Clock::now();
        auto stream = server->prompt(id, "hello", {});
        int frames = 0;
        qorva_acp::MessageEvent event;
        while ((*stream)->next(event, std::chrono::seconds(60)) == qorva_acp::EventStream::Poll::Event) {
            if (frames++ == 0 && first_us)
                *first_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (qorva_acp::is_final(event)) break;
        }
        return frames;
    }

    int drain_host(int index, double* first_us) {
        Host& host = hosts[static_cast<std::size_t>(index)];
        const auto start = Clock::now();
        const std::string line = json{{"type", "message"}, {"msg_id", "b" + std::to_string(++host_turns)},
                                      {"content", "hello"}}.dump() + "\n";
        if (!host.process.stdin_writer()->write(line, qorva_runtime::CancelToken::never())) return 0;
        int frames = 0;
        for (;;) {
            auto got = host.lines.recv_for(std::chrono::seconds(60), qorva_runtime::CancelToken::never());
            if (!got) return frames;
            if (got->find(R"("type":"stream_start")") != std::string::npos) continue;
            if (frames++ == 0 && first_us)
                *first_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (got->find(R"("type":"stream_end")") != std::string::npos) return frames;
        }
    }
    std::atomic<int> host_turns{0};

    /// A new session made through the HTTP surface; its id, or "" when the server refused.
    std::string create_http(const qorva_egress::EgressClient& http) {
        auto created = http.request("POST", url + "/sessions")
                           .header("X-API-Key", kKey)
                           .header("Content-Type", "application/json")
                           .body("{}")
                           .send(qorva_runtime::CancelToken::never());
        if (!created || !created->is_success()) return {};
        return json::parse(created->body).value("session_id", "");
    }

    void delete_http(const qorva_egress::EgressClient& http, const std::string& id) {
        (void)http.request("DELETE", url + "/sessions/" + id).header("X-API-Key", kKey).send(
            qorva_runtime::CancelToken::never());
    }

    int drain_http(const qorva_egress::EgressClient& http, const std::string& id, const std::string& text,
                   double* first_us) {
        const auto start = Clock::now();
        auto stream = http.request("POST", url + "/sessions/" + id + "/messages")
                          .header("X-API-Key", kKey)
                          .header("Content-Type", "application/json")
                          .body(json{{"text", text}}.dump())
                          .send_streaming(qorva_runtime::CancelToken::never());
        if (!stream) return 0;
        int frames = 0;
        std::string pending;
        for (;;) {
            auto chunk = stream->next_chunk(qorva_runtime::CancelToken::never());
            if (!chunk || !*chunk) break;
            if (frames == 0 && first_us)
                *first_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            pending += **chunk;
            std::size_t at = 0;
            bool done = false;
            while ((at = pending.find("\n\n")) != std::string::npos) {
                ++frames;
                done = pending.starts_with("event: done") || pending.starts_with("event: error");
                pending.erase(0, at + 2);
            }
            if (done) break;
        }
        return frames;
    }
};

/// The server side alone.
World& surface() {
    static World w;
    return w;
}

/// The server side with its prepared sessions, clients and programs.
World& world() {
    static std::once_flag prepared;
    World& w = surface();
    std::call_once(prepared, [&w] { w.prepare(); });
    return w;
}

enum class Path { Direct, Http, JsonStream };

void run_streams(benchmark::State& state, Path path) {
    World& w = world();
    double first_total = 0;
    std::int64_t frames_total = 0;
    std::int64_t streams = 0;
    for (auto _ : state) {
        std::vector<double> firsts(kStreams, 0);
        std::vector<int> frames(kStreams, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kStreams; ++i) {
            threads.emplace_back([&, i] {
                switch (path) {
                case Path::Direct: frames[i] = w.drain_direct(w.sessions[i], &firsts[i]); break;
                case Path::Http: frames[i] = w.drain_http(w.clients[i], w.sessions[i], "hello", &firsts[i]); break;
                case Path::JsonStream: frames[i] = w.drain_host(i, &firsts[i]); break;
                }
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < kStreams; ++i) {
            first_total += firsts[i];
            frames_total += frames[i];
        }
        streams += kStreams;
    }
    state.counters["first_frame_us"] = first_total / static_cast<double>(std::max<std::int64_t>(streams, 1));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames_total), benchmark::Counter::kIsRate);
}

void BM_PromptStreams(benchmark::State& state) { run_streams(state, static_cast<Path>(state.range(0))); }
// 0: direct, 1: over HTTP, 2: through `--json-stream`.
BENCHMARK(BM_PromptStreams)->Arg(0)->Arg(1)->Arg(2)->ArgName("path")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The three paths side by side: every iteration runs one batch of each (in a rotating order),
// so that the machine's other load falls on all three alike. Arg: streams per batch (50, or 1
// for the cost of one stream alone). Counters per path: mean batch time (ms), mean first frame
// (us), frames per second of batch time.
void BM_PathsSideBySide(benchmark::State& state) {
    World& w = world();
    const int streams = static_cast<int>(state.range(0));
    constexpr std::array<Path, 3> paths{Path::Direct, Path::Http, Path::JsonStream};
    constexpr std::array<const char*, 3> names{"direct", "http", "json_stream"};
    std::array<double, 3> batch_ms{}, first_us{}, frames{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            const std::size_t p = (k + static_cast<std::size_t>(rounds)) % paths.size();
            std::vector<double> firsts(static_cast<std::size_t>(streams), 0);
            std::vector<int> counts(static_cast<std::size_t>(streams), 0);
            const auto start = Clock::now();
            std::vector<std::thread> threads;
            for (int i = 0; i < streams; ++i) {
                threads.emplace_back([&, i] {
                    const auto at = static_cast<std::size_t>(i);
                    switch (paths[p]) {
                    case Path::Direct: counts[at] = w.drain_direct(w.sessions[at], &firsts[at]); break;
                    case Path::Http: counts[at] = w.drain_http(w.clients[at], w.sessions[at], "hello", &firsts[at]); break;
                    case Path::JsonStream: counts[at] = w.drain_host(i, &firsts[at]); break;
                    }
                });
            }
            for (auto& t : threads) t.join();
            batch_ms[p] += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            for (int i = 0; i < streams; ++i) {
                first_us[p] += firsts[static_cast<std::size_t>(i)] / streams;
                frames[p] += counts[static_cast<std::size_t>(i)];
            }
        }
        ++rounds;
    }
    for (std::size_t p = 0; p < paths.size(); ++p) {
        const double n = static_cast<double>(std::max<std::int64_t>(rounds, 1));
        state.counters[std::string(names[p]) + "_ms"] = batch_ms[p] / n;
        state.counters[std::string(names[p]) + "_first_us"] = first_us[p] / n;
        state.counters[std::string(names[p]) + "_frames/s"] = frames[p] / (batch_ms[p] / 1000.0);
    }
}
BENCHMARK(BM_PathsSideBySide)->Arg(50)->Arg(1)->ArgName("streams")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// One prompt stream as a libcurl transfer: its first body byte and its frames.
struct CurlStream {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::string pending;
    Clock::time_point started;
    double first_us = -1;
    int frames = 0;

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
        auto& s = *static_cast<CurlStream*>(self);
        if (s.first_us < 0) s.first_us = std::chrono::duration<double, std::micro>(Clock::now() - s.started).count();
        s.pending.append(data, size * count);
        std::size_t at = 0;
        while ((at = s.pending.find("\n\n")) != std::string::npos) {
            ++s.frames;
            s.pending.erase(0, at + 2);
        }
        return size * count;
    }
    CurlStream(const std::string& url, const std::string& id, bool h2) {
        easy = curl_easy_init();
        body = json{{"text", "hello"}}.dump();
        curl_easy_setopt(easy, CURLOPT_URL, (url + "/sessions/" + id + "/messages").c_str());
        // HTTP/2 through the h2c upgrade of the first request: libcurl 7.88 fails further
        // transfers on a connection it opened with prior knowledge.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlStream::on_data);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        headers = curl_slist_append(headers, ("X-API-Key: " + kKey).c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    ~CurlStream() {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

/// One batch of 50 streams through `multi`; appends each stream's first frame, returns the frames.
int curl_batch(CURLM* multi, World& w, bool h2, std::vector<double>& firsts) {
    std::vector<std::unique_ptr<CurlStream>> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<CurlStream>(w.url, w.sessions[static_cast<std::size_t>(i)], h2));
        streams.back()->started = Clock::now();
        curl_multi_add_handle(multi, streams.back()->easy);
    }
    // Counted by their ends: a transfer waiting for a free stream is not "running".
    int ended = 0;
    while (ended < kStreams) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            ++ended;
            curl_multi_remove_handle(multi, msg->easy_handle);
        }
        if (ended < kStreams) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int frames = 0;
    for (const auto& s : streams) {
        frames += s->frames;
        firsts.push_back(s->first_us);
    }
    return frames;
}

void BM_Http2AgainstHttp1(benchmark::State& state) {
    World& w = world();
    // One multi handle per protocol, kept across batches as a client would keep its connections.
    CURLM* h1 = curl_multi_init();
    curl_multi_setopt(h1, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(h1, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kStreams));
    CURLM* h2 = curl_multi_init();
    curl_multi_setopt(h2, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(h2, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    std::array<std::vector<double>, 2> firsts;
    std::array<double, 2> batch_ms{};
    std::array<std::int64_t, 2> frames{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const int p = (k + static_cast<int>(rounds)) % 2; // 0: HTTP/1.1, 1: HTTP/2
            const auto start = Clock::now();
            frames[static_cast<std::size_t>(p)] += curl_batch(p == 0 ? h1 : h2, w, p == 1, firsts[static_cast<std::size_t>(p)]);
            batch_ms[static_cast<std::size_t>(p)] += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        ++rounds;
    }
    curl_multi_cleanup(h1);
    curl_multi_cleanup(h2);
    constexpr std::array<const char*, 2> names{"http1", "http2"};
    for (std::size_t p = 0; p < 2; ++p) {
        auto& f = firsts[p];
        std::sort(f.begin(), f.end());
        double mean = 0;
        for (double x : f) mean += x;
        state.counters[std::string(names[p]) + "_frames/s"] = static_cast<double>(frames[p]) / (batch_ms[p] / 1000.0);
        state.counters[std::string(names[p]) + "_first_p99_us"] = f.empty() ? 0 : f[f.size() * 99 / 100];
        state.counters[std::string(names[p]) + "_first_mean_us"] = f.empty() ? 0 : mean / static_cast<double>(f.size());
        state.counters[std::string(names[p]) + "_ms"] = batch_ms[p] / static_cast<double>(std::max<std::int64_t>(rounds, 1));
    }
}
BENCHMARK(BM_Http2AgainstHttp1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_ResolveWithStreamsOpen(benchmark::State& state) {
    World& w = world();
    auto http = *qorva_egress::EgressClient::builder().total_timeout(std::chrono::seconds(120)).build();
    std::vector<std::thread> held;
    for (int i = 0; i < kStreams; ++i)
        held.emplace_back([&, i] { (void)w.drain_http(w.clients[i], w.sessions[i], "hold on", nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = http.request("POST", w.url + "/v1/sessions/" + w.sessions[samples.size() % kStreams] +
                                               "/approvals/toolu_none/resolve")
                          .header("X-API-Key", kKey)
                          .header("Content-Type", "application/json")
                          .body(R"({"approved":true})")
                          .send(qorva_runtime::CancelToken::never());
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(answer);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p99_us"] = samples.empty() ? 0 : samples[samples.size() * 99 / 100];
    w.hold->open();
    for (auto& t : held) t.join();
}
BENCHMARK(BM_ResolveWithStreamsOpen)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

/// The CPU time the process has used so far.
std::chrono::microseconds cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

/// Waits (up to 10 s) until the process is all but idle: under 2 ms of CPU in a 20 ms window.
void wait_until_idle() {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    for (auto before = cpu_time(); Clock::now() < give_up;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = cpu_time();
        if (now - before < std::chrono::milliseconds(2)) return;
        before = now;
    }
}

// Sessions that do not exist yet, N at once: each of N clients creates its session over HTTP
// and sends it its first prompt, which is read to its "done"; per session the time from the
// create request to the first frame of the prompt stream. Arg: N. Counters: mean, p50 and p99
// of that time (us) over every session of every iteration; the iteration time is the batch's,
// from the first create to the last "done". The sessions are deleted after each batch, and the
// next batch waits for their engines' release, which runs in the background: until the process
// is idle again.
void BM_NewSessionFirstFrame(benchmark::State& state) {
    World& w = surface();
    const auto n = static_cast<std::size_t>(state.range(0));
    // One client per session, kept across batches as a client program keeps its connections.
    std::vector<qorva_egress::EgressClient> clients;
    for (std::size_t i = 0; i < n; ++i)
        clients.push_back(*qorva_egress::EgressClient::builder().total_timeout(std::chrono::seconds(120)).build());
    std::vector<double> samples;
    for (auto _ : state) {
        std::vector<double> firsts(n, -1);
        std::vector<std::string> ids(n);
        std::latch ready(static_cast<std::ptrdiff_t>(n));
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                const auto created = Clock::now();
                ids[i] = w.create_http(clients[i]);
                if (ids[i].empty()) return;
                const double create_us = std::chrono::duration<double, std::micro>(Clock::now() - created).count();
                double first_us = -1;
                if (w.drain_http(clients[i], ids[i], "hello", &first_us) > 0 && first_us >= 0)
                    firsts[i] = create_us + first_us;
            });
        }
        for (auto& t : threads) t.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (std::size_t i = 0; i < n; ++i) {
            if (firsts[i] < 0) {
                state.SkipWithError("a new session gave no first frame");
                return;
            }
            samples.push_back(firsts[i]);
            w.delete_http(clients[i], ids[i]);
        }
        wait_until_idle();
    }
    std::sort(samples.begin(), samples.end());
    double mean = 0;
    for (double x : samples) mean += x;
    state.counters["mean_us"] = samples.empty() ? 0 : mean / static_cast<double>(samples.size());
    state.counters["p50_us"] = samples.empty() ? 0 : samples[samples.size() / 2];
    state.counters["p99_us"] = samples.empty() ? 0 : samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_NewSessionFirstFrame)->Arg(1)->ArgName("sessions")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);
BENCHMARK(BM_NewSessionFirstFrame)->Arg(50)->ArgName("sessions")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_IdleSessionMemory(benchmark::State& state) {
    World& w = world();
    double per_session = 0;
    for (auto _ : state) {
        const long before = rss_kib();
        for (int i = 0; i < 20; ++i) {
            auto id = w.server->create_session({}).session_id;
            w.drain_direct(id);
        }
        per_session = static_cast<double>(rss_kib() - before) / 20.0;
    }
    state.counters["kib_per_idle_session"] = per_session;
}
BENCHMARK(BM_IdleSessionMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Version(benchmark::State& state) {
    for (auto _ : state) {
        qorva_runtime::ProcessBuilder builder(QORVA_CLI_EXE);
        builder.arg("--version").stdout_capture(4096).stderr_null();
        auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
        if (!output || !output->success()) {
            state.SkipWithError("--version failed");
            break;
        }
    }
}
BENCHMARK(BM_Version)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

} // namespace
