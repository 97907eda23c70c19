#include <qorva_skills/frontmatter/frontmatter.hpp>

#include <qorva_json/writer.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <sstream>
#include <nlohmann/json.hpp>
// yaml-cpp's node headers trip g++ 12's dangling-pointer analysis (a false positive inside the
// library's own iterator code).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#pragma GCC diagnostic pop

namespace qorva_skills {
namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

struct Failure {
    std::string message;
};

std::string position(const YAML::Mark& mark) {
    if (mark.is_null()) return {};
    return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

[[noreturn]] void fail_at(const YAML::Node& node, std::string_view key, std::string core) {
    std::string message = key.empty() ? std::move(core) : fmt::format("{}: {}", key, core);
    throw Failure{message + position(node.Mark())};
}

bool is_null_form(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// ---- YAML 1.2 core schema -----------------------------------------------------------------

std::optional<bool> core_bool(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    return std::nullopt;
}

bool all_digits(std::string_view text, int base) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = base == 16   ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                        : base == 8  ? (c >= '0' && c <= '7')
                        : base == 2  ? (c == '0' || c == '1')
                                     : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// An integer of the core schema: decimal with an optional sign, or 0x / 0o / 0b. Values that
// fit neither 64-bit type are read as floats, as a YAML reader would.
std::optional<YamlValue> core_integer(std::string_view text) {
    bool negative = false;
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x")) {
        base = 16, digits.remove_prefix(2);
    } else if (digits.starts_with("0o")) {
        base = 8, digits.remove_prefix(2);
    } else if (digits.starts_with("0b")) {
        base = 2, digits.remove_prefix(2);
    } else if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!all_digits(digits, base)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return YamlValue{(negative ? -1.0 : 1.0) * std::stod(std::string(digits))};
    }
    if (!negative) {
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return YamlValue{static_cast<std::int64_t>(magnitude)};
        return YamlValue{magnitude};
    }
    constexpr std::uint64_t min_magnitude =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude == min_magnitude) return YamlValue{std::numeric_limits<std::int64_t>::min()};
    if (magnitude < min_magnitude) return YamlValue{-static_cast<std::int64_t>(magnitude)};
    return YamlValue{-static_cast<double>(magnitude)};
}

std::optional<double> core_float(std::string_view text) {
    std::string_view body = text;
    double sign = 1.0;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        sign = body.front() == '-' ? -1.0 : 1.0;
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF")
        return sign * std::numeric_limits<double>::infinity();
    if (text == ".nan" || text == ".NaN" || text == ".NAN")
        return std::numeric_limits<double>::quiet_NaN();
    // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit before the exponent
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
            ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])))
            ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    return sign * std::strtod(std::string(body).c_str(), nullptr);
}

YamlValue resolve_plain(const std::string& text) {
    if (is_null_form(text)) return YamlValue{};
    if (auto b = core_bool(text)) return YamlValue{*b};
    if (auto i = core_integer(text)) return *i;
    if (auto f = core_float(text)) return YamlValue{*f};
    return YamlValue{text};
}

// Aliases are resolved into copies, so a few lines of anchors that alias each other can stand
// for a tree of billions of values, and an alias inside its own anchored value for an endless
// one (yaml-cpp gives that node itself as its child). One typed tree holds at most so many values
// and nests at most so deep.
constexpr std::size_t max_typed_values = 100'000;
constexpr std::size_t max_typed_depth = 128;
struct TooManyValues {};
struct TooDeep {};

// The typed tree of a node: plain scalars by the core schema, quoted ones as strings, the core
// tags applied, any other tag kept around its value. `left` counts down the values still allowed.
YamlValue typed_value(const YAML::Node& node, std::size_t& left, std::size_t depth) {
    if (left == 0) throw TooManyValues{};
    if (depth > max_typed_depth) throw TooDeep{};
    --left;
    const std::string& tag = node.Tag();
    auto untagged = [&]() -> YamlValue {
        switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            return YamlValue{};
        case YAML::NodeType::Scalar:
            return tag == "?" ? resolve_plain(node.Scalar()) : YamlValue{node.Scalar()};
        case YAML::NodeType::Sequence: {
            YamlValue::Sequence items;
            for (const auto& item : node) items.push_back(typed_value(item, left, depth + 1));
            return YamlValue{std::move(items)};
        }
        case YAML::NodeType::Map: {
            YamlValue::Mapping map;
            for (auto it = node.begin(); it != node.end(); ++it) {
                map.keys.push_back(typed_value(it->first, left, depth + 1));
                map.values.push_back(typed_value(it->second, left, depth + 1));
            }
            return YamlValue{std::move(map)};
        }
        }
        return YamlValue{};
    };
    if (tag.empty() || tag == "?" || tag == "!") return untagged();
    if (tag.starts_with(core_tag_prefix) && node.IsScalar()) {
        const std::string_view kind = std::string_view(tag).substr(core_tag_prefix.size());
        const std::string& text = node.Scalar();
        if (kind == "str") return YamlValue{text};
        if (kind == "null" && is_null_form(text)) return YamlValue{};
        if (kind == "bool")
            if (auto b = core_bool(text)) return YamlValue{*b};
        if (kind == "int")
            if (auto i = core_integer(text)) return *i;
        if (kind == "float") {
            if (auto f = core_float(text)) return YamlValue{*f};
            if (auto i = core_integer(text)) return *i;
        }
    }
    if (tag == std::string(core_tag_prefix) + "seq" && node.IsSequence()) return untagged();
    if (tag == std::string(core_tag_prefix) + "map" && node.IsMap()) return untagged();
    YamlValue::Tagged tagged{tag, std::make_shared<const YamlValue>(untagged())};
    return YamlValue{std::move(tagged)};
}

YamlValue typed_value(const YAML::Node& node) {
    std::size_t left = max_typed_values;
    try {
        return typed_value(node, left, 1);
    } catch (const TooManyValues&) {
        throw Failure{fmt::format("a value holds more than {} values once its aliases are copied",
                                  max_typed_values) +
                      position(node.Mark())};
    } catch (const TooDeep&) {
        throw Failure{fmt::format("a value nests more than {} levels deep", max_typed_depth) +
                      position(node.Mark())};
    }
}

// How an unexpected value is named in "invalid type" messages.
std::string describe(const YamlValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) return "unit value";
            else if constexpr (std::is_same_v<V, bool>) return fmt::format("boolean `{}`", v);
            else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>)
                return fmt::format("integer `{}`", v);
            else if constexpr (std::is_same_v<V, double>)
                return fmt::format("floating point `{}`", qorva_json::format_double(v));
            else if constexpr (std::is_same_v<V, std::string>)
                return fmt::format("string {}", qorva_json::to_compact(nlohmann::json(v)));
            else if constexpr (std::is_same_v<V, YamlValue::Sequence>) return "sequence";
            else if constexpr (std::is_same_v<V, YamlValue::Mapping>) return "map";
            else return "enum";
        },
        value.data);
}

std::string describe_node(const YAML::Node& node) {
    if (node.IsSequence()) return "sequence";
    if (node.IsMap()) return "map";
    return describe(typed_value(node));
}

// ---- member readers -----------------------------------------------------------------------

// The null test: absent for a plain null form, an error for a null tag on anything else.
bool is_absent(const YAML::Node& node, std::string_view key) {
    if (node.IsNull() && node.Tag().empty()) return true;
    if (node.Tag() == std::string(core_tag_prefix) + "null") {
        const std::string text = node.IsScalar() ? node.Scalar() : std::string();
        if (is_null_form(text)) return true;
        fail_at(node, key,
                fmt::format("invalid value: {}, expected null",
                            describe(YamlValue{text})));
    }
    return false;
}

std::string read_text(const YAML::Node& node, std::string_view key) {
    if (node.IsScalar()) return node.Scalar();
    fail_at(node, key, fmt::format("invalid type: {}, expected a string", describe_node(node)));
}

StringOrVec read_string_or_vec(const YAML::Node& node, std::string_view key) {
    const YamlValue value = typed_value(node);
    if (auto* text = std::get_if<std::string>(&value.data)) return *text;
    if (auto* items = std::get_if<YamlValue::Sequence>(&value.data)) {
        std::vector<std::string> texts;
        bool all_strings = true;
        for (const auto& item : *items) {
            if (auto* t = std::get_if<std::string>(&item.data)) texts.push_back(*t);
            else all_strings = false;
        }
        if (all_strings) return texts;
    }
    fail_at(node, key, "data did not match any variant of untagged enum StringOrVec");
}

BoolOrString read_bool_or_string(const YAML::Node& node, std::string_view key) {
    const YamlValue value = typed_value(node);
    if (auto* b = std::get_if<bool>(&value.data)) return *b;
    if (auto* text = std::get_if<std::string>(&value.data)) return *text;
    fail_at(node, key, "data did not match any variant of untagged enum BoolOrString");
}

StringOrNumber read_string_or_number(const YAML::Node& node, std::string_view key) {
    const YamlValue value = typed_value(node);
    if (auto* text = std::get_if<std::string>(&value.data)) return *text;
    if (auto* i = std::get_if<std::int64_t>(&value.data)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&value.data))
        fail_at(node, key, fmt::format("invalid value: integer `{}`, expected i64", *u));
    fail_at(node, key, "data did not match any variant of untagged enum StringOrNumber");
}

constexpr std::array<std::string_view, 19> frontmatter_keys{
    "name",           "description", "allowed-tools", "argument-hint",
    "arguments",      "when-to-use", "version",       "model",
    "effort",         "context",     "agent",         "paths",
    "shell",          "user-invocable", "hide-from-slash-command-tool", "hooks",
    "type",           "skills",      "artifacts",
};

void read_member(FrontmatterData& data, std::size_t index, const YAML::Node& node,
                 std::string_view key) {
    switch (index) {
    case 0: data.name = read_text(node, key); break;
    case 1: data.description = read_text(node, key); break;
    case 2: data.allowed_tools = read_string_or_vec(node, key); break;
    case 3: data.argument_hint = read_text(node, key); break;
    case 4: data.arguments = read_string_or_vec(node, key); break;
    case 5: data.when_to_use = read_text(node, key); break;
    case 6: data.version = read_text(node, key); break;
    case 7: data.model = read_text(node, key); break;
    case 8: data.effort = read_string_or_number(node, key); break;
    case 9: data.context = read_text(node, key); break;
    case 10: data.agent = read_text(node, key); break;
    case 11: data.paths = read_string_or_vec(node, key); break;
    case 12: data.shell = read_text(node, key); break;
    case 13: data.user_invocable = read_bool_or_string(node, key); break;
    case 14: data.hide_from_slash_command_tool = read_bool_or_string(node, key); break;
    case 15: data.hooks = typed_value(node); break;
    case 16: data.type = read_text(node, key); break;
    case 17: data.skills = read_text(node, key); break;
    case 18: data.artifacts = typed_value(node); break;
    default: break;
    }
}

FrontmatterData read_root(const YAML::Node& root) {
    FrontmatterData data;
    if (root.IsNull()) return data;
    if (!root.IsMap())
        fail_at(root, {},
                fmt::format("invalid type: {}, expected struct FrontmatterData",
                            describe_node(root)));
    std::array<bool, frontmatter_keys.size()> seen{};
    for (auto it = root.begin(); it != root.end(); ++it) {
        // A copy, not a reference: yaml-cpp's iterator hands out its entry through a proxy
        // that dies at the end of the expression, so `it->first` must not be held on to.
        const YAML::Node key_node = it->first;
        if (key_node.IsSequence() || key_node.IsMap())
            fail_at(key_node, {},
                    fmt::format("invalid type: {}, expected field identifier",
                                describe_node(key_node)));
        if (!key_node.IsScalar()) continue; // a null key names no field
        const std::string& key = key_node.Scalar();
        std::size_t index = 0;
        while (index < frontmatter_keys.size() && frontmatter_keys[index] != key) ++index;
        if (index == frontmatter_keys.size()) continue;
        if (seen[index]) fail_at(key_node, {}, fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        if (is_absent(it->second, key)) continue;
        read_member(data, index, it->second, key);
    }
    return data;
}

const YamlValue& strip_tags(const YamlValue& value) {
    const YamlValue* current = &value;
    while (auto* tagged = std::get_if<YamlValue::Tagged>(&current->data)) current = tagged->value.get();
    return *current;
}

// YAML takes CR LF, CR and LF alike as line breaks; yaml-cpp knows only the first and last.
std::string normalize_line_breaks(std::string_view yaml) {
    std::string out;
    out.reserve(yaml.size());
    for (std::size_t i = 0; i < yaml.size(); ++i) {
        if (yaml[i] != '\r') {
            out += yaml[i];
        } else if (i + 1 >= yaml.size() || yaml[i + 1] != '\n') {
            out += '\n';
        }
    }
    return out;
}

// Follows the parser's events only to see where documents begin.
class DocumentStarts final : public YAML::EventHandler {
public:
    std::vector<YAML::Mark> starts;

    void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The number of documents of `text`, counted up to three; throws the parser's error. Not
// YAML::LoadAll: where a document leaves a token that no node can begin with (a "," at the top
// level, alone or after a tag, an anchor or a plain scalar), yaml-cpp returns an empty document
// at that token without taking it, and LoadAll asks for the next one for ever, holding every
// empty document it got. A document that begins where the one before it began is that case.
std::size_t count_documents(const std::string& text) {
    std::istringstream input(text);
    YAML::Parser parser(input);
    DocumentStarts events;
    while (events.starts.size() < 3 && parser.HandleNextDocument(events)) {
        const std::size_t n = events.starts.size();
        if (n >= 2 && events.starts[n - 1].pos == events.starts[n - 2].pos)
            throw Failure{"did not find expected node content" + position(events.starts[n - 1])};
    }
    return events.starts.size();
}

} // namespace

std::expected<FrontmatterData, std::string> read_frontmatter(std::string_view yaml) {
    try {
        const std::string text = normalize_line_breaks(yaml);
        const std::size_t documents = count_documents(text);
        if (documents == 0) return std::unexpected("EOF while parsing a value");
        if (documents > 1)
            return std::unexpected(
                "deserializing from YAML containing more than one document is not supported");
        return read_root(YAML::Load(text));
    } catch (const Failure& failure) {
        return std::unexpected(failure.message);
    } catch (const YAML::Exception& error) {
        return std::unexpected(error.msg + position(error.mark));
    }
}

std::expected<std::vector<ArtifactSpec>, std::string> read_artifact_specs(const YamlValue& value) {
    const YamlValue& list = strip_tags(value);
    if (list.is_null()) return std::vector<ArtifactSpec>{};
    const auto* items = std::get_if<YamlValue::Sequence>(&list.data);
    if (items == nullptr)
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe(list)));
    std::vector<ArtifactSpec> specs;
    for (const YamlValue& raw : *items) {
        const YamlValue& element = strip_tags(raw);
        static const YamlValue::Mapping empty;
        const YamlValue::Mapping* map = element.is_null()
                                            ? &empty
                                            : std::get_if<YamlValue::Mapping>(&element.data);
        if (map == nullptr)
            return std::unexpected(
                fmt::format("invalid type: {}, expected struct ArtifactSpec", describe(element)));
        std::optional<std::string> path;
        std::optional<std::string> text;
        for (std::size_t i = 0; i < map->keys.size(); ++i) {
            const auto* key = std::get_if<std::string>(&strip_tags(map->keys[i]).data);
            if (key == nullptr || (*key != "path" && *key != "template")) continue;
            auto& slot = *key == "path" ? path : text;
            if (slot) return std::unexpected(fmt::format("duplicate field `{}`", *key));
            const YamlValue& member = strip_tags(map->values[i]);
            const auto* member_text = std::get_if<std::string>(&member.data);
            if (member_text == nullptr)
                return std::unexpected(
                    fmt::format("invalid type: {}, expected a string", describe(member)));
            slot = *member_text;
        }
        if (!path) return std::unexpected("missing field `path`");
        if (!text) return std::unexpected("missing field `template`");
        specs.push_back({std::move(*path), std::move(*text)});
    }
    return specs;
}

std::optional<nlohmann::json> yaml_to_json(const YamlValue& value) {
    return std::visit(
        [](const auto& v) -> std::optional<nlohmann::json> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) return nlohmann::json(nullptr);
            else if constexpr (std::is_same_v<V, double>)
                return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
            else if constexpr (std::is_same_v<V, YamlValue::Sequence>) {
                nlohmann::json array = nlohmann::json::array();
                for (const auto& item : v) {
                    auto converted = yaml_to_json(item);
                    if (!converted) return std::nullopt;
                    array.push_back(std::move(*converted));
                }
                return array;
            } else if constexpr (std::is_same_v<V, YamlValue::Mapping>) {
                nlohmann::json object = nlohmann::json::object();
                for (std::size_t i = 0; i < v.keys.size(); ++i) {
                    std::string key;
                    const auto& k = v.keys[i].data;
                    if (auto* s = std::get_if<std::string>(&k)) key = *s;
                    else if (auto* b = std::get_if<bool>(&k)) key = *b ? "true" : "false";
                    else if (auto* i64 = std::get_if<std::int64_t>(&k)) key = std::to_string(*i64);
                    else if (auto* u64 = std::get_if<std::uint64_t>(&k)) key = std::to_string(*u64);
                    else if (auto* d = std::get_if<double>(&k); d != nullptr && std::isfinite(*d))
                        key = qorva_json::format_double(*d);
                    else return std::nullopt;
                    auto converted = yaml_to_json(v.values[i]);
                    if (!converted) return std::nullopt;
                    object[key] = std::move(*converted);
                }
                return object;
            } else if constexpr (std::is_same_v<V, YamlValue::Tagged>) {
                auto inner = yaml_to_json(*v.value);
                if (!inner) return std::nullopt;
                std::string_view tag = v.tag;
                while (tag.starts_with('!')) tag.remove_prefix(1);
                nlohmann::json object = nlohmann::json::object();
                object["!" + std::string(tag)] = std::move(*inner);
                return object;
            } else {
                return nlohmann::json(v);
            }
        },
        value.data);
}

} // namespace qorva_skills
