#include "cpu.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

std::chrono::nanoseconds process_cpu(pid_t pid, pid_t except) {
    namespace fs = std::filesystem;
    long long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (except != 0 && task.path().filename() == std::to_string(except)) {
            continue;
        }
        // The first field: nanoseconds spent running.
        std::ifstream in(task.path() / "schedstat");
        long long ran = 0;
        if (in >> ran) {
            total += ran;
        }
    }
    return std::chrono::nanoseconds(total);
}

pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace bench
