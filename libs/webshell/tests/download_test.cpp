/*
 * Checks the download helpers: which folder downloads go to, how a page's suggested name is cut
 * down to a plain file name, and how a destination is picked so that no existing file is chosen.
 */
#include <gtest/gtest.h>

#include <set>

#include "webshell/download.hpp"

namespace webshell {
namespace {

TEST(Download, FolderIsTheConfiguredOneOrDownloadsInHome) {
    struct Case {
        std::optional<std::filesystem::path> configured;
        const char* home;
        const char* expected;
    };
    for (const auto& [configured, home, expected] : {
             // A configured folder is used as given unless it is empty or is the home folder
             // itself, with or without a trailing slash, in which case Downloads under home is
             // used.
             Case{"/home/ana/Téléchargements", "/home/ana", "/home/ana/Téléchargements"},
             Case{"/data/dl", "/home/ana", "/data/dl"},
             Case{std::nullopt, "/home/ana", "/home/ana/Downloads"},
             Case{"", "/home/ana", "/home/ana/Downloads"},
             // Not configured: GLib answers the home folder itself.
             Case{"/home/ana", "/home/ana", "/home/ana/Downloads"},
             Case{"/home/ana/", "/home/ana", "/home/ana/Downloads"},
             Case{"/root", "/root/", "/root/Downloads"},
         }) {
        EXPECT_EQ(download_folder(configured, home), std::filesystem::path(expected))
            << (configured ? configured->string() : "(none)") << " in " << home;
    }
}

TEST(Download, SuggestedNameBecomesAPlainFileName) {
    struct Case {
        const char* suggested;
        const char* expected;
    };
    for (const auto& [suggested, expected] : {
             // Only the last component after any `/` or `\` is kept and control characters are
             // dropped; a name that ends up empty, `.` or `..` becomes `download`.
             Case{"quorvane-log-2026-12-15.csv", "quorvane-log-2026-12-15.csv"},
             Case{"../../.bashrc", ".bashrc"},
             Case{"/etc/passwd", "passwd"},
             Case{"..\\..\\evil.csv", "evil.csv"},
             Case{"a\nb\tc.csv", "abc.csv"},
             Case{"dir/", "download"},
             Case{"..", "download"},
             Case{".", "download"},
             Case{"", "download"},
         }) {
        EXPECT_EQ(plain_file_name(suggested), expected) << suggested;
    }
}

TEST(Download, ExistingFilesAreNeverChosen) {
    const std::filesystem::path folder = "/home/ana/Downloads";
    struct Case {
        const char* name;
        std::set<std::string> existing;
        const char* expected;
    };
    // A taken name gets ` (n)` before its last extension with the smallest free n, e.g.
    // archive.tar.gz becomes archive.tar (1).gz; a name starting with a dot has no extension, so
    // .profile becomes .profile (1).
    for (const auto& [name, existing, expected] : {
             Case{"quorvane-log-x.csv", {}, "quorvane-log-x.csv"},
             Case{"quorvane-log-x.csv", {"quorvane-log-x.csv"}, "quorvane-log-x (1).csv"},
             Case{"quorvane-log-x.csv",
                  {"quorvane-log-x.csv", "quorvane-log-x (1).csv"},
                  "quorvane-log-x (2).csv"},
             // A gap is filled: only existence counts.
             Case{"quorvane-log-x.csv",
                  {"quorvane-log-x.csv", "quorvane-log-x (2).csv"},
                  "quorvane-log-x (1).csv"},
             Case{"README", {"README"}, "README (1)"},
             Case{".profile", {".profile"}, ".profile (1)"},
             Case{"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
             Case{"other.csv", {"quorvane-log-x.csv"}, "other.csv"},
         }) {
        // The existence check is passed in, so no real files are touched; here a path exists only
        // if it sits in `folder` and its name is in the set.
        const auto chosen = free_destination(folder, name, [&](const std::filesystem::path& path) {
            return path.parent_path() == folder && existing.contains(path.filename().string());
        });
        ASSERT_TRUE(chosen) << name;
        EXPECT_EQ(chosen.value(), folder / expected) << name;
    }
}

TEST(Download, GivesUpWhenEveryNameIsTaken) {
    const auto chosen =
        free_destination("/full", "x.csv", [](const std::filesystem::path&) { return true; });
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), "no free name for x.csv in /full");
}

}  // namespace
}  // namespace webshell
