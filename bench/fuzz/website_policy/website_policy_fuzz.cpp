// The website policy file (config.yaml of the data home) and its rules: any bytes give a policy
// or an error naming the file, and URLs are judged against what was read.

#include "support/fuzz.hpp"

#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_testkit/clock.hpp>

#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const fs::path& home = qorva_fuzz::scratch_dir();
    const auto text = qorva_fuzz::text_of(data, size);
    if (!qorva_base::write_file_atomic(home / "config.yaml", text, {})) return 0;
    const qorva_testkit::FakeClock clock;
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.string()},
                                         {"HOME", home.string()}};
    qorva_egress::WebsitePolicyCache cache(clock, env);
    if (auto policy = cache.load()) {
        for (const auto& rule : policy->rules) (void)qorva_egress::match_website_rule(*policy, rule.rule);
        (void)cache.check("https://example.com/a");
        (void)cache.check("https://www.blocked.example/path");
    } else {
        (void)policy.error().display();
    }
    (void)qorva_egress::normalize_website_rule(text);
    return 0;
}
