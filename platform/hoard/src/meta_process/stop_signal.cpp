/*
 * Creates a process-wide non-blocking pipe once, then for each StopSignal lifetime points SIGINT
 * and SIGTERM at a handler that writes one byte to it, saving their previous actions. Install
 * drains bytes left from earlier runs before publishing the write end. The destructor restores the
 * handlers and unpublishes the write end, while the pipe stays open.
 */
#include "meta_process/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/hrd_log.h"

namespace vor::hrd {
namespace {

std::once_flag g_pipe_once;
int g_pipe_fds[2] = {-1, -1};
std::atomic<int> g_stop_write_fd{-1};
struct sigaction g_old_int;
struct sigaction g_old_term;

void OnStopSignal(int) {
    // write may change errno; restoring it leaves the interrupted code's errno intact.
    const int saved_errno = errno;
    int fd = g_stop_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);  // a full pipe already holds a stop request
        (void)ignored;
    }
    errno = saved_errno;
}

}  // namespace

int StopSignal::Install() {
    std::call_once(g_pipe_once, [] {
        // O_NONBLOCK keeps the handler from blocking on a full pipe and lets the drain loop end;
        // O_CLOEXEC keeps the descriptors out of programs started by exec.
        if (pipe2(g_pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe_fds[0] = g_pipe_fds[1] = -1;
    });
    if (g_pipe_fds[0] < 0) {
        HRD_LOGE("meta service: cannot create the stop pipe");
        return HRD_ERR_IO;
    }
    char drain[64];
    while (read(g_pipe_fds[0], drain, sizeof drain) > 0) {
    }
    g_stop_write_fd.store(g_pipe_fds[1], std::memory_order_relaxed);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts are restarted rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, &g_old_int) != 0) {
        HRD_LOGE("meta service: cannot handle SIGINT: %s", strerror(errno));
        return HRD_ERR_IO;
    }
    if (sigaction(SIGTERM, &action, &g_old_term) != 0) {
        HRD_LOGE("meta service: cannot handle SIGTERM: %s", strerror(errno));
        // Undoes the SIGINT change, so a failed Install leaves both signals as they were.
        sigaction(SIGINT, &g_old_int, nullptr);
        return HRD_ERR_IO;
    }
    installed_ = true;
    return HRD_OK;
}

int StopSignal::ReadFd() const { return g_pipe_fds[0]; }

StopSignal::~StopSignal() {
    if (installed_) {
        sigaction(SIGTERM, &g_old_term, nullptr);
        sigaction(SIGINT, &g_old_int, nullptr);
    }
    // Done even after a failed Install.
    g_stop_write_fd.store(-1, std::memory_order_relaxed);
}

}  // namespace vor::hrd
