// The features the web views set by name must exist in the WebKit the program is built against:
// a WebKit that renamed or dropped one would leave the window to WebKit's default without a word
// but a line on standard error.

#include <gtest/gtest.h>

#include "webkit_features.hpp"

namespace {

using webshell::detail::find_feature;
using webshell::detail::web_view_features;

TEST(WebKitFeatures, EveryNameTheWebViewsSetIsKnownToThisWebKit) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (const auto& wanted : web_view_features()) {
        EXPECT_NE(find_feature(all, wanted.identifier), nullptr)
            << "this WebKit has no feature " << wanted.identifier
            << "; measure the window's cost again (side_by_side_bench page) and choose anew";
    }
    EXPECT_EQ(find_feature(all, "NoSuchFeatureInAnyWebKit"), nullptr);
    webkit_feature_list_unref(all);
}

}  // namespace
