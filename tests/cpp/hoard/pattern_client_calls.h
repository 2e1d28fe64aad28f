// Pattern objects (hoard_pattern.h) written and checked through the client's plain API, as the
// store tests' own clients do it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hoard_pattern.h"
#include "inner/client_api.h"

namespace hoard_test {

// Stores size bytes of seed's pattern under key, with the given replica policy; the put's status.
inline int32_t PutPattern(hoard::client::ClientCore* client, const std::string& key, uint64_t size,
                          uint64_t seed, uint16_t replicas = 1, const std::vector<int32_t>& preferred = {})
{
    std::vector<uint8_t> data(size);
    FillPattern(data.data(), size, seed);
    void* address = data.data();
    hoard::client::KeyView view{key.data(), key.size()};
    hoard::client::PiecesView pieces{&address, 1, &size, 1};
    hoard::client::PolicyView policy{replicas, preferred.data(), preferred.size()};
    int32_t status = HRD_ERR_INTERNAL;
    hoard::client::ClientPut(client, &view, &pieces, 1, SMEM_BM_COPY_L2G, false, &policy, &status);
    return status;
}

// HRD_OK when key holds size bytes of seed's pattern; the read status, or HRD_ERR_INTERNAL for
// wrong bytes.
inline int32_t CheckPattern(hoard::client::ClientCore* client, const std::string& key, uint64_t size,
                            uint64_t seed)
{
    hoard::client::KeyView view{key.data(), key.size()};
    hrd_buffer buffer{};
    int32_t status = HRD_ERR_INTERNAL;
    hoard::client::ClientGet(client, &view, 1, &buffer, &status);
    if (status != HRD_OK) {
        return status;
    }
    const bool good =
        buffer.length == size && FirstMismatch(static_cast<uint8_t*>(buffer.data), size, seed) == size;
    delete[] static_cast<uint8_t*>(buffer.data);
    return good ? HRD_OK : HRD_ERR_INTERNAL;
}

}  // namespace hoard_test
