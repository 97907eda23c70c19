// The project file (`.quorvel-core.toml` of the working directory) read through the whole
// configuration loader: any bytes give settings or an error, never a crash.

#include "support/fuzz.hpp"

#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_config/loader.hpp>

#include <filesystem>
#include <string>

// Writes each input over the same project file in a scratch directory and loads the configuration
// from there. The home and project directories are made once per process, and the loader gets its
// environment and working directory through the context.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = [] {
        const auto dir = qorva_fuzz::scratch_dir();
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "project");
        return dir;
    }();
    const auto file = root / "project" / ".quorvel-core.toml";
    if (!qorva_base::write_file_atomic(file, qorva_fuzz::text_of(data, size), {})) return 0;
    // Both home variables point into the scratch directory. The context keeps only the address of
    // this map, so it has to outlive the load_config call.
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", (root / "home").string()},
                                   {"HOME", (root / "home").string()}};
    qorva_config::ConfigOverrides overrides;
    overrides.api_key = "fuzz-key";
    qorva_config::LoadContext context;
    context.env = &env;
    context.working_dir = root / "project";
    context.warn = [](std::string_view) {};
    context.credentials.env = &env;
    auto loaded = qorva_config::load_config(overrides, context);
    if (!loaded) (void)loaded.error().display();
    return 0;
}
