// The simulated machine: how many devices exist, how much memory each has, and which device is
// current on the calling thread (none until aclrtSetDevice, as with a real runtime).
#pragma once

#include <cstdint>

namespace aclsim {

// ACLSIM_DEVICE_COUNT (default 8), read once.
int32_t DeviceCount();
// ACLSIM_DEVICE_MEMORY_MB (default 65536), read once; capacity of each device in bytes.
uint64_t DeviceMemoryBytes();
// ACLSIM_SYNC_TIMEOUT_MS (default 300000), read once: the longest a synchronisation waits.
int64_t SyncTimeoutMs();
// False when the calling thread has not chosen a device yet.
bool CurrentDevice(int32_t *device);
void SetCurrentDevice(int32_t device);

}  // namespace aclsim
