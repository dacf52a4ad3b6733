#include "cpu.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

std::chrono::nanoseconds process_tree_cpu(pid_t root) {
    namespace fs = std::filesystem;
    // Each process's parent and its user and system time so far, threads that ended included:
    // the fields after the command's closing parenthesis, from the state on.
    struct Process {
        pid_t parent = 0;
        long long ticks = 0;
    };
    std::map<pid_t, Process> processes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::vector<std::string> field(13);
        for (auto& value : field) {
            fields >> value;
        }
        if (!fields) {
            continue;
        }
        processes[static_cast<pid_t>(std::stol(name))] = {
            static_cast<pid_t>(std::stol(field[1])), std::stoll(field[11]) + std::stoll(field[12])};
    }
    long long ticks = 0;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        if (auto found = processes.find(pid); found != processes.end()) {
            ticks += found->second.ticks;
        }
        for (const auto& [child, process] : processes) {
            if (process.parent == pid) {
                pending.push_back(child);
            }
        }
    }
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    return std::chrono::nanoseconds(ticks * 1'000'000'000 / ticks_per_second);
}

pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace bench
