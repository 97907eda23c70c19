#include <qorva_providers/factory.hpp>

namespace qorva_providers {

// The provider families of this build. Each family's component fills in its member here when
// it lands (for example `table.gemini = make_gemini_provider;`); until then the factory reports
// "provider `<id>` is not available in this build" for its types.
const ProviderConstructors& builtin_provider_constructors() {
    static const ProviderConstructors table = [] {
        ProviderConstructors constructors;
        return constructors;
    }();
    return table;
}

} // namespace qorva_providers
