#pragma once

// Where the client and the built-in server keep their certificate folders.

#include <string>
#include <string_view>

namespace zq_opcua::pki_dir {

// `folder_name` inside the system's temporary folder, as text; `fallback` when that path is not
// valid UTF-8. The temporary folder is the one the environment names (TMPDIR and its kin), or
// "/tmp" when that cannot be found.
std::string in_temp_folder(std::string_view folder_name, std::string_view fallback);

}  // namespace zq_opcua::pki_dir
