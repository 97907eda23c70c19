/*
 * Translates browser operations to and from JSON and gives their enums and kinds a text name. One
 * schema table, op_schema, serves both directions: read_browser_op fills a BrowserOp through it
 * and write_browser_op produces JSON from it, so the two cannot drift apart in field names. The
 * schemas are function-local statics, built on the first call and shared by later ones.
 */
#include <qorva_browser/op/browser_op.hpp>

#include <qorva_json/record.hpp>
#include <nlohmann/json.hpp>

#include <array>

namespace qorva_browser {

namespace qj = qorva_json;

// The std::type_identity argument carries no data; it only selects the overload for a type. The
// texts here must stay equal to those in read_mode_name, which is a separate list.
const qj::Enum<ReadMode>& json_schema(std::type_identity<ReadMode>) {
    static const auto e = qj::Enum<ReadMode>("ReadMode")
                              .value(ReadMode::MainContent, "main_content")
                              .value(ReadMode::Article, "article")
                              .value(ReadMode::Raw, "raw");
    return e;
}

// The same two texts are repeated in image_format_name, so a new format has to be added in both
// places.
const qj::Enum<BrowserImageFormat>& json_schema(std::type_identity<BrowserImageFormat>) {
    static const auto e = qj::Enum<BrowserImageFormat>("BrowserImageFormat")
                              .value(BrowserImageFormat::Png, "png")
                              .value(BrowserImageFormat::Jpeg, "jpeg");
    return e;
}

const qj::Record<ScreenshotOpts>& json_schema(std::type_identity<ScreenshotOpts>) {
    static const auto r = qj::Record<ScreenshotOpts>("ScreenshotOpts")
                              .required("full_page", &ScreenshotOpts::full_page)
                              .required("format", &ScreenshotOpts::format);
    return r;
}

namespace {

// Builds the record of a kind that has no fields, leaving just its qualified name: "Back" becomes
// "BrowserOp::Back".
template <class P>
qj::Record<P> unit(std::string name) {
    return qj::Record<P>("BrowserOp::" + std::move(name));
}

// A new kind needs an entry here and one in kind_names, with the same text in both. The first
// argument of each variant is the value of the "kind" tag; the record beside it lists the fields
// that go with that tag.
const qj::Tagged<BrowserOp>& op_schema() {
    using namespace op;
    static const auto t =
        qj::Tagged<BrowserOp>("BrowserOp", "kind")
            .variant<Navigate>("navigate", qj::Record<Navigate>("BrowserOp::Navigate")
                                               .required("url", &Navigate::url)
                                               .defaulted("wait_until_loaded", &Navigate::wait_until_loaded))
            .variant<Snapshot>("snapshot", unit<Snapshot>("Snapshot"))
            .variant<Read>("read", qj::Record<Read>("BrowserOp::Read").required("mode", &Read::mode))
            .variant<Click>("click", qj::Record<Click>("BrowserOp::Click").required("target", &Click::target))
            .variant<Fill>("fill", qj::Record<Fill>("BrowserOp::Fill")
                                       .required("target", &Fill::target)
                                       .required("text", &Fill::text))
            .variant<Press>("press", qj::Record<Press>("BrowserOp::Press").required("key", &Press::key))
            .variant<Select>("select", qj::Record<Select>("BrowserOp::Select")
                                           .required("target", &Select::target)
                                           .required("value", &Select::value))
            .variant<Upload>("upload", qj::Record<Upload>("BrowserOp::Upload")
                                           .required("target", &Upload::target)
                                           .required("path", &Upload::path))
            .variant<Download>("download", qj::Record<Download>("BrowserOp::Download")
                                               .required("url", &Download::url)
                                               .required("dest_path", &Download::dest_path))
            .variant<Screenshot>("screenshot",
                                 qj::Record<Screenshot>("BrowserOp::Screenshot").defaulted("opts", &Screenshot::opts))
            .variant<GetState>("get_state", unit<GetState>("GetState"))
            .variant<WaitFor>("wait_for", qj::Record<WaitFor>("BrowserOp::WaitFor")
                                              .required("selector", &WaitFor::selector)
                                              .required("timeout_ms", &WaitFor::timeout_ms))
            .variant<NetworkLog>("network_log", unit<NetworkLog>("NetworkLog"))
            .variant<Console>("console", unit<Console>("Console"))
            .variant<NewTab>("new_tab", qj::Record<NewTab>("BrowserOp::NewTab").optional("url", &NewTab::url))
            .variant<CloseTab>("close_tab", unit<CloseTab>("CloseTab"))
            .variant<Back>("back", unit<Back>("Back"))
            .variant<Forward>("forward", unit<Forward>("Forward"));
    return t;
}

// Indexed by BrowserOp::index(), so the order must be that of the variant's alternatives and not
// merely the same set of names. Index 0 yields "navigate" and index 17 "forward"; an alternative
// inserted in the middle shifts every name behind it.
constexpr std::array<std::string_view, 18> kind_names = {
    "navigate",   "snapshot",  "read",     "click",       "fill",    "press",
    "select",     "upload",    "download", "screenshot",  "get_state", "wait_for",
    "network_log", "console",  "new_tab",  "close_tab",   "back",    "forward"};

} // namespace

std::string_view read_mode_name(ReadMode mode) {
    switch (mode) {
    case ReadMode::MainContent: return "main_content";
    case ReadMode::Article: return "article";
    case ReadMode::Raw: return "raw";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new enumerator lacks its case.
    return "main_content";
}

std::string_view image_format_name(BrowserImageFormat format) {
    return format == BrowserImageFormat::Jpeg ? "jpeg" : "png";
}

// The operation must hold a value: a valueless variant has the index variant_npos, which lies
// outside the array.
std::string_view kind_name(const BrowserOp& op) {
    return kind_names[op.index()];
}

std::expected<BrowserOp, std::string> read_browser_op(const nlohmann::json& value) {
    // In the positional form new_tab needs its element, null meaning no address; the record's
    // optional field would let the array end early.
    if (value.is_array() && value.size() == 1 && value[0] == "new_tab") {
        // An array of size one holds the tag alone. With an explicit null, as in ["new_tab",
        // null], the size is two and the schema reads it.
        return std::unexpected("invalid length 0, expected struct variant BrowserOp::NewTab with 1 element");
    }
    qj::ValueSource source(value);
    BrowserOp out;
    // The operation is returned only after a successful read, so a caller does not get a
    // half-filled one; a failure is passed on as its display text.
    if (auto read = op_schema().read(source, out); !read) return std::unexpected(read.error().display());
    return out;
}

// Goes through text: the schema writes compact JSON, which is then parsed into a value. That keeps
// field names and enum texts in op_schema instead of repeating them here.
nlohmann::json write_browser_op(const BrowserOp& op) {
    std::string text;
    qj::Writer writer(text, qj::Style::Compact);
    op_schema().write(writer, op);
    // The text is complete only after the flush, so this has to precede the parse.
    writer.flush();
    auto parsed = qj::parse(text);
    // There is no error channel here, so text that does not parse turns into an empty object.
    nlohmann::json out = parsed ? std::move(*parsed) : nlohmann::json::object();
    // An absent new-tab address is written as null: the helper sees every field of the kind.
    if (std::holds_alternative<op::NewTab>(op) && !out.contains("url")) out["url"] = nullptr;
    return out;
}

} // namespace qorva_browser
