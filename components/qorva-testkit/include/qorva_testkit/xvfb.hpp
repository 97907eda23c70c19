#pragma once
// A virtual X server for tests: Xvfb on a display number it picks itself (never the user's
// display), and the test client program that shows a window on it.
//
//     auto server = qorva_testkit::Xvfb::start(640, 480);      // absent when Xvfb is not installed
//     if (!server) GTEST_SKIP() << "Xvfb is not installed";
//     server->display();                                       // ":123"
//
//     qorva_testkit::XClient client(QORVA_CUA_X_CLIENT, server->display(), {"--x", "100", "--y", "50"});
//     client.wait_for("ready");                                // the window is mapped and focused
//     client.wait_for("button_press 1 110 60");                // a line the client printed
//
// The server and the client are ended (their process groups killed) when their objects go.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qorva_testkit {

class Xvfb {
public:
    /// Starts Xvfb with one screen of `width`×`height` at depth 24, no TCP listener, and waits
    /// until it has chosen its display. Absent when Xvfb cannot be started.
    [[nodiscard]] static std::optional<Xvfb> start(std::uint32_t width, std::uint32_t height);

    Xvfb(Xvfb&& other) noexcept;
    Xvfb& operator=(Xvfb&& other) noexcept;
    Xvfb(const Xvfb&) = delete;
    ~Xvfb();

    /// ":N".
    [[nodiscard]] const std::string& display() const { return m_display; }

private:
    Xvfb(int pid, std::string display) : m_pid(pid), m_display(std::move(display)) {}
    int m_pid = -1;
    std::string m_display;
};

/// A child program whose standard output is read line by line in the background.
class XClient {
public:
    XClient(const std::string& program, const std::string& display, const std::vector<std::string>& args);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    /// Waits (up to `limit`) until a line equal to `line` has been printed; false when it was not.
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Waits until at least `count` lines have been printed after the "ready" line.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Every line printed so far, in order.
    [[nodiscard]] std::vector<std::string> lines() const;
    /// The lines printed after "ready", in order.
    [[nodiscard]] std::vector<std::string> events() const;
    /// Forgets the lines printed so far (the "ready" line excepted).
    void clear_events();
    [[nodiscard]] int pid() const { return m_pid; }

private:
    struct Shared;
    int m_pid = -1;
    std::shared_ptr<Shared> m_shared;
    std::thread m_reader;
};

} // namespace qorva_testkit
