/*
 * Checks how the file tools are wired together, not what each one can do. One guard goes into the
 * factories and one cache into the registry, and the tools are then fetched from that registry by
 * name and called. The test holds only if Write and Edit share what they know of a file and Read
 * obeys the guard.
 */
#include <qorva_tools/files/file_tools.hpp>

#include "files/file_test_support.hpp"

#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/read_cache.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using qorva_tools::ToolKind;

TEST(FileToolsTest, FactoriesBuildTheSixToolsSharingTheCacheAndTheGuard) {
    qorva_testkit::TempDir dir;
    const auto denied = dir.write("secret.toml", "k = 1\n");
    auto guard = std::make_shared<const qorva_tools::PathGuard>(
        qorva_tools::PathGuardOptions{.denied_files = {denied}, .environment = nullptr});
    qorva_tools::ToolFactories factories;
    qorva_tools::set_file_tool_factories(factories, guard);
    for (auto kind : {ToolKind::Read, ToolKind::Write, ToolKind::Edit, ToolKind::Glob,
                      ToolKind::Grep, ToolKind::Git}) {
        EXPECT_TRUE(factories.has(kind));
    }

    auto cache = std::make_shared<qorva_tools::FileCache>(100, 1 << 20);
    auto core = qorva_tools::register_core_tools(factories, cache, dir.path(),
                                                 qorva_tools::RepoMapSwitch::Off);
    // Git has a factory, as the loop above checks, yet is absent from these names. The comparison
    // of vectors fixes the order too, with Grep before Glob.
    EXPECT_EQ(core->tool_names(),
              (std::vector<std::string>{"Read", "Write", "Edit", "Grep", "Glob"}));

    // Write then Edit without a Read: both hold the registry's cache.
    const auto path = dir.file("shared.txt");
    auto write = core->find("Write");
    auto edit = core->find("Edit");
    auto read = core->find("Read");
    // Fatal on failure, because without the written file the Edit below would fail for a reason
    // that has nothing to do with the cache.
    ASSERT_FALSE(write->execute({{"file_path", path.string()}, {"content", "a"}}).is_error);
    EXPECT_FALSE(
        edit->execute({{"file_path", path.string()}, {"old_string", "a"}, {"new_string", "b"}})
            .is_error);
    // The guard given to the factories refuses the configured file.
    EXPECT_EQ(read->execute({{"file_path", denied.string()}}).output,
              "Refused to read " + denied.string() +
                  ": path targets a protected control file of quorvel-core (credentials); change it "
                  "through quorvel-core's own commands: \"" +
                  denied.string() + "\"");
}

} // namespace
