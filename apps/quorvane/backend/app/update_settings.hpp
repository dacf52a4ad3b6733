#pragma once

#include <string_view>

namespace quorvane {

// The update settings fixed when the program is configured. They live in one generated source
// (update_settings.cpp.in) so that a program built with other values differs in that file only.

// The endpoint template; {{target}}, {{arch}} and {{current_version}} are filled in.
extern const std::string_view update_endpoint;
// Base64 of the minisign public key file that verifies update files.
extern const std::string_view update_public_key;
// A PEM file of the certificate authorities the update connections trust; empty for the
// system's own.
extern const std::string_view update_ca_file;

}  // namespace quorvane
