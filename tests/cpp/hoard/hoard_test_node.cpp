// A store client process for the tests (HoardStore), driven through its standard input: one
// command per line, one answer line per command. Built against the library's class interface, so
// it also covers the facade between HoardStore and the client core.
//
//   hoard_test_node client <port|host:port> <protocol> <dram_size> [<config_store_url> [<timeout_s>]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hoard/hoard_store.h"
#include "hoard_pattern.h"

using vor::hrd::HoardStore;
using vor::hrd::ReplicateConfig;

namespace {

// 64 MiB scratch area that is registered with the store; the layer, batch, alloc and copy commands
// place their pieces in it, so their count times size, or layers times (layer+64), has to fit in
// it.
constexpr uint64_t kScratchBytes = 64u << 20;

// snprintf cuts text that does not fit to capacity-1 bytes and always ends the field with a NUL,
// so an overlong value is shortened rather than overrunning the config field.
void SetText(char* field, size_t capacity, const std::string& text)
{
    std::snprintf(field, capacity, "%s", text.c_str());
}

// Holds one HoardStore and the scratch buffer; Start has to succeed before Run is given any
// command, and the destructor frees the scratch buffer.
class ClientNode {
public:
    // aligned_alloc needs the size to be a multiple of the alignment: 64 MiB is 16384 pages of
    // 4096 bytes.
    ClientNode() : scratch_(static_cast<uint8_t*>(std::aligned_alloc(4096, kScratchBytes))) {}
    ~ClientNode() { std::free(scratch_); }

    int32_t Start(const std::string& port, const std::string& protocol, const std::string& dram,
                  const std::string& config_store_url, uint32_t timeout_s)
    {
        local_config config = create_default_local_config();
        SetText(config.meta_service_url, sizeof config.meta_service_url,
                port.find(':') == std::string::npos ? "127.0.0.1:" + port : port);
        SetText(config.config_store_url, sizeof config.config_store_url, config_store_url);
        SetText(config.protocol, sizeof config.protocol, protocol);
        SetText(config.dram_size, sizeof config.dram_size, dram);
        SetText(config.max_dram_size, sizeof config.max_dram_size, "4GB");
        config.client_timeout_seconds = timeout_s;
        config.client_retry_milliseconds = 5000;
        int32_t status = store_.Setup(config);
        if (status == HRD_OK) {
            status = store_.Init(0, true);
        }
        if (status == HRD_OK) {
            // Registers the whole scratch buffer by its address, before any command places pieces
            // in it.
            status = store_.RegisterBuffer(reinterpret_cast<uint64_t>(scratch_), kScratchBytes);
        }
        return status;
    }

    // Parses one line: the first word picks the command and the rest are its arguments in order.
    // The answer is a status as decimal text, a comma-joined list of statuses, or a word
    // ("absent", "BAD", "nospace", "empty", "unknown").
    std::string Run(const std::string& line)
    {
        std::istringstream in(line);
        std::string command;
        in >> command;
        // Syntax is "put key size seed [replicas [id...]]"; every integer after replicas becomes a
        // preferred local service ID.
        if (command == "put") {
            std::string key;
            uint64_t size = 0, seed = 0;
            uint32_t replicas = 1;
            in >> key >> size >> seed >> replicas;
            ReplicateConfig policy;
            // The narrowing cast keeps the low 16 bits, so 65537 replicas becomes 1.
            policy.replicaNum = static_cast<uint16_t>(replicas);
            int32_t id = 0;
            while (in >> id) {
                policy.preferredLocalServiceIDs.push_back(id);
            }
            std::vector<uint8_t> data(size);
            hoard_test::FillPattern(data.data(), size, seed);
            hrd_buffer buffer{data.data(), HRD_MEM_HOST, 0, 0, size};
            return std::to_string(store_.Put(key, buffer, policy));
        }
        if (command == "putlayers") {
            std::string key;
            uint64_t layers = 0, layer = 0, seed = 0;
            in >> key >> layers >> layer >> seed;
            std::vector<void*> addresses;
            std::vector<uint64_t> sizes;
            // Pieces scattered over the scratch buffer, in reverse order of their position.
            for (uint64_t i = 0; i < layers; ++i) {
                // With layers=3 and layer=100 the pieces sit at offsets 328, 164 and 0, each
                // followed by a 64-byte gap, so none of them touches the next.
                uint8_t* at = scratch_ + (layers - 1 - i) * (layer + 64);
                // The fourth argument i*layer is the same one getlayers checks each piece against.
                hoard_test::FillPattern(at, layer, seed, i * layer);
                addresses.push_back(at);
                sizes.push_back(layer);
            }
            return std::to_string(store_.PutFromLayers(key, addresses, sizes, SMEM_BM_COPY_L2G, ReplicateConfig{}));
        }
        // Keys are the prefix followed by the index: count 3 and prefix "k" give k0, k1, k2. Piece
        // i sits at scratch_+i*size and uses seed+i.
        if (command == "batchput") {
            uint64_t count = 0, size = 0, seed = 0;
            std::string prefix;
            in >> count >> prefix >> size >> seed;
            std::vector<std::string> keys;
            std::vector<void*> addresses;
            std::vector<uint64_t> sizes;
            for (uint64_t i = 0; i < count; ++i) {
                keys.push_back(prefix + std::to_string(i));
                hoard_test::FillPattern(scratch_ + i * size, size, seed + i);
                addresses.push_back(scratch_ + i * size);
                sizes.push_back(size);
            }
            auto statuses = store_.BatchPutFrom(keys, addresses, sizes, SMEM_BM_COPY_L2G, ReplicateConfig{});
            return Join(statuses);
        }
        if (command == "get") {
            std::string key;
            uint64_t size = 0, seed = 0;
            in >> key >> size >> seed;
            hrd_buffer buffer = store_.Get(key);
            if (buffer.data == nullptr) {
                return "absent";
            }
            // A FirstMismatch result equal to size is taken to mean that every byte matched; a
            // wrong length counts as "BAD" as well.
            const bool good = buffer.length == size &&
                              hoard_test::FirstMismatch(static_cast<uint8_t*>(buffer.data), size, seed) == size;
            // The returned data is released here with delete[], so this code treats it as an array
            // it now owns.
            delete[] static_cast<uint8_t*>(buffer.data);
            return good ? "0" : "BAD";
        }
        // Uses the same offsets as putlayers and zeroes each piece first, so bytes left behind by
        // an earlier putlayers cannot pass the check.
        if (command == "getlayers") {
            std::string key;
            uint64_t layers = 0, layer = 0, seed = 0;
            in >> key >> layers >> layer >> seed;
            std::vector<void*> addresses;
            std::vector<uint64_t> sizes;
            for (uint64_t i = 0; i < layers; ++i) {
                uint8_t* at = scratch_ + (layers - 1 - i) * (layer + 64);
                std::memset(at, 0, layer);
                addresses.push_back(at);
                sizes.push_back(layer);
            }
            const int32_t status = store_.GetIntoLayers(key, addresses, sizes, SMEM_BM_COPY_G2L);
            if (status != HRD_OK) {
                return std::to_string(status);
            }
            for (uint64_t i = 0; i < layers; ++i) {
                if (hoard_test::FirstMismatch(static_cast<uint8_t*>(addresses[i]), layer, seed, i * layer) != layer) {
                    return "BAD";
                }
            }
            return "0";
        }
        // Only pieces whose status is HRD_OK are checked; a failed key shows up in the joined list
        // instead, for example "0,<status>,0". Any mismatch answers "BAD" in place of that list.
        if (command == "batchget") {
            uint64_t count = 0, size = 0, seed = 0;
            std::string prefix;
            in >> count >> prefix >> size >> seed;
            std::vector<std::string> keys;
            std::vector<void*> addresses;
            std::vector<uint64_t> sizes;
            for (uint64_t i = 0; i < count; ++i) {
                keys.push_back(prefix + std::to_string(i));
                std::memset(scratch_ + i * size, 0, size);
                addresses.push_back(scratch_ + i * size);
                sizes.push_back(size);
            }
            auto statuses = store_.BatchGetInto(keys, addresses, sizes, SMEM_BM_COPY_G2L);
            for (uint64_t i = 0; i < count; ++i) {
                if (statuses[i] == HRD_OK &&
                    hoard_test::FirstMismatch(scratch_ + i * size, size, seed + i) != size) {
                    return "BAD";
                }
            }
            return Join(statuses);
        }
        if (command == "alloc") {
            // Reserves space and copies the bytes, but never finishes the write.
            std::string key;
            uint64_t size = 0, seed = 0;
            in >> key >> size >> seed;
            auto gvas = store_.BatchAlloc({key}, {size}, HRD_MEM_HOST, 0);
            if (gvas.size() != 1 || gvas[0] == 0) {
                return "nospace";
            }
            hoard_test::FillPattern(scratch_, size, seed);
            // The target is the global address that BatchAlloc returned, cast to a pointer.
            const int32_t status = store_.BatchCopy({reinterpret_cast<void*>(gvas[0])}, {scratch_}, {size},
                                                    SMEM_BM_COPY_L2G_RAW);
            return std::to_string(status);
        }
        // "copy" writes to the address from the latest successful "open"; each new open replaces
        // it.
        if (command == "open") {
            // Reserves space only; "copy" fills it later.
            std::string key;
            uint64_t size = 0;
            in >> key >> size;
            auto gvas = store_.BatchAlloc({key}, {size}, HRD_MEM_HOST, 0);
            if (gvas.size() != 1 || gvas[0] == 0) {
                return "nospace";
            }
            opened_ = gvas[0];
            return "0";
        }
        if (command == "copy") {
            uint64_t size = 0, seed = 0;
            in >> size >> seed;
            hoard_test::FillPattern(scratch_, size, seed);
            return std::to_string(store_.BatchCopy({reinterpret_cast<void*>(opened_)}, {scratch_}, {size},
                                                   SMEM_BM_COPY_L2G_RAW));
        }
        if (command == "finish") {
            std::string key;
            int32_t result = 0;
            in >> key >> result;
            // The answer is the joined status of one key, or "empty" if the call returns no
            // statuses.
            return Join(store_.BatchWriteFinish({key}, {result}));
        }
        if (command == "exist") {
            std::string key;
            in >> key;
            return std::to_string(store_.IsExist(key));
        }
        if (command == "id") {
            // If GetLocalServiceId leaves id unchanged, the answer is 4294967295. The call's
            // return value is not part of the answer.
            uint32_t id = 0xffffffffu;
            store_.GetLocalServiceId(id);
            return std::to_string(id);
        }
        if (command == "quit") {
            // After this answer RunClient stops reading input.
            return std::to_string(store_.Close());
        }
        return "unknown";
    }

private:
    // For example {0,-3} gives "0,-3", and an empty vector gives "empty", so an answer line is
    // never blank.
    static std::string Join(const std::vector<int32_t>& values)
    {
        std::string text;
        for (int32_t v : values) {
            text += (text.empty() ? "" : ",") + std::to_string(v);
        }
        return text.empty() ? "empty" : text;
    }

    HoardStore store_;
    uint8_t* scratch_;
    // Global address saved by the last successful "open"; it stays 0 until then.
    uint64_t opened_ = 0;
};

// Exit code 2 means too few arguments, 3 means Start failed, and 0 means input ended or "quit" was
// handled. The timeout defaults to 5 s and the config store URL defaults to empty.
int RunClient(int argc, char** argv)
{
    if (argc < 5) {
        return 2;
    }
    ClientNode node;
    const int32_t status = node.Start(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "",
                                      argc > 6 ? static_cast<uint32_t>(std::atoi(argv[6])) : 5);
    // std::endl flushes the stream, so a driver reading through a pipe gets the "ready" line at
    // once and can read the start status from it.
    std::cout << "ready " << status << std::endl;
    if (status != HRD_OK) {
        return 3;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string answer = node.Run(line);
        std::cout << answer << std::endl;
        // Compares the whole line, so the loop ends right after the answer to "quit" is written.
        if (line == "quit") {
            break;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "client") == 0) {
        return RunClient(argc, argv);
    }
    std::fprintf(stderr, "usage: hoard_test_node client <port|host:port> <protocol> <dram_size> "
                         "[<config_store_url> [<timeout_s>]]\n");
    return 2;
}
