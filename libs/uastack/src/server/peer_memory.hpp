#pragma once

// The bytes the server holds on behalf of its peers, all connections together: messages not yet
// received whole, answers being built and answers waiting to be sent. One budget bounds them;
// each connection holds its part through shares that give back what they took when they end.

#include <atomic>
#include <cstddef>

namespace uastack::server::detail {

// A share may always grow to this many bytes, budget or not: an ordinary request and its answer
// never wait for greedy peers. The budget is therefore exceeded by at most this much per share.
inline constexpr std::size_t kAlwaysGranted = 64 * 1024;

class PeerMemory {
  public:
    explicit PeerMemory(std::size_t budget) : budget_(budget) {}
    PeerMemory(const PeerMemory&) = delete;
    PeerMemory& operator=(const PeerMemory&) = delete;

    // Takes `bytes` from the budget; false, taking nothing, when they do not fit.
    bool try_take(std::size_t bytes) {
        std::size_t held = held_.load();
        do {
            if (bytes > budget_ || held > budget_ - bytes) {
                return false;
            }
        } while (!held_.compare_exchange_weak(held, held + bytes));
        note_peak(held + bytes);
        return true;
    }
    // Takes `bytes` whatever the budget says (the part every share is granted).
    void take(std::size_t bytes) { note_peak(held_.fetch_add(bytes) + bytes); }
    void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }

    std::size_t budget() const { return budget_; }
    std::size_t held() const { return held_.load(); }
    // The most held at once (for tests and diagnostics).
    std::size_t peak() const { return peak_.load(); }

  private:
    void note_peak(std::size_t held) {
        std::size_t seen = peak_.load();
        while (held > seen && !peak_.compare_exchange_weak(seen, held)) {
        }
    }

    const std::size_t budget_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> peak_{0};
};

// What one holder (a connection's unfinished messages, say, or its answers) has of the budget.
class PeerMemoryShare {
  public:
    explicit PeerMemoryShare(PeerMemory& memory) : memory_(&memory) {}
    ~PeerMemoryShare() { resize(0); }
    PeerMemoryShare(const PeerMemoryShare&) = delete;
    PeerMemoryShare& operator=(const PeerMemoryShare&) = delete;

    // Makes the share `bytes`: up to kAlwaysGranted at any time, beyond only while the budget
    // has room. False, with the share unchanged, when it cannot grow that far.
    bool resize(std::size_t bytes) {
        if (bytes <= held_) {
            memory_->give_back(held_ - bytes);
            held_ = bytes;
            return true;
        }
        const std::size_t granted = held_ < kAlwaysGranted ? kAlwaysGranted - held_ : 0;
        const std::size_t wanted = bytes - held_;
        const std::size_t free_part = wanted < granted ? wanted : granted;
        if (wanted > free_part && !memory_->try_take(wanted - free_part)) {
            return false;
        }
        memory_->take(free_part);
        held_ = bytes;
        return true;
    }
    std::size_t held() const { return held_; }

  private:
    PeerMemory* memory_;
    std::size_t held_ = 0;
};

}  // namespace uastack::server::detail
