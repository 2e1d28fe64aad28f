#ifndef OFFLOAD_DEVICE_READER_H
#define OFFLOAD_DEVICE_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include "offload/kv_layout.h"

namespace offload {

// Reads stored KV blocks back into (simulated) accelerator memory through the library's device read
// path, KvcInstance::Read, and checks every byte that lands there. Each key's value is K then V; they
// land in two separate device areas, as the K and V tensors of a paged cache: key i of a batch puts
// its K half at slot i of the K area and its V half at slot i of the V area.
class DeviceReader {
public:
    DeviceReader(const KvLayout &layout, uint32_t batchKeys);
    ~DeviceReader();
    DeviceReader(const DeviceReader &) = delete;
    DeviceReader &operator=(const DeviceReader &) = delete;

    // Allocates the device areas; false (with a message) when the runtime refuses.
    bool Allocate();
    // The device memory, for registering it with the direct-read manager.
    void *DeviceBase() const { return device_; }
    uint64_t DeviceBytes() const { return deviceBytes_; }
    uint32_t BatchKeys() const { return batchKeys_; }

    // Reads `keys` (the keys first .. first + keys.size() - 1) into device memory, adds the time of
    // the read call alone to `seconds`, and returns how many keys failed or do not hold their bytes.
    uint64_t ReadAndVerify(const std::vector<std::string> &keys, uint64_t first, double &seconds);

private:
    const KvLayout &layout_;
    uint32_t batchKeys_;
    uint64_t half_;
    void *device_ = nullptr;
    uint64_t deviceBytes_ = 0;
    std::vector<uint8_t> host_;
};

}  // namespace offload

#endif  // OFFLOAD_DEVICE_READER_H
