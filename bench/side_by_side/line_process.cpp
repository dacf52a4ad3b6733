#include "line_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

LineProcess::LineProcess(const std::vector<std::string>& command,
                         const std::optional<std::vector<std::string>>& environment) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        return;
    }
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    auto pointers = [](std::vector<std::string>& words) {
        std::vector<char*> out;
        for (auto& word : words) {
            out.push_back(word.data());
        }
        out.push_back(nullptr);
        return out;
    };
    std::vector<std::string> words = command;
    std::vector<char*> argv = pointers(words);
    std::vector<std::string> variables = environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = pointers(variables);
    if (::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(),
                       environment ? envp.data() : environ) != 0) {
        pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
}

LineProcess::~LineProcess() {
    ::close(input_);
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
}

std::string LineProcess::round_trip(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::string_view rest = out;
    while (!rest.empty()) {
        const auto written = ::write(input_, rest.data(), rest.size());
        if (written <= 0) {
            return {};
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return next_line();
}

std::string LineProcess::next_line() {
    for (;;) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        char chunk[65536];
        const auto got = ::read(output_, chunk, sizeof chunk);
        if (got <= 0) {
            return {};
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace bench
