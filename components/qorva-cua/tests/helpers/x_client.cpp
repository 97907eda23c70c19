// The test client of the X11 backend's tests: shows one window at a known place, takes the
// input focus, names itself, optionally paints a picture, and prints one line per event:
//   ready
//   motion X Y
//   button_press B X Y STATE / button_release B X Y STATE     (root coordinates, modifier mask)
//   key_press KEYSYM TEXT STATE / key_release KEYSYM TEXT STATE (keysym in hex, its character)
// Options: --x --y --width --height, --class INSTANCE, --pid (sets _NET_WM_PID), --active
// (sets the root's _NET_ACTIVE_WINDOW to the window), --paint FILE (an RGBA file: width and
// height as decimal text on the first line, then the pixels).

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string utf8_of_keysym(KeySym sym) {
    unsigned long cp = 0;
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) {
        cp = sym;
    } else if ((sym & 0xff000000ul) == 0x01000000ul) {
        cp = sym & 0x00fffffful;
    } else {
        return "-";
    }
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
    if (out == " ") return "space";
    return out;
}

void line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    int x = 0;
    int y = 0;
    unsigned width = 200;
    unsigned height = 100;
    std::string instance = "qorva-test-client";
    bool set_pid = false;
    bool set_active = false;
    std::string paint;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--x") x = std::atoi(next().c_str());
        else if (arg == "--y") y = std::atoi(next().c_str());
        else if (arg == "--width") width = static_cast<unsigned>(std::atoi(next().c_str()));
        else if (arg == "--height") height = static_cast<unsigned>(std::atoi(next().c_str()));
        else if (arg == "--class") instance = next();
        else if (arg == "--pid") set_pid = true;
        else if (arg == "--active") set_active = true;
        else if (arg == "--paint") paint = next();
    }

    // The core keyboard mapping (and its MappingNotify) is what the backend changes.
    XkbIgnoreExtension(True);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        line("error cannot open display");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(display, screen);
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask |
                            ExposureMask | StructureNotifyMask;
    const Window window = XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    std::string class_name = "QorvaTestClient";
    XClassHint hint{instance.data(), class_name.data()};
    XSetClassHint(display, window, &hint);
    if (set_pid) {
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (set_active) {
        XChangeProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
    }

    XImage* picture = nullptr;
    std::vector<char> pixels;
    if (!paint.empty()) {
        std::ifstream in(paint, std::ios::binary);
        unsigned pw = 0;
        unsigned ph = 0;
        in >> pw >> ph;
        in.get();
        std::vector<unsigned char> rgba(static_cast<std::size_t>(pw) * ph * 4);
        in.read(reinterpret_cast<char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()));
        pixels.resize(rgba.size());
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            pixels[i] = static_cast<char>(rgba[i + 2]);
            pixels[i + 1] = static_cast<char>(rgba[i + 1]);
            pixels[i + 2] = static_cast<char>(rgba[i]);
            pixels[i + 3] = 0;
        }
        picture = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0, pixels.data(), pw, ph, 32,
                               0);
    }
    const GC gc = XCreateGC(display, window, 0, nullptr);
    XMapRaised(display, window);

    bool ready = false;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            break;
        case Expose:
            if (picture != nullptr) {
                XPutImage(display, window, gc, picture, 0, 0, 0, 0, static_cast<unsigned>(picture->width),
                          static_cast<unsigned>(picture->height));
            }
            XSync(display, False);
            if (!ready && event.xexpose.count == 0) {
                ready = true;
                line("ready");
            }
            break;
        case MappingNotify:
            XRefreshKeyboardMapping(&event.xmapping);
            break;
        case MotionNotify:
            line("motion " + std::to_string(event.xmotion.x_root) + " " + std::to_string(event.xmotion.y_root));
            break;
        case ButtonPress:
        case ButtonRelease:
            line(std::string(event.type == ButtonPress ? "button_press " : "button_release ") +
                 std::to_string(event.xbutton.button) + " " + std::to_string(event.xbutton.x_root) + " " +
                 std::to_string(event.xbutton.y_root) + " " + std::to_string(event.xbutton.state));
            break;
        case KeyPress:
        case KeyRelease: {
            KeySym sym = NoSymbol;
            char buffer[16];
            XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(sym));
            line(std::string(event.type == KeyPress ? "key_press " : "key_release ") + hex + " " +
                 utf8_of_keysym(sym) + " " + std::to_string(event.xkey.state));
            break;
        }
        default: break;
        }
    }
}
