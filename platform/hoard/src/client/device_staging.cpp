/*
 * Builds, per key, a host copy area for the pieces a caller marks as device memory, and moves
 * bytes between the two through the device runtime. Stage sizes and takes one pool buffer per key
 * and lays the key's nonzero device pieces end to end in it. View hands callers the key's pieces
 * with those addresses swapped, and Limit trims how much of each goes back. CopyFromDevice and
 * CopyToDevice gather the paired host and device ranges and issue one runtime copy.
 */
#include "client/device_staging.h"

#include <algorithm>

#include "device/device_runtime.h"
#include "hoard/hrd_records.h"
#include "support/log.h"

namespace hoard::client {

// keys_ has a slot for each key, fixed at construction, and on_device needs an entry per piece. A
// key with no device bytes keeps only its original view, so View returns that view unchanged.
int32_t DeviceStaging::Stage(size_t key, const PiecesView& view, const std::vector<bool>& on_device)
{
    Key& k = keys_[key];
    k.original = view;
    uint64_t bytes = 0;
    for (size_t p = 0; p < view.address_count; ++p) {
        if (on_device[p]) {
            bytes += view.sizes[p];
        }
    }
    if (bytes == 0) {
        return HRD_OK;
    }
    k.buffer = pool_.Take(bytes);
    if (!k.buffer.data) {
        HLOG_ERROR("no host memory to stage %llu bytes of device memory", static_cast<unsigned long long>(bytes));
        return HRD_ERR_OUT_OF_MEMORY;
    }
    // Starting from the caller's addresses keeps non-device pieces pointing where they were; only
    // device slots are overwritten below. Zero-size device pieces are skipped, so index lists only
    // pieces that take buffer space.
    k.addresses.assign(view.addresses, view.addresses + view.address_count);
    uint8_t* next = k.buffer.data.get();
    for (size_t p = 0; p < view.address_count; ++p) {
        if (!on_device[p] || view.sizes[p] == 0) {
            continue;
        }
        k.addresses[p] = next;
        k.host.push_back({next, view.sizes[p]});
        k.device.push_back({view.addresses[p], view.sizes[p]});
        k.index.push_back(p);
        next += view.sizes[p];
    }
    return HRD_OK;
}

// Runs over every key slot, staged or not, so each buffer taken in Stage goes back to the pool.
DeviceStaging::~DeviceStaging()
{
    for (Key& k : keys_) {
        pool_.GiveBack(std::move(k.buffer));
    }
}

bool DeviceStaging::Any() const
{
    return std::any_of(keys_.begin(), keys_.end(), [](const Key& k) { return !k.device.empty(); });
}

PiecesView DeviceStaging::View(size_t key) const
{
    const Key& k = keys_[key];
    if (k.device.empty()) {
        return k.original;
    }
    PiecesView view = k.original;
    view.addresses = k.addresses.data();
    return view;
}

void DeviceStaging::Limit(size_t key, uint64_t bytes)
{
    Key& k = keys_[key];
    // Walk the caller's pieces in order; device pieces past `bytes` shrink or drop out.
    uint64_t before = 0;
    size_t d = 0;
    // Example: sizes 100, 50 and 200, the last two on device, with bytes 180. Piece 0 only moves
    // before to 100, piece 1 keeps 50 and piece 2 keeps 30. Host and device sizes change together,
    // so each pair stays equal in length.
    for (size_t p = 0; p < k.original.address_count && d < k.device.size(); ++p) {
        const uint64_t size = k.original.sizes[p];
        if (k.index[d] == p) {
            const uint64_t keep = bytes > before ? std::min(size, bytes - before) : 0;
            k.device[d].size = keep;
            k.host[d].size = keep;
            ++d;
        }
        before += size;
    }
}

int32_t DeviceStaging::CopyFromDevice(int32_t device) const
{
    std::vector<size_t> all;
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (!keys_[i].device.empty()) {
            all.push_back(i);
        }
    }
    return Run(device, false, all);
}

int32_t DeviceStaging::CopyToDevice(int32_t device, const std::vector<size_t>& keys) const
{
    return Run(device, true, keys);
}

// host and dev are appended in the same key and piece order, so entry i of one pairs with entry i
// of the other. The runtime and device check happens only when there is something to copy.
int32_t DeviceStaging::Run(int32_t device, bool to_device, const std::vector<size_t>& keys) const
{
    std::vector<MutPiece> host;
    std::vector<MutPiece> dev;
    for (size_t i : keys) {
        host.insert(host.end(), keys_[i].host.begin(), keys_[i].host.end());
        dev.insert(dev.end(), keys_[i].device.begin(), keys_[i].device.end());
    }
    if (dev.empty()) {
        return HRD_OK;
    }
    const device::DeviceRuntime* runtime = device::DeviceRuntime::Get();
    if (runtime == nullptr || device < 0) {
        HLOG_ERROR("device memory without a bound accelerator device");
        return HRD_ERR_DEVICE;
    }
    return runtime->Copy(device, to_device, host.data(), dev.data(), dev.size());
}

}  // namespace hoard::client
