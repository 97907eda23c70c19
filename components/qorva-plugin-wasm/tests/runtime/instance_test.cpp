/*
 * Runs the C guest as a full component: it is parsed, instantiated against a host interface made
 * of stubs, and called through its typed metadata and execute exports. The harness owns the epoch,
 * the host functions and the captured log lines, so it has to outlive the store and the instance.
 * Values cross the boundary as generic Value trees, and the test reads record fields by position.
 */
#include "runtime/instance.hpp"

#include "guest_components.hpp"
#include "runtime/component.hpp"
#include "runtime/world.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qorva_plugin_wasm::runtime {
namespace {

using testing::guest_component;

// The handler for log keeps a pointer to this object. The atomic member rules out copying and
// moving, so that pointer stays valid for the harness's lifetime.
struct Harness {
    std::atomic<std::uint64_t> epoch{0};
    std::vector<std::string> logged;
    HostInterface host;

    Harness() {
        host.name = std::string(world::host_interface);
        // Each host function the world lists gets a handler, so none is absent at instantiation.
        // Those other than log answer with an error if the guest calls them.
        for (const auto& f : world::host_functions()) {
            HostFunction h{std::string(f.name), f.type, nullptr};
            if (f.name == "log") {
                h.handler = [this](std::vector<Value>& params) -> std::expected<std::vector<Value>, std::string> {
                    logged.push_back(params.at(0).bytes + ":" + params.at(1).bytes);
                    return std::vector<Value>{};
                };
            } else {
                h.handler = [](std::vector<Value>&) -> std::expected<std::vector<Value>, std::string> {
                    return std::unexpected(std::string("not provided in this test"));
                };
            }
            host.functions.push_back(std::move(h));
        }
    }
};

// The reference points at the type held by the world's table, not at a copy. An unknown name
// throws, which fails the test.
const FuncType& tool_type(std::string_view name) {
    for (const auto& f : world::tool_functions()) {
        if (f.name == name) return *f.type;
    }
    throw std::runtime_error("no such function");
}

TEST(ComponentInstance, InstantiatesTheGuestAndCallsMetadataAndExecute) {
    auto bytes = guest_component();
    if (!bytes) GTEST_SKIP() << bytes.error();
    auto component = parse_component(*bytes);
    ASSERT_TRUE(component) << component.error();

    Harness harness;
    // The harness epoch stays at 0, so the deadline of 120 is not reached and only the fuel bounds
    // the guest.
    core::Store store(harness.epoch, 500'000'000, 120, {});
    auto instance = ComponentInstance::instantiate(**component, {harness.host}, store, {});
    ASSERT_TRUE(instance) << instance.error().display_chain();

    auto metadata = (*instance)->typed_export(std::string(world::tool_interface), "metadata", tool_type("metadata"));
    ASSERT_TRUE(metadata) << metadata.error().display_chain();
    auto meta = (*instance)->call(*metadata, {});
    ASSERT_TRUE(meta) << meta.error();
    ASSERT_EQ(meta->size(), 1u);
    EXPECT_EQ(meta->at(0).items.at(0).bytes, "guest_tool");
    // Field 3 is a variant: case 5 carrying the text "custom" as its payload.
    EXPECT_EQ(meta->at(0).items.at(3), Value::of_case(5, Value::of_bytes("custom")));
    EXPECT_EQ(meta->at(0).items.at(5).bits, 4096u);
    EXPECT_EQ(meta->at(0).items.at(6).bits, 1u);

    auto execute = (*instance)->typed_export(std::string(world::tool_interface), "execute", tool_type("execute"));
    ASSERT_TRUE(execute) << execute.error().display_chain();
    // The record's first field tells the guest what to do: "log:warn:hello" makes it call the
    // host's log with "warn" and "hello", which the harness stores as "warn:hello".
    Value input = Value::of_items({Value::of_bytes("log:warn:hello"), Value::of_bytes("c1"), Value::of_case(0)});
    auto out = (*instance)->call(*execute, {input});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->at(0).bits, 0u);
    EXPECT_EQ(out->at(0).items.at(0).items.at(0).bytes, "logged");
    EXPECT_EQ(harness.logged, (std::vector<std::string>{"warn:hello"}));
}

} // namespace
} // namespace qorva_plugin_wasm::runtime
