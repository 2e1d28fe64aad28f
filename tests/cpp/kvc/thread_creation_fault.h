// Lets a test make thread creation fail: the test program provides its own pthread_create, which
// forwards to the system's unless a failure is armed. Linked only into the tests that use it.
#ifndef THREAD_CREATION_FAULT_H
#define THREAD_CREATION_FAULT_H

#include <cstdint>

namespace trove_test {

// The nth thread creation from now (1-based) and every one after it fail with EAGAIN, until
// AllowThreadCreation. Armed state is process-wide.
void FailThreadCreationFrom(uint32_t nth);
void AllowThreadCreation();

}  // namespace trove_test

#endif  // THREAD_CREATION_FAULT_H
