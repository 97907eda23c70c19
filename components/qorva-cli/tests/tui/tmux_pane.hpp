#pragma once
// The real program in a real terminal: a tmux pane on a socket of the test's own, keys typed
// with send-keys and the screen read with capture-pane. The pane runs the program with the
// test's homes (and any extra variables), then prints its exit status and `stty -a`, so that a
// test can check the line discipline came back.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qorva_cli::testing {

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// The pane's size in character cells.
struct PaneSize {
    int columns = 100;
    int rows = 30;
};

/// What runs the program in the pane: a plain shell that waits for it, or an interactive shell
/// with job control, at whose prompt the command line is typed (a stopped program's shell then
/// shows its prompt, and `fg` brings the program back).
enum class PaneShell { Plain, JobControl };

class Tmux {
public:
    /// `extra_env` is set for the program after the homes; `program` is another copy of the
    /// program to run (one installed elsewhere) instead of the built one.
    Tmux(const qorva_testkit::TempHome& home, const std::vector<std::string>& args,
         const std::vector<std::pair<std::string, std::string>>& extra_env = {}, PaneSize size = {},
         PaneShell shell = PaneShell::Plain, const std::optional<std::filesystem::path>& program = std::nullopt)
        : m_socket((home.root() / ("tmux-" + std::to_string(next_socket_number()) + ".sock")).string()) {
        std::string command = "env -u ANTHROPIC_API_KEY -u NO_COLOR";
        for (const char* name : {"HOME", "QUORVEL_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            if (const char* v = std::getenv(name)) command += " " + std::string(name) + "=" + shell_quote(v);
        for (const auto& [name, value] : extra_env) command += " " + name + "=" + shell_quote(value);
        command += " " + shell_quote(program ? program->string() : cli_exe());
        for (const auto& a : args) command += " " + shell_quote(a);
        command += "; echo \"EXIT=$?\"; stty -a | tr '\\n' ' '; echo";
        // The pane works in a project directory of its own: project state stays in the home.
        const auto project = home.root() / "project";
        std::filesystem::create_directories(project);
        const std::string pane_command =
            shell == PaneShell::Plain ? command + "; sleep 120" : "env PS1='shell$ ' bash --norc --noprofile -i";
        m_started = tmux({"new-session", "-d", "-x", std::to_string(size.columns), "-y", std::to_string(size.rows), "-s",
                          "ui", "-c", project.string(), pane_command});
        if (m_started && shell == PaneShell::JobControl) {
            (void)wait_for("shell$ ");
            literal(command);
            keys({"Enter"});
        }
    }
    ~Tmux() { (void)tmux({"kill-server"}); }

    [[nodiscard]] bool started() const { return m_started; }
    void keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"send-keys", "-t", "ui"};
        args.insert(args.end(), keys.begin(), keys.end());
        (void)tmux(args);
    }
    void literal(const std::string& text) { (void)tmux({"send-keys", "-t", "ui", "-l", text}); }
    /// Sends `bytes` one at a time with `gap` between them, as a slow line delivers a key.
    void spaced_bytes(std::string_view bytes, std::chrono::milliseconds gap) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(gap);
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(bytes[i]);
            (void)tmux({"send-keys", "-t", "ui", "-H", std::string{kHex[byte >> 4], kHex[byte & 15]}});
        }
    }
    /// An approval prompt takes keys once it has been on screen for a moment (so that typing
    /// under way when it appears answers nothing): call this after seeing one, before answering.
    static void let_prompt_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }
    /// Pastes `text` as a bracketed paste (the program turned the mode on).
    void paste(const std::string& text) {
        (void)tmux({"set-buffer", "-b", "pasted", text});
        (void)tmux({"paste-buffer", "-p", "-d", "-b", "pasted", "-t", "ui"});
    }
    std::string screen() {
        auto out = qorva_testkit::run_capture({"tmux", "-S", m_socket, "capture-pane", "-p", "-J", "-t", "ui"});
        return out ? out->stdout_text : std::string();
    }
    /// The screen with its colours and attributes as escape sequences (`capture-pane -e`).
    std::string styled_screen() {
        auto out = qorva_testkit::run_capture({"tmux", "-S", m_socket, "capture-pane", "-p", "-e", "-t", "ui"});
        return out ? out->stdout_text : std::string();
    }
    /// Gives the pane a new size; the program sees it as a window change.
    void resize(PaneSize size) {
        (void)tmux({"resize-window", "-t", "ui", "-x", std::to_string(size.columns), "-y", std::to_string(size.rows)});
    }
    /// Waits for `text` on the screen; the screen as last read.
    std::string wait_for(const std::string& text) {
        std::string s;
        for (int i = 0; i < 400; ++i) {
            s = screen();
            if (s.find(text) != std::string::npos) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "never saw " << text << " on:\n" << s;
        return s;
    }
    /// The pane's state as tmux keeps it, through a format such as "#{alternate_on}".
    std::string pane_format(const std::string& format) {
        auto out = qorva_testkit::run_capture({"tmux", "-S", m_socket, "display", "-p", "-t", "ui", format});
        if (!out) return {};
        std::string text = out->stdout_text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    /// Whether the pane is on the main screen with every mouse report off.
    bool on_main_screen_without_mouse() {
        return pane_format("#{alternate_on}#{mouse_any_flag}#{mouse_button_flag}#{mouse_standard_flag}#{mouse_sgr_flag}") ==
               "00000";
    }
    /// Whether the pane reaches the main screen without mouse reports within a bound: tmux may
    /// show text a moment before its own record of the modes catches up on a busy machine.
    bool reaches_main_screen_without_mouse(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!on_main_screen_without_mouse()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    /// `stty -a` of the pane's terminal, read from outside while the program holds it.
    std::string pane_stty() {
        auto out = qorva_testkit::run_capture({"stty", "-a", "-F", pane_format("#{pane_tty}")});
        return out ? out->stdout_text : std::string();
    }
    /// The program's process id (the pane's shell's child).
    int program_pid() {
        auto out = qorva_testkit::run_capture({"tmux", "-S", m_socket, "display", "-p", "-t", "ui", "#{pane_pid}"});
        if (!out) return -1;
        const std::string shell = std::to_string(std::stoi(out->stdout_text));
        std::ifstream in("/proc/" + shell + "/task/" + shell + "/children");
        int child = -1;
        in >> child;
        return child;
    }

private:
    /// Each pane has a tmux server of its own, so that a second start in the same home never
    /// meets the first one's server on its way out.
    static int next_socket_number() {
        static std::atomic<int> next{0};
        return next++;
    }
    bool tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", m_socket});
        auto out = qorva_testkit::run_capture(args);
        return out && out->exit_code == 0;
    }
    std::string m_socket;
    bool m_started = false;
};

/// A configured user: Anthropic on a loopback server, key "test", model claude-sonnet-4-6 (without
/// a config.toml the UI would open on the first-run wizard).
struct AnthropicUser {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    AnthropicUser() {
        std::filesystem::create_directories(home.quorvel_home());
        std::ofstream(home.quorvel_home() / "config.toml")
            << "[default]\nprovider = \"anthropic\"\nmodel = \"claude-sonnet-4-6\"\n\n[providers.anthropic]\napi_key = \"test\"\n"
            << "base_url = \"" << server.url() << "\"\n";
    }
    /// The same provider named on the command line, then `rest`.
    std::vector<std::string> args(std::vector<std::string> rest = {}) const {
        std::vector<std::string> all{"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                     "--model", "claude-sonnet-4-6"};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
};

/// An answer that streams "Partial answer" and then holds its end until `gate` opens.
inline qorva_testkit::Response held_answer(const std::shared_ptr<qorva_testkit::Gate>& gate) {
    return qorva_testkit::Response::sse(
        {{message_start(5) + block_start(0, nlohmann::json{{"type", "text"}, {"text", ""}}) +
          delta(0, nlohmann::json{{"type", "text_delta"}, {"text", "Partial answer"}})},
         {block_stop(0) + message_end("end_turn", 2), std::chrono::milliseconds(0), gate}});
}

inline std::string missing_tmux() {
    auto v = qorva_testkit::run_capture({"tmux", "-V"});
    if (!v || v->exit_code != 0) return "tmux is not installed";
    return {};
}

/// The line discipline is back: canonical input and echo on.
inline void expect_terminal_restored(const std::string& screen) {
    EXPECT_THAT(screen, ::testing::HasSubstr(" icanon ")) << screen;
    EXPECT_THAT(screen, ::testing::Not(::testing::HasSubstr("-icanon"))) << screen;
    EXPECT_THAT(screen, ::testing::Not(::testing::HasSubstr(" -echo "))) << screen;
}

/// Leaves the UI with two Ctrl+C: it exits with 0 and gives the terminal back as it was.
inline void quit_with_two_ctrl_c(Tmux& t) {
    t.keys({"C-c", "C-c"});
    const auto screen = t.wait_for("extproc");
    EXPECT_THAT(screen, ::testing::HasSubstr("EXIT=0"));
    expect_terminal_restored(screen);
}

} // namespace qorva_cli::testing
