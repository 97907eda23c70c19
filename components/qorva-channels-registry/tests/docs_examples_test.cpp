// The channel files of docs/channels.md, copied as a reader copies them: every one registers.

#include <qorva_channels_registry/registry.hpp>

#include <qorva_channels/manager/manager.hpp>
#include <qorva_testkit/doc_examples.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

// Each example is checked twice: parsed alone from its text, where a failure names the file, then
// written to a temporary directory and registered from disk together with the rest.
TEST(ChannelDocs, EveryExampleFileRegistersOneChannelOfItsPlatform) {
    const std::string page = qorva_testkit::read_text_file(fs::path(QORVA_SOURCE_DIR) / "docs" / "channels.md");
    ASSERT_FALSE(page.empty());
    qorva_testkit::TempDir dir;
    std::set<std::string> platforms;
    std::size_t files = 0;
    for (const auto& file : qorva_testkit::doc_files(page)) {
        if (!file.path.starts_with("channels/")) continue;
        const fs::path path = dir.path() / file.path;
        fs::create_directories(path.parent_path());
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // registration reads the directory.
        std::ofstream(path) << file.text;
        auto record = qorva_channels_registry::read_channel_record(file.text);
        ASSERT_TRUE(record) << file.path << ": " << record.error();
        platforms.insert(record->platform);
        // Counts examples, not distinct paths: two with the same path would leave one file on
        // disk, and the registered count would fall short.
        ++files;
    }
    // One example for each platform the factory table knows.
    for (const char* platform : {"slack", "telegram", "email", "discord", "sms", "whatsapp", "signal", "matrix", "msteams"}) {
        EXPECT_TRUE(platforms.contains(platform)) << platform;
        EXPECT_TRUE(qorva_channels_registry::channel_factory_for(platform)) << platform;
    }
    qorva_channels::ChannelManager manager;
    auto count = qorva_channels_registry::auto_register_channels(dir.path() / "channels", manager, nullptr);
    ASSERT_TRUE(count) << count.error().display();
    // A skipped file does not make the run fail, so it shows up only as a difference between these
    // counts.
    EXPECT_EQ(*count, files);
    EXPECT_EQ(manager.channel_count(), files);
}

} // namespace
