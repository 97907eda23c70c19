#pragma once
// The C face of poppler-cpp that the PDF tool opens with dlopen. poppler-cpp is a C++ library
// whose symbols carry its ABI; this small module is built against it and gives the tool five
// plain functions instead, so the tool binds them by name with dlsym and never links poppler.
//
// Texts handed out are UTF-8, allocated here and released with qorva_pdf_free_text. Error texts
// come from poppler's own messages where it gave one. Poppler's diagnostics never reach stderr.

#include <stddef.h>

extern "C" {

struct qorva_pdf_document;

/// Loads the PDF at `path` and, when it is encrypted, opens it with the empty password. Null on
/// failure, with `*error` set to the reason.
qorva_pdf_document* qorva_pdf_open(const char* path, char** error);

/// The number of pages.
int qorva_pdf_page_count(const qorva_pdf_document* document);

/// The plain text of page `index` (0-based), in reading order, and its length in bytes; null
/// with `*error` set when the page cannot be rendered.
char* qorva_pdf_page_text(const qorva_pdf_document* document, int index, size_t* length,
                          char** error);

void qorva_pdf_free_text(char* text);

void qorva_pdf_close(qorva_pdf_document* document);
}
