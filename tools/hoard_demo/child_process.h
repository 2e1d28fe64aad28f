// A child process of the demo with its standard input and output on pipes, so that the parent can
// hand it one command line at a time and wait (bounded) for its one-line answer.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace hoard_demo {

class ChildProcess {
public:
    // discard_output: the child's standard output goes to /dev/null (a child nobody asks).
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env, bool discard_output = false)
    {
        // Both pipes are close-on-exec, so the child keeps only the ends that the file actions
        // dup2 onto descriptors 0 and 1, and the parent's from_ reads end of file once the child's
        // standard output closes.
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (discard_output) {
            // With discard_output the child gets no copy of the out pipe's write end, so once the
            // parent closes out[1] a ReadLine returns "" at once.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e) {
            env_text.emplace_back(*e);
        }
        env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        // posix_spawn takes program as a path with no PATH search; on failure pid_ stays -1 and
        // started() reports false.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copies of the child's ends, or end of file would never reach
        // from_ and ReadLine would wait out its full timeout after the child exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ChildProcess()
    {
        Stop(SIGKILL);
        close(to_);
        close(from_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line the child prints, or "" after timeout_ms or when the child is gone.
    std::string ReadLine(int timeout_ms)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Bytes after the first newline stay in buffered_ for the next call, since one read
            // can bring several lines or only part of one.
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            pollfd waiter{from_, POLLIN, 0};
            // When poll returns with time still left, the loop polls again with the recomputed
            // remainder; once the deadline has passed it gives up with "".
            if (left.count() <= 0 || poll(&waiter, 1, static_cast<int>(left.count())) <= 0) {
                if (left.count() <= 0) {
                    return "";
                }
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(from_, chunk, sizeof chunk);
            if (got <= 0) {
                return "";
            }
            buffered_.append(chunk, static_cast<size_t>(got));
        }
    }

    std::string Ask(const std::string& command, int timeout_ms)
    {
        const std::string line = command + "\n";
        // A short write counts as failure, and no reply is awaited.
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "";
        }
        return ReadLine(timeout_ms);
    }

    // Signals the child and reaps it; its exit code, or -1.
    int Stop(int signal_number)
    {
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, signal_number);
        int status = 0;
        // waitpid blocks until the child ends, and pid_ then becomes -1, so a second Stop, as from
        // the destructor, returns -1 without signalling.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by the signal itself, e.g. SIGKILL, did not exit normally and yields -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffered_;
};

}  // namespace hoard_demo
