/*
 * Runs the process-wide channel bootstrap against a temporary home directory holding one Signal
 * channel whose program does not exist. The same call is made three times: to create the manager,
 * to share it while a handle is alive, and to create another once the handles are gone. Captured
 * log records show which path was taken, so the capture is cleared before the second and the third
 * call.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <qorva_agent/channels/process_channels.hpp>
#include <qorva_base/log.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

TEST(ProcessChatChannels, TheFirstBootstrapRegistersAndLaterOnesShare) {
    qorva_testkit::TempDir home("qorva-process-channels");
    const auto dir = home.path() / ".quorvel" / "channels";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "signal.toml")
        << "name = \"signal\"\nplatform = \"signal\"\n[options]\n"
           "signal_cli_path = \"/nonexistent/signal-cli\"\naccount = \"+1\"\n";
    // HOME points into the temporary directory, so the "~/.quorvel/channels" of the log text
    // resolves to the file written above and not to the developer's own channels.
    qorva_base::MapEnvironment env{{"HOME", home.path().string()}};
    auto credentials =
        std::make_shared<qorva_config::PlainFileStore>(home.path() / "credentials.toml");
    // The capture has to exist before the bootstrap runs, or the records compared below would be
    // missed.
    qorva_base::LogCapture logs;
    auto first = qorva_agent::channels::process_chat_channels(credentials, env);
    ASSERT_NE(first.manager, nullptr);
    EXPECT_TRUE(first.created);
    EXPECT_EQ(first.registered, 1u);
    // The channel's start failed (no such program): logged, and the agent goes on.
    std::vector<std::string> lines;
    for (const auto& r : logs.records_for("qorva_agent::bootstrap"))
        lines.push_back(r.message);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "F-014: channels auto-registered from ~/.quorvel/channels",
                  "F-014: channel_manager.start_all() failed; inbound polling may be partial"}));

    logs.clear();
    auto second = qorva_agent::channels::process_chat_channels(credentials, env);
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.manager, first.manager);
    // The sharing call reports the count of the manager it found; it does not register the channel
    // again, which the empty registry log below confirms.
    EXPECT_EQ(second.registered, 1u);
    EXPECT_TRUE(logs.records_for("qorva_agent::bootstrap").empty());
    EXPECT_TRUE(logs.records_for("qorva_channels_registry").empty());

    // Once every holder is gone, the next bootstrap makes a new manager; without a credentials
    // store it registers nothing but still starts the (empty) manager.
    first = {};
    // Both handles have to go: either one alone would keep the old manager alive, and the third
    // call would then share it and report created as false.
    second = {};
    logs.clear();
    auto third = qorva_agent::channels::process_chat_channels(nullptr, env);
    EXPECT_TRUE(third.created);
    EXPECT_EQ(third.registered, 0u);
    lines.clear();
    for (const auto& r : logs.records_for("qorva_agent::bootstrap"))
        lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "F-014: channel_manager.start_all() complete — inbound polling active"}));
}

} // namespace
