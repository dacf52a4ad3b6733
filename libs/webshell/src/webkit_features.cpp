#include "webkit_features.hpp"

#include <array>

namespace webshell::detail {

namespace {

constexpr std::array kWebViewFeatures{
    // Composite only the parts of the window that changed since the last frame, not the whole
    // window. Where WebKit composites with software GL (no GPU: virtual machines, remote
    // desktops), recompositing the window is most of what a page that updates a few cells twice
    // a second costs; with a GPU it saves GPU time. Upstream turns it on by default from 2.54.
    FeatureSetting{"UseDamagingInformationForCompositing", true},
};

}  // namespace

std::span<const FeatureSetting> web_view_features() {
    return kWebViewFeatures;
}

WebKitFeature* find_feature(WebKitFeatureList* all, std::string_view identifier) {
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        if (identifier == webkit_feature_get_identifier(feature)) {
            return feature;
        }
    }
    return nullptr;
}

std::vector<std::string> apply_features(WebKitSettings* settings,
                                        std::span<const FeatureSetting> features) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    std::vector<std::string> unknown;
    for (const FeatureSetting& wanted : features) {
        if (WebKitFeature* found = find_feature(all, wanted.identifier)) {
            webkit_settings_set_feature_enabled(settings, found, wanted.enabled);
        } else {
            unknown.emplace_back(wanted.identifier);
        }
    }
    webkit_feature_list_unref(all);
    return unknown;
}

}  // namespace webshell::detail
