#ifndef OFFLOAD_KV_LAYOUT_H
#define OFFLOAD_KV_LAYOUT_H

#include <cstdint>
#include <string>

namespace offload {

// Names and contents of the synthetic KV blocks: key i is (request, block, layer) in row-major order;
// its bytes come from a seeded generator so that any block can be recreated for verification.
class KvLayout {
public:
    KvLayout(std::string model, uint32_t blocksPerRequest, uint32_t layers, uint64_t valueBytes);

    // "<model>/<prefix hash of the request>/b<block>/l<layer>", like a paged cache's block key.
    std::string Key(uint64_t index) const;
    void Fill(uint64_t index, uint8_t *buffer) const;
    // True when `buffer` holds exactly the bytes of key `index`.
    bool Verify(uint64_t index, const uint8_t *buffer) const;
    uint64_t ValueBytes() const { return valueBytes_; }

private:
    std::string model_;
    uint32_t blocksPerRequest_;
    uint32_t layers_;
    uint64_t valueBytes_;
};

}  // namespace offload

#endif  // OFFLOAD_KV_LAYOUT_H
