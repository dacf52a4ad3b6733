#pragma once

// Giving freed memory back to the system. The allocator keeps what a peer's large message
// freed (the blocks it was received in, and the body they were joined into) in the arena of the
// thread that took it, one arena per thread of the pool, so a process that served greedy peers
// would stay near its peak long after they left. Trimming once such memory is freed returns it;
// a trim walks every arena, so small messages do not ask for one.

#include <atomic>
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace uastack::server::detail {

// Message memory of at least this many bytes freed at once is worth a trim.
inline constexpr std::size_t kReturnMemoryAfter = 1024 * 1024;

class MemoryReturn {
  public:
    using Trim = void (*)();

    // Trims once `released` bytes reach kReturnMemoryAfter. A call while another thread trims
    // leaves it to that thread, which trims once more when it is done.
    static void released(std::size_t released) {
        if (released >= kReturnMemoryAfter) {
            now();
        }
    }

    // Trims whatever is free (a server that stopped).
    static void now() {
        if (requests().fetch_add(1) != 0) {
            return;
        }
        std::size_t seen = 0;
        do {
            seen = requests().load();
            trim()();
        } while (requests().fetch_sub(seen) != seen);
    }

    // What trims; tests put a counter in its place. Returns the previous one.
    static Trim set_trim(Trim trim) { return trim_slot().exchange(trim); }

  private:
    static void allocator_trim() {
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
    }
    static std::atomic<std::size_t>& requests() {
        static std::atomic<std::size_t> count{0};
        return count;
    }
    static std::atomic<Trim>& trim_slot() {
        static std::atomic<Trim> slot{&allocator_trim};
        return slot;
    }
    static Trim trim() {
        return trim_slot().load();
    }
};

}  // namespace uastack::server::detail
