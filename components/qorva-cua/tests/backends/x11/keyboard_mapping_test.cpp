// A helper of x11_backend_test.cpp, kept apart from gtest: the X headers define macros (None,
// Bool, Status) that break gtest's own names.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace qorva_cua::testing {

std::vector<unsigned long> keyboard_mapping(const std::string& display_name) {
    XkbIgnoreExtension(True);
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return {};
    int min = 0;
    int max = 0;
    XDisplayKeycodes(display, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<unsigned long> out(syms, syms + static_cast<std::size_t>((max - min + 1) * per));
    XFree(syms);
    XCloseDisplay(display);
    return out;
}

} // namespace qorva_cua::testing
