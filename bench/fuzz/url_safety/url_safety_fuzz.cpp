// URL safety: parsing, host extraction, the per-URL check (which looks nothing up) and the
// address check, with a resolver that answers from the input (no lookup ever leaves the process).

#include "support/fuzz.hpp"

#include <qorva_egress/url.hpp>
#include <qorva_egress/url_safety.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_testkit/clock.hpp>

#include <qorva_base/env.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = qorva_fuzz::text_of(data, size);
    if (auto url = qorva_egress::Url::parse(text)) {
        (void)url->origin();
        (void)url->without_userinfo();
        auto again = qorva_egress::Url::parse(url->text());
        qorva_fuzz::check(again.has_value(), "a parsed URL's text parses");
        qorva_fuzz::check(again->host() == url->host(), "a parsed URL's text has the same host");
        (void)url->join(text);
    }
    (void)qorva_egress::url_host(text);
    (void)qorva_egress::contains_secret_token(text);
    (void)qorva_egress::IpAddress::parse(text);
    const qorva_egress::HostResolver resolver = [size](const std::string&) {
        // Public for even-sized inputs, private for odd ones.
        return std::vector<qorva_egress::IpAddress>{
            size % 2 == 0 ? qorva_egress::IpAddress::v4({93, 184, 216, 34})
                          : qorva_egress::IpAddress::v4({10, 0, 0, 1})};
    };
    static const qorva_testkit::FakeClock clock;
    static const qorva_base::MapEnvironment env{{"QUORVEL_HOME", "/nonexistent/qorva-fuzz"}};
    static qorva_egress::WebsitePolicyCache website(clock, env);
    (void)qorva_egress::check_url_safety({std::string(text)}, &website);
    (void)qorva_egress::is_public_url(text, resolver);
    (void)qorva_egress::is_public_url_by_name(text);
    return 0;
}
