#include <qorva_tools/framework/output_source.hpp>

namespace qorva_tools {

OutputSource output_source_of(std::string_view tool_name) {
    // Names are unique in the registry and these are built in, so no plugin or server tool can
    // be taken for one of them.
    for (std::string_view name : {"Bash", "gcloud", "aws_cli", "kubectl"})
        if (tool_name == name) return OutputSource::ProcessTerminal;
    return OutputSource::Content;
}

} // namespace qorva_tools
