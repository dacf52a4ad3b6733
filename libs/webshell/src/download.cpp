/*
 * Chooses where a download is saved: the folder (configured, or ~/Downloads), a file name cut down
 * to one plain component, and the first numbered variant of it not already taken. Whether a path
 * exists is asked of the caller's predicate, so the choice can be made without touching the disk.
 */
#include "webshell/download.hpp"

namespace webshell {

namespace {

// How many numbered names are tried before a download is given up.
constexpr int kMaxNumberedNames = 10000;

// "/home/ana/" and "/home/ana/./" name the same folder as "/home/ana".
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
    // "/home/ana/" normalizes to a path with an empty file name, and parent_path drops that
    // trailing separator; the root "/" is kept as it is.
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace

std::filesystem::path download_folder(const std::optional<std::filesystem::path>& configured,
                                      const std::filesystem::path& home) {
    if (configured && !configured->empty()) {
        if (without_trailing_separator(*configured) != without_trailing_separator(home)) {
            return *configured;
        }
    }
    return home / "Downloads";
}

std::string plain_file_name(std::string_view suggested) {
    // Both kinds of separator cut: "a\\b/c.txt" becomes "c.txt".
    const auto separator = suggested.find_last_of("/\\");
    if (separator != std::string_view::npos) {
        suggested.remove_prefix(separator + 1);
    }
    std::string name;
    for (char c : suggested) {
        const auto byte = static_cast<unsigned char>(c);
        // Drops control bytes and DEL; bytes of 0x80 and above stay, so UTF-8 names survive.
        if (byte >= 0x20 && byte != 0x7f) {
            name.push_back(c);
        }
    }
    if (name.empty() || name == "." || name == "..") {
        return "download";
    }
    return name;
}

runtime::Result<std::filesystem::path> free_destination(
    const std::filesystem::path& folder, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& exists) {
    const std::filesystem::path plain(name);
    if (!exists(folder / plain)) {
        return folder / plain;
    }
    // A leading dot starts a hidden name, not an extension: ".profile" becomes ".profile (1)".
    const std::string extension = plain.extension().string();
    // For "report.tar.gz" the extension is ".gz" and the stem "report.tar", so the first candidate
    // is "report.tar (1).gz".
    const std::string stem = name.substr(0, name.size() - extension.size());
    // Gives up with an error once every numbered name up to the bound is taken.
    for (int number = 1; number <= kMaxNumberedNames; ++number) {
        auto candidate = folder / (stem + " (" + std::to_string(number) + ")" + extension);
        if (!exists(candidate)) {
            return candidate;
        }
    }
    return runtime::Err("no free name for " + name + " in " + folder.string());
}

}  // namespace webshell
