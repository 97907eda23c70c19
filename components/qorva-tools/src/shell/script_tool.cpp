#include <qorva_tools/shell/script_tool.hpp>

#include <qorva_base/error.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_tools/framework/dispatcher.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace qorva_tools {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Reading the input

/// How a value is named in a type error: `string "x"`, "integer `5`", "map", ….
std::string found_text(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case json::value_t::string:
        return "string " + qorva_json::to_compact(value);
    case json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", qorva_json::format_double(value.get<double>()));
    case json::value_t::object:
        return "map";
    case json::value_t::array:
        return "sequence";
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
    return "value";
}

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found_text(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}

std::expected<std::string, std::string> read_string(const json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

std::expected<std::optional<std::uint64_t>, std::string> read_line_count(const json& value) {
    if (value.is_null()) return std::optional<std::uint64_t>();
    if (value.is_number_unsigned()) return std::optional<std::uint64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected a non-negative integer", number));
    }
    return std::unexpected(invalid_type(value, "a non-negative integer"));
}

std::expected<ScriptStep, std::string> read_step(const json& value) {
    constexpr std::string_view expected = "struct ScriptStep";
    ScriptStep step;
    if (value.is_array()) {
        if (value.size() < 3 || value.size() > 4) {
            return std::unexpected(invalid_length(value.size(), "struct ScriptStep with 4 elements"));
        }
        auto id = read_string(value[0]);
        if (!id) return std::unexpected(id.error());
        auto tool = read_string(value[1]);
        if (!tool) return std::unexpected(tool.error());
        step.id = std::move(*id);
        step.tool = std::move(*tool);
        step.input = value[2];
        if (value.size() == 4) {
            auto gated = read_bool(value[3]);
            if (!gated) return std::unexpected(gated.error());
            step.approval_required = *gated;
        }
        return step;
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, expected));
    const auto id = value.find("id");
    if (id == value.end()) return std::unexpected(missing_field("id"));
    auto id_text = read_string(*id);
    if (!id_text) return std::unexpected(id_text.error());
    const auto tool = value.find("tool");
    if (tool == value.end()) return std::unexpected(missing_field("tool"));
    auto tool_text = read_string(*tool);
    if (!tool_text) return std::unexpected(tool_text.error());
    const auto input = value.find("input");
    if (input == value.end()) return std::unexpected(missing_field("input"));
    step.id = std::move(*id_text);
    step.tool = std::move(*tool_text);
    step.input = *input;
    if (const auto gated = value.find("approval_required"); gated != value.end()) {
        auto flag = read_bool(*gated);
        if (!flag) return std::unexpected(flag.error());
        step.approval_required = *flag;
    }
    return step;
}

std::expected<std::vector<ScriptStep>, std::string> read_steps(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<ScriptStep> steps;
    steps.reserve(value.size());
    for (const auto& element : value) {
        auto step = read_step(element);
        if (!step) return std::unexpected(step.error());
        steps.push_back(std::move(*step));
    }
    return steps;
}

// ---------------------------------------------------------------------------------------------
// References

constexpr std::string_view ref_open = "${";

/// A character as a character literal shows it: between single quotes, with the escapes of
/// the debug form (\t \r \n \\ \0, \u{…} for controls, format and separator characters other
/// than the plain space, unassigned, private-use and grapheme-extending ones) and \' for the
/// quote itself; a double quote stays as it is.
std::string char_literal(std::string_view utf8_char) {
    if (utf8_char == "'") return "'\\''";
    if (utf8_char == "\"") return "'\"'";
    const std::string quoted = qorva_base::debug_quote(utf8_char);
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

/// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xf0 && lead < 0xf8) return 4;
    if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
    if (lead >= 0xc0) return 2;
    return 1;
}

bool is_path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.';
}

std::expected<json, ScriptError> value_of_ref(std::string_view body, const StepOutputs& outputs) {
    auto parts = parse_ref(body);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (auto valid = validate_ref_path(parts->second); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    const auto found = outputs.find(parts->first);
    if (found == outputs.end()) {
        return std::unexpected(ScriptError(ScriptError::Kind::RefStepMissing, std::string(body)));
    }
    auto value = lookup_ref_path(found->second, parts->second);
    if (!value) {
        return std::unexpected(ScriptError(ScriptError::Kind::RefPathMiss, std::string(body)));
    }
    return std::move(*value);
}

bool is_whole_ref(std::string_view text) {
    if (text.size() < 2 || !text.starts_with(ref_open) || !text.ends_with('}')) return false;
    if (text.size() < 3) return false; // "${" cannot end with "}"
    const auto body = text.substr(2, text.size() - 3);
    return body.find(ref_open) == std::string_view::npos &&
           body.find('}') == std::string_view::npos;
}

std::expected<json, ScriptError> resolve_string(const std::string& text,
                                                const StepOutputs& outputs) {
    if (is_whole_ref(text)) {
        return value_of_ref(std::string_view(text).substr(2, text.size() - 3), outputs);
    }
    if (text.find(ref_open) == std::string::npos) return json(text);
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find(ref_open, at);
        if (open == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, open - at);
        const auto close = text.find('}', open + ref_open.size());
        if (close == std::string::npos) {
            return std::unexpected(
                ScriptError(ScriptError::Kind::RefSyntax, "unterminated ${ in " + text));
        }
        const auto body =
            std::string_view(text).substr(open + ref_open.size(), close - open - ref_open.size());
        auto value = value_of_ref(body, outputs);
        if (!value) return std::unexpected(std::move(value.error()));
        out += value->is_string() ? value->get<std::string>() : qorva_json::to_compact(*value);
        at = close + 1;
    }
    return json(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// The run

bool on_allow_list(std::string_view tool) {
    const auto& names = script_allow_list();
    return std::find(names.begin(), names.end(), tool) != names.end();
}

/// The step's output as a value: its JSON when the whole content (blanks aside) is one JSON
/// value, else the content as a string.
json step_value(const std::string& content) {
    constexpr std::string_view blanks = " \t\n\r";
    const auto first = content.find_first_not_of(blanks);
    if (first == std::string::npos) return json(content);
    const auto last = content.find_last_not_of(blanks);
    auto parsed = qorva_json::parse(std::string_view(content).substr(first, last - first + 1));
    if (!parsed) return json(content);
    return std::move(*parsed);
}

/// The step as written, members in the order id, tool, input, approval_required.
std::string step_details(const ScriptStep& step) {
    std::string out;
    qorva_json::Writer writer(out, qorva_json::Style::Compact);
    writer.begin_object();
    writer.key("id");
    writer.write_string(step.id);
    writer.key("tool");
    writer.write_string(step.tool);
    writer.key("input");
    writer.write_value(step.input);
    writer.key("approval_required");
    writer.write_bool(step.approval_required);
    writer.end_object();
    return out;
}

} // namespace

std::expected<ScriptInput, std::string> read_script_input(const nlohmann::json& value) {
    ScriptInput input;
    if (value.is_array()) {
        if (value.empty() || value.size() > 2) {
            return std::unexpected(invalid_length(value.size(), "struct ScriptInput with 2 elements"));
        }
        auto steps = read_steps(value[0]);
        if (!steps) return std::unexpected(steps.error());
        input.steps = std::move(*steps);
        if (value.size() == 2) {
            auto lines = read_line_count(value[1]);
            if (!lines) return std::unexpected(lines.error());
            input.max_output_lines = *lines;
        }
        return input;
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ScriptInput"));
    const auto steps = value.find("steps");
    if (steps == value.end()) return std::unexpected(missing_field("steps"));
    auto read = read_steps(*steps);
    if (!read) return std::unexpected(read.error());
    input.steps = std::move(*read);
    if (const auto lines = value.find("max_output_lines"); lines != value.end()) {
        auto count = read_line_count(*lines);
        if (!count) return std::unexpected(count.error());
        input.max_output_lines = *count;
    }
    return input;
}

std::string ScriptError::display() const {
    switch (m_kind) {
    case Kind::RefStepMissing:
        return "unknown ref: " + m_text;
    case Kind::RefSyntax:
        return "ref syntax: " + m_text;
    case Kind::RefPathMiss:
        return "ref path miss: " + m_text + " (no value at that path)";
    }
    return m_text;
}

std::expected<std::pair<std::string, std::string>, ScriptError> parse_ref(std::string_view body) {
    const auto dot = body.find('.');
    if (dot == std::string_view::npos) {
        return std::unexpected(
            ScriptError(ScriptError::Kind::RefSyntax, "ref missing '.': " + std::string(body)));
    }
    return std::pair{std::string(body.substr(0, dot)), std::string(body.substr(dot + 1))};
}

std::expected<void, ScriptError> validate_ref_path(std::string_view path) {
    if (path.empty()) return std::unexpected(ScriptError(ScriptError::Kind::RefSyntax, "empty path"));
    for (std::size_t at = 0; at < path.size();) {
        if (is_path_char(path[at])) {
            ++at;
            continue;
        }
        const auto length =
            std::min(utf8_length(static_cast<unsigned char>(path[at])), path.size() - at);
        return std::unexpected(ScriptError(
            ScriptError::Kind::RefSyntax,
            fmt::format("illegal char {} in path {}", char_literal(path.substr(at, length)), path)));
    }
    return {};
}

std::optional<nlohmann::json> lookup_ref_path(const nlohmann::json& root, std::string_view path) {
    const json* current = &root;
    std::size_t at = 0;
    while (true) {
        const auto dot = path.find('.', at);
        const auto segment =
            path.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (current->is_array()) {
            std::size_t index = 0;
            const auto* end = segment.data() + segment.size();
            const bool digits_only =
                !segment.empty() && std::all_of(segment.begin(), segment.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
            if (!digits_only) return std::nullopt;
            const auto [stop, error] = std::from_chars(segment.data(), end, index);
            if (error != std::errc() || stop != end || index >= current->size()) return std::nullopt;
            current = &(*current)[index];
        } else if (current->is_object()) {
            const auto found = current->find(std::string(segment));
            if (found == current->end()) return std::nullopt;
            current = &*found;
        } else {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return *current;
}

std::expected<nlohmann::json, ScriptError> resolve_refs(const nlohmann::json& value,
                                                        const StepOutputs& outputs) {
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value) {
            auto resolved = resolve_refs(element, outputs);
            if (!resolved) return resolved;
            out.push_back(std::move(*resolved));
        }
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, member] : value.items()) {
            auto resolved = resolve_refs(member, outputs);
            if (!resolved) return resolved;
            out[key] = std::move(*resolved);
        }
        return out;
    }
    if (value.is_string()) return resolve_string(value.get_ref<const std::string&>(), outputs);
    return value;
}

std::string assemble_transcript(const std::vector<std::string>& lines, std::uint64_t max_lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    const auto line_count =
        static_cast<std::uint64_t>(std::count(joined.begin(), joined.end(), '\n')) + 1;
    if (line_count <= max_lines) return joined;
    std::size_t cut = 0;
    std::string head;
    for (std::uint64_t kept = 0; kept < max_lines; ++kept) {
        const auto newline = joined.find('\n', cut);
        cut = newline + 1; // more lines than kept exist, so a line feed follows each kept line
    }
    if (max_lines > 0) head = joined.substr(0, cut - 1);
    return fmt::format("{}\n... (truncated {} lines)", head, line_count - max_lines);
}

const std::vector<std::string_view>& script_allow_list() {
    static const std::vector<std::string_view> names{"Read", "Write", "Edit", "Grep",
                                                     "Glob", "Bash",  "RepoMap"};
    return names;
}

ScriptTool::ScriptTool(std::shared_ptr<const ToolDispatcher> dispatcher)
    : CatalogTool(ToolKind::Script), m_dispatcher(std::move(dispatcher)) {}

ScriptTool& ScriptTool::with_approval(std::shared_ptr<ApprovalBridge> bridge,
                                      std::shared_ptr<const qorva_protocol::OutputSink> sink) & {
    m_approval_bridge = std::move(bridge);
    m_approval_sink = std::move(sink);
    return *this;
}

ScriptTool&& ScriptTool::with_approval(std::shared_ptr<ApprovalBridge> bridge,
                                       std::shared_ptr<const qorva_protocol::OutputSink> sink) && {
    with_approval(std::move(bridge), std::move(sink));
    return std::move(*this);
}

nlohmann::json ScriptTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"steps"}},
            {"properties",
             {{"steps",
               {{"type", "array"},
                {"items",
                 {{"type", "object"},
                  {"required", {"id", "tool", "input"}},
                  {"properties",
                   {{"id", {{"type", "string"}}},
                    {"tool", {{"type", "string"}}},
                    {"input", {{"type", "object"}}},
                    {"approval_required", {{"type", "boolean"}}}}}}}}},
              {"max_output_lines", {{"type", "integer"}, {"minimum", 1}}}}}};
}

ToolOutput ScriptTool::execute(nlohmann::json input) const {
    const auto context = ToolContext::detached();
    return execute_with_context(std::move(input), context);
}

// read -> duplicate ids -> per step: allow-list -> references -> approval -> dispatch -> record
// -> assemble.
ToolOutput ScriptTool::execute_with_context(nlohmann::json input,
                                            const ToolContext& context) const {
    auto script = read_script_input(input);
    if (!script) return ToolOutput::error("invalid Script input: " + script.error());

    std::set<std::string, std::less<>> ids;
    for (const auto& step : script->steps) {
        if (!ids.insert(step.id).second) return ToolOutput::error("DuplicateStepId: " + step.id);
    }

    StepOutputs outputs;
    std::vector<std::string> transcript;
    std::uint64_t chars_left_out = 0; // what the steps' own captures dropped
    for (const auto& step : script->steps) {
        // A call that was given up (turn stopped, time limit) starts no further step.
        if (context.cancel.is_cancelled()) {
            return ToolOutput::error("Script cancelled before step '" + step.id + "'");
        }
        if (!on_allow_list(step.tool)) {
            return ToolOutput::error("tool '" + step.tool + "' is not in the Script allow-list");
        }
        auto resolved = resolve_refs(step.input, outputs);
        if (!resolved) return ToolOutput::error(step.id + ": " + resolved.error().display());
        if (step.approval_required) {
            if (auto refused = approve_step(step, context)) return ToolOutput::error(*refused);
        }
        auto output =
            m_dispatcher
                ? m_dispatcher->dispatch_with_context(step.tool, std::move(*resolved), context)
                : ToolOutput::error("ClosureDispatcher built with no backing function");
        if (output.is_error) {
            return ToolOutput::error(fmt::format("step '{}' (tool {}) failed: {}", step.id,
                                                 step.tool, output.output));
        }
        chars_left_out += output.chars_left_out;
        transcript.push_back(fmt::format("[{}] {}: {}", step.id, step.tool, output.output));
        outputs.insert_or_assign(step.id, step_value(output.output));
    }
    ToolOutput result = ToolOutput::success(assemble_transcript(
        transcript, script->max_output_lines.value_or(ScriptInput::default_max_output_lines)));
    result.chars_left_out = chars_left_out;
    return result;
}

std::optional<std::string> ScriptTool::approve_step(const ScriptStep& step,
                                                    const ToolContext& context) const {
    if (!m_approval_bridge) {
        return "approval_required step '" + step.id +
               "' but no approval bridge configured (ScriptTool was built via ::new without "
               ".with_approval)";
    }
    const std::string call_id = "script:" + step.id;
    const std::string summary = "Script step '" + step.id + "' is approval-gated";
    const std::string details = step_details(step);
    auto ticket = m_approval_bridge->request(call_id, summary, details);
    if (m_approval_sink) {
        m_approval_sink->emit(
            qorva_protocol::event::ApprovalRequired{.call_id = std::string(call_id),
                                                    .resume_token = std::string(ticket.approval_id),
                                                    .reason = std::string(summary),
                                                    .context = std::string(details)});
        m_approval_sink->emit(qorva_protocol::event::Suspend{
            .reason = "awaiting_approval", .resume_token = std::string(ticket.approval_id)});
    }
    auto decision = ticket.reply.recv(context.cancel);
    if (decision) {
        if (decision->approved) return std::nullopt;
        return "step '" + step.id + "' rejected by user";
    }
    if (decision.error().kind() == qorva_runtime::RecvError::Kind::Cancelled) {
        // The call was given up (turn stopped, time limit): the wait and the request go with it.
        return "step '" + step.id + "' cancelled while awaiting approval";
    }
    return "step '" + step.id + "' approval channel closed";
}

} // namespace qorva_tools
