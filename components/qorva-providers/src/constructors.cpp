#include <qorva_providers/factory.hpp>

#include <qorva_providers/bedrock/provider.hpp>
#include <qorva_providers/provider_families.hpp>

namespace qorva_providers {

// The provider families of this build. Each family's component fills in its member here when
// it lands (for example `table.gemini = make_gemini_provider;`); until then the factory reports
// "provider `<id>` is not available in this build" for its types.
const ProviderConstructors& builtin_provider_constructors() {
    static const ProviderConstructors table = [] {
        ProviderConstructors constructors;
        constructors.bedrock = bedrock::make_bedrock_provider;
        add_provider_families(constructors); // OpenAI-compatible, Azure, Gemini, Vertex, Cohere
        return constructors;
    }();
    return table;
}

} // namespace qorva_providers
