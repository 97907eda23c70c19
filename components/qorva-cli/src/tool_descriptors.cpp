/*
 * Pairs each name in kBuiltinToolDescriptorNames, in that order, with its description from the
 * tool catalog; a name without an entry or a description gets empty text.
 */
#include <qorva_cli/tool_descriptors.hpp>

#include <qorva_tools/framework/catalog.hpp>

namespace qorva_cli {

std::array<ToolDescriptor, 7> builtin_tool_descriptors() {
    std::array<ToolDescriptor, 7> out{};
    for (std::size_t i = 0; i < kBuiltinToolDescriptorNames.size(); ++i) {
        const auto* entry = qorva_tools::find_catalog_entry(kBuiltinToolDescriptorNames[i]);
        out[i] = ToolDescriptor{kBuiltinToolDescriptorNames[i],
                                entry && entry->description ? *entry->description : ""};
    }
    return out;
}

} // namespace qorva_cli
