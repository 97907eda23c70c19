// The builder's extra directories and memory observer.

#include <qorva_agent/engine/builder.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace qe = qorva_agent::engine;

// An observer that does nothing. The tests compare its pointer and never look for a call.
class NoteOps final : public qorva_memory::MemoryOpObserver {
public:
    void on_op(std::string_view, std::string_view, std::string_view, std::uint64_t, bool) override {}
};

TEST(AgentBuilder, AFreshBuilderHoldsNothingToSupply) {
    const qe::AgentBuilder builder;
    EXPECT_EQ(builder.ready_provider, nullptr);
    EXPECT_FALSE(builder.provider_factory);
    EXPECT_FALSE(builder.resumed_session.has_value());
    EXPECT_EQ(builder.observer, nullptr);
    EXPECT_TRUE(builder.extra_dirs.empty());
    // With neither a ready provider nor a factory, asking for one gives null.
    EXPECT_EQ(builder.supplied_provider(), nullptr);
}

TEST(AgentBuilder, ExtraDirectoriesAreKeptInOrderAndOnlyDirectoriesAreUsed) {
    qorva_testkit::TempDir dir;
    const auto first = dir.make_dir("first");
    // A path that exists but is no directory, to be told apart from the missing path added below.
    const auto file = dir.write("plain.txt", "not a directory");
    const auto second = dir.make_dir("second");
    const auto other = dir.make_dir("other");
    auto observer = std::make_shared<NoteOps>();
    auto replaced = std::make_shared<NoteOps>();
    auto builder = qe::AgentBuilder{}
                       .with_extra_dir(first, "skills")
                       .with_extra_dir(file, "skills")
                       .with_extra_dir(dir.file("missing"), "skills")
                       .with_extra_dir(other, "notes")
                       .with_extra_dir(second, "skills")
                       .with_observer(replaced)
                       .with_observer(observer);
    // Adding checks nothing: the plain file and the missing path are kept beside the three
    // directories.
    EXPECT_EQ(builder.extra_dirs.size(), 5U);
    EXPECT_EQ(builder.extra_dirs[3], (qe::ExtraDir{other, "notes"}));
    // The filter works when the list is asked for. Of the four `skills` entries the file and the
    // missing path drop out, and the rest keep the order in which they were added.
    EXPECT_EQ(builder.existing_dirs("skills"), (std::vector<std::filesystem::path>{first, second}));
    EXPECT_EQ(builder.existing_dirs("notes"), (std::vector<std::filesystem::path>{other}));
    EXPECT_TRUE(builder.existing_dirs("other").empty());
    // The second observer took the place of the first.
    EXPECT_EQ(builder.observer, observer);
}

} // namespace
