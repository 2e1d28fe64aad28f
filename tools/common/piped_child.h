// A child process with its standard input and output on pipes, so that its parent (a test, or
// the demo) can hand it one command line at a time and wait, bounded, for its one-line answer.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace trove_tools {

class PipedChild {
public:
    // Starts `program args...` with extra environment entries ("NAME=value"). A child whose
    // answers nobody reads sends its standard output and error to output_path instead ("/dev/null"
    // drops them), or its standard output only with keep_stderr.
    PipedChild(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {}, const std::string& output_path = "",
               bool keep_stderr = false)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (output_path.empty()) {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (!keep_stderr) {
                posix_spawn_file_actions_addopen(&actions, 2, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            }
        }
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // An extra entry replaces an inherited one of the same name: getenv takes the first match,
        // so merely appending it would leave the parent's value in force.
        auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            bool replaced = false;
            for (const std::string& extra : extra_env) {
                replaced = replaced || name_of(extra) == name_of(entry);
            }
            if (!replaced) {
                env_text.push_back(entry);
            }
        }
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }

    ~PipedChild()
    {
        Kill(SIGKILL);
        if (toChild_ >= 0) {
            close(toChild_);
        }
        if (fromChild_ >= 0) {
            close(fromChild_);
        }
    }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Next answer line, or "TIMEOUT" / "EOF".
    std::string ReadLine(int timeout_ms = 30000)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return "TIMEOUT";
            }
            pollfd waiter{fromChild_, POLLIN, 0};
            if (poll(&waiter, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(fromChild_, chunk, sizeof chunk);
            if (got <= 0) {
                return "EOF";
            }
            buffered_.append(chunk, static_cast<size_t>(got));
        }
    }

    std::string Ask(const std::string& command, int timeout_ms = 30000)
    {
        const std::string line = command + "\n";
        if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "EOF";
        }
        return ReadLine(timeout_ms);
    }

    // Sends a signal without waiting (SIGSTOP, SIGCONT).
    void Signal(int signal_number)
    {
        if (pid_ > 0) {
            kill(pid_, signal_number);
        }
    }

    // Stops the child (SIGSTOP) and returns once it has stopped: a stop signal halts the threads
    // of a process one after another, so some may still run for a moment after Signal. True when
    // the child stopped.
    bool Stop()
    {
        if (pid_ <= 0) {
            return false;
        }
        kill(pid_, SIGSTOP);
        int status = 0;
        return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }

    // Sends a signal and reaps the child; returns its exit status (-1 when killed or gone).
    int Kill(int signal_number)
    {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, signal_number);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffered_;
};

// A loopback TCP port that was free a moment ago.
inline int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t len = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

}  // namespace trove_tools
