// The skill layer's hot paths: scanning and parsing 1,000 skill folders, and the catalog an
// engine build makes of them, ordered and listed (beside the plain
// `find -name SKILL.md -exec cat {} +` over the same tree), the prompt listing and a router pick
// over 1,000 entries, and one marker run beside the same `sh -c` straight through bubblewrap.

#include <qorva_sandbox/backends.hpp>
#include <qorva_skills/executor/executor.hpp>
#include <qorva_memory/router/router.hpp>
#include <qorva_skills/loader/catalog.hpp>
#include <qorva_skills/loader/loader.hpp>
#include <qorva_skills/prioritizer/prioritizer.hpp>
#include <qorva_skills/prompt/prompt.hpp>
#include <qorva_skills/router/router.hpp>
#include <qorva_testkit/temp.hpp>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fmt/format.h>

namespace {

namespace qs = qorva_skills;

// Writes the tree once and shares it between the benchmarks. Skills are spread over 20 groups of
// 50: i = 27 gives group7/skill27/SKILL.md. The directory must be declared before the flag, whose
// initializer writes into it. Adding another skill here breaks the exact count checked in
// BM_ScanAndParse1000Skills.
const qorva_testkit::TempDir& skill_tree() {
    static const qorva_testkit::TempDir dir("qorva-skills-bench");
    static const bool written = [] {
        for (int i = 0; i < 1000; ++i)
            dir.write(fmt::format("group{}/skill{}/SKILL.md", i % 20, i),
                      fmt::format("---\nname: skill{}\ndescription: Does thing number {} well\n"
                                  "allowed-tools: [Read, Grep]\nwhen-to-use: when {} matters\n---\n"
                                  "# Skill {}\n\nStep one, step two, $ARGUMENTS.\n",
                                  i, i, i, i));
        return true;
    }();
    (void)written;
    return dir;
}

void BM_ScanAndParse1000Skills(benchmark::State& state) {
    const auto& dir = skill_tree();
    for (auto _ : state) {
        auto skills = qs::load_skill_dir(dir.path(), qs::SkillSource::Project, qs::LoadedFrom::Skills);
        // An exact count, so that a scan that misses folders or rejects files is reported as an
        // error and not as a fast result.
        if (skills.size() != 1000) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(skills);
    }
}
BENCHMARK(BM_ScanAndParse1000Skills)->Unit(benchmark::kMillisecond);

// What an engine build does with the tree: the catalog (built-in skills written out, the
// project's skill folders), the order by the outcomes the memory store recorded, and the listing.
void BM_Catalog1000OrderedAndListed(benchmark::State& state) {
    const auto& dir = skill_tree();
    // Static, so the store survives repeated entries into this function; the outcomes recorded
    // below then add up from one entry to the next. The variable places the base store inside the
    // same temporary directory.
    static const qorva_testkit::TempDir store("qorva-skills-bench-memory");
    const qorva_base::MapEnvironment env{{"QORVA_MEMORY_DIR", (store.path() / "base").string()}};
    auto memory = qorva_memory::open_partitioned_memory(store.path() / "proj", "bench", env);
    if (!memory) {
        state.SkipWithError("memory store did not open");
        return;
    }
    // Touches every seventh skill from skill0 to skill693 and leaves the rest without an outcome
    // from here. Multiples of three fail, giving 34 failures and 66 successes: i = 3 records a
    // failure for skill21, i = 4 a success for skill28.
    for (int i = 0; i < 100; ++i)
        (void)memory->record_procedure_outcome(fmt::format("skill{}", i * 7),
                                               i % 3 == 0 ? qorva_memory::ProcedureOutcome::Failure
                                                          : qorva_memory::ProcedureOutcome::Success);
    // The project sits beside the shared tree, not inside it, so its own files do not become part
    // of what the other benchmarks scan.
    const std::filesystem::path project = dir.path().parent_path() / "qorva-skills-bench-project";
    std::filesystem::create_directories(project / ".quorvel-core");
    std::error_code ignored;
    // A link gives the project all 1,000 skills without copying them. The error_code form does not
    // throw when the link is already there, for instance after an interrupted run.
    std::filesystem::create_directory_symlink(dir.path(), project / ".quorvel-core/skills", ignored);
    for (auto _ : state) {
        auto catalog = qs::load_catalog(project, {});
        // A lower bound, unlike the exact check in the plain scan, because the catalog also holds
        // the built-in skills.
        if (catalog.size() < 1000) state.SkipWithError("wrong count");
        // Reorders the catalog in place, so it has to come before the listing, and the catalog is
        // loaded anew per iteration to start from the unprioritized order.
        qs::prioritize_catalog(catalog, *memory);
        benchmark::DoNotOptimize(qs::skills_prompt_section(catalog, 200000));
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the shared skill tree
    // behind the link stays intact for later benchmarks.
    std::filesystem::remove_all(project, ignored);
}
BENCHMARK(BM_Catalog1000OrderedAndListed)->Unit(benchmark::kMillisecond);

void BM_FindExecCat1000Skills(benchmark::State& state) {
    const auto& dir = skill_tree();
    // The doubled braces are fmt's escape and reach find as {}. The closing + passes many files to
    // one cat, which avoids a process per file.
    const std::string command =
        fmt::format("find '{}' -name SKILL.md -exec cat {{}} + > /dev/null", dir.path().string());
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
}
BENCHMARK(BM_FindExecCat1000Skills)->Unit(benchmark::kMillisecond);

// Makes the entries in memory, so the two benchmarks that use them measure listing and routing
// without any file access.
std::vector<qs::SkillSummary> summaries() {
    std::vector<qs::SkillSummary> out;
    for (int i = 0; i < 1000; ++i) {
        qs::SkillSummary s;
        s.name = fmt::format("skill-{}", i);
        s.description = fmt::format("Does thing number {} well, with care and some detail", i);
        s.when_to_use = "when it matters";
        out.push_back(std::move(s));
    }
    return out;
}

void BM_PromptSection1000(benchmark::State& state) {
    const auto entries = summaries();
    for (auto _ : state) benchmark::DoNotOptimize(qs::skills_prompt_section(entries, 200000));
}
BENCHMARK(BM_PromptSection1000)->Unit(benchmark::kMicrosecond);

void BM_RouteSkill1000(benchmark::State& state) {
    std::vector<std::string> names;
    for (const auto& s : summaries()) names.push_back(s.name);
    qs::SkillRouter router;
    // Seeds the router from the order of the names, before the loop, so the timed part is the pick
    // alone. The same list then serves as the candidates.
    router.seed_by_rank(names);
    for (auto _ : state) benchmark::DoNotOptimize(qs::route_skill(router, "deploy the app", names));
}
BENCHMARK(BM_RouteSkill1000)->Unit(benchmark::kMicrosecond);

void BM_SkillWithOneMarker(benchmark::State& state) {
    // Where bubblewrap cannot be used, the benchmark is reported as skipped and returns before its
    // loop, as does the comparison run below.
    auto bwrap = std::make_shared<qorva_sandbox::BubblewrapBackend>();
    if (!bwrap->is_available()) {
        state.SkipWithError("no sandbox");
        return;
    }
    qorva_testkit::TempDir dir;
    qs::SkillRecord record;
    // The record is filled by hand, so no SKILL.md is read. The command between the backticks is
    // the one marker; the text before it is plain.
    record.body = "Now: !`echo marker-ok`";
    for (auto _ : state) {
        auto out = qs::execute_skill(record, dir.path(), std::nullopt, std::nullopt,
                                     qorva_runtime::CancelToken::never(), bwrap);
        if (!out) state.SkipWithError("marker failed");
    }
}
BENCHMARK(BM_SkillWithOneMarker)->Unit(benchmark::kMillisecond);

void BM_SameShThroughBubblewrap(benchmark::State& state) {
    qorva_sandbox::BubblewrapBackend bwrap;
    if (!bwrap.is_available()) {
        state.SkipWithError("no sandbox");
        return;
    }
    qorva_testkit::TempDir dir;
    qorva_sandbox::SandboxPolicy policy;
    policy.env = qorva_sandbox::build_scrubbed_env({});
    for (auto _ : state) {
        // Runs the same echo as the marker, directly on the backend. The difference between the
        // two timings is roughly what the skill executor adds around a sandboxed command.
        auto out = bwrap.execute(policy, {{"/bin/sh", "-c", "echo marker-ok"}, dir.path()});
        if (!out) state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_SameShThroughBubblewrap)->Unit(benchmark::kMillisecond);

} // namespace
