#include <qorva_skills/router/router.hpp>

#include <qorva_base/text.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sodium.h>
#include <unordered_set>

namespace qorva_skills {

std::string RouterError::display() const {
    switch (m_kind) {
    case Kind::NoCandidates: return "router has no candidates available for input";
    case Kind::Declined:
        return "router declined to pick (e.g. all candidates disqualified): " + m_detail;
    case Kind::Internal: return "router internal error: " + m_detail;
    }
    return {};
}

SkillRouter::SkillRouter() {
    if (sodium_init() < 0) {
        // libsodium cannot fail here on Linux; keep a usable (if weak) key all the same
        m_key.fill(0x5a);
    }
    randombytes_buf(m_key.data(), m_key.size());
}

SkillRouter::SkillRouter(const std::array<std::uint8_t, 32>& key) : m_key(key) {}

void SkillRouter::refill() {
    // ChaCha20 keystream, one 64-byte block after the other (block counter = m_block).
    static constexpr std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
    static const std::array<std::uint8_t, sizeof(m_buffer)> zeros{};
    crypto_stream_chacha20_xor_ic(m_buffer.data(), zeros.data(), zeros.size(), nonce.data(),
                                  m_block, m_key.data());
    m_block += sizeof(m_buffer) / 64;
    m_offset = 0;
}

std::uint32_t SkillRouter::next_word() {
    if (m_offset + 4 > m_buffer.size()) refill();
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = (word << 8) | m_buffer[m_offset + static_cast<std::size_t>(i)];
    m_offset += 4;
    return word;
}

double SkillRouter::next_open01() {
    const std::uint64_t low = next_word();
    const std::uint64_t high = next_word();
    const std::uint64_t bits = (high << 32) | low;
    const double in_one_two = std::bit_cast<double>((bits >> 12) | 0x3FF0000000000000ULL);
    return in_one_two - (1.0 - std::ldexp(1.0, -53));
}

double SkillRouter::sample_beta(double alpha, double beta) {
    const double big = std::numeric_limits<double>::max();
    if (std::min(alpha, beta) > 1.0) {
        // Cheng's BB
        const double a = std::min(alpha, beta);
        const double b = std::max(alpha, beta);
        const double sum = a + b;
        const double scale = std::sqrt((sum - 2.0) / (2.0 * a * b - sum));
        const double c = a + 1.0 / scale;
        double w = 0;
        while (true) {
            const double u1 = next_open01();
            const double u2 = next_open01();
            const double v = scale * std::log(u1 / (1.0 - u1));
            w = a * std::exp(v);
            if (std::isinf(w)) w = big;
            const double z = u1 * u1 * u2;
            const double r = c * v - std::log(4.0);
            const double s = a + r - w;
            if (s + 2.609438 >= 5.0 * z) break;
            const double t = std::log(z);
            if (s > t) break;
            if (r + sum * std::log(sum / (b + w)) < t) continue;
            break;
        }
        return a == alpha ? w / (b + w) : b / (b + w);
    }
    // Cheng's BC
    const double a = std::max(alpha, beta);
    const double b = std::min(alpha, beta);
    const double sum = a + b;
    const double scale = 1.0 / b;
    const double delta = 1.0 + a - b;
    const double kappa1 = delta * (1.0 / 72.0 + b / 24.0) / (a * scale - 7.0 / 9.0);
    const double kappa2 = 0.25 + (0.5 + 0.25 / delta) * b;
    double w = 0;
    while (true) {
        const double u1 = next_open01();
        const double u2 = next_open01();
        double z = 0;
        if (u1 < 0.5) {
            const double y = u1 * u2;
            z = u1 * y;
            if (0.25 * u2 + z - y >= kappa1) continue;
        } else {
            z = u1 * u1 * u2;
            if (z <= 0.25) {
                const double v = scale * std::log(u1 / (1.0 - u1));
                w = a * std::exp(v);
                if (std::isinf(w)) w = big;
                break;
            }
            if (z >= kappa2) continue;
        }
        const double v = scale * std::log(u1 / (1.0 - u1));
        w = a * std::exp(v);
        if (std::isinf(w)) w = big;
        if (sum * (std::log(sum / (b + w)) + v) - 1.3862944 >= std::log(z)) break;
    }
    return a == alpha ? w / (b + w) : b / (b + w);
}

std::size_t SkillRouter::seed_weights(
    const std::vector<std::pair<std::string, std::uint64_t>>& seeds) {
    std::unordered_set<std::string> before;
    for (const auto& [name, counts] : m_stats) before.insert(name);
    std::size_t written = 0;
    for (const auto& [name, weight] : seeds) {
        if (weight == 0 || before.contains(name)) continue;
        m_stats[name] = {weight, 0};
        ++written;
    }
    return written;
}

void SkillRouter::seed_by_rank(const std::vector<std::string>& names) {
    std::unordered_set<std::string> handled;
    for (const auto& [name, counts] : m_stats) handled.insert(name);
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!handled.insert(names[i]).second) continue;
        if (i < n / 4) m_stats[names[i]] = {3, 0};
        else if (i < n / 2) m_stats[names[i]] = {2, 0};
        else if (i < 3 * n / 4) m_stats[names[i]] = {1, 0};
    }
}

SkillCounts SkillRouter::counts(std::string_view name) const {
    auto it = m_stats.find(std::string(name));
    return it == m_stats.end() ? SkillCounts{} : it->second;
}

std::expected<std::string, RouterError> route_skill(SkillRouter& router, std::string_view message,
                                                    const std::vector<std::string>& candidates) {
    constexpr std::string_view marker = "@@skill=";
    const std::string lowered = qorva_base::to_ascii_lowercase(message);
    if (const std::size_t at = lowered.find(marker); at != std::string::npos) {
        std::size_t end = at + marker.size();
        while (end < message.size()) {
            const char c = message[end];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) break;
            ++end;
        }
        const std::string_view name = message.substr(at + marker.size(), end - at - marker.size());
        if (!name.empty() && std::find(candidates.begin(), candidates.end(), name) != candidates.end())
            return std::string(name);
    }
    if (candidates.empty()) return std::unexpected(RouterError::no_candidates());
    std::size_t best = 0;
    double best_draw = -1.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const SkillCounts counts = router.counts(candidates[i]);
        const double draw = router.sample_beta(static_cast<double>(counts.successes) + 1.0,
                                               static_cast<double>(counts.failures) + 1.0);
        if (i == 0 || draw > best_draw) {
            best = i;
            best_draw = draw;
        }
    }
    return candidates[best];
}

void record_skill_outcome(SkillRouter& router, std::string_view name, SkillOutcome outcome) {
    auto& counts = router.statistics()[std::string(name)];
    if (outcome == SkillOutcome::Success) ++counts.successes;
    else if (outcome == SkillOutcome::Failure) ++counts.failures;
}

} // namespace qorva_skills
