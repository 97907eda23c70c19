// The code host's answer to self-update's latest-release lookup: it reads as a release or fails
// with its text; the version it names never keeps a leading "v", and the asset looked up for this
// platform is the one of that name.

#include "support/fuzz.hpp"

#include <qorva_cli/self_update/self_update.hpp>

namespace update = qorva_cli::self_update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto release = update::read_release(qorva_fuzz::text_of(data, size));
    if (!release) {
        (void)release.error().display();
        return 0;
    }
    const std::string version = update::normalize_release_version(release->tag_name);
    qorva_fuzz::check(!version.starts_with('v'), "a version keeps no leading v");
    qorva_fuzz::check(version.find("-quorvel-base") == std::string::npos, "a version is cut before its base suffix");
    const std::string asset_name = update::current_release_asset_name();
    for (const std::string& name : {asset_name, asset_name + ".sig"}) {
        const auto* asset = release->find_asset(name);
        qorva_fuzz::check(asset == nullptr || asset->name == name, "the asset found has the name looked up");
    }
    return 0;
}
