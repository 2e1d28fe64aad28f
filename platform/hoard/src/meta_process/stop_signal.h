// Turns SIGINT and SIGTERM into a readable descriptor while the meta service runs.
#ifndef HOARD_META_PROCESS_STOP_SIGNAL_H
#define HOARD_META_PROCESS_STOP_SIGNAL_H

namespace vor::hrd {

// While an object lives, SIGINT and SIGTERM write one byte to a pipe (the only thing a signal
// handler may safely do) instead of their previous action, which is restored on destruction.
// The pipe is the process's for good: a handler still running on another thread when the
// object goes away never writes to a closed (or reused) descriptor. At most one object exists at
// a time (the meta service runs once per process).
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal();

    // HRD_OK or HRD_ERR_IO (logged). Forgets signals that arrived before.
    int Install();
    // Readable once a signal arrived.
    int ReadFd() const;

private:
    bool installed_ = false;
};

}  // namespace vor::hrd

#endif  // HOARD_META_PROCESS_STOP_SIGNAL_H
