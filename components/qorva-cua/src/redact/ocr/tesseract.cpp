/*
 * Reads the words of an image with Tesseract, giving each its text, box, confidence and line
 * number. The engine's C functions are looked up by name into a table, and a recognition call
 * creates, configures and destroys its own engine through that table. Within a call the order is
 * fixed: language data, image, recognition, then a walk over the result word by word. Failures
 * come back as error strings, while an image without text gives an empty list.
 */
#include <qorva_cua/redact/ocr/tesseract.hpp>

#include <fmt/format.h>

#include <mutex>

namespace qorva_cua {
namespace {

// The engine's C interface, declared here so that no tesseract header (they pull in its C++
// API and leptonica) is needed to build; the calls are looked up in the library at run time.
struct TessBaseApi;
struct TessResultIter;
struct TessPageIter;
struct TessMonitor;
using TessCancel = bool (*)(void* cancel_this, int words);
constexpr int level_textline = 2; // RIL_TEXTLINE
constexpr int level_word = 3;     // RIL_WORD

// The lookup by name cannot check types, so each signature here must match the library's C
// declaration exactly; a mismatch would show only as undefined behaviour when called.
struct TessApi {
    TessBaseApi* (*create)();
    void (*destroy)(TessBaseApi*);
    int (*init3)(TessBaseApi*, const char* datapath, const char* language);
    int (*set_variable)(TessBaseApi*, const char* name, const char* value);
    void (*set_image)(TessBaseApi*, const unsigned char* data, int width, int height, int bytes_per_pixel,
                      int bytes_per_line);
    int (*recognize)(TessBaseApi*, TessMonitor* monitor);
    TessResultIter* (*get_iterator)(TessBaseApi*);
    void (*end)(TessBaseApi*);
    // The page iterator is another view of the same result iterator, so it moves along with it and
    // is not deleted separately.
    TessPageIter* (*page_iterator)(TessResultIter*);
    int (*bounding_box)(const TessPageIter*, int level, int* left, int* top, int* right, int* bottom);
    int (*at_beginning_of)(const TessPageIter*, int level);
    char* (*utf8_text)(const TessResultIter*, int level);
    float (*confidence)(const TessResultIter*, int level);
    int (*next)(TessResultIter*, int level);
    void (*iterator_delete)(TessResultIter*);
    void (*delete_text)(const char*);
    TessMonitor* (*monitor_create)();
    void (*monitor_delete)(TessMonitor*);
    void (*monitor_set_cancel)(TessMonitor*, TessCancel);
    void (*monitor_set_cancel_this)(TessMonitor*, void*);
};

// Fills the whole table or fails: one missing function, even one of the monitor's, makes the
// result an error, so callers need not test single pointers.
std::expected<TessApi, std::string> load_api(qorva_base::LibraryLoader& loader) {
    auto lib = loader.open({"libtesseract.so.5", "libtesseract5"});
    if (!lib) return std::unexpected("tesseract: " + lib.error().display());
    TessApi api{};
    std::string missing;
    // The function type is taken from the slot itself, so the signature declared in the table is
    // the one used for the lookup. After a failure the binding goes on, but only the first missing
    // name is reported.
    auto bind = [&](auto& slot, const char* name) {
        using F = std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>;
        auto found = (*lib)->symbol<F>(name);
        if (!found) {
            if (missing.empty()) missing = found.error().display();
            return;
        }
        slot = *found;
    };
    bind(api.create, "TessBaseAPICreate");
    bind(api.destroy, "TessBaseAPIDelete");
    bind(api.init3, "TessBaseAPIInit3");
    bind(api.set_variable, "TessBaseAPISetVariable");
    bind(api.set_image, "TessBaseAPISetImage");
    bind(api.recognize, "TessBaseAPIRecognize");
    bind(api.get_iterator, "TessBaseAPIGetIterator");
    bind(api.end, "TessBaseAPIEnd");
    bind(api.page_iterator, "TessResultIteratorGetPageIterator");
    bind(api.bounding_box, "TessPageIteratorBoundingBox");
    bind(api.at_beginning_of, "TessPageIteratorIsAtBeginningOf");
    bind(api.utf8_text, "TessResultIteratorGetUTF8Text");
    bind(api.confidence, "TessResultIteratorConfidence");
    bind(api.next, "TessResultIteratorNext");
    bind(api.iterator_delete, "TessResultIteratorDelete");
    bind(api.delete_text, "TessDeleteText");
    bind(api.monitor_create, "TessMonitorCreate");
    bind(api.monitor_delete, "TessMonitorDelete");
    bind(api.monitor_set_cancel, "TessMonitorSetCancelFunc");
    bind(api.monitor_set_cancel_this, "TessMonitorSetCancelThis");
    if (!missing.empty()) return std::unexpected("tesseract: " + missing);
    return api;
}

// Tesseract calls this while it recognises and stops when it returns true. `token` is the pointer
// registered with the monitor and must point to a live CancelToken.
bool cancel_requested(void* token, int /*words*/) {
    return static_cast<const qorva_runtime::CancelToken*>(token)->is_cancelled();
}

// A plain cast would turn -3 into 4294967293, far outside the image.
std::uint32_t clamp_coordinate(int value) {
    return value < 0 ? 0u : static_cast<std::uint32_t>(value);
}

} // namespace

TesseractRecognizer::TesseractRecognizer() : m_loader(&qorva_base::LibraryLoader::shared()) {}

// Only the address is kept, so the loader must outlive the recogniser.
TesseractRecognizer::TesseractRecognizer(qorva_base::LibraryLoader& loader) : m_loader(&loader) {}

std::expected<std::vector<OcrWord>, std::string>
TesseractRecognizer::recognize(const RgbaImage& image, const qorva_runtime::CancelToken& cancel) const {
    std::vector<OcrWord> words;
    if (image.width == 0 || image.height == 0) return words;
    // The limit also keeps the casts to int and the row size in range: 32767 × 4 is 131068 bytes.
    // The upscaling in redact.cpp keeps to the same limit.
    if (image.width > 32767 || image.height > 32767) {
        return std::unexpected(fmt::format("tesseract: image of {}\u00d7{} pixels is too large", image.width,
                                           image.height));
    }
    auto api = load_api(*m_loader);
    if (!api) return std::unexpected(api.error());

    TessBaseApi* engine = api->create();
    if (engine == nullptr) return std::unexpected("tesseract: could not create an engine");
    // Ends and deletes the engine on every way out from here, including a failed language load. It
    // refers to the function table, which is declared earlier and so is destroyed later.
    struct EngineGuard {
        const TessApi& api;
        TessBaseApi* engine;
        ~EngineGuard() {
            api.end(engine);
            api.destroy(engine);
        }
    } engine_guard{*api, engine};

    // The null data path leaves it to Tesseract to find its language files. This must succeed
    // before an image can be set.
    if (api->init3(engine, nullptr, language) != 0) {
        return std::unexpected(fmt::format(
            "tesseract: could not load the language data \"{}\" (install the Debian package tesseract-ocr-eng)",
            language));
    }
    // Diagnostics ("Estimating resolution as …") would reach the terminal.
    (void)api->set_variable(engine, "debug_file", "/dev/null");
    // The pixels are passed as 4 bytes each with no padding between rows, so a row of 100 pixels
    // is 400 bytes.
    api->set_image(engine, image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 4,
                   static_cast<int>(image.width * 4));

    // Without a monitor recognition still runs, but a cancellation is then noticed only after it
    // has finished.
    TessMonitor* monitor = api->monitor_create();
    if (monitor != nullptr) {
        api->monitor_set_cancel(monitor, &cancel_requested);
        // The C interface takes a plain `void*`; the const is cast away just for the passage, as
        // `cancel_requested` restores it and only reads the token.
        api->monitor_set_cancel_this(monitor, const_cast<qorva_runtime::CancelToken*>(&cancel));
    }
    const int status = api->recognize(engine, monitor);
    if (monitor != nullptr) api->monitor_delete(monitor);
    // Tested before the status, so that a run stopped by the token is reported as cancelled and
    // not as a failure.
    if (cancel.is_cancelled()) return std::unexpected("tesseract: recognition cancelled");
    if (status != 0) return std::unexpected("tesseract: recognition failed");

    TessResultIter* it = api->get_iterator(engine);
    if (it == nullptr) return words; // nothing on the page
    std::uint32_t line = 0;
    bool first = true;
    do {
        // The first word must not count as a new line, or numbering would start at 1. Two words on
        // one line and a third below get 0, 0 and 1. The count is kept before any word is skipped,
        // so a skipped word that starts a line still advances it.
        if (!first && api->at_beginning_of(api->page_iterator(it), level_textline) != 0) ++line;
        first = false;
        char* text = api->utf8_text(it, level_word);
        // In a do-while loop `continue` goes to the condition, so the iterator still moves to the
        // next word.
        if (text == nullptr) continue;
        OcrWord word;
        word.text = text;
        // The caller owns the returned text; it has been copied into `word` by now and must be
        // released by the library's own function.
        api->delete_text(text);
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
        if (api->bounding_box(api->page_iterator(it), level_word, &left, &top, &right, &bottom) == 0) continue;
        word.x0 = clamp_coordinate(left);
        word.y0 = clamp_coordinate(top);
        // Keeps the box from being inverted: left 9 with right 5 gives `x1` = 9.
        word.x1 = std::max(word.x0, clamp_coordinate(right));
        word.y1 = std::max(word.y0, clamp_coordinate(bottom));
        word.confidence = api->confidence(it, level_word);
        word.line = line;
        words.push_back(std::move(word));
    } while (api->next(it, level_word) != 0);
    // The iterator refers to data held by the engine, so it is deleted before the guard ends the
    // engine on return.
    api->iterator_delete(it);
    return words;
}

// The instance is created on the first call, once even if several threads arrive together, and is
// shared by all callers.
const TextRecognizer& default_recognizer() {
    static const TesseractRecognizer recognizer;
    return recognizer;
}

// Empty input is an empty result and not a decoding error. The reading cannot be cancelled, as it
// runs with the token from `never()`.
std::expected<std::vector<OcrWord>, std::string> recognize_text(std::span<const std::uint8_t> image_bytes) {
    if (image_bytes.empty()) return std::vector<OcrWord>{};
    auto image = decode_image(image_bytes);
    if (!image) return std::unexpected("tesseract: " + image.error());
    return default_recognizer().recognize(*image, qorva_runtime::CancelToken::never());
}

} // namespace qorva_cua
