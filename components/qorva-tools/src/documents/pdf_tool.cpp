/*
 * Extracts the text of a PDF, whole or by page range, through a poppler wrapper loaded at run
 * time. The tool checks the path with its guard and makes sure it names a regular file, then opens
 * a Document, which loads the module, owns the library's handle and copies page texts into its own
 * strings. Failures travel as std::expected strings up to execute, which turns them into tool
 * errors. The joined text is cut to a byte limit before it is returned.
 */
#include "files/file_tool_support.hpp"
#include "framework/library_binding.hpp"
#include "pdf_poppler.hpp"

#include <expected>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_config/program_files.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_tools/documents/pdf_tool.hpp>
#include <sys/stat.h>
#include <vector>

namespace qorva_tools::pdf {

namespace {

namespace support = file_tool_support;

// The functions looked up in the loaded module. Taking each type from the declaration in the
// header keeps the pointer in step with that signature, and decltype alone needs no link to the
// functions. A new function needs a field here and a bind line in poppler().
struct PopplerModule {
    decltype(&::qorva_pdf_open) qorva_pdf_open = nullptr;
    decltype(&::qorva_pdf_page_count) qorva_pdf_page_count = nullptr;
    decltype(&::qorva_pdf_page_text) qorva_pdf_page_text = nullptr;
    decltype(&::qorva_pdf_free_text) qorva_pdf_free_text = nullptr;
    decltype(&::qorva_pdf_close) qorva_pdf_close = nullptr;
};

std::expected<const PopplerModule*, std::string> poppler() {
    // The loader passes over a module someone else may have put or changed there (the prefix of
    // a program in /tmp is /tmp), naming why, and names one that is not there.
    const auto module = pdf_module_path();
    if (module.empty()) return std::unexpected(std::string("the program's own folder cannot be found (/proc/self/exe)"));
    return library_binding::load<PopplerModule>(
        {module.string(), "", std::string(qorva_config::program_module_source)},
        [](PopplerModule& api, const qorva_base::DynamicLibrary& lib, std::string& error) {
            QORVA_BIND_SYMBOL(api, lib, error, qorva_pdf_open);
            QORVA_BIND_SYMBOL(api, lib, error, qorva_pdf_page_count);
            QORVA_BIND_SYMBOL(api, lib, error, qorva_pdf_page_text);
            QORVA_BIND_SYMBOL(api, lib, error, qorva_pdf_free_text);
            QORVA_BIND_SYMBOL(api, lib, error, qorva_pdf_close);
        });
}

/// One loaded document.
class Document {
public:
    static std::expected<Document, std::string> open(const std::filesystem::path& path) {
        auto api = poppler();
        if (!api) return std::unexpected(api.error());
        // Starts as null so that take() can tell whether the library supplied a message.
        char* error = nullptr;
        auto* document = (*api)->qorva_pdf_open(path.c_str(), &error);
        if (document == nullptr)
            return std::unexpected(take(**api, error, "cannot load the PDF document"));
        return Document(**api, document);
    }
    // open() returns the document by value, so the handle has to move. Emptying the source keeps
    // its destructor from closing a handle the new object now owns.
    Document(Document&& other) noexcept
        : m_api(other.m_api), m_document(std::exchange(other.m_document, nullptr)) {}
    // Assigning would have to close the handle already held, so it is ruled out; declaring the
    // move members also removes the implicit copies, which would close one handle twice.
    Document& operator=(Document&&) = delete;
    ~Document() {
        if (m_document != nullptr) m_api->qorva_pdf_close(m_document);
    }

    [[nodiscard]] int pages() const { return m_api->qorva_pdf_page_count(m_document); }

    /// The text of page `index` (0-based), or why it cannot be had.
    std::expected<std::string, std::string> page_text(int index) const {
        std::size_t length = 0;
        char* error = nullptr;
        char* text = m_api->qorva_pdf_page_text(m_document, index, &length, &error);
        if (text == nullptr) return std::unexpected(take(*m_api, error, "page cannot be rendered"));
        // Copied with the reported length rather than up to a null byte, and before the library's
        // buffer is freed on the next line.
        std::string out(text, length);
        m_api->qorva_pdf_free_text(text);
        // poppler ends every page with a form feed; pages are joined by a line feed here.
        if (out.ends_with('\f')) out.pop_back();
        // Callers get valid UTF-8 in either case, which limit_pdf_text relies on when it looks for
        // a character boundary.
        return qorva_base::is_valid_utf8(out) ? out : qorva_base::to_utf8_lossy(out);
    }

private:
    Document(const PopplerModule& api, qorva_pdf_document* document)
        : m_api(&api), m_document(document) {}

    // Copies the library's message and releases it, so `error` must not be used afterwards. It is
    // freed by the module's own function because the module allocated it.
    static std::string take(const PopplerModule& api, char* error, std::string_view fallback) {
        if (error == nullptr) return std::string(fallback);
        std::string out(error);
        api.qorva_pdf_free_text(error);
        return out;
    }

    const PopplerModule* m_api;
    qorva_pdf_document* m_document;
};

} // namespace

// The limit is in bytes, and the cut moves back to a character boundary so that no multi-byte
// character is split. The notice is added after the cut, so a truncated result can be longer than
// max_text_bytes by the notice's length.
std::string limit_pdf_text(std::string text) {
    if (text.size() <= max_text_bytes) return text;
    text.resize(qorva_base::floor_char_boundary(text, max_text_bytes));
    text += "\n\n... [PDF text truncated]";
    return text;
}

// Takes the first candidate and does not look at the others. An empty path means there was none,
// which poppler() reports as its own error.
std::filesystem::path pdf_module_path() {
    auto candidates = qorva_config::program_file_candidates(qorva_config::ProgramFile::PdfModule);
    return candidates.empty() ? std::filesystem::path() : std::move(candidates.front());
}

PdfExtractTool::PdfExtractTool(std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::PdfExtract), m_guard(std::move(guard)) {}

nlohmann::json PdfExtractTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", {"file_path"}},
        {"additionalProperties", false},
        {"properties",
         {{"file_path",
           {{"type", "string"}, {"description", "Absolute path to the PDF file to read"}}},
          {"start_page",
           {{"type", "integer"},
            {"minimum", 1},
            {"description",
             "First page to extract (1-based, inclusive). Omit for whole document."}}},
          {"end_page",
           {{"type", "integer"},
            {"minimum", 1},
            {"description",
             "Last page to extract (1-based, inclusive). Defaults to the last page."}}}}},
    };
}

// Without page arguments a page that fails makes the whole call fail. With a range, the pages
// before the first failure still count and can be returned.
ToolOutput PdfExtractTool::execute(nlohmann::json input) const {
    const auto* file_path = support::string_member(input, "file_path");
    if (file_path == nullptr) return support::missing_parameter("file_path");
    auto path = support::guard_or_default(m_guard).check(*file_path);
    if (!path)
        return ToolOutput::error("Refused to read " + *file_path + ": " + path.error().display());
    // Checked before the module is loaded, so a missing file or a directory gets a plain message
    // instead of a library error. The checked path is the one the guard returned; messages show
    // the path as the caller wrote it.
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ToolOutput::error("PDF not found or not a file: " + *file_path);

    const auto start_page = support::unsigned_member(input, "start_page");
    const auto end_page = support::unsigned_member(input, "end_page");
    const auto failed = [&](const std::string& error) {
        return ToolOutput::error("Failed to extract text from " + *file_path + ": " + error);
    };
    auto document = Document::open(*path);
    if (!document) return failed(document.error());

    std::vector<std::string> texts;
    const int pages = document->pages();
    if (!start_page && !end_page) {
        for (int i = 0; i < pages; ++i) {
            auto text = document->page_text(i);
            if (!text) return failed(text.error());
            texts.push_back(std::move(*text));
        }
        return ToolOutput::success(limit_pdf_text(fmt::format("{}", fmt::join(texts, "\n"))));
    }

    // Every page is rendered, in order, until the first that cannot be; that one ends the count.
    for (int i = 0; i < pages; ++i) {
        auto text = document->page_text(i);
        if (!text) break;
        texts.push_back(std::move(*text));
    }
    // The count is of pages rendered, not of pages in the document: if page 4 of 10 fails, the
    // count is 3, a request for 2 to 8 returns pages 2 and 3, and a start of 5 is refused.
    const std::uint64_t count = texts.size();
    const auto invalid = [&](const std::string& reason) {
        return ToolOutput::error("Invalid page range for " + *file_path + ": " + reason);
    };
    if (count == 0) return invalid("PDF has no pages");
    const std::uint64_t start = start_page.value_or(1);
    const std::uint64_t end = end_page.value_or(count);
    // Zero must be refused here, because `page - 1` below is unsigned and would wrap round.
    if (start == 0 || end == 0)
        return invalid("page numbers are 1-based; start_page/end_page must be >= 1");
    // Without an end page the end is the page count, and a start past it is reported as such
    // rather than as a start after an end the caller never gave.
    if (end_page && start > end)
        return invalid(fmt::format("start_page ({}) must not exceed end_page ({})", start, end));
    if (start > count)
        return invalid(
            fmt::format("start_page ({}) exceeds document page count ({})", start, count));
    // An end past the last page is lowered to it: 10 to 99 in a document of 12 gives 10 to 12.
    // After the checks above, start is at most `last`, so at least one page is written and the
    // index stays within `texts`.
    const auto last = std::min(end, count);
    std::string out;
    for (auto page = start; page <= last; ++page) {
        if (page > start) out += '\n';
        out += texts[page - 1];
    }
    return ToolOutput::success(limit_pdf_text(std::move(out)));
}

// Works on input that may be incomplete: an absent path shows as "unknown", and a start of 3
// without an end reads "(pages 3-end)".
std::string PdfExtractTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* file_path = support::string_member(input, "file_path");
    std::string out = "Extract text from " + (file_path ? *file_path : std::string("unknown"));
    const auto start = support::unsigned_member(input, "start_page");
    if (!start) return out;
    const auto end = support::unsigned_member(input, "end_page");
    if (end) return out + fmt::format(" (pages {}-{})", *start, *end);
    return out + fmt::format(" (pages {}-end)", *start);
}

} // namespace qorva_tools::pdf
