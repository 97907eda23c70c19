#include <qorva_cua/policy/cua_policy.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

namespace qorva_cua {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

bool listed(const std::vector<std::string>& list, std::string_view app_id) {
    for (const auto& entry : list) {
        if (ascii_iequal(entry, app_id)) return true;
    }
    return false;
}

bool forbidden_control(char32_t c) {
    return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

bool is_bound(char c) {
    return c == '\t' || c == '\n' || c == ' ' || c == '+';
}

} // namespace

bool combo_matches(std::string_view combo, std::string_view normal_text) {
    const std::string normal = normalize_key_combo(combo);
    if (normal.empty()) return false;
    if (normal_text == normal) return true;
    const std::size_t at = normal_text.find(normal);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + normal.size();
    const bool start_ok = at == 0 || is_bound(normal_text[at - 1]);
    const bool end_ok = end == normal_text.size() || is_bound(normal_text[end]);
    return start_ok && end_ok;
}

PolicyDecision CuaPolicy::evaluate(const CuaOp& op, std::string_view app_id) const {
    if (!app_id.empty() && listed(forbidden_apps, app_id)) {
        return decision::Deny{fmt::format("app {} is forbidden by policy", app_id)};
    }
    if (const auto* type = std::get_if<op::Type>(&op)) {
        const std::string& text = type->text;
        for (std::size_t i = 0; i < text.size();) {
            const auto decoded = qorva_base::decode_utf8_char(text, i);
            i += decoded.length;
            if (decoded.status == qorva_base::Utf8Status::Valid && forbidden_control(decoded.code_point)) {
                return decision::Deny{fmt::format("Type payload contains forbidden control character U+{:04X}",
                                                  static_cast<std::uint32_t>(decoded.code_point))};
            }
        }
        const std::string normal = normalize_key_combo(text);
        for (const auto& combo : forbidden_key_combos) {
            if (combo_matches(combo, normal)) {
                return decision::Deny{fmt::format("Type text matches forbidden key combo {}", combo)};
            }
        }
    } else if (const auto* key = std::get_if<op::Key>(&op)) {
        const std::string normal = normalize_key_combo(key->keys);
        for (const auto& combo : forbidden_key_combos) {
            if (combo_matches(combo, normal)) {
                return decision::Deny{fmt::format("key combo {} is forbidden by policy", key->keys)};
            }
        }
    }
    if (app_id.empty()) {
        if (!forbidden_apps.empty() || !hitl_per_op_apps.empty() || require_first_use_approval) {
            return decision::RequireApproval{
                "frontmost app could not be resolved; HITL approval required because app-scoped policy rules are "
                "configured"};
        }
        return decision::Allow{};
    }
    if (listed(hitl_per_op_apps, app_id)) {
        return decision::RequireApproval{fmt::format("app {} requires HITL approval per op", app_id)};
    }
    if (require_first_use_approval) {
        if (is_seen(app_id)) return decision::Allow{};
        return decision::RequireApproval{fmt::format("first-time approval needed for app {}", app_id)};
    }
    return decision::Allow{};
}

std::string CuaPolicy::seen_key(std::string_view app_id) const {
    return owner + "::" + qorva_base::to_ascii_lowercase(app_id);
}

bool CuaPolicy::is_seen(std::string_view app_id) const {
    const std::string key = seen_key(app_id);
    const std::lock_guard lock(seen_apps->mutex);
    return seen_apps->keys.contains(key);
}

void CuaPolicy::mark_seen(std::string_view app_id) const {
    if (app_id.empty()) return;
    std::string key = seen_key(app_id);
    const std::lock_guard lock(seen_apps->mutex);
    seen_apps->keys.insert(std::move(key));
}

} // namespace qorva_cua
