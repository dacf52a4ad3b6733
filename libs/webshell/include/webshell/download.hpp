#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace webshell {

// The folder the page's downloads are saved in: the user's configured download directory, or
// ~/Downloads when none is configured. A configured directory equal to the home folder counts
// as none: that is what GLib answers when the user has not set one.
std::filesystem::path download_folder(const std::optional<std::filesystem::path>& configured,
                                      const std::filesystem::path& home);

// The page's suggested name reduced to a plain file name: only its last path component, without
// control characters; "download" when nothing usable is left (empty, "." or "..").
std::string plain_file_name(std::string_view suggested);

// The first free path for `name` in `folder`: the name itself, then "stem (1).ext",
// "stem (2).ext"... An existing file is never chosen. Errors when no free name is found within
// a bound.
runtime::Result<std::filesystem::path> free_destination(
    const std::filesystem::path& folder, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace webshell
