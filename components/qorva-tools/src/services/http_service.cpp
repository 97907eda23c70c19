#include <qorva_tools/services/http_service.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/reader.hpp>

namespace qorva_tools::services {

nlohmann::json read_answer_body(const std::string& text) {
    if (qorva_base::trim(text).empty()) return nullptr;
    if (auto parsed = qorva_json::parse(text)) return *std::move(parsed);
    return text;
}

std::optional<std::string> answer_message(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find("message");
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

} // namespace qorva_tools::services
