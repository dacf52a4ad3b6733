#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A program that answers each line on its standard input with a line on its standard output,
// such as the command harness, or `cat` as the floor of such a round trip. It runs in a process
// group of its own, which is ended with the object, so that what it started ends with it.
class LineProcess {
  public:
    // With `environment` ("NAME=value" entries), the program gets that instead of ours.
    explicit LineProcess(const std::vector<std::string>& command,
                         const std::optional<std::vector<std::string>>& environment = std::nullopt);
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Writes `line` (without its newline) and yields the next line that comes back, or an empty
    // text when the program ended.
    std::string round_trip(std::string_view line);
    // The next line that comes back.
    std::string next_line();

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace bench
