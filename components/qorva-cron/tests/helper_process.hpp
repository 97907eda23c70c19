#pragma once
// Runs copies of the test helper (tests/helpers/cron_helper.cpp) side by side and waits for all.

#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/process.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorva_cron::testing {

/// Starts one helper per argument list at once, then waits for each; every one must exit 0.
inline void run_helpers_in_parallel(const std::vector<std::vector<std::string>>& arg_lists) {
    std::vector<qorva_runtime::Process> children;
    for (const auto& args : arg_lists) {
        auto child = qorva_runtime::ProcessBuilder(QORVA_CRON_HELPER).args(args).stderr_capture().spawn();
        ASSERT_TRUE(child) << child.error().display();
        children.push_back(std::move(*child));
    }
    for (auto& child : children) {
        auto output = child.wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(output);
        EXPECT_EQ(output->status.code(), 0) << output->err.bytes;
    }
}

} // namespace qorva_cron::testing
