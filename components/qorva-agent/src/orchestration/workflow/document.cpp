/*
 * Turns the text of a workflow document into a Workflow value, or into a WorkflowError that says
 * why it can't. parse_workflow_document checks the byte size, then the bracket depth, and only
 * then hands the text to a RonSource, from which the Workflow codec pulls the nested records, each
 * codec calling the next through its field table. The codecs share static tables built on first
 * use, and one table serves both reading and writing. Reading steps and joins needs a RonSource,
 * while writing goes to a general Writer. Whether ids, schemas and references make sense is not
 * judged here.
 */
#include <qorva_agent/orchestration/workflow/document.hpp>

#include <qorva_agent/orchestration/workflow/ron.hpp>

#include <qorva_json/record.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>

namespace wf = qorva_agent::orchestration::workflow;

// The document records are read only here, through RON-aware codecs: a struct may carry its own
// name in front, options are `Some(..)`/`None`, steps and joins are enum variants.
namespace qorva_json {
// These specializations are declared ahead of the field tables further down, because those tables
// use the codecs for their members. C++ requires an explicit specialization to be declared before
// the first use that would otherwise instantiate the primary template, so a new record type needs
// its declaration here too.
template <>
struct Codec<wf::AgentSpec> {
    static Status read(Source& source, wf::AgentSpec& out);
    static void write(Writer& writer, const wf::AgentSpec& value);
};
template <>
struct Codec<wf::WorkflowMeta> {
    static Status read(Source& source, wf::WorkflowMeta& out);
    static void write(Writer& writer, const wf::WorkflowMeta& value);
};
template <>
struct Codec<wf::WorkflowJoin> {
    static Status read(Source& source, wf::WorkflowJoin& out);
    static void write(Writer& writer, const wf::WorkflowJoin& value);
};
template <>
struct Codec<wf::WorkflowStep> {
    static Status read(Source& source, wf::WorkflowStep& out);
    static void write(Writer& writer, const wf::WorkflowStep& value);
};
template <>
struct Codec<wf::Phase> {
    static Status read(Source& source, wf::Phase& out);
    static void write(Writer& writer, const wf::Phase& value);
};
template <>
struct Codec<wf::Workflow> {
    static Status read(Source& source, wf::Workflow& out);
    static void write(Writer& writer, const wf::Workflow& value);
};
} // namespace qorva_json

namespace qorva_agent::orchestration::workflow {
namespace {

using qorva_json::ReadError;
using qorva_json::Source;
using qorva_json::Status;

// Null means the source is some other format. Callers treat that either as a cue to use the plain
// codec or as an error, so the result has to be tested before use.
RonSource* ron_of(Source& source) { return dynamic_cast<RonSource*>(&source); }

/// `Some("x")`, `None`, or with implicit_some a bare string. Outside RON: null or a string.
Status read_optional_text(Source& source, std::optional<std::string>& out) {
    RonSource* ron = ron_of(source);
    if (ron == nullptr) return qorva_json::Codec<std::optional<std::string>>::read(source, out);
    auto present = ron->begin_option();
    if (!present) return std::unexpected(std::move(present.error()));
    // `None` ends here without end_option; that call belongs to the branch where a value was
    // present.
    if (!*present) {
        out.reset();
        return {};
    }
    // The optional is filled with an empty string first, so that the string codec has an object to
    // read into. If that read fails, `out` stays engaged, so callers must go by the status and not
    // by the content.
    out.emplace();
    if (auto s = qorva_json::Codec<std::string>::read(source, *out); !s) return s;
    return ron->end_option();
}

// Writing needs no RON branch: the plain optional codec is used whatever the writer is.
void write_optional_text(qorva_json::Writer& writer, const std::optional<std::string>& value) {
    qorva_json::Codec<std::optional<std::string>>::write(writer, value);
}

// Pairs the two functions above so that a field table can name them for one member. An optional
// text field listed without this would be read by the general codec, which does not go through
// begin_option and end_option.
constexpr auto optional_text = qorva_json::CustomCodec<std::optional<std::string>>{&read_optional_text, &write_optional_text};

/// Missing- and duplicate-field messages name the record they were met in.
ReadError naming_record(ReadError error, std::string_view record) {
    const std::string& message = error.message();
    const bool about_field = message.starts_with("missing field") || message.starts_with("duplicate field");
    // Records nest, so an error passes through here once per enclosing record. The innermost one
    // adds its name and the outer ones find " in `" and leave the text alone: "missing field `id`"
    // becomes "missing field `id` in `AgentSpec`" and is not extended again by Phase or Workflow.
    if (!about_field || message.find(" in `") != std::string::npos) return error;
    ReadError named(error.kind(), message + " in `" + std::string(record) + "`", error.position());
    return named;
}

/// A struct that may be written with `name` in front (an empty name: none allowed).
template <class T>
Status read_struct(Source& source, T& out, const qorva_json::Record<T>& record, std::string_view name) {
    // The optional name stands before the fields, so it has to be consumed before the record reads
    // them. Other formats have no such name and go straight to the fields.
    if (RonSource* ron = ron_of(source)) {
        if (auto s = ron->expect_struct(name); !s) return s;
    }
    auto status = record.read(source, out);
    // The error takes the table's own name and not `name`: pipeline and parallel steps pass an
    // empty `name`, yet their messages should still say `Pipeline` or `Parallel`.
    if (!status) return std::unexpected(naming_record(std::move(status.error()), record.name()));
    return {};
}

// The table is a function-local static: it is built on the first call, initialization is
// thread-safe, and the returned reference stays valid for later calls. The other tables below
// follow the same pattern. A missing required field is an error, while a defaulted one may be left
// out.
const qorva_json::Record<AgentSpec>& agent_spec_record() {
    static const auto r = qorva_json::Record<AgentSpec>("AgentSpec")
                              .required("id", &AgentSpec::id)
                              .required("prompt", &AgentSpec::prompt)
                              .defaulted("schema", &AgentSpec::schema, optional_text)
                              .defaulted("model", &AgentSpec::model, optional_text)
                              .defaulted("input", &AgentSpec::input, optional_text);
    return r;
}

const qorva_json::Record<WorkflowMeta>& meta_record() {
    static const auto r = qorva_json::Record<WorkflowMeta>("WorkflowMeta")
                              .required("name", &WorkflowMeta::name)
                              .defaulted("description", &WorkflowMeta::description)
                              .defaulted("est_agents", &WorkflowMeta::est_agents);
    return r;
}

// Leaving out `over` is meaningful: the plan then lowers the stages to a chain of agent nodes
// instead of one node that fans over a list. PipelineStep and ParallelStep have no codec here, so
// their tables are used directly by the step codec.
const qorva_json::Record<PipelineStep>& pipeline_record() {
    static const auto r = qorva_json::Record<PipelineStep>("Pipeline")
                              .required("id", &PipelineStep::id)
                              .defaulted("over", &PipelineStep::over, optional_text)
                              .required("stages", &PipelineStep::stages);
    return r;
}

const qorva_json::Record<ParallelStep>& parallel_record() {
    static const auto r = qorva_json::Record<ParallelStep>("Parallel")
                              .required("id", &ParallelStep::id)
                              .required("branches", &ParallelStep::branches)
                              .defaulted("join", &ParallelStep::join);
    return r;
}

// The title may be missing, but `steps` may not. An empty list of steps still reads successfully
// here and is refused later, when the plan is compiled.
const qorva_json::Record<Phase>& phase_record() {
    static const auto r = qorva_json::Record<Phase>("Phase")
                              .defaulted("title", &Phase::title)
                              .required("steps", &Phase::steps);
    return r;
}

const qorva_json::Record<Workflow>& workflow_record() {
    static const auto r = qorva_json::Record<Workflow>("Workflow")
                              .required("meta", &Workflow::meta)
                              .defaulted("schemas", &Workflow::schemas)
                              .required("phases", &Workflow::phases);
    return r;
}

// Used just for the list of known names in the unknown-variant error. The step codec compares
// against its own literals, so a new kind of step has to be added in both places.
const std::array<std::string, 3>& step_names() {
    static const std::array<std::string, 3> names{"Agent", "Pipeline", "Parallel"};
    return names;
}

// The order must match the enumerators of WorkflowJoin, because the codec casts an index in this
// array to the enum when reading and back when writing. Reordering either side alone would
// silently exchange the joins.
const std::array<std::string, 3>& join_names() {
    static const std::array<std::string, 3> names{"Collect", "Merge", "Concat"};
    return names;
}

/// The bracket pre-scan: knows only double-quoted strings; stops at the first excess. Inside a
/// string it jumps from quote to backslash with memchr, since prompts make up most documents.
std::optional<WorkflowError> prescan_depth(std::string_view text) {
    std::size_t depth = 0;
    const char* cur = text.data();
    const char* const end = cur + text.size();
    while (cur < end) {
        const char c = *cur++;
        switch (c) {
        case '"': {
            // The next quote is looked for again only once an escape has passed it, so that a
            // string full of escapes stays one pass.
            const char* quote = nullptr;
            for (;;) {
                // Example: in `"a\"b"` the opening quote is byte 0 and the first quote found is
                // byte 3. The backslash at byte 2 moves `cur` to 4, past that quote, so the search
                // runs again and finds the real end at byte 5.
                if (quote == nullptr || quote < cur) {
                    quote = static_cast<const char*>(std::memchr(cur, '"', static_cast<std::size_t>(end - cur)));
                    // An unterminated string runs to the end of the text, which ends the scan
                    // without an error here; the RON reader that follows gets to judge the syntax.
                    if (quote == nullptr) quote = end;
                }
                const auto* slash = static_cast<const char*>(std::memchr(cur, '\\', static_cast<std::size_t>(quote - cur)));
                if (slash == nullptr) {
                    cur = quote < end ? quote + 1 : end;
                    break;
                }
                // A backslash may be the last byte, where stepping over two would leave the
                // buffer, so the position is held at `end`.
                cur = slash + 2 < end ? slash + 2 : end; // the escaped byte is taken literally
            }
            break;
        }
        case '(': case '[': case '{':
            // Tested before counting, so exactly max_workflow_depth open brackets are accepted and
            // the next one is reported as depth limit + 1. Running ahead of the reader, this
            // bounds how deeply nested the text is that the reader receives.
            if (depth >= max_workflow_depth) return WorkflowError::too_deep(depth + 1, max_workflow_depth);
            ++depth;
            break;
        case ')': case ']': case '}':
            // A surplus closing bracket is ignored, since the unsigned count would wrap below zero
            // and make the next opening bracket look too deep.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return std::nullopt;
}

} // namespace

// Errors ------------------------------------------------------------------------------------

WorkflowError WorkflowError::invalid_ron(std::string message) { return {Kind::InvalidRon, std::move(message)}; }
// The factories fill the same few slots with different meanings: the first text is a phase title,
// workflow name, id or schema name depending on the kind, and the second text and two numbers stay
// empty where they aren't used. display() has to read the slots in the way the factory of that
// kind filled them.
WorkflowError WorkflowError::empty_phase(std::string title) { return {Kind::EmptyPhase, std::move(title)}; }
WorkflowError WorkflowError::no_phases(std::string name) { return {Kind::NoPhases, std::move(name)}; }
WorkflowError WorkflowError::empty_agent_name(std::string title) { return {Kind::EmptyAgentName, std::move(title)}; }
WorkflowError WorkflowError::too_few_branches(std::uint64_t found, std::string title) {
    return {Kind::TooFewBranches, std::move(title), {}, found};
}
WorkflowError WorkflowError::empty_pipeline(std::string title) { return {Kind::EmptyPipeline, std::move(title)}; }
WorkflowError WorkflowError::undeclared_schema(std::string step, std::string schema) {
    return {Kind::UndeclaredSchema, std::move(step), std::move(schema)};
}
WorkflowError WorkflowError::dangling_reference(std::string step, std::string reference) {
    return {Kind::DanglingReference, std::move(step), std::move(reference)};
}
WorkflowError WorkflowError::duplicate_id(std::string id) { return {Kind::DuplicateId, std::move(id)}; }
WorkflowError WorkflowError::invalid_schema(std::string name, std::string reason) {
    return {Kind::InvalidSchema, std::move(name), std::move(reason)};
}
// For the limit errors the first number is what was found and the second is the limit, the order
// in which display() prints them.
WorkflowError WorkflowError::too_large(std::uint64_t size, std::uint64_t limit) { return {Kind::TooLarge, {}, {}, size, limit}; }
WorkflowError WorkflowError::too_deep(std::uint64_t depth, std::uint64_t limit) { return {Kind::TooDeep, {}, {}, depth, limit}; }
WorkflowError WorkflowError::too_many_nodes(std::uint64_t count, std::uint64_t limit) {
    return {Kind::TooManyNodes, {}, {}, count, limit};
}
WorkflowError WorkflowError::reserved_prefix(std::string id, std::string prefix) {
    return {Kind::ReservedPrefix, std::move(id), std::move(prefix)};
}

// The switch has no default, which lets compilers warn when a new kind is left out. The empty
// string at the end is reached only by a value that matches none of the cases.
std::string WorkflowError::display() const {
    switch (m_kind) {
    case Kind::InvalidRon: return "invalid RON syntax: " + m_first;
    case Kind::EmptyPhase: return fmt::format("phase `{}` is empty: a phase must contain at least one step", m_first);
    case Kind::NoPhases: return fmt::format("workflow `{}` has no phases", m_first);
    case Kind::EmptyAgentName: return fmt::format("step in phase `{}` has an empty agent name", m_first);
    case Kind::TooFewBranches: return fmt::format("parallel step in phase `{}` needs >= 2 branches, found {}", m_first, m_a);
    case Kind::EmptyPipeline: return fmt::format("pipeline step in phase `{}` has no stages", m_first);
    case Kind::UndeclaredSchema: return fmt::format("step `{}` references unknown schema `{}`", m_first, m_second);
    case Kind::DanglingReference: return fmt::format("step `{}` has a dangling reference `{}`", m_first, m_second);
    case Kind::DuplicateId: return fmt::format("duplicate node id `{}` (every agent/step id must be unique)", m_first);
    case Kind::InvalidSchema: return fmt::format("schema `{}` is invalid: {}", m_first, m_second);
    case Kind::TooLarge: return fmt::format("workflow RON is too large: {} bytes exceeds the {}-byte limit", m_a, m_b);
    case Kind::TooDeep: return fmt::format("workflow RON is nested too deeply: depth {} exceeds the {} limit", m_a, m_b);
    case Kind::TooManyNodes: return fmt::format("workflow has too many nodes: {} exceeds the {}-node limit", m_a, m_b);
    case Kind::ReservedPrefix: return fmt::format("id `{}` uses the reserved `{}` prefix (synthetic ids only)", m_first, m_second);
    }
    return {};
}

// Reading -----------------------------------------------------------------------------------

std::expected<Workflow, WorkflowError> parse_workflow_document(std::string_view text) {
    // The size comes first because it costs nothing, and it bounds the work of the scan that
    // follows. A text of exactly max_workflow_bytes is accepted.
    if (text.size() > max_workflow_bytes) return std::unexpected(WorkflowError::too_large(text.size(), max_workflow_bytes));
    if (auto deep = prescan_depth(text)) return std::unexpected(std::move(*deep));

    RonSource source(text);
    auto fail = [&](const ReadError& error) {
        std::string message = error.message();
        if (const auto& at = error.position()) message = fmt::format("{}:{}: {}", at->line, at->column, message);
        return std::unexpected(WorkflowError::invalid_ron(std::move(message)));
    };
    // The order is fixed: begin_document before the first value, finish after the last. A workflow
    // that was read without trouble is still dropped when finish reports an error.
    if (auto s = source.begin_document(); !s) return fail(s.error());
    auto workflow = qorva_json::read_from<Workflow>(source);
    if (!workflow) return fail(workflow.error());
    if (auto s = source.finish(); !s) return fail(s.error());
    // The local result carries a different error type from the returned one, so the workflow
    // itself is moved out to avoid copying all its prompts and schemas.
    return std::move(*workflow);
}

} // namespace qorva_agent::orchestration::workflow

// Codecs ------------------------------------------------------------------------------------

namespace qorva_json {

using namespace qorva_agent::orchestration::workflow;

Status Codec<wf::AgentSpec>::read(Source& source, wf::AgentSpec& out) {
    return read_struct(source, out, agent_spec_record(), "AgentSpec");
}
void Codec<wf::AgentSpec>::write(Writer& writer, const wf::AgentSpec& value) { agent_spec_record().write(writer, value); }

Status Codec<wf::WorkflowMeta>::read(Source& source, wf::WorkflowMeta& out) {
    return read_struct(source, out, meta_record(), "WorkflowMeta");
}
void Codec<wf::WorkflowMeta>::write(Writer& writer, const wf::WorkflowMeta& value) { meta_record().write(writer, value); }

Status Codec<wf::Phase>::read(Source& source, wf::Phase& out) { return read_struct(source, out, phase_record(), "Phase"); }
void Codec<wf::Phase>::write(Writer& writer, const wf::Phase& value) { phase_record().write(writer, value); }

Status Codec<wf::Workflow>::read(Source& source, wf::Workflow& out) {
    return read_struct(source, out, workflow_record(), "Workflow");
}
void Codec<wf::Workflow>::write(Writer& writer, const wf::Workflow& value) { workflow_record().write(writer, value); }

Status Codec<wf::WorkflowJoin>::read(Source& source, wf::WorkflowJoin& out) {
    RonSource* ron = dynamic_cast<RonSource*>(&source);
    // The variant calls below exist on RonSource and not on the general Source, so another format
    // gets a data error instead of a null dereference.
    if (ron == nullptr) return std::unexpected(source.data_error("a join is read from RON only"));
    auto name = ron->begin_variant();
    if (!name) return std::unexpected(std::move(name.error()));
    const auto& names = join_names();
    std::size_t index = 0;
    while (index < names.size() && names[index] != *name) ++index;
    // The index equals the array size only when no name matched, and this test keeps such an index
    // from being cast to an enum value. `Merge`, for example, stops at 1.
    if (index == names.size()) return std::unexpected(unknown_variant(source, *name, names));
    // A join carries no payload, so the variant is closed as a unit. `out` is assigned after that,
    // and a failed read leaves it as it was.
    if (auto s = ron->end_unit_variant(); !s) return s;
    out = static_cast<wf::WorkflowJoin>(index);
    return {};
}
void Codec<wf::WorkflowJoin>::write(Writer& writer, const wf::WorkflowJoin& value) {
    // The value is used as an unchecked array index, so it must be one of the three joins that
    // join_names lists.
    writer.write_string(join_names()[static_cast<std::size_t>(value)]);
}

Status Codec<wf::WorkflowStep>::read(Source& source, wf::WorkflowStep& out) {
    RonSource* ron = dynamic_cast<RonSource*>(&source);
    if (ron == nullptr) return std::unexpected(source.data_error("a workflow step is read from RON only"));
    auto name = ron->begin_variant();
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name == "Agent") {
        wf::AgentStep step;
        // With this extension the fields stand directly in the variant, as in `Agent(id: "a",
        // prompt: "p")`. Without it the spec is a value of its own inside the parentheses, as in
        // `Agent((id: "a", prompt: "p"))`, and the outer pair is consumed by begin_newtype and
        // end_newtype.
        if (ron->extensions().unwrap_variant_newtypes) {
            if (auto s = Codec<wf::AgentSpec>::read(source, step.spec); !s) return s;
        } else {
            if (auto s = ron->begin_newtype(); !s) return s;
            if (auto s = Codec<wf::AgentSpec>::read(source, step.spec); !s) return s;
            if (auto s = ron->end_newtype(); !s) return s;
        }
        // Each branch builds a local step and stores it once it is complete, so a failure halfway
        // leaves `out` unchanged.
        out.value = std::move(step);
        return {};
    }
    if (*name == "Pipeline") {
        wf::PipelineStep step;
        // begin_variant has already consumed the word `Pipeline`, and the fields follow it
        // directly. The empty name tells expect_struct not to accept a second one.
        if (auto s = read_struct(source, step, pipeline_record(), ""); !s) return s;
        out.value = std::move(step);
        return {};
    }
    if (*name == "Parallel") {
        wf::ParallelStep step;
        if (auto s = read_struct(source, step, parallel_record(), ""); !s) return s;
        out.value = std::move(step);
        return {};
    }
    return std::unexpected(unknown_variant(source, *name, step_names()));
}
void Codec<wf::WorkflowStep>::write(Writer& writer, const wf::WorkflowStep& value) {
    // A step is written as an object with one key, the variant name, whose value is the record.
    // This differs from the RON form that read accepts.
    writer.begin_object();
    std::visit(
        [&](const auto& step) {
            using S = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<S, wf::AgentStep>) {
                writer.key("Agent");
                agent_spec_record().write(writer, step.spec);
            } else if constexpr (std::is_same_v<S, wf::PipelineStep>) {
                writer.key("Pipeline");
                pipeline_record().write(writer, step);
            } else {
                // This last branch takes whatever is neither an agent nor a pipeline, so a further
                // alternative in the variant would need its own branch before it.
                writer.key("Parallel");
                parallel_record().write(writer, step);
            }
        },
        value.value);
    writer.end_object();
}

} // namespace qorva_json
