/*
 * Wraps poppler-cpp behind C functions that work on an opaque handle owning the loaded document. A
 * caller opens a path, asks for the page count or page texts, and closes the handle last. Opening
 * and text extraction first install the message callback and clear this thread's stored message,
 * so a failure reason carries only what poppler said during that call. Result and error strings
 * both come from malloc, so either can go to qorva_pdf_free_text.
 */
#include "pdf_poppler.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <string>

struct qorva_pdf_document {
    std::unique_ptr<poppler::document> document;
};

namespace {

// Poppler reports problems through one process-wide callback; the last message of the calling
// thread becomes the reason of a failure.
thread_local std::string last_message;

void remember_message(const std::string& message, void*) {
    last_message = message;
}

void install_error_sink() {
    // Concurrent first calls still register the callback once.
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(remember_message, nullptr); });
}

char* copy_text(const std::string& text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

// A null `error` is left alone; otherwise the caller owns the new string. A stored message is
// appended in brackets, as in "page 3 cannot be rendered (message)" for index 2.
void set_error(char** error, const std::string& what) {
    if (error == nullptr) return;
    *error = copy_text(last_message.empty() ? what : what + " (" + last_message + ")");
}

} // namespace

extern "C" {

qorva_pdf_document* qorva_pdf_open(const char* path, char** error) {
    install_error_sink();
    last_message.clear();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path, "", ""));
    if (!document) {
        set_error(error, "not a readable PDF document");
        return nullptr;
    }
    // An encrypted document can load and still be locked, so the state is tested again after the
    // unlock attempt.
    if (document->is_locked()) {
        document->unlock("", "");
        if (document->is_locked()) {
            set_error(error, "the document is encrypted and the empty password does not open it");
            return nullptr;
        }
    }
    return new qorva_pdf_document{std::move(document)};
}

int qorva_pdf_page_count(const qorva_pdf_document* document) {
    return document->document->pages();
}

char* qorva_pdf_page_text(const qorva_pdf_document* document, int index, size_t* length,
                          char** error) {
    install_error_sink();
    last_message.clear();
    std::unique_ptr<poppler::page> page(document->document->create_page(index));
    if (!page) {
        set_error(error, "page " + std::to_string(index + 1) + " cannot be rendered");
        return nullptr;
    }
    // Reading order, as pdftotext writes it by default: the physical layout pads columns with
    // runs of spaces that only cost the reader's budget.
    const auto utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    auto* out = static_cast<char*>(std::malloc(utf8.size() + 1));
    if (out == nullptr) {
        set_error(error, "out of memory");
        return nullptr;
    }
    // A page without text gives an empty vector, whose data() may be null, and memcpy must not get
    // a null pointer even for zero bytes. The caller then receives "" with length 0, which differs
    // from the null of a failure.
    if (!utf8.empty()) std::memcpy(out, utf8.data(), utf8.size());
    out[utf8.size()] = '\0';
    *length = utf8.size();
    return out;
}

void qorva_pdf_free_text(char* text) {
    std::free(text);
}

void qorva_pdf_close(qorva_pdf_document* document) {
    delete document;
}
}
