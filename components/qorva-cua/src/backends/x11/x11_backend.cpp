/*
 * Drives an X desktop through one Xlib connection: pointer and key events go out through XTest,
 * screenshots come back through shared memory or a plain image request. The libraries are opened
 * at run time into a table of function pointers, one per loader, which Impl calls through. Each
 * operation other than a wait takes Impl's mutex, reconnects if the server went away, sends its
 * requests and then syncs. The sync matters because X reports request errors late, through a
 * process-wide handler that only stores the code for the operation to collect.
 */
#include <qorva_cua/backends/x11/x11_backend.hpp>

#include <qorva_cua/backends/unsupported/unsupported_backend.hpp>
#include <qorva_cua/image/image.hpp>
#include <qorva_cua/redact/redact.hpp>

#include <qorva_base/base64.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

// Only the types, constants and macros of these headers are used: every call goes through the
// table below, filled from the libraries at the first connection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include <fmt/format.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qorva_cua {
namespace {

using IoExitHandler = void (*)(Display*, void*);

// Entries with a null default may stay null: the exit handler is tested before use, and the
// shared-memory calls are reached only when shm_query_extension is set. load_x hands out no table
// in which another entry is missing.
struct XApi {
    decltype(&XOpenDisplay) open_display;
    decltype(&XCloseDisplay) close_display;
    decltype(&XFlush) flush;
    decltype(&XSync) sync;
    decltype(&XKeysymToKeycode) keysym_to_keycode;
    decltype(&XGetKeyboardMapping) get_keyboard_mapping;
    decltype(&XChangeKeyboardMapping) change_keyboard_mapping;
    decltype(&XDisplayKeycodes) display_keycodes;
    decltype(&XFree) free;
    decltype(&XInternAtom) intern_atom;
    decltype(&XGetWindowProperty) get_window_property;
    decltype(&XGetInputFocus) get_input_focus;
    decltype(&XQueryTree) query_tree;
    decltype(&XGetClassHint) get_class_hint;
    decltype(&XGetImage) get_image;
    decltype(&XSetErrorHandler) set_error_handler;
    decltype(&XSetIOErrorHandler) set_io_error_handler;
    void (*set_io_error_exit_handler)(Display*, IoExitHandler, void*) = nullptr; // libX11 1.7 and later
    decltype(&XTestQueryExtension) test_query_extension;
    decltype(&XTestFakeMotionEvent) fake_motion;
    decltype(&XTestFakeButtonEvent) fake_button;
    decltype(&XTestFakeKeyEvent) fake_key;
    decltype(&XShmQueryExtension) shm_query_extension = nullptr;
    decltype(&XShmCreateImage) shm_create_image = nullptr;
    decltype(&XShmAttach) shm_attach = nullptr;
    decltype(&XShmDetach) shm_detach = nullptr;
    decltype(&XShmGetImage) shm_get_image = nullptr;
};

// X reports request errors to one process-wide handler; without ours Xlib would end the program.
std::atomic<int> g_x_error{0};

// Runs while Xlib reads replies, so an error shows up only after a later round trip such as XSync.
// A newer error overwrites an older one. Code 0 is stored as -1, because 0 in g_x_error means that
// nothing failed.
int record_x_error(Display*, XErrorEvent* event) {
    g_x_error.store(event->error_code == 0 ? -1 : event->error_code);
    return 0;
}

// Returning from here does not keep the process alive: Xlib goes on to the display's exit handler,
// whose default ends the program. open() therefore installs keep_running_on_io_error on each
// connection where the library offers it.
int note_io_error(Display*) {
    return 0;
}

// The pointer is the `dead` flag of the Impl that owns the display, so that Impl must stay at its
// address while the connection exists.
void keep_running_on_io_error(Display*, void* dead) {
    static_cast<std::atomic<bool>*>(dead)->store(true);
}

// Fails with the text of the first library or required symbol that is missing. libX11 and libXtst
// are required; the result of opening libXext is looked at only after the required symbols are
// bound.
std::expected<const XApi*, std::string> load_x(qorva_base::LibraryLoader& loader) {
    auto x11 = loader.open({"libX11.so.6", "libx11-6"});
    if (!x11) return std::unexpected(x11.error().display());
    auto xtst = loader.open({"libXtst.so.6", "libxtst6"});
    if (!xtst) return std::unexpected(xtst.error().display());
    auto xext = loader.open({"libXext.so.6", "libxext6"});

    auto api = std::make_unique<XApi>();
    std::string missing;
    // The function type is taken from the slot, so each symbol is looked up with the signature its
    // X header declares. A missing required symbol does not stop the binding; its text is kept,
    // and the test after the last required bind refuses the table.
    auto bind = [&](const std::shared_ptr<const qorva_base::DynamicLibrary>& lib, auto& slot, const char* name,
                    bool required = true) {
        using F = std::remove_pointer_t<std::remove_reference_t<decltype(slot)>>;
        auto found = lib->symbol<F>(name);
        if (!found) {
            if (required && missing.empty()) missing = found.error().display();
            return;
        }
        slot = *found;
    };
    bind(*x11, api->open_display, "XOpenDisplay");
    bind(*x11, api->close_display, "XCloseDisplay");
    bind(*x11, api->flush, "XFlush");
    bind(*x11, api->sync, "XSync");
    bind(*x11, api->keysym_to_keycode, "XKeysymToKeycode");
    bind(*x11, api->get_keyboard_mapping, "XGetKeyboardMapping");
    bind(*x11, api->change_keyboard_mapping, "XChangeKeyboardMapping");
    bind(*x11, api->display_keycodes, "XDisplayKeycodes");
    bind(*x11, api->free, "XFree");
    bind(*x11, api->intern_atom, "XInternAtom");
    bind(*x11, api->get_window_property, "XGetWindowProperty");
    bind(*x11, api->get_input_focus, "XGetInputFocus");
    bind(*x11, api->query_tree, "XQueryTree");
    bind(*x11, api->get_class_hint, "XGetClassHint");
    bind(*x11, api->get_image, "XGetImage");
    bind(*x11, api->set_error_handler, "XSetErrorHandler");
    bind(*x11, api->set_io_error_handler, "XSetIOErrorHandler");
    bind(*x11, api->set_io_error_exit_handler, "XSetIOErrorExitHandler", false);
    bind(*xtst, api->test_query_extension, "XTestQueryExtension");
    bind(*xtst, api->fake_motion, "XTestFakeMotionEvent");
    bind(*xtst, api->fake_button, "XTestFakeButtonEvent");
    bind(*xtst, api->fake_key, "XTestFakeKeyEvent");
    if (!missing.empty()) return std::unexpected(missing);
    // MIT-SHM is only a faster capture; without libXext captures take the plain request.
    if (xext) {
        bind(*xext, api->shm_query_extension, "XShmQueryExtension", false);
        bind(*xext, api->shm_create_image, "XShmCreateImage", false);
        bind(*xext, api->shm_attach, "XShmAttach", false);
        bind(*xext, api->shm_detach, "XShmDetach", false);
        bind(*xext, api->shm_get_image, "XShmGetImage", false);
        // The five shared-memory calls are used together or not at all. Clearing the query
        // function is enough to turn them off, as open() tests that pointer before it enables
        // shared memory.
        if (!api->shm_query_extension || !api->shm_create_image || !api->shm_attach || !api->shm_detach ||
            !api->shm_get_image) {
            api->shm_query_extension = nullptr;
        }
    }
    // Error handlers belong to the process and not to a display, so they are set once even when
    // several loaders each get a table. This happens before open() connects, so no request of this
    // backend runs under Xlib's default handler.
    static std::once_flag handlers;
    const XApi* raw = api.get();
    std::call_once(handlers, [raw] {
        raw->set_error_handler(&record_x_error);
        raw->set_io_error_handler(&note_io_error);
    });
    // Kept for the life of the process, like the libraries themselves.
    return api.release();
}

// Gives the loader's table, loading it on the first call. The lock is held during the load, so two
// threads cannot load the same libraries twice. A failure is not remembered: `error` is filled,
// null is returned, and the next call tries again, for instance after the package was installed.
const XApi* cached_api(qorva_base::LibraryLoader& loader, std::string& error) {
    static std::mutex mutex;
    // Never destroyed: the tables live as long as the process, and a map torn down at exit would
    // leave them unreachable while the leak checker still looks.
    static auto& loaded = *new std::map<qorva_base::LibraryLoader*, const XApi*>();
    const std::lock_guard lock(mutex);
    if (auto it = loaded.find(&loader); it != loaded.end()) return it->second;
    auto api = load_x(loader);
    if (!api) {
        error = api.error();
        return nullptr;
    }
    loaded.emplace(&loader, *api);
    return *api;
}

constexpr KeySym keysym_shift = 0xffe1;   // Shift_L
constexpr KeySym keysym_control = 0xffe3; // Control_L
constexpr KeySym keysym_alt = 0xffe9;     // Alt_L
constexpr KeySym keysym_super = 0xffeb;   // Super_L

/// The keysym of a typed character: Latin-1 directly, the rest as Unicode keysyms; line feed
/// and carriage return press Return, tab Tab. Other control characters have none.
std::optional<KeySym> keysym_of_char(char32_t c) {
    // These three must come before the control character test below, which would refuse them.
    if (c == U'\n' || c == U'\r') return 0xff0d;
    if (c == U'\t') return 0xff09;
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return std::nullopt;
    if (c <= 0xff) return static_cast<KeySym>(c);
    // The euro sign U+20AC, for example, becomes keysym 0x010020ac, while U+00E9 has already
    // returned above as plain 0xe9.
    return static_cast<KeySym>(0x01000000u + c);
}

// A combination taken apart: the modifiers to hold and the one key to strike. `key` stays empty
// while only modifiers have been read.
struct KeyPiece {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool meta = false;
    std::optional<KeySym> key;
};

// Splits at space, "+" and "-" and reads each piece without regard to case: "Ctrl+Shift+T" sets
// ctrl and shift and gives key 0x74. One unknown piece refuses the whole combination. When several
// keys are named the last one counts, so "a b" strikes b. The separators themselves cannot be
// named as keys.
std::optional<KeyPiece> parse_key_combo(std::string_view keys) {
    KeyPiece out;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is closed too. The length test comes first
    // in the condition, which keeps keys[i] from being read at that extra step.
    for (std::size_t i = 0; i <= keys.size(); ++i) {
        if (i < keys.size() && keys[i] != ' ' && keys[i] != '+' && keys[i] != '-') continue;
        const std::string piece = qorva_base::to_ascii_lowercase(qorva_base::trim(keys.substr(start, i - start)));
        start = i + 1;
        // Neighbouring separators leave empty pieces, as in "ctrl + c", and these are skipped.
        if (piece.empty()) continue;
        if (piece == "shift") {
            out.shift = true;
        } else if (piece == "ctrl" || piece == "control") {
            out.ctrl = true;
        } else if (piece == "alt" || piece == "opt" || piece == "option") {
            out.alt = true;
        } else if (piece == "cmd" || piece == "command" || piece == "win" || piece == "meta" || piece == "super") {
            out.meta = true;
        } else if (piece.size() == 1 && piece[0] >= 'a' && piece[0] <= 'z') {
            // Letters and digits are their own Latin-1 keysyms: "c" gives 0x63. The piece is
            // already in lower case, so "ctrl+C" means the same as "ctrl+c" and does not imply
            // Shift.
            out.key = static_cast<KeySym>(piece[0]);
        } else if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '9') {
            out.key = static_cast<KeySym>(piece[0]);
        } else if (piece == "up") {
            out.key = 0xff52;
        } else if (piece == "down") {
            out.key = 0xff54;
        } else if (piece == "left") {
            out.key = 0xff51;
        } else if (piece == "right") {
            out.key = 0xff53;
        } else if (piece == "tab") {
            out.key = 0xff09;
        } else if (piece == "esc" || piece == "escape") {
            out.key = 0xff1b;
        } else if (piece == "enter" || piece == "return") {
            out.key = 0xff0d;
        } else if (piece == "space") {
            out.key = 0x20;
        } else if (piece == "delete") {
            out.key = 0xffff;
        } else if (piece == "backspace") {
            out.key = 0xff08;
        } else {
            return std::nullopt;
        }
    }
    // Modifiers alone, such as "ctrl+shift", or an empty string name no key to strike.
    if (!out.key) return std::nullopt;
    return out;
}

/// How a client lets a new keyboard mapping settle: keysyms are looked up by each client when
/// it reads the key event, so a temporary binding must outlive the events that use it there.
constexpr auto binding_settle_time = std::chrono::milliseconds(100);

// The limit for each axis. A step is one button press and one release, so a scroll at the limit on
// both axes sends 4000 events while the connection's mutex is held.
constexpr std::uint32_t max_scroll_steps = 1000;

int button_number(MouseButton button) {
    switch (button) {
    case MouseButton::Left: return 1;
    case MouseButton::Middle: return 2;
    case MouseButton::Right: return 3;
    }
    return 1;
}

// Where a colour channel sits in a pixel value; zero bits mean that the channel is absent.
struct ChannelScale {
    int shift = 0;
    int bits = 0;
};

// Reads the position and width of a channel from its mask, taking the mask's bits as one unbroken
// run: 0xf800 gives shift 11 and 5 bits. A zero mask returns early, since counting its trailing
// zeros would give a shift as wide as the type itself.
ChannelScale scale_of(unsigned long mask) {
    ChannelScale s;
    if (mask == 0) return s;
    s.shift = std::countr_zero(mask);
    s.bits = std::popcount(mask);
    return s;
}

// Stretches a channel to 0..255, rounding down. With 5 bits the maximum is 31, so 31 gives 255 and
// 16 gives 16 * 255 / 31 = 131. Eight bits need no scaling.
std::uint8_t channel(unsigned long pixel, unsigned long mask, ChannelScale s) {
    if (s.bits == 0) return 0;
    const unsigned long v = (pixel & mask) >> s.shift;
    if (s.bits == 8) return static_cast<std::uint8_t>(v);
    const unsigned long max = (1ul << s.bits) - 1;
    return static_cast<std::uint8_t>(v * 255 / max);
}

} // namespace

// One connection and what is needed to open it again. Apart from the encoding half of
// screenshot(), the methods expect the caller to hold `mutex`, which guards `display` and `shm`;
// connect() needs no lock because nobody else has the object yet. `dead` is atomic and is set from
// Xlib's exit handler.
struct X11Backend::Impl {
    const XApi* api = nullptr;
    qorva_base::LibraryLoader* loader = nullptr;
    const TextRecognizer* recognizer = nullptr;
    std::optional<std::string> display_name;
    Display* display = nullptr;
    std::atomic<bool> dead{false};
    bool shm = false;
    std::mutex mutex;

    // A lost connection is not closed, for the same reason as in ready(). The display is null when
    // opening failed.
    ~Impl() {
        if (display != nullptr && !dead.load()) api->close_display(display);
    }

    // Opens the display and leaves `display` null on failure, so the next ready() tries again.
    // Without a stored name Xlib gets null and reads DISPLAY itself, which is why the error text
    // looks the variable up separately.
    std::expected<void, std::string> open() {
        const char* name = display_name ? display_name->c_str() : nullptr;
        display = api->open_display(name);
        if (display == nullptr) {
            const std::string shown = display_name ? *display_name : qorva_base::get_env("DISPLAY").value_or("");
            return std::unexpected(fmt::format("cannot open X display \"{}\"", shown));
        }
        // On a reconnect the flag still tells of the old connection. It must be cleared before the
        // exit handler below is installed, or a loss of the new connection could be wiped out.
        dead.store(false);
        if (api->set_io_error_exit_handler) api->set_io_error_exit_handler(display, &keep_running_on_io_error, &dead);
        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        if (api->test_query_extension(display, &event_base, &error_base, &major, &minor) == 0) {
            // Copied before the display is closed, as DisplayString points into the display's own
            // memory.
            const std::string shown = display_name.value_or(DisplayString(display));
            api->close_display(display);
            display = nullptr;
            return std::unexpected(fmt::format("X display \"{}\" has no XTest extension", shown));
        }
        // Decided anew for each connection, so a reconnect tries shared memory again even if
        // capture() had given it up.
        shm = api->shm_query_extension != nullptr && api->shm_query_extension(display) != 0;
        return {};
    }

    /// Reconnects after the server went away; the caller holds `mutex`.
    std::expected<void, CuaError> ready() {
        if (display != nullptr && !dead.load()) return {};
        display = nullptr; // a dead connection is left as it is: closing it would touch the socket
        if (auto opened = open(); !opened) return std::unexpected(CuaError::backend(opened.error()));
        return {};
    }

    // These three read what Xlib stored in the display when it connected, without asking the
    // server.
    Window root() const { return DefaultRootWindow(display); }
    int screen_width() const { return DisplayWidth(display, DefaultScreen(display)); }
    int screen_height() const { return DisplayHeight(display, DefaultScreen(display)); }

    // Ends an operation. XSync returns once the server has handled the requests sent so far, so
    // their errors have reached g_x_error by then. A lost connection is reported ahead of a
    // request error. The exchange clears the code, which would otherwise be blamed on the next
    // operation.
    std::expected<void, CuaError> finish(std::string_view what) {
        api->sync(display, False);
        if (dead.load()) return std::unexpected(CuaError::backend("the X server connection was lost"));
        if (const int code = g_x_error.exchange(0); code != 0) {
            return std::unexpected(CuaError::backend(fmt::format("{} failed (X error {})", what, code)));
        }
        return {};
    }

    // Moves a point outside the screen to its nearest edge: on a screen 1920 pixels wide, x = 5000
    // becomes 1919 and x = -3 becomes 0. The inner maximum keeps the upper bound from falling
    // below the lower one, which std::clamp requires.
    std::pair<int, int> clamp_point(std::int32_t x, std::int32_t y) const {
        return {std::clamp<int>(x, 0, std::max(0, screen_width() - 1)),
                std::clamp<int>(y, 0, std::max(0, screen_height() - 1))};
    }

    // Looks up the keycodes of the held modifiers, in the order shift, ctrl, alt, meta. Callers do
    // this before they send an event, so a modifier the keyboard lacks ends the operation with no
    // key left down. XKeysymToKeycode answers 0 when no key has the keysym.
    std::expected<std::vector<KeyCode>, CuaError> modifier_codes(const KeyMods& mods) {
        std::vector<KeyCode> codes;
        const std::pair<bool, KeySym> wanted[] = {
            {mods.shift, keysym_shift}, {mods.ctrl, keysym_control}, {mods.alt, keysym_alt}, {mods.meta, keysym_super}};
        for (const auto& [held, sym] : wanted) {
            if (!held) continue;
            const KeyCode code = api->keysym_to_keycode(display, sym);
            if (code == 0) return std::unexpected(CuaError::backend(fmt::format("no key produces keysym 0x{:x}", sym)));
            codes.push_back(code);
        }
        return codes;
    }

    void press(const std::vector<KeyCode>& codes) {
        if (codes.empty()) return;
        for (const KeyCode code : codes) api->fake_key(display, code, True, CurrentTime);
        api->flush(display);
    }

    // Lets go in the opposite order of press(): shift and ctrl go down in that order, and ctrl
    // comes up first. Each press() must be matched by this call, since the server keeps a
    // synthetic key down until its release arrives.
    void release(const std::vector<KeyCode>& codes) {
        if (codes.empty()) return;
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) api->fake_key(display, *it, False, CurrentTime);
        api->flush(display);
    }

    // Holds the modifiers, moves the pointer, then clicks in place. The lookups that can fail come
    // first, and nothing returns between press() and release(), so the modifiers cannot stay held.
    // With `clicks` at 2 the pairs follow each other without a pause, which applications read as a
    // double click.
    std::expected<CuaResult, CuaError> click(std::int32_t x, std::int32_t y, MouseButton button, const KeyMods& mods,
                                             int clicks) {
        auto codes = modifier_codes(mods);
        if (!codes) return std::unexpected(codes.error());
        const auto [px, py] = clamp_point(x, y);
        press(*codes);
        api->fake_motion(display, DefaultScreen(display), px, py, CurrentTime);
        const int number = button_number(button);
        for (int i = 0; i < clicks; ++i) {
            api->fake_button(display, static_cast<unsigned>(number), True, CurrentTime);
            api->fake_button(display, static_cast<unsigned>(number), False, CurrentTime);
        }
        api->flush(display);
        release(*codes);
        if (auto done = finish("click"); !done) return std::unexpected(done.error());
        return result::Ok{};
    }

    std::expected<CuaResult, CuaError> scroll(const op::Scroll& s) {
        // Widened before std::abs, because the lowest 32-bit value has no positive counterpart in
        // 32 bits.
        const std::int64_t dy = s.dy;
        const std::int64_t dx = s.dx;
        if (std::abs(dy) > max_scroll_steps || std::abs(dx) > max_scroll_steps) {
            return std::unexpected(CuaError::invalid_input(
                fmt::format("scroll of {} by {} steps is over the limit of {} steps", dx, dy, max_scroll_steps)));
        }
        auto steps = [&](std::int64_t n, unsigned positive, unsigned negative) {
            const unsigned button = n > 0 ? positive : negative;
            for (std::int64_t i = 0; i < std::abs(n); ++i) {
                api->fake_button(display, button, True, CurrentTime);
                api->fake_button(display, button, False, CurrentTime);
            }
        };
        // X reports wheel turns as buttons: 4 is up, 5 down, 6 left and 7 right. A dy of 3 is
        // three clicks of button 5, a dy of -2 two clicks of button 4, and zero sends nothing.
        steps(dy, 5, 4);
        steps(dx, 7, 6);
        api->flush(display);
        if (auto done = finish("scroll"); !done) return std::unexpected(done.error());
        return result::Ok{};
    }

    /// The keyboard mapping, keycode by keycode, and temporary bindings of spare keycodes.
    struct Keymap {
        // The defaults are overwritten by keymap(), which asks the server for its range of
        // keycodes.
        int min_code = 8;
        int max_code = 255;
        // Keysyms per keycode. `syms` holds one row of this length for each keycode from min_code
        // to max_code.
        int per_code = 0;
        std::vector<KeySym> syms;

        // The code must lie within min_code..max_code and the column below per_code; neither is
        // checked. With min_code 8 and 7 columns, code 38 and column 1 read index 30 * 7 + 1 =
        // 211.
        KeySym at(int code, int column) const {
            return syms[static_cast<std::size_t>(code - min_code) * static_cast<std::size_t>(per_code) +
                        static_cast<std::size_t>(column)];
        }
        // A keycode without a symbol in any column can be bound for a while without taking a key
        // away from the user.
        bool spare(int code) const {
            for (int c = 0; c < per_code; ++c) {
                if (at(code, c) != NoSymbol) return false;
            }
            return true;
        }
        /// (keycode, shift needed) of a keysym in the first group.
        std::optional<std::pair<KeyCode, bool>> find(KeySym sym) const {
            // The whole keyboard is searched for an unshifted match before shifted ones are
            // considered, so Shift is used only where it must be. On a key whose row begins "a",
            // "A", the keysym of "A" is found in the second pass and asks for Shift.
            for (int code = min_code; code <= max_code; ++code) {
                if (per_code > 0 && at(code, 0) == sym) return std::pair{static_cast<KeyCode>(code), false};
            }
            for (int code = min_code; code <= max_code; ++code) {
                if (per_code > 1 && at(code, 1) == sym) return std::pair{static_cast<KeyCode>(code), true};
            }
            return std::nullopt;
        }
    };

    // Takes a snapshot of the server's mapping. It is read afresh for each operation that needs
    // it, so a layout switched in between is seen. Later bindings do not change the snapshot, and
    // Bindings relies on that to put the old rows back.
    std::expected<Keymap, CuaError> keymap() {
        Keymap map;
        api->display_keycodes(display, &map.min_code, &map.max_code);
        const int count = map.max_code - map.min_code + 1;
        KeySym* syms = api->get_keyboard_mapping(display, static_cast<KeyCode>(map.min_code), count, &map.per_code);
        if (syms == nullptr || map.per_code <= 0) {
            // Xlib may return a list and still report no columns; the list has to be freed in that
            // case too.
            if (syms != nullptr) api->free(syms);
            return std::unexpected(CuaError::backend("could not read the keyboard mapping"));
        }
        // Copied so that Xlib's list can be freed at once and the snapshot owns its data.
        map.syms.assign(syms, syms + static_cast<std::size_t>(count) * static_cast<std::size_t>(map.per_code));
        api->free(syms);
        return map;
    }

    /// Restores every binding made through it when it goes, on every path.
    struct Bindings {
        // Both references must outlive this object, whose destructor sends requests and reads the
        // snapshot. Callers therefore declare the map before the bindings.
        Impl& impl;
        const Keymap& map;
        // The keycodes bound at present. restore() empties the list, so the destructor does
        // nothing after an explicit restore and no second pause is spent.
        std::vector<KeyCode> bound;
        ~Bindings() { restore(); }
        void restore() {
            if (bound.empty()) return;
            // The events that use the bindings must reach their clients first (see above).
            impl.api->sync(impl.display, False);
            std::this_thread::sleep_for(binding_settle_time);
            for (const KeyCode code : bound) {
                // The old row comes from the snapshot, where a spare keycode holds nothing but
                // NoSymbol, so the next batch can use it again. The keycodes need not be
                // neighbours, hence one request for each.
                std::vector<KeySym> original(static_cast<std::size_t>(map.per_code));
                for (int c = 0; c < map.per_code; ++c) original[static_cast<std::size_t>(c)] = map.at(code, c);
                impl.api->change_keyboard_mapping(impl.display, code, map.per_code, original.data(), 1);
            }
            impl.api->sync(impl.display, False);
            bound.clear();
        }
        // Gives a spare keycode the keysym and returns it, or nothing when none is left. The
        // change goes out on the same connection as the key events that follow, so the server
        // applies it before them.
        std::optional<KeyCode> bind(KeySym sym) {
            for (int code = map.max_code; code >= map.min_code; --code) {
                const auto kc = static_cast<KeyCode>(code);
                // The snapshot still shows a keycode bound a moment ago as spare, so the list of
                // bound ones has to be checked as well.
                if (!map.spare(code) || std::find(bound.begin(), bound.end(), kc) != bound.end()) continue;
                std::vector<KeySym> syms(static_cast<std::size_t>(map.per_code), NoSymbol);
                syms[0] = sym;
                // The same symbol in the shifted column yields the same key when Shift is held, as
                // it may be in key_combo().
                if (map.per_code > 1) syms[1] = sym;
                impl.api->change_keyboard_mapping(impl.display, kc, map.per_code, syms.data(), 1);
                bound.push_back(kc);
                return kc;
            }
            return std::nullopt;
        }
        // Counts spare keycodes in the snapshot and takes no account of those already bound, so it
        // is meant to be asked before the first bind().
        std::size_t capacity() const {
            std::size_t n = 0;
            for (int code = map.min_code; code <= map.max_code; ++code) n += map.spare(code) ? 1 : 0;
            return n;
        }
    };

    // Translates the whole text to keysyms before it contacts the server, so a character that
    // cannot be typed refuses the text with nothing typed. The keysyms are then struck in batches,
    // because characters missing from the layout need a spare keycode each and those can run out.
    std::expected<CuaResult, CuaError> type_text(const std::string& text) {
        std::vector<KeySym> syms;
        for (std::size_t i = 0; i < text.size();) {
            const auto decoded = qorva_base::decode_utf8_char(text, i);
            i += decoded.length;
            const auto sym = keysym_of_char(decoded.code_point);
            if (!sym) {
                return std::unexpected(CuaError::invalid_input(fmt::format(
                    "cannot type U+{:04X}", static_cast<std::uint32_t>(decoded.code_point))));
            }
            syms.push_back(*sym);
        }
        if (syms.empty()) return result::Ok{};
        auto map = keymap();
        if (!map) return std::unexpected(map.error());
        // May be 0 on a keyboard without Shift. That matters only once a character needs it, so it
        // is tested there and not here.
        const KeyCode shift = api->keysym_to_keycode(display, keysym_shift);

        std::size_t at = 0;
        while (at < syms.size()) {
            // One batch: as many characters as the spare keycodes can bind at once.
            Bindings bindings{*this, *map, {}};
            // Keysyms bound in this batch, so that a repeated character uses its keycode again
            // instead of taking another.
            std::map<KeySym, KeyCode> temporary;
            const std::size_t spare = bindings.capacity();
            std::vector<std::pair<KeyCode, bool>> strokes;
            std::size_t end = at;
            for (; end < syms.size(); ++end) {
                if (auto found = map->find(syms[end])) {
                    // A return from inside the loop still undoes this batch's bindings through the
                    // destructor. Characters of earlier batches have been typed by then.
                    if (found->second && shift == 0) {
                        return std::unexpected(CuaError::backend("no key produces Shift_L"));
                    }
                    strokes.push_back(*found);
                    continue;
                }
                if (auto it = temporary.find(syms[end]); it != temporary.end()) {
                    strokes.emplace_back(it->second, false);
                    continue;
                }
                // Suppose there are two spare keycodes and the text is alpha, beta, alpha, gamma
                // on a layout without Greek. Alpha and beta take the two, the second alpha uses
                // its binding again, and gamma ends the batch and opens the next one.
                if (temporary.size() >= spare) break;
                const auto code = bindings.bind(syms[end]);
                if (!code) break;
                temporary.emplace(syms[end], *code);
                strokes.emplace_back(*code, false);
            }
            // Without this test a keyboard that has no spare keycode would make the outer loop run
            // forever at the same character.
            if (end == at) return std::unexpected(CuaError::backend("no spare keycode to bind a character to"));
            // The strokes are sent only when the batch is fully bound, so its mapping changes all
            // come before its first key event. Shift is pressed and released around each character
            // that needs it, which keeps it from reaching the next one.
            for (const auto& [code, shifted] : strokes) {
                if (shifted) api->fake_key(display, shift, True, CurrentTime);
                api->fake_key(display, code, True, CurrentTime);
                api->fake_key(display, code, False, CurrentTime);
                if (shifted) api->fake_key(display, shift, False, CurrentTime);
            }
            api->flush(display);
            // Must come before the next batch, which binds the same keycodes to other characters.
            // A batch that bound something pauses here for binding_settle_time; one that used only
            // keys of the layout does not.
            bindings.restore();
            at = end;
        }
        if (auto done = finish("type"); !done) return std::unexpected(done.error());
        return result::Ok{};
    }

    // Everything that can fail, from parsing to finding a keycode, comes before the first key goes
    // down. An unknown combination or a missing modifier therefore leaves the keyboard as it was.
    std::expected<CuaResult, CuaError> key_combo(const op::Key& key) {
        const auto parsed = parse_key_combo(key.keys);
        if (!parsed) return std::unexpected(CuaError::invalid_input("unknown key combo: " + key.keys));
        auto codes = modifier_codes({parsed->shift, parsed->ctrl, parsed->alt, parsed->meta});
        if (!codes) return std::unexpected(codes.error());
        auto map = keymap();
        if (!map) return std::unexpected(map.error());
        Bindings bindings{*this, *map, {}};
        KeyCode code = api->keysym_to_keycode(display, *parsed->key);
        // A keycode of 0 means that the layout has no such key; a spare keycode then stands for it
        // during this one combination.
        if (code == 0) {
            const auto bound = bindings.bind(*parsed->key);
            if (!bound) return std::unexpected(CuaError::backend("no spare keycode to bind the key to"));
            code = *bound;
        }
        press(*codes);
        api->fake_key(display, code, True, CurrentTime);
        api->fake_key(display, code, False, CurrentTime);
        api->flush(display);
        // The modifiers come up before the bindings are restored, because restore() may sleep and
        // they would stay down all that time.
        release(*codes);
        bindings.restore();
        if (auto done = finish("key"); !done) return std::unexpected(done.error());
        return result::Ok{};
    }

    // Converts a captured image of at least w by h pixels to RGBA, using the colour masks the
    // image carries, with alpha at 255. The caller keeps ownership of the XImage.
    std::expected<RgbaImage, CuaError> to_rgba(XImage* image, std::uint32_t w, std::uint32_t h) {
        RgbaImage out(w, h);
        const ChannelScale rs = scale_of(image->red_mask);
        const ChannelScale gs = scale_of(image->green_mask);
        const ChannelScale bs = scale_of(image->blue_mask);
        // The common layout is read byte by byte without a function call for each pixel; other
        // depths and byte orders take XGetPixel.
        const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t* o = out.at(0, y);
            // Rows are found by bytes_per_line and not by the width, because X may pad each row.
            const auto* row = reinterpret_cast<const unsigned char*>(image->data) +
                              static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
            for (std::uint32_t x = 0; x < w; ++x, o += 4) {
                unsigned long pixel = 0;
                if (fast) {
                    const unsigned char* p = row + static_cast<std::size_t>(x) * 4;
                    // Bytes 30 20 10 00 in hexadecimal make the pixel 0x00102030; with a red mask
                    // of 0xff0000 its red is 0x10.
                    pixel = static_cast<unsigned long>(p[0]) | static_cast<unsigned long>(p[1]) << 8 |
                            static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[3]) << 24;
                } else {
                    // XGetPixel, like XDestroyImage, is a macro that calls through pointers inside
                    // the image, so neither needs an entry in XApi.
                    pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                }
                o[0] = channel(pixel, image->red_mask, rs);
                o[1] = channel(pixel, image->green_mask, gs);
                o[2] = channel(pixel, image->blue_mask, bs);
                o[3] = 255;
            }
        }
        return out;
    }

    // Captures through a memory segment shared with the server. A failure at any step gives
    // nothing instead of an error, and capture() then takes the plain request. Each path releases
    // the image and the segment itself.
    std::optional<RgbaImage> capture_shm(int x, int y, std::uint32_t w, std::uint32_t h) {
        XShmSegmentInfo info{};
        const int screen = DefaultScreen(display);
        XImage* image = api->shm_create_image(display, DefaultVisual(display, screen),
                                              static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                                              &info, w, h);
        if (image == nullptr) return std::nullopt;
        // The size follows from the row length Xlib computed, which includes padding.
        const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * h;
        info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (info.shmid < 0) {
            XDestroyImage(image);
            return std::nullopt;
        }
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        // Removed now: the segment goes once both sides have detached, on every path.
        shmctl(info.shmid, IPC_RMID, nullptr);
        if (info.shmaddr == reinterpret_cast<char*>(-1)) {
            // shmat reports failure as the address -1. XDestroyImage frees the data pointer, so it
            // must not see that value.
            image->data = nullptr;
            XDestroyImage(image);
            return std::nullopt;
        }
        info.readOnly = False;
        std::optional<RgbaImage> out;
        // An error left by an earlier request would otherwise look like a refused attach.
        g_x_error.store(0);
        // Linux lets the server attach a segment already marked for removal while this process is
        // still attached, so shmdt has to come after the server is done.
        if (api->shm_attach(display, &info) != 0) {
            // A nonzero result of XShmAttach only says that the request was sent. Whether the
            // server accepted it is known after this round trip.
            api->sync(display, False);
            if (g_x_error.exchange(0) == 0 &&
                api->shm_get_image(display, root(), image, x, y, AllPlanes) != 0) {
                api->sync(display, False);
                if (g_x_error.exchange(0) == 0) {
                    auto converted = to_rgba(image, w, h);
                    if (converted) out = std::move(*converted);
                }
            }
            // Sent even when the attach was refused. An error this causes is collected and dropped
            // below, so the next operation does not report it. The sync lets the server let go
            // before the segment is detached here.
            api->shm_detach(display, &info);
            api->sync(display, False);
            (void)g_x_error.exchange(0);
        }
        shmdt(info.shmaddr);
        // The pixels lived in the shared segment and not on the heap, so XDestroyImage must not
        // free them.
        image->data = nullptr;
        XDestroyImage(image);
        return out;
    }

    // Takes a rectangle of the root window, which the caller has checked to lie on the screen.
    // After one failed attempt shared memory stays off until the next reconnect, so later captures
    // do not repeat the attempt.
    std::expected<RgbaImage, CuaError> capture(int x, int y, std::uint32_t w, std::uint32_t h) {
        if (shm) {
            if (auto image = capture_shm(x, y, w, h)) return std::move(*image);
            shm = false; // e.g. a server on another machine: no shared memory with it
        }
        g_x_error.store(0);
        XImage* image = api->get_image(display, root(), x, y, w, h, AllPlanes, ZPixmap);
        api->sync(display, False);
        if (image == nullptr || g_x_error.exchange(0) != 0) {
            // An image can arrive although an error was recorded; it is freed, not used.
            if (image != nullptr) XDestroyImage(image);
            return std::unexpected(CuaError::backend("XGetImage failed"));
        }
        auto out = to_rgba(image, w, h);
        XDestroyImage(image);
        return out;
    }

    // The first half captures under the caller's lock; the second redacts and encodes without it.
    // The lock is passed by reference for that reason: it comes back released on success and still
    // held after an early error. From the unlock on, the code must not touch the connection.
    std::expected<CuaResult, CuaError> screenshot(const op::Screenshot& shot, std::unique_lock<std::mutex>& lock,
                                                  const qorva_runtime::CancelToken& cancel) {
        const int sw = screen_width();
        const int sh = screen_height();
        int x = 0;
        int y = 0;
        std::uint32_t w = static_cast<std::uint32_t>(sw);
        std::uint32_t h = static_cast<std::uint32_t>(sh);
        if (const auto* rect = std::get_if<region::Rect>(&shot.region)) {
            // Added in 64 bits, as x = 2147483647 with a width of 10 would not fit in 32.
            const std::int64_t right = static_cast<std::int64_t>(rect->x) + rect->width;
            const std::int64_t bottom = static_cast<std::int64_t>(rect->y) + rect->height;
            // The region is refused and not clipped, so the image has exactly the size asked for.
            // On a screen 1920 pixels wide, x = 1900 with width 20 ends at 1920 and passes, while
            // width 21 is refused.
            if (rect->width == 0 || rect->height == 0 || rect->x < 0 || rect->y < 0 || right > sw || bottom > sh) {
                return std::unexpected(CuaError::invalid_input(fmt::format(
                    "region {}x{} at ({}, {}) is not inside the {}x{} screen", rect->width, rect->height, rect->x,
                    rect->y, sw, sh)));
            }
            x = rect->x;
            y = rect->y;
            w = rect->width;
            h = rect->height;
        }
        auto image = capture(x, y, w, h);
        if (!image) return std::unexpected(image.error());
        // Encoding and recognition need no connection: other operations go on meanwhile.
        lock.unlock();
        bool redacted = false;
        if (shot.redact) {
            redacted = redact_image(*image, recognizer != nullptr ? *recognizer : default_recognizer(), cancel);
            // A cancelled recognition gives no words, so sensitive text may still be visible in
            // the image. It is dropped here and not returned.
            if (cancel.is_cancelled()) return std::unexpected(CuaError::cancelled());
        }
        auto png = encode_png(*image);
        if (!png) return std::unexpected(CuaError::image(png.error()));
        return result::Screenshot{qorva_base::base64_encode(*png), w, h, redacted, std::nullopt};
    }

    /// Reads one 32-bit property of `window`; none when it is absent or of another type.
    std::optional<unsigned long> property(Window window, Atom name, Atom type) {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const int status =
            api->get_window_property(display, window, name, 0, 1, False, type, &actual, &format, &count, &after, &data);
        std::optional<unsigned long> out;
        if (status == Success && actual == type && format == 32 && count == 1 && data != nullptr) {
            // Xlib hands out 32-bit properties as an array of C long, which is 8 bytes wide on
            // 64-bit Linux, so the value is read at that type. Only one unit was requested; of a
            // longer property this is the first value.
            out = *reinterpret_cast<unsigned long*>(data);
        }
        // Freed whether or not the value was accepted, since Xlib may return data along with a
        // type that does not match.
        if (data != nullptr) api->free(data);
        return out;
    }

    // Names the application behind a window, climbing from it towards the root until a window
    // tells. At each level the executable of the process in _NET_WM_PID is preferred, then the
    // instance name of the class hint. The climb is needed because the focus may be on an inner
    // window that carries neither. The depth limit bounds the number of round trips.
    std::optional<std::string> app_of(Window window) {
        const Atom pid_atom = api->intern_atom(display, "_NET_WM_PID", False);
        const Window root_window = root();
        for (int depth = 0; window != None && window != root_window && depth < 64; ++depth) {
            if (auto pid = property(window, pid_atom, XA_CARDINAL); pid && *pid > 0) {
                std::error_code ec;
                // A link to /usr/bin/xterm gives "xterm". The link cannot be read when the process
                // has ended or belongs to another user, for example; the error code form does not
                // throw then, and the class hint is tried next.
                const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", *pid), ec);
                if (!ec && !exe.filename().empty()) return exe.filename().string();
            }
            XClassHint hint{nullptr, nullptr};
            if (api->get_class_hint(display, window, &hint) != 0) {
                std::optional<std::string> instance;
                // Copied into a string before the two names are freed; Xlib allocates them
                // separately.
                if (hint.res_name != nullptr && *hint.res_name != '\0') instance = hint.res_name;
                if (hint.res_name != nullptr) api->free(hint.res_name);
                if (hint.res_class != nullptr) api->free(hint.res_class);
                if (instance) return instance;
            }
            Window root_return = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            // A zero status means that the window could not be queried, for instance because it
            // has closed, so there is no parent to go on to.
            if (api->query_tree(display, window, &root_return, &parent, &children, &count) == 0) break;
            // Only the parent is wanted, but Xlib allocates the list of children as well.
            if (children != nullptr) api->free(children);
            window = parent;
        }
        return std::nullopt;
    }

    // Asks for the window the window manager calls active, and for the input focus when there is
    // none. An empty result means that no application could be named, while an error means that
    // the connection was lost; callers must keep the two apart.
    std::expected<std::optional<std::string>, CuaError> frontmost() {
        g_x_error.store(0);
        const Atom active_atom = api->intern_atom(display, "_NET_ACTIVE_WINDOW", False);
        Window window = None;
        if (auto active = property(root(), active_atom, XA_WINDOW); active && *active != None) {
            window = static_cast<Window>(*active);
        } else {
            int revert = 0;
            api->get_input_focus(display, &window, &revert);
            // PointerRoot says that the focus follows the pointer; it is a marker and not a window
            // that could be queried.
            if (window == PointerRoot) window = None;
        }
        std::optional<std::string> app = window == None ? std::nullopt : app_of(window);
        // Brings in errors of the requests above that had no reply of their own, so the test below
        // sees them.
        api->sync(display, False);
        if (dead.load()) return std::unexpected(CuaError::backend("the X server connection was lost"));
        // A window that went away meanwhile reads as "nothing in front".
        if (g_x_error.exchange(0) != 0) return std::optional<std::string>{};
        return app;
    }
};

// Loads the libraries, or takes the loader's cached table, and opens the display at once, so a
// caller learns here why X cannot be used. The loader and a given recogniser are kept as plain
// pointers and must outlive the backend.
std::expected<std::shared_ptr<X11Backend>, std::string> X11Backend::connect(std::optional<std::string> display,
                                                                            Options options) {
    auto impl = std::make_unique<Impl>();
    impl->loader = options.loader != nullptr ? options.loader : &qorva_base::LibraryLoader::shared();
    impl->recognizer = options.recognizer;
    impl->display_name = std::move(display);
    std::string error;
    impl->api = cached_api(*impl->loader, error);
    if (impl->api == nullptr) return std::unexpected(error);
    if (auto opened = impl->open(); !opened) return std::unexpected(opened.error());
    return std::shared_ptr<X11Backend>(new X11Backend(std::move(impl)));
}

X11Backend::X11Backend(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
X11Backend::~X11Backend() = default;

// The answer can change from true to false after a capture, when the server turns out not to share
// memory with this process.
bool X11Backend::uses_shared_memory() const {
    const std::lock_guard lock(m_impl->mutex);
    return m_impl->shm;
}

// Runs one operation at a time on the single connection. A wait is answered before the lock is
// taken, so it neither holds up other operations nor needs a live server.
std::expected<CuaResult, CuaError> X11Backend::execute(const CuaSession&, CuaOp op,
                                                       const qorva_runtime::CancelToken& cancel) {
    if (const auto* wait = std::get_if<op::Wait>(&op)) return wait_op(wait->duration_ms, cancel);
    std::unique_lock lock(m_impl->mutex);
    if (auto ready = m_impl->ready(); !ready) return std::unexpected(ready.error());
    Impl& x = *m_impl;
    return std::visit(
        [&](const auto& o) -> std::expected<CuaResult, CuaError> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::LeftClick>) {
                return x.click(o.x, o.y, o.button, o.mods, 1);
            } else if constexpr (std::is_same_v<T, op::RightClick>) {
                return x.click(o.x, o.y, MouseButton::Right, o.mods, 1);
            } else if constexpr (std::is_same_v<T, op::DoubleClick>) {
                // A double click is sent without modifiers.
                return x.click(o.x, o.y, o.button, KeyMods{}, 2);
            } else if constexpr (std::is_same_v<T, op::MouseMove>) {
                const auto [px, py] = x.clamp_point(o.x, o.y);
                x.api->fake_motion(x.display, DefaultScreen(x.display), px, py, CurrentTime);
                x.api->flush(x.display);
                if (auto done = x.finish("mouse move"); !done) return std::unexpected(done.error());
                return result::Ok{};
            } else if constexpr (std::is_same_v<T, op::Scroll>) {
                return x.scroll(o);
            } else if constexpr (std::is_same_v<T, op::Type>) {
                return x.type_text(o.text);
            } else if constexpr (std::is_same_v<T, op::Key>) {
                return x.key_combo(o);
            } else if constexpr (std::is_same_v<T, op::Screenshot>) {
                // The lock goes along so that screenshot() can release it once the pixels are in
                // memory.
                return x.screenshot(o, lock, cancel);
            } else if constexpr (std::is_same_v<T, op::AxTree>) {
                auto app = x.frontmost();
                AxTreeSnapshot tree;
                tree.app_id = app && *app ? **app : std::string();
                tree.root.role = "Application";
                return result::AxTree{std::move(tree)};
            } else if constexpr (std::is_same_v<T, op::FrontmostApp>) {
                auto app = x.frontmost();
                if (!app) return std::unexpected(app.error());
                return result::FrontmostApp{std::move(*app)};
            } else {
                return result::Ok{};
            }
        },
        op);
}

// Takes the same lock as execute(), so it waits for a running operation and may be the call that
// reconnects.
std::expected<std::optional<std::string>, CuaError> X11Backend::frontmost_app() {
    const std::lock_guard lock(m_impl->mutex);
    if (auto ready = m_impl->ready(); !ready) return std::unexpected(ready.error());
    return m_impl->frontmost();
}

} // namespace qorva_cua
