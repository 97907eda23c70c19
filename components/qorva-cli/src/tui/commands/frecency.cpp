#include <qorva_cli/tui/commands/frecency.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/records/exchange.hpp>
#include <qorva_json/source.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace qorva_cli::tui {

namespace {

constexpr std::size_t kReadCap = 8 * 1024 * 1024;

std::filesystem::path default_file() { return qorva_config::config_home_dir() / "frecency.json"; }

std::uint64_t system_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

} // namespace

FrecencyStore FrecencyStore::load() { return load_from(default_file()); }

FrecencyStore FrecencyStore::load_from(const std::filesystem::path& file) {
    FrecencyStore store;
    std::ifstream in(file, std::ios::binary);
    if (!in) return store;
    std::string text;
    text.resize(kReadCap + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kReadCap) return store;
    // "entries" exactly once at the top; everything else there is skipped.
    int entries_seen = 0;
    const auto doc = nlohmann::json::parse(
        text,
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "entries") ++entries_seen;
            return true;
        },
        /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object() || entries_seen != 1) return store;
    const std::string entries_text = doc.at("entries").dump();
    qorva_json::TextSource source(entries_text);
    auto read = qorva_config::read_frecency_entries(source);
    if (!read) return store;
    for (auto& [key, entry] : *read) store.entries.insert_or_assign(key, Entry{entry.hits, entry.last_used});
    return store;
}

std::expected<void, qorva_base::Error> FrecencyStore::save() const { return save_to(default_file()); }

std::expected<void, qorva_base::Error> FrecencyStore::save_to(const std::filesystem::path& file) const {
    std::error_code ec;
    if (file.has_parent_path())
        if (auto made = qorva_base::ensure_dir(file.parent_path()); !made) ec = made.error();
    if (ec) return std::unexpected(qorva_base::Error(fmt::format("creating {}: {}", file.parent_path().string(), ec.message())));
    nlohmann::json members = nlohmann::json::object();
    for (const auto& [key, e] : entries) members[key] = {{"hits", e.hits}, {"last_used", e.last_used}};
    const nlohmann::json doc = {{"entries", std::move(members)}};
    if (auto written = qorva_base::write_file_atomic(file, doc.dump(2)); !written)
        return std::unexpected(qorva_base::Error(fmt::format("writing {}: {}", file.string(), written.error().message())));
    return {};
}

void FrecencyStore::record(std::string_view key) {
    Entry& e = entries[std::string(key)];
    if (e.hits != std::numeric_limits<std::uint32_t>::max()) ++e.hits;
    e.last_used = clock ? clock() : system_seconds();
}

double FrecencyStore::score(std::string_view key, std::uint64_t now) const {
    const auto it = entries.find(std::string(key));
    if (it == entries.end()) return 0;
    const std::uint64_t age = now > it->second.last_used ? now - it->second.last_used : 0;
    return it->second.hits * std::exp2(-static_cast<double>(age) / 259200.0);
}

} // namespace qorva_cli::tui
