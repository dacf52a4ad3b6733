/*
 * Checks is_app_page, which decides whether an address belongs to the application. Each address is
 * read under two contexts. The packaged context accepts only its own scheme with host localhost.
 * The development context also sets a dev server URL. Each row gives the expected answer for both
 * contexts.
 */
#include <gtest/gtest.h>

#include "webshell/app.hpp"
#include "webshell/origin.hpp"

namespace webshell {
namespace {

TEST(Origin, OnlyTheApplicationsOwnPagesCount) {
    Context packaged;
    packaged.uri_scheme = "quorvane";
    // The development context copies the packaged one and adds only dev_url. The table shows that
    // the scheme's own pages stop counting once a dev server is set.
    Context development = packaged;
    development.dev_url = "http://localhost:1420";
    struct Case {
        const char* uri;
        bool packaged_page;
        bool development_page;
    };
    // Scheme and host compare without regard to case, and a blob address counts by the origin
    // inside it. A port, user info or longer host under the app scheme does not count. The dev
    // server counts only at its exact port.
    for (const auto& [uri, packaged_page, development_page] : {
             Case{"quorvane://localhost/index.html", true, false},
             Case{"QUORVANE://LocalHost/assets/x.js?v=1#top", true, false},
             Case{"quorvane://localhost", true, false},
             Case{"blob:quorvane://localhost/0b1c-4d", true, false},
             Case{"quorvane://localhost.example.com/", false, false},
             Case{"quorvane://localhost:80/", false, false},
             Case{"quorvane://evil@localhost/", false, false},
             Case{"quorvane://other/", false, false},
             Case{"http://localhost:1420/", false, true},
             Case{"http://localhost:1421/", false, false},
             Case{"https://example.com/", false, false},
             Case{"file:///etc/passwd", false, false},
             Case{"data:text/html,<p>hi", false, false},
             Case{"about:blank", false, false},
             Case{"blob:https://example.com/1", false, false},
             Case{"", false, false},
             Case{"localhost/index.html", false, false},
         }) {
        EXPECT_EQ(is_app_page(uri, packaged), packaged_page) << uri;
        EXPECT_EQ(is_app_page(uri, development), development_page) << uri;
    }
}

}  // namespace
}  // namespace webshell
