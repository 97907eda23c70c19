#include <qorva_providers/conversation_rules.hpp>

#include <qorva_base/siphash.hpp>

#include <algorithm>
#include <cstdint>

namespace qorva_providers {

namespace {

constexpr std::size_t anthropic_id_max = 64;
constexpr std::size_t openai_id_max = 40;
constexpr std::size_t mistral_id_size = 9;

bool alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool anthropic_char(char c) {
    return alphanumeric(c) || c == '_' || c == '-';
}

/// `count` letters and digits drawn from the hash of `id`.
std::string hashed_chars(std::string_view id, std::size_t count) {
    constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    std::uint64_t seed = 0;
    while (out.size() < count) {
        std::uint64_t hash = qorva_base::siphash13(id, seed++, 0);
        // Ten characters from each 64-bit hash (62^10 < 2^64).
        for (int i = 0; i < 10 && out.size() < count; ++i) {
            out += digits[hash % digits.size()];
            hash /= digits.size();
        }
    }
    return out;
}

} // namespace

bool meets_tool_id_rule(ToolIdRule rule, std::string_view id) {
    switch (rule) {
    case ToolIdRule::Anthropic:
        return !id.empty() && id.size() <= anthropic_id_max && std::all_of(id.begin(), id.end(), anthropic_char);
    case ToolIdRule::OpenAI: return !id.empty() && id.size() <= openai_id_max;
    case ToolIdRule::Mistral:
        return id.size() == mistral_id_size && std::all_of(id.begin(), id.end(), alphanumeric);
    }
    return false;
}

std::string tool_id_for(ToolIdRule rule, std::string_view id) {
    // An empty id names no call; the builders that give id-less calls ids of their own do so.
    if (id.empty() || meets_tool_id_rule(rule, id)) return std::string(id);
    constexpr std::size_t hash_size = 12;
    switch (rule) {
    case ToolIdRule::Mistral: return hashed_chars(id, mistral_id_size);
    case ToolIdRule::Anthropic: {
        // What can be read of the id stays in front, for whoever reads a dump.
        std::string kept;
        for (char c : id) {
            if (kept.size() == anthropic_id_max - hash_size - 1) break;
            kept += anthropic_char(c) ? c : '_';
        }
        return kept + "_" + hashed_chars(id, hash_size);
    }
    case ToolIdRule::OpenAI: {
        std::string kept(id.substr(0, std::min(id.size(), openai_id_max - hash_size - 1)));
        // A cut may not leave half of a UTF-8 sequence.
        while (!kept.empty() && (static_cast<unsigned char>(kept.back()) & 0xC0) == 0x80) kept.pop_back();
        if (!kept.empty() && static_cast<unsigned char>(kept.back()) >= 0xC0) kept.pop_back();
        return kept + "_" + hashed_chars(id, hash_size);
    }
    }
    return std::string(id);
}

bool reasoning_belongs_to(const qorva_types::ThinkingBlock& block, std::string_view model) {
    return !block.producer || *block.producer == model;
}

} // namespace qorva_providers
