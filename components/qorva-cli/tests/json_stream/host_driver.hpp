#pragma once
// A host for the end-to-end tests of `--json-stream`: runs the real program with its standard
// input and output on pipes, writes commands as JSON lines and reads the events back line by
// line as they arrive.

#include "cli_process.hpp"

#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli::testing {

class HostDriver {
public:
    /// Starts `quorvel-core --json-stream` with `args` after the option.
    explicit HostDriver(std::vector<std::string> args, const CliOptions& options = {}) {
        auto [tx, rx] = qorva_runtime::unbounded_channel<std::string>();
        m_lines = std::move(rx);
        args.insert(args.begin(), "--json-stream");
        auto builder = cli_builder(args, options);
        builder.stdin_pipe().stdout_lines(
            [tx = std::move(tx)](std::string_view line) mutable { (void)tx.send(std::string(line)); });
        auto child = builder.spawn();
        if (!child) {
            ADD_FAILURE() << child.error().display();
            return;
        }
        m_child.emplace(std::move(*child));
    }

    /// Writes one command line.
    void send(const nlohmann::json& command) { send_line(command.dump()); }
    void send_line(const std::string& line) {
        ASSERT_TRUE(m_child && m_child->stdin_writer() != nullptr);
        auto written =
            m_child->stdin_writer()->write(line + "\n", qorva_runtime::CancelToken::never());
        ASSERT_TRUE(written.has_value()) << written.error().display();
    }
    /// The host's input ends.
    void close_input() {
        if (m_child && m_child->stdin_writer() != nullptr) m_child->stdin_writer()->close();
    }

    /// Sends `signal_number` to the program (not to its group).
    void signal(int signal_number) {
        ASSERT_TRUE(m_child);
        ASSERT_EQ(::kill(m_child->pid(), signal_number), 0);
    }

    /// The next event line, raw; nothing when the output ended or none came in time.
    std::optional<std::string> next_line(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        auto line = m_lines.recv_for(wait, qorva_runtime::CancelToken::never());
        if (!line) return std::nullopt;
        m_seen.push_back(*line);
        return *line;
    }
    /// The next event, parsed.
    nlohmann::json next() {
        auto line = next_line();
        if (!line) {
            ADD_FAILURE() << "no further event; seen so far:\n" << seen_text();
            return nlohmann::json::object();
        }
        auto value = nlohmann::json::parse(*line, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << *line;
        return value;
    }
    /// The next event, which must be of `type`.
    nlohmann::json expect(const std::string& type) {
        auto event = next();
        EXPECT_EQ(event.value("type", ""), type) << event.dump() << "\nseen:\n" << seen_text();
        return event;
    }
    /// Events up to and including the first of `type`.
    std::vector<nlohmann::json> until(const std::string& type) {
        std::vector<nlohmann::json> events;
        for (int i = 0; i < 10000; ++i) {
            auto line = next_line();
            if (!line) {
                ADD_FAILURE() << "no " << type << " event; seen:\n" << seen_text();
                break;
            }
            events.push_back(nlohmann::json::parse(*line));
            if (events.back().value("type", "") == type) break;
        }
        return events;
    }

    struct Finished {
        int code = -1;
        /// Event lines that arrived after the last one read.
        std::vector<std::string> rest;
        std::string err;
    };
    /// Closes the input, waits for the program and collects what is left.
    Finished finish() {
        close_input();
        Finished done;
        if (!m_child) return done;
        auto output = m_child->wait(qorva_runtime::CancelToken::never());
        if (!output) {
            ADD_FAILURE() << output.error().display();
            return done;
        }
        done.code = output->status.code().value_or(-1);
        done.err = output->err.bytes;
        while (auto line = m_lines.try_recv()) done.rest.push_back(*line);
        return done;
    }

    [[nodiscard]] std::string seen_text() const {
        std::string out;
        for (const auto& line : m_seen) out += line + "\n";
        return out;
    }

private:
    std::optional<qorva_runtime::Process> m_child;
    qorva_runtime::Receiver<std::string> m_lines;
    std::vector<std::string> m_seen;
};

/// The type names of `events`, in order.
inline std::vector<std::string> types_of(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> types;
    for (const auto& event : events) types.push_back(event.value("type", ""));
    return types;
}

} // namespace qorva_cli::testing
