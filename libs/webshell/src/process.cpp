#include "webshell/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace webshell {

namespace {

constexpr int first_own_descriptor = 3;  // after standard input, output and error

// Older kernels lack close_range's close-on-exec flag; the descriptor folder lists them all.
runtime::Status mark_listed_descriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) {
        return runtime::Err(std::string("cannot list the open descriptors: ") +
                            std::strerror(errno));
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string_view name(entry->d_name);
        int fd = -1;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (error != std::errc() || end != name.data() + name.size() || fd < first_own_descriptor) {
            continue;
        }
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    closedir(folder);
    return {};
}

}  // namespace

runtime::Status ProcessPlugin::initialize(App& app, const nlohmann::json&) {
    app_ = &app;
    return {};
}

bool ProcessPlugin::invoke(std::string_view operation, PluginCall call) {
    if (operation != "restart") {
        return false;
    }
    call.respond(ReplyValue());
    app_->request_restart();
    return true;
}

runtime::Status close_descriptors_on_exec() {
    if (syscall(SYS_close_range, first_own_descriptor, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return {};
    }
    return mark_listed_descriptors();
}

runtime::Status exec_fresh(const std::filesystem::path& executable, char** argv) {
    // This thread execs with a descriptor table of its own, marked below: a descriptor another
    // thread opens meanwhile without close-on-exec (the sanitizers' memory probes do) lands in
    // the table the other threads keep, and cannot reach the new image. Should the exec fail,
    // the process only reports it and ends. Without a table of its own (a sandbox may refuse
    // it), what is open now is still marked.
    unshare(CLONE_FILES);
    if (auto marked = close_descriptors_on_exec(); !marked) {
        return runtime::Err("cannot restart " + executable.string() + ": " + marked.error());
    }
    execv(executable.c_str(), argv);
    return runtime::Err("cannot restart " + executable.string() + ": " + std::strerror(errno));
}

}  // namespace webshell
