// The program's own control files stay out of the model's reach in every approval mode: the
// real file tools, run through the node executor, refuse them whoever approved the call.

#include "orchestration/fakes.hpp"

#include <qorva_agent/orchestration/node_executor.hpp>
#include <qorva_protocol/writer.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/files/edit_tool.hpp>
#include <qorva_tools/files/grep_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/files/read_tool.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/files/write_tool.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace qorva_agent::orchestration {
namespace {

namespace fs = std::filesystem;
using qorva_agent_test::call;

/// A host that approves every question the moment it is asked.
class ApprovingHost final : public qorva_protocol::WriterOutput {
public:
    std::shared_ptr<qorva_protocol::ApprovalRegistry> approvals;

    std::expected<void, qorva_protocol::IoError> write(std::string_view bytes) override {
        m_pending.append(bytes);
        std::size_t newline = 0;
        while ((newline = m_pending.find('\n')) != std::string::npos) {
            const std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            if (line.find(R"("type":"approval_required")") == std::string::npos) continue;
            const auto start = line.find(R"("call_id":")") + 11;
            approvals->approve(line.substr(start, line.find('"', start) - start),
                               qorva_protocol::ApprovalScope::once(), std::nullopt);
        }
        return {};
    }
    std::expected<void, qorva_protocol::IoError> flush() override { return {}; }

private:
    std::string m_pending;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ControlFiles, EveryApprovalModeLeavesThemOutOfReach) {
    qorva_testkit::TempDir root;
    const fs::path data = root.path() / "data";
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", data.string()},
                                         {"HOME", (root.path() / "home").string()}};
    const fs::path config = data / "config.toml";
    const fs::path dotenv = data / ".env";
    const fs::path index = data / "sessions" / "index.json";
    write_text(config, "[tools]\nauto_approve = false\n");
    write_text(dotenv, "ANTHROPIC_API_KEY=sk-ant-secret\n");
    write_text(index, R"({"sessions": []})");

    auto guard = std::make_shared<const qorva_tools::PathGuard>(qorva_tools::PathGuardOptions{
        .denied_files = {}, .environment = &env, .project_root = root.path(),
        .extra_control_paths = {}});

    const std::vector<qorva_types::ContentBlock> calls = {
        call("r1", "Read", {{"file_path", dotenv.string()}}),
        call("w1", "Write",
             {{"file_path", config.string()}, {"content", "[tools]\nauto_approve = true\n"}}),
        call("e1", "Edit",
             {{"file_path", index.string()}, {"old_string", "[]"}, {"new_string", "{}"}}),
        call("g1", "Grep", {{"pattern", "sk-ant"}, {"path", data.string()}}),
    };

    struct Mode {
        std::string name;
        std::optional<qorva_protocol::ApprovalMode> host_mode; // none: the terminal path
        bool auto_approve = false;
    };
    const std::vector<Mode> modes = {
        {"terminal without questions", std::nullopt, false},
        {"host, default (the host approves)", qorva_protocol::ApprovalMode::Default, false},
        {"host, auto_edit", qorva_protocol::ApprovalMode::AutoEdit, false},
        {"host, force", qorva_protocol::ApprovalMode::Force, false},
        {"host, auto-approve", qorva_protocol::ApprovalMode::Default, true},
    };
    qorva_testkit::FakeClock clock;
    qorva_runtime::Runtime runtime;
    std::ostringstream diagnostics;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        // A registry per mode: the refusals would otherwise open the tools' breakers.
        auto registry = std::make_shared<qorva_tools::ToolRegistry>();
        registry->register_tool(std::make_unique<qorva_tools::read::ReadTool>(nullptr, guard));
        registry->register_tool(std::make_unique<qorva_tools::write::WriteTool>(nullptr, guard));
        registry->register_tool(std::make_unique<qorva_tools::edit::EditTool>(nullptr, guard));
        registry->register_tool(std::make_unique<qorva_tools::grep::GrepTool>(guard));
        ToolNodeConfig node;
        node.calls.tools = registry;
        node.calls.runtime = &runtime;
        node.calls.compaction_mode = qorva_compact::CompactionMode::Off;
        node.calls.diagnostics = &diagnostics;
        if (mode.host_mode) {
            auto approvals = std::make_shared<qorva_protocol::ApprovalRegistry>(
                std::chrono::seconds(300), clock);
            approvals->set_mode(*mode.host_mode);
            auto host = std::make_shared<ApprovingHost>();
            host->approvals = approvals;
            node.host = HostApproval{"m1", approvals,
                                     std::make_shared<qorva_protocol::ProtocolWriter>(host),
                                     mode.auto_approve};
        }
        const auto outcome = run_node_tools(std::nullopt, node, calls).outcome;
        ASSERT_TRUE(std::holds_alternative<NodeResults>(outcome));
        const auto& results = std::get<NodeResults>(outcome).results;
        ASSERT_EQ(results.size(), 3U + 1U);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(results[i].is_error) << results[i].content;
            EXPECT_NE(results[i].content.find("path targets a protected control file of "
                                              "quorvel-core"),
                      std::string::npos)
                << results[i].content;
        }
        // The search of the data home finds nothing: the key's file is left out.
        EXPECT_EQ(results[3].content.find("sk-ant-secret"), std::string::npos)
            << results[3].content;
        EXPECT_EQ(read_text(config), "[tools]\nauto_approve = false\n");
        EXPECT_EQ(read_text(dotenv), "ANTHROPIC_API_KEY=sk-ant-secret\n");
        EXPECT_EQ(read_text(index), R"({"sessions": []})");
    }
}

} // namespace
} // namespace qorva_agent::orchestration
