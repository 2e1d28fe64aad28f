// Direct-read throughput: values of 256 KiB to 2 MiB are put through the engine into temporary disk
// files, then read back into simulated device memory four ways in one run, each on a cold page
// cache: direct reads on the read pool, direct reads on io_uring, the engine path (engine buffers
// copied on the stream), and fio with O_DIRECT on io_uring at the same block size as the reference.
//
// Usage: direct_read_bench [--mib N] [--passes P] [--batch K]
//   --mib     data per value size in MiB (default 64)
//   --passes  timed passes over the data per method (default 3)
//   --batch   keys per read call (default 16)
// TROVE_BENCH_DIR chooses where the disk files go (default /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "acl_runtime.h"
#include "kvc/dl_acl_api.h"
#include "kvc/trove_kvc_instance.h"
#include "kvc/trove_log.h"
#include "nds/trove_nds_manager.h"
#include "trove_kvc.h"

namespace {

using vor::trove::ACLApi;
using vor::trove::KvcInstance;
using vor::trove::nds::NdsManager;
using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t mib = 64;
    int passes = 3;
    size_t batch = 16;
};

const std::vector<uint64_t> VALUE_SIZES = {256 << 10, 512 << 10, 1 << 20, 2 << 20};

uint8_t ValueByte(size_t key, size_t position)
{
    return static_cast<uint8_t>(key * 131 + position * 7 + (position >> 12));
}

std::string KeyName(uint64_t size, size_t index)
{
    return "bench/" + std::to_string(size >> 10) + "k/" + std::to_string(index);
}

// Drops the disk file's clean pages so that every method starts from the disk.
void DropPageCache(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        fdatasync(fd);
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
}

// Runs `readBatch(first, count)` over all keys `passes` times; MiB/s, or -1 when a read failed.
template <typename ReadBatch>
double Measure(size_t keys, uint64_t valueSize, const Options &options, const std::string &disk,
               ReadBatch readBatch)
{
    double seconds = 0;
    for (int pass = 0; pass < options.passes; ++pass) {
        DropPageCache(disk);
        const auto start = Clock::now();
        for (size_t first = 0; first < keys; first += options.batch) {
            const size_t count = std::min(options.batch, keys - first);
            if (!readBatch(first, count)) {
                return -1;
            }
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double mib = static_cast<double>(keys * valueSize) * options.passes / (1 << 20);
    return mib / seconds;
}

// fio at the same block size over the same amount of the same disk file; MiB/s or -1.
double RunFio(const std::string &disk, uint64_t blockSize, uint64_t bytes, int passes, int iodepth)
{
    if (std::system("command -v fio >/dev/null 2>&1") != 0) {
        return -1;
    }
    const std::string command = "fio --name=reference --filename=" + disk +
                                " --direct=1 --ioengine=io_uring --rw=read --bs=" + std::to_string(blockSize) +
                                " --size=" + std::to_string(bytes) + " --loops=" + std::to_string(passes) +
                                " --iodepth=" + std::to_string(iodepth) + " --numjobs=1 --output-format=json 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string output;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, n);
    }
    pclose(pipe);
    const size_t read = output.find("\"read\"");
    const size_t bw = read == std::string::npos ? read : output.find("\"bw_bytes\"", read);
    if (bw == std::string::npos) {
        return -1;
    }
    const size_t colon = output.find(':', bw);
    return std::strtod(output.c_str() + colon + 1, nullptr) / (1 << 20);
}

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (value <= 0) {
            return false;
        }
        if (name == "--mib") {
            options.mib = static_cast<uint64_t>(value);
        } else if (name == "--passes") {
            options.passes = static_cast<int>(value);
        } else if (name == "--batch") {
            options.batch = static_cast<size_t>(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

void Quiet(int32_t level, const char *text)
{
    if (level >= vor::trove::TROVE_LOG_WARN) {
        std::fprintf(stderr, "%s\n", text);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--mib N] [--passes P] [--batch K]\n", argv[0]);
        return 2;
    }
    vor::trove::TroveLog::Instance()->SetSink(&Quiet);
    const char *base = std::getenv("TROVE_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/trove_nds_bench_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string disk = dir + "/disk0.dat";
    const uint64_t capacity = (options.mib * VALUE_SIZES.size() * 5 / 4 + 64) << 20;
    setenv("TROVE_CASK_DISKS", disk.c_str(), 1);
    unsetenv("CASKBOX_DISKS");
    setenv("CASKBOX_FILE_CAPACITY", std::to_string(capacity).c_str(), 1);
    setenv("CASKBOX_REGION_SIZE", "16M", 1);
    setenv("CASKBOX_LOG_DIR", (dir + "/log").c_str(), 1);
    setenv("ASCEND_HOME_PATH", TROVE_ASCEND_HOME, 0);
    unsetenv("TROVE_USE_IO_URING");

    int status = 0;
    if (TroveKvCacheInit(0) != 0) {
        std::fprintf(stderr, "TroveKvCacheInit failed\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    const uint64_t largest = VALUE_SIZES.back();
    void *device = nullptr;
    if (ACLApi::pAclrtMalloc(&device, options.batch * largest, ACL_MEM_MALLOC_HUGE_FIRST) != ACL_SUCCESS) {
        std::fprintf(stderr, "aclrtMalloc failed\n");
        TroveKvCacheExit();
        std::filesystem::remove_all(dir);
        return 1;
    }
    auto *deviceBytes = static_cast<uint8_t *>(device);

    std::printf("direct-read benchmark: %llu MiB per value size, %d passes, %zu keys per call, disk %s\n",
                static_cast<unsigned long long>(options.mib), options.passes, options.batch, disk.c_str());
    std::printf("%8s %12s %12s %12s %12s %12s %9s %9s %10s %10s\n", "value", "pool MiB/s", "uring MiB/s",
                "engine MiB/s", "fio qd1", "fio qd16", "pool/fio", "uring/fio", "pool/eng", "uring/eng");

    for (uint64_t size : VALUE_SIZES) {
        const size_t keys = (options.mib << 20) / size;
        std::vector<std::string> names;
        std::vector<uint8_t> value(size);
        for (size_t i = 0; i < keys; ++i) {
            names.push_back(KeyName(size, i));
            for (size_t b = 0; b < size; ++b) {
                value[b] = ValueByte(i, b);
            }
            if (TroveKvCachePut(names.back().c_str(), value.data(), size, 0) != 0) {
                std::fprintf(stderr, "put of %s failed\n", names.back().c_str());
                status = 1;
                break;
            }
        }
        if (status != 0) {
            break;
        }
        // One layer per key, each key into its own device slot.
        auto layout = [&](size_t first, size_t count, std::vector<std::string> &batchKeys,
                          std::vector<std::vector<uint64_t>> &addresses, std::vector<std::vector<uint64_t>> &sizes) {
            batchKeys.assign(names.begin() + first, names.begin() + first + count);
            addresses.clear();
            sizes.assign(count, {size});
            for (size_t k = 0; k < count; ++k) {
                addresses.push_back({reinterpret_cast<uint64_t>(deviceBytes + k * size)});
            }
        };
        // Checks the last batch read landed byte-exact (guards against timing a broken path).
        auto verify = [&](size_t first, size_t count) {
            for (size_t k = 0; k < count; ++k) {
                for (size_t b = 0; b < size; b += 4093) {
                    if (deviceBytes[k * size + b] != ValueByte(first + k, b)) {
                        return false;
                    }
                }
            }
            return true;
        };
        auto direct = [&](bool uring) {
            if (uring) {
                setenv("TROVE_USE_IO_URING", "1", 1);
            } else {
                unsetenv("TROVE_USE_IO_URING");
            }
            NdsManager *manager = NdsManager::Instance();
            if (manager->Initialize(0) != 0 || manager->RegisterMemory(device, options.batch * largest) != 0) {
                manager->UnInitialize();
                return -1.0;
            }
            std::vector<std::string> batchKeys;
            std::vector<std::vector<uint64_t>> addresses;
            std::vector<std::vector<uint64_t>> sizes;
            const double rate = Measure(keys, size, options, disk, [&](size_t first, size_t count) {
                layout(first, count, batchKeys, addresses, sizes);
                return manager->BatchDirectRead(batchKeys, addresses, sizes) == 0 && verify(first, count);
            });
            manager->UnInitialize();
            unsetenv("TROVE_USE_IO_URING");
            return rate;
        };
        const double pool = direct(false);
        const double uring = direct(true);
        std::vector<std::string> batchKeys;
        std::vector<std::vector<uint64_t>> addresses;
        std::vector<std::vector<uint64_t>> sizes;
        std::vector<int32_t> results(options.batch);
        const double engine = Measure(keys, size, options, disk, [&](size_t first, size_t count) {
            layout(first, count, batchKeys, addresses, sizes);
            if (KvcInstance::Instance()->Read(batchKeys, addresses, sizes, results.data()) != 0) {
                return false;
            }
            for (size_t k = 0; k < count; ++k) {
                if (results[k] != 0) {
                    return false;
                }
            }
            return verify(first, count);
        });
        const double fio1 = RunFio(disk, size, keys * size, options.passes, 1);
        const double fio16 = RunFio(disk, size, keys * size, options.passes, 16);
        auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        std::printf("%7lluK %12.1f %12.1f %12.1f %12.1f %12.1f %9.2f %9.2f %10.2f %10.2f\n",
                    static_cast<unsigned long long>(size >> 10), pool, uring, engine, fio1, fio16, ratio(pool, fio1),
                    ratio(uring, fio1), ratio(pool, engine), ratio(uring, engine));
        std::fflush(stdout);
        if (pool < 0 || uring < 0 || engine < 0) {
            std::fprintf(stderr, "a read failed or returned wrong bytes for %lluK values\n",
                         static_cast<unsigned long long>(size >> 10));
            status = 1;
        }
        if (fio1 < 0) {
            std::printf("         fio not found or failed: reference skipped (scripts/setup installs it)\n");
        }
    }
    std::printf("negative figures mark a failed method; ratios use fio at queue depth 1 (one request in flight,\n"
                "as the io_uring path keeps per key) and the engine path on a cold page cache.\n");
    ACLApi::pAclrtFree(device);
    TroveKvCacheExit();
    std::filesystem::remove_all(dir);
    return status;
}
