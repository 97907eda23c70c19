/*
 * Drives the core engine end to end: WAT text becomes a wasm binary through guest_core_module, is
 * compiled to a CompiledModule, instantiated in a Store and called through its exports. Each test
 * fixes one rule of the engine: the table cap, the say of the store's hook over memory growth, the
 * spending of fuel, the epoch deadline, refused modules and stable function references. Exports
 * are addressed by position, so the order of exports in the WAT is part of each test. The stores
 * read one shared epoch counter, which has to be zero again when a test ends.
 */
#include "runtime/core_engine.hpp"

#include "guest_components.hpp"

#include <gtest/gtest.h>

namespace qorva_plugin_wasm::runtime::core {
namespace {

// Returns null for two different reasons. If the WAT cannot be turned into bytes, the running test
// is marked as failed, so a broken tool cannot pass for a refusal by the engine. If the engine
// refuses the module, only the error text is handed back, and the caller decides whether that was
// expected.
std::shared_ptr<const CompiledModule> compile(const std::string& wat, std::string* error = nullptr) {
    auto bytes = testing::guest_core_module({.wat = wat});
    if (!bytes) {
        ADD_FAILURE() << bytes.error();
        return nullptr;
    }
    std::shared_ptr<const CompiledModule> module;
    std::string e;
    if (!CompiledModule::compile(bytes->data(), bytes->size(), module, e)) {
        if (error) *error = e;
        return nullptr;
    }
    return module;
}

struct Instance {
    std::vector<Extern> exports;
    std::string error;
};

// Passes no imports, so it suits only modules that need none. After a failure the exports are
// empty, so check the error before indexing them.
Instance instantiate(Store& store, const CompiledModule& module) {
    Instance i;
    if (!store.instantiate(module, {}, i.exports, i.error)) i.exports.clear();
    return i;
}

// Read by the stores of all tests here. It stays at zero except in the deadline case, so a store
// whose deadline is the largest 64-bit value is never interrupted.
std::atomic<std::uint64_t> epoch{0};

TEST(CoreEngine, TablesAreCappedAtTenThousandElements) {
    auto small = compile("(module (table 10000 funcref))");
    auto large = compile("(module (table 10001 funcref))");
    ASSERT_TRUE(small && large);
    Store store(epoch, 1'000'000, ~std::uint64_t(0), {});
    EXPECT_EQ(instantiate(store, *small).error, "");
    EXPECT_EQ(instantiate(store, *large).error, "table limit exceeded: initial table of 10001 elements refused");

    // Starting one element below the cap tests both sides of it. The first growth by one reaches
    // 10000 and returns the old size, 9999. The second would need 10001 and returns -1, seen as
    // 0xffffffff, while the call itself still succeeds because a refused table.grow is a result
    // and not a trap.
    auto grow = compile(R"((module (table 9999 funcref)
        (func (export "grow") (param i32) (result i32) (table.grow 0 (ref.null func) (local.get 0)))))");
    ASSERT_TRUE(grow);
    Instance g = instantiate(store, *grow);
    ASSERT_EQ(g.error, "");
    std::vector<RawValue> results;
    std::string error;
    ASSERT_TRUE(store.call(g.exports[0], {1}, results, error)) << error;
    EXPECT_EQ(results[0], 9999u);
    ASSERT_TRUE(store.call(g.exports[0], {1}, results, error)) << error;
    EXPECT_EQ(results[0], 0xffffffffu);
}

TEST(CoreEngine, MemoryGrowthAsksTheStore) {
    auto module = compile(R"((module (memory 1)
        (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))");
    ASSERT_TRUE(module);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    // The hook receives byte sizes, not page counts, and allows at most three pages. It writes to
    // a local vector by reference, so that vector is declared before the store and outlives it.
    StoreHooks hooks{[&](std::uint64_t current, std::uint64_t desired) {
                         asked.emplace_back(current, desired);
                         return desired <= 3 * page_bytes;
                     },
                     {}};
    Store store(epoch, 1'000'000, ~std::uint64_t(0), hooks);
    Instance i = instantiate(store, *module);
    ASSERT_EQ(i.error, "");
    std::vector<RawValue> results;
    std::string error;
    ASSERT_TRUE(store.call(i.exports[0], {2}, results, error)) << error;
    EXPECT_EQ(results[0], 1u);
    ASSERT_TRUE(store.call(i.exports[0], {1}, results, error)) << error;
    EXPECT_EQ(results[0], 0xffffffffu);
    // Creating the memory already asks once, from 0 to one page. Growing by two asks for three
    // pages and is allowed; growing by one more asks for four, is recorded as well, and is
    // refused.
    EXPECT_EQ(asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {0, page_bytes}, {page_bytes, 3 * page_bytes}, {3 * page_bytes, 4 * page_bytes}}));
}

TEST(CoreEngine, LoopsAndRecursionSpendFuel) {
    auto module = compile(R"((module
        (func (export "spin") (loop (br 0)))
        (func $down (export "recurse") (param i32) (result i32)
          (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
            (else (call $down (i32.sub (local.get 0) (i32.const 1))))))
        (func (export "count") (param i32) (result i32) (local i32)
          (loop (local.set 1 (i32.add (local.get 1) (i32.const 1)))
                (br_if 0 (i32.lt_u (local.get 1) (local.get 0))))
          (local.get 1))))");
    ASSERT_TRUE(module);
    std::vector<RawValue> results;
    std::string error;
    {
        // The loop has no exit, so the call can only end when the fuel runs out, which must leave
        // exactly zero.
        Store store(epoch, 100'000, ~std::uint64_t(0), {});
        Instance i = instantiate(store, *module);
        EXPECT_FALSE(store.call(i.exports[0], {}, results, error));
        EXPECT_EQ(error, "all fuel consumed");
        EXPECT_EQ(store.fuel_remaining(), 0u);
    }
    {
        // There is no loop in this function, so the 500 nested calls must themselves cost enough
        // to use up 1000 units.
        Store store(epoch, 1'000, ~std::uint64_t(0), {});
        Instance i = instantiate(store, *module);
        EXPECT_FALSE(store.call(i.exports[1], {500}, results, error));
        EXPECT_EQ(error, "all fuel consumed");
    }
    {
        // A loop that ends within its budget must return the right count and still have been
        // charged for it.
        Store store(epoch, 100'000, ~std::uint64_t(0), {});
        Instance i = instantiate(store, *module);
        ASSERT_TRUE(store.call(i.exports[2], {1000}, results, error)) << error;
        EXPECT_EQ(results[0], 1000u);
        EXPECT_LT(store.fuel_remaining(), 100'000u);
    }
    {
        // A deadline already reached stops the code at its first check.
        epoch.store(5);
        // The fuel is set high so that the deadline stops the endless loop first. Epoch 5 against
        // deadline 5 shows that an equal value already counts as reached.
        Store store(epoch, 100'000'000, 5, {});
        Instance i = instantiate(store, *module);
        EXPECT_FALSE(store.call(i.exports[0], {}, results, error));
        EXPECT_EQ(error, "interrupt: epoch deadline reached");
        // Without this reset, later tests in the same process would start from epoch 5.
        epoch.store(0);
    }
}

TEST(CoreEngine, GuestsMayNotImportTheMeteringModule) {
    std::string error;
    EXPECT_FALSE(compile(R"((module (import "qorva:metering" "refill" (func (result i64)))))", &error));
    EXPECT_EQ(error, "import from reserved module `qorva:metering`");
    // The text itself is valid for wat2wasm, so the refusal has to come from the engine. Only the
    // mention of memory64 is checked, not the full message.
    EXPECT_FALSE(compile(R"((module (memory i64 1)))", &error));
    EXPECT_NE(error.find("memory64"), std::string::npos) << error;
}

TEST(CoreEngine, ElementSegmentsAndExportsKeepTheirFunctionsAfterRenumbering) {
    // The import takes function index 0, which makes $a index 1 and $b index 2. If the engine
    // shifts these indices, the element segment, the exports and the direct calls must all shift
    // with them, or the calls below reach the wrong function.
    auto module = compile(R"((module
        (import "env" "f" (func $imported (result i32)))
        (table 2 funcref)
        (elem (i32.const 0) $a $b)
        (type $t (func (result i32)))
        (func $a (result i32) (i32.const 11))
        (func $b (result i32) (i32.const 22))
        (func (export "via_table") (param i32) (result i32) (call_indirect (type $t) (local.get 0)))
        (func (export "direct") (result i32) (i32.add (call $b) (call $imported)))))");
    ASSERT_TRUE(module);
    ASSERT_EQ(module->imports().size(), 1u);
    EXPECT_EQ(module->imports()[0].name, "f");
    Store store(epoch, 1'000'000, ~std::uint64_t(0), {});
    // The host function writes its result to the out array, and the empty string it returns
    // signals success.
    Extern host = store.host_function({{}, {ValueType::I32}}, [](Store&, const RawValue*, RawValue* out) {
        out[0] = 100;
        return std::string();
    });
    std::vector<Extern> exports;
    std::string error;
    ASSERT_TRUE(store.instantiate(*module, {host}, exports, error)) << error;
    std::vector<RawValue> results;
    ASSERT_TRUE(store.call(exports[0], {0}, results, error)) << error;
    EXPECT_EQ(results[0], 11u);
    ASSERT_TRUE(store.call(exports[0], {1}, results, error)) << error;
    EXPECT_EQ(results[0], 22u);
    // $b gives 22 and the host function gives 100, so 122 proves that both direct calls reached
    // their targets.
    ASSERT_TRUE(store.call(exports[1], {}, results, error)) << error;
    EXPECT_EQ(results[0], 122u);
}

} // namespace
} // namespace qorva_plugin_wasm::runtime::core
