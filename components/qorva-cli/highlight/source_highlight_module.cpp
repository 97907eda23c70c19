// The syntax highlighter behind the diff widget, built as a module of its own and opened by the
// program at the first diff it draws, so that the highlighter and its regular-expression
// library cost nothing at start. One C entry point: the lines of one diff, highlighted with the
// language of a file extension (plain when the highlighter knows none), one state across them,
// each run handed back with the element name the highlighter gave it.

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

extern "C" {
/// Called for every run: the line's index, the run's bytes and the highlighter's element name.
using qorva_highlight_run = void (*)(void* user, std::size_t line, const char* text, std::size_t length,
                                     const char* element);
/// 0: highlighted; 1: no language for the extension (nothing was called); 2: failed, `error`
/// holds why.
int qorva_highlight_lines(const char* extension, const char* const* lines, const std::size_t* lengths,
                          std::size_t count, qorva_highlight_run run, void* user, char* error, std::size_t error_size);
}

namespace {

struct Sink {
    qorva_highlight_run run;
    void* user;
    std::size_t line;
};

class ElementFormatter final : public srchilite::Formatter {
public:
    ElementFormatter(std::string element, Sink* sink) : m_element(std::move(element)), m_sink(sink) {}
    void format(const std::string& s, const srchilite::FormatterParams*) override {
        if (!s.empty()) m_sink->run(m_sink->user, m_sink->line, s.data(), s.size(), m_element.c_str());
    }

private:
    std::string m_element;
    Sink* m_sink;
};

std::mutex g_mutex; // the library's shared instances are not thread-safe

} // namespace

int qorva_highlight_lines(const char* extension, const char* const* lines, const std::size_t* lengths,
                          std::size_t count, qorva_highlight_run run, void* user, char* error, std::size_t error_size) {
    std::lock_guard lock(g_mutex);
    try {
        srchilite::LangMap* map = srchilite::Instances::getLangMap();
        map->open();
        const std::string lang_file = map->getMappedFileName(extension);
        if (lang_file.empty()) return 1;
        srchilite::LangDefManager* defs = srchilite::Instances::getLangDefManager();
        srchilite::SourceHighlighter highlighter(defs->getHighlightState(srchilite::Settings::retrieveDataDir(), lang_file));
        Sink sink{run, user, 0};
        static const char* kElements[] = {"keyword", "type", "string", "comment", "number", "preproc", "function",
                                          "symbol", "cbracket", "todo", "variable", "classname", "specialchar",
                                          "regexp", "label", "url", "usertype", "attribute", "value", "property",
                                          "selector", "path", "date", "time", "ip", "name", "italics", "bold",
                                          "underline", "fixed", "argument", "optionalargument", "section",
                                          "difflines", "newfile", "oldfile", "linenum", "normal"};
        srchilite::FormatterManager formatters(srchilite::FormatterPtr(new ElementFormatter("normal", &sink)));
        for (const char* element : kElements)
            formatters.addFormatter(element, srchilite::FormatterPtr(new ElementFormatter(element, &sink)));
        highlighter.setFormatterManager(&formatters);
        srchilite::FormatterParams params;
        highlighter.setFormatterParams(&params);
        for (std::size_t i = 0; i < count; ++i) {
            sink.line = i;
            highlighter.highlightParagraph(std::string(lines[i], lengths[i]));
        }
        return 0;
    } catch (const std::exception& e) {
        if (error_size > 0) {
            std::strncpy(error, e.what(), error_size - 1);
            error[error_size - 1] = '\0';
        }
        return 2;
    } catch (...) {
        if (error_size > 0) std::strncpy(error, "the highlighter failed", error_size - 1), error[error_size - 1] = '\0';
        return 2;
    }
}
