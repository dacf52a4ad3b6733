#pragma once

#include <sys/types.h>

#include <chrono>

namespace bench {

// The CPU time the threads of process `pid` have used so far (the kernel's per-thread run time),
// leaving out thread `except` of it when given. Threads that have ended no longer count, so take
// both samples of a difference while the threads that matter run.
std::chrono::nanoseconds process_cpu(pid_t pid, pid_t except = 0);

// The user and system time of process `root` and every process below it, such as a web view's
// program with the web and network processes WebKit starts for it, in clock ticks (10 ms as a
// rule); threads that ended still count, processes that ended do not.
std::chrono::nanoseconds process_tree_cpu(pid_t root);

// This thread's id, to leave a measuring thread out of its own process's figure.
pid_t this_thread_id();

}  // namespace bench
