// DeviceStaging: the host buffers through which one zero-copy call moves its device pieces. Each
// key's device pieces get a host stand-in; the call's transfer then sees host memory only, and the
// runtime copies device memory into the stand-ins before a write and out of them after a read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/staging_pool.h"
#include "dataplane/pieces.h"
#include "inner/client_api.h"

namespace hoard::client {

class DeviceStaging {
public:
    // Stand-ins come from pool and go back to it when the staging ends.
    DeviceStaging(size_t keys, StagingPool& pool) : keys_(keys), pool_(pool) {}
    ~DeviceStaging();
    DeviceStaging(const DeviceStaging&) = delete;
    DeviceStaging& operator=(const DeviceStaging&) = delete;

    // Key key's pieces; on_device[p] marks its device pieces. HRD_OK, or HRD_ERR_OUT_OF_MEMORY.
    int32_t Stage(size_t key, const PiecesView& view, const std::vector<bool>& on_device);
    bool HasDevice(size_t key) const { return !keys_[key].device.empty(); }
    bool Any() const;
    // The key's pieces with its device pieces replaced by their host stand-ins.
    PiecesView View(size_t key) const;
    // Only the first bytes of the key's pieces (laid end to end) go back to device memory.
    void Limit(size_t key, uint64_t bytes);
    // Runtime copies of every staged key's device pieces into their stand-ins, finished on return.
    int32_t CopyFromDevice(int32_t device) const;
    // Runtime copies of the stand-ins of keys back to device memory, finished on return.
    int32_t CopyToDevice(int32_t device, const std::vector<size_t>& keys) const;

private:
    struct Key {
        PiecesView original{};
        std::vector<void*> addresses;  // the stand-ins in place of the device pieces
        std::vector<MutPiece> host;    // stand-in and device range of each device piece
        std::vector<MutPiece> device;
        std::vector<size_t> index;     // the caller's piece each device piece is
        StagingPool::Buffer buffer;
    };
    int32_t Run(int32_t device, bool to_device, const std::vector<size_t>& keys) const;

    std::vector<Key> keys_;
    StagingPool& pool_;
};

}  // namespace hoard::client
