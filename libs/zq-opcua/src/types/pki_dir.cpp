/*
 * Builds a folder path inside the system temp directory, or under /tmp when that directory cannot
 * be found. Returns the fallback text whenever the joined path is not valid UTF-8.
 */
#include "zq_opcua/pki_dir.hpp"

#include <filesystem>
#include <system_error>

#include "zq_opcua/values.hpp"

namespace zq_opcua::pki_dir {

std::string in_temp_folder(std::string_view folder_name, std::string_view fallback) {
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        temp = "/tmp";
    }
    std::string joined = (temp / folder_name).string();
    if (!values::is_valid_utf8(joined)) {
        return std::string(fallback);
    }
    return joined;
}

}  // namespace zq_opcua::pki_dir
