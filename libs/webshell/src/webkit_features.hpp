#pragma once

// WebKit features the shell's web views turn on or off that WebKitSettings has no property for:
// WebKit knows them by name only, and a later WebKit may rename or drop a name.

#include <webkit/webkit.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::detail {

struct FeatureSetting {
    std::string_view identifier;
    bool enabled;
};

// What every window's web view sets, and why, in webkit_features.cpp.
std::span<const FeatureSetting> web_view_features();

// The feature of `all` named `identifier`, or null when this WebKit has none of that name.
WebKitFeature* find_feature(WebKitFeatureList* all, std::string_view identifier);

// Sets `features` on `settings`; yields the identifiers this WebKit does not know, which stay as
// WebKit has them.
std::vector<std::string> apply_features(WebKitSettings* settings,
                                        std::span<const FeatureSetting> features);

}  // namespace webshell::detail
