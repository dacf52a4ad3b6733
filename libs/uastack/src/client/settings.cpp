/*
 * Checks a ClientSettings value and returns one readable complaint per problem it finds, without
 * stopping at the first, so an empty vector means every check passed.
 */
#include "uastack/client/settings.hpp"

#include <cctype>

namespace uastack::client {

namespace {

// A URI needs a scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
bool has_uri_scheme(const std::string& text) {
    // Only the first colon counts: in "urn:example" the colon is at index 3 and the scheme is
    // "urn".
    const std::size_t colon = text.find(':');
    // Rejects text with no colon, an empty scheme such as ":x", and nothing after the colon such
    // as "urn:".
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // Each scheme character after the first letter must be a letter, digit, '+', '-' or '.';
    // "my_app:x" fails on '_'.
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> validate(const ClientSettings& settings) {
    std::vector<std::string> complaints;
    if (settings.application_name.empty()) {
        complaints.push_back("the application name is empty");
    }
    if (settings.application_uri.empty()) {
        complaints.push_back("the application URI is empty");
    } else if (!has_uri_scheme(settings.application_uri)) {
        complaints.push_back("the application URI \"" + settings.application_uri +
                             "\" is not a URI (it needs a scheme, as in urn:example)");
    }
    if (settings.pki_dir.empty()) {
        complaints.push_back("the certificate folder is empty");
    }
    // count() is in the duration's own units, and "<= 0" rejects both zero and negative values.
    if (settings.request_timeout.count() <= 0) {
        complaints.push_back("the request time-out must be longer than 0 ms");
    }
    if (settings.session_timeout.count() <= 0) {
        complaints.push_back("the session time-out must be longer than 0 ms");
    }
    if (settings.channel_lifetime.count() <= 0) {
        complaints.push_back("the secure channel lifetime must be longer than 0 ms");
    }
    // Unlike the time-outs, a zero retry delay passes; only a negative one is rejected.
    if (settings.retry_delay.count() < 0) {
        complaints.push_back("the retry delay must not be negative");
    }
    return complaints;
}

}  // namespace uastack::client
