// The check a request carrying a secret makes of its connected peer: a loopback peer reads the
// kernel's socket tables, a peer elsewhere only asks for this machine's interface addresses.

#include <benchmark/benchmark.h>
#include <qorva_egress/listener_owner.hpp>

namespace {

void BM_PeerOnLoopback(benchmark::State& state) {
    const auto address = *qorva_egress::IpAddress::parse("127.0.0.1");
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_egress::check_peer_listener(address, 8080));
}
BENCHMARK(BM_PeerOnLoopback);

void BM_PeerElsewhere(benchmark::State& state) {
    const auto address = *qorva_egress::IpAddress::parse("203.0.113.7");
    for (auto _ : state)
        benchmark::DoNotOptimize(qorva_egress::check_peer_listener(address, 443));
}
BENCHMARK(BM_PeerElsewhere);

} // namespace
