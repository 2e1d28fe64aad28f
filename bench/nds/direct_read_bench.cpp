// Direct-read throughput: values of 256 KiB to 2 MiB are put through the engine into temporary disk
// files, then read back into simulated device memory four ways in one run: direct reads on the read
// pool, direct reads on io_uring, the engine path (engine buffers copied on the stream), and fio as
// the reference. The pool path also takes turns, call by call, with an in-process reference ("ref"):
// the same call's extents read by a plain O_DIRECT io_uring loop at the pool's depth, so that both
// see the same moment's load on a shared machine.
//
// Fairness of the reference: fio replays an I/O log of exactly the extents the engine reports for
// the keys, in key order, with O_DIRECT on io_uring, so it reads the same bytes of the same file
// with the same (absent) page caching as the direct paths. The methods run in rounds, in a rotated
// order each round, and every figure is the median of its rounds, so a burst of load from other
// processes does not favour one method.
//
// Usage: direct_read_bench [--mib N] [--passes P] [--batch K] [--rounds R]
//   --mib     data per value size in MiB (default 64)
//   --passes  passes over the data per timed sample (default 8)
//   --batch   keys per read call (default 16)
//   --rounds  samples per method; the median is printed (default 5)
// TROVE_BENCH_DIR chooses where the disk files go (default /tmp).
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "acl_runtime.h"
#include "kvc/dl_acl_api.h"
#include "kvc/dl_casksdk_api.h"
#include "kvc/trove_kvc_instance.h"
#include "utils/trove_log.h"
#include "nds/trove_nds_manager.h"
#include "trove_kvc.h"

namespace {

using vor::trove::ACLApi;
using vor::trove::DlCaskSdkApi;
using vor::trove::KvcInstance;
using vor::trove::nds::NdsManager;
using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t mib = 64;
    int passes = 8;
    size_t batch = 16;
    int rounds = 5;
};

// Read workers of the pool path (TROVE_NDS_READ_THREAD unset).
constexpr size_t POOL_WORKERS = 32;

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

// Runs `readBatch(first, count)` over all keys `passes` times and `check(first, count)` after each
// batch; only the reads are timed (fio checks nothing either). MiB/s, or -1 when a read or a check
// failed.
template <typename ReadBatch, typename Check>
double Measure(size_t keys, uint64_t valueSize, const Options &options, const std::string &disk,
               ReadBatch readBatch, Check check)
{
    double seconds = 0;
    for (int pass = 0; pass < options.passes; ++pass) {
        DropPageCache(disk);
        for (size_t first = 0; first < keys; first += options.batch) {
            const size_t count = std::min(options.batch, keys - first);
            const auto start = Clock::now();
            const bool read = readBatch(first, count);
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
            if (!read || !check(first, count)) {
                return -1;
            }
        }
    }
    const double mib = static_cast<double>(keys * valueSize) * options.passes / (1 << 20);
    return mib / seconds;
}

struct Extent {
    uint64_t offset;
    uint64_t length;
};

// The in-process reference: reads extents with O_DIRECT on one io_uring, `depth` in flight, each
// extent as one request (as fio replays them).
class UringReference {
public:
    UringReference(const std::string &path, uint64_t maxExtent, unsigned depth) : depth_(depth)
    {
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECT);
        ok_ = fd_ >= 0 && io_uring_queue_init(depth, &ring_, 0) == 0;
        ringReady_ = ok_;
        const uint64_t slot = (maxExtent + 4095) / 4096 * 4096;
        for (unsigned i = 0; ok_ && i < depth; ++i) {
            void *buffer = nullptr;
            ok_ = posix_memalign(&buffer, 4096, slot) == 0;
            if (ok_) {
                std::memset(buffer, 0, slot);
                buffers_.push_back(buffer);
            }
        }
    }
    ~UringReference()
    {
        for (void *buffer : buffers_) {
            std::free(buffer);
        }
        if (ringReady_) {
            io_uring_queue_exit(&ring_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    UringReference(const UringReference &) = delete;
    UringReference &operator=(const UringReference &) = delete;

    bool Ready() const { return ok_; }
    // Reads the extents; false on an error or a short read.
    bool Read(const Extent *extents, size_t count)
    {
        size_t next = 0;
        unsigned inFlight = 0;
        std::vector<unsigned> idle;
        for (unsigned i = 0; i < depth_; ++i) {
            idle.push_back(i);
        }
        bool good = true;
        while (next < count || inFlight > 0) {
            while (next < count && !idle.empty()) {
                io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
                if (sqe == nullptr) {
                    break;
                }
                const unsigned slot = idle.back();
                idle.pop_back();
                const uint64_t length = (extents[next].length + 4095) / 4096 * 4096;
                io_uring_prep_read(sqe, fd_, buffers_[slot], static_cast<unsigned>(length), extents[next].offset);
                io_uring_sqe_set_data64(sqe, (length << 16) | slot);
                ++next;
                ++inFlight;
            }
            io_uring_submit(&ring_);
            io_uring_cqe *cqe = nullptr;
            if (io_uring_wait_cqe(&ring_, &cqe) != 0) {
                return false;
            }
            unsigned head = 0;
            unsigned seen = 0;
            io_uring_for_each_cqe(&ring_, head, cqe)
            {
                ++seen;
                const uint64_t tag = io_uring_cqe_get_data64(cqe);
                good = good && cqe->res == static_cast<int>(tag >> 16);
                idle.push_back(static_cast<unsigned>(tag & 0xffff));
                --inFlight;
            }
            io_uring_cq_advance(&ring_, seen);
        }
        return good;
    }

private:
    int fd_ = -1;
    unsigned depth_;
    bool ok_ = false;
    bool ringReady_ = false;
    io_uring ring_ {};
    std::vector<void *> buffers_;
};

// The disk extents of the keys, in key order, as the engine reports them to the direct paths.
// firstExtent[k] is the index of key k's first extent (one more entry: the end).
bool KeyExtents(const std::vector<std::string> &names, std::vector<Extent> &extents, std::vector<size_t> &firstExtent)
{
    constexpr size_t chunk = 512;
    for (size_t first = 0; first < names.size(); first += chunk) {
        const size_t count = std::min(chunk, names.size() - first);
        std::vector<ObjLocation> locations(count);
        std::vector<const char *> keys(count);
        std::vector<KeyAddrInfo> infos(count);
        for (size_t i = 0; i < count; ++i) {
            keys[i] = names[first + i].c_str();
            if (DlCaskSdkApi::pCaskCalcLocation(1, std::hash<std::string>{}(names[first + i]), &locations[i]) != 0) {
                return false;
            }
        }
        if (DlCaskSdkApi::pCaskBatchGetKeyDiskAddr(1, keys.data(), locations.data(), static_cast<uint32_t>(count),
                                                   infos.data()) != 0) {
            return false;
        }
        for (const KeyAddrInfo &info : infos) {
            if (info.status != 0 || info.extentCount < 1 || info.extentCount > 2) {
                return false;
            }
            firstExtent.push_back(extents.size());
            for (uint8_t e = 0; e < info.extentCount; ++e) {
                extents.push_back(Extent{info.offset[e], info.length[e]});
            }
        }
    }
    firstExtent.push_back(extents.size());
    return true;
}

// An fio I/O log that reads the extents in order, `passes` times.
bool WriteIoLog(const std::string &logPath, const std::string &disk, const std::vector<Extent> &extents, int passes)
{
    FILE *log = std::fopen(logPath.c_str(), "w");
    if (log == nullptr) {
        return false;
    }
    std::fprintf(log, "fio version 2 iolog\n%s add\n%s open\n", disk.c_str(), disk.c_str());
    for (int pass = 0; pass < passes; ++pass) {
        for (const Extent &extent : extents) {
            std::fprintf(log, "%s read %llu %llu\n", disk.c_str(), static_cast<unsigned long long>(extent.offset),
                         static_cast<unsigned long long>(extent.length));
        }
    }
    std::fprintf(log, "%s close\n", disk.c_str());
    return std::fclose(log) == 0;
}

bool HaveFio()
{
    static const bool present = std::system("command -v fio >/dev/null 2>&1") == 0;
    return present;
}

// What RunFio reports for a run fio could not time: it read nothing, or too little to measure.
constexpr double FIO_TOO_SHORT = -2;

// Integer field `name` of fio's JSON output after position `from`; -1 when absent.
long long FioField(const std::string &output, size_t from, const char *name)
{
    const size_t at = output.find(std::string("\"") + name + "\"", from);
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtoll(output.c_str() + output.find(':', at) + 1, nullptr, 10);
}

// fio replaying the I/O log with O_DIRECT on io_uring at queue depth `iodepth`; MiB/s, -1 on
// failure, FIO_TOO_SHORT when fio's own timing of the run was zero (a rate of 0 would be no figure).
double RunFio(const std::string &logPath, int iodepth)
{
    if (!HaveFio()) {
        return -1;
    }
    const std::string command = "fio --name=reference --read_iolog=" + logPath +
                                " --direct=1 --ioengine=io_uring --iodepth=" + std::to_string(iodepth) +
                                " --numjobs=1 --output-format=json 2>/dev/null";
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
    if (pclose(pipe) != 0) {
        return -1;
    }
    const size_t read = output.find("\"read\"");
    if (read == std::string::npos) {
        return -1;
    }
    const long long bytes = FioField(output, read, "io_bytes");
    const long long bw = FioField(output, read, "bw_bytes");
    const long long runtimeMs = FioField(output, read, "runtime");
    if (bytes < 0 || bw < 0 || runtimeMs < 0) {
        return -1;
    }
    if (bytes == 0 || bw == 0 || runtimeMs == 0) {
        return FIO_TOO_SHORT;
    }
    return static_cast<double>(bw) / (1 << 20);
}

// Median of the samples; -1 when any sample failed, else FIO_TOO_SHORT when any was too short.
double Median(std::vector<double> samples)
{
    if (samples.empty() || std::count(samples.begin(), samples.end(), -1.0) > 0) {
        return -1;
    }
    if (std::count(samples.begin(), samples.end(), FIO_TOO_SHORT) > 0) {
        return FIO_TOO_SHORT;
    }
    std::sort(samples.begin(), samples.end());
    const size_t mid = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(argv[i + 1], &end, 10);
        if (end == argv[i + 1] || *end != '\0' || errno != 0 || value <= 0 || value > (1L << 20)) {
            return false;
        }
        if (name == "--mib") {
            options.mib = static_cast<uint64_t>(value);
        } else if (name == "--passes") {
            options.passes = static_cast<int>(value);
        } else if (name == "--batch") {
            options.batch = static_cast<size_t>(value);
        } else if (name == "--rounds") {
            options.rounds = static_cast<int>(value);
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
        std::fprintf(stderr, "usage: %s [--mib N] [--passes P] [--batch K] [--rounds R]\n", argv[0]);
        return 2;
    }
    if ((options.mib << 20) < VALUE_SIZES.back()) {
        // No value of the largest size would be stored: that row would have nothing to time.
        std::fprintf(stderr, "--mib %llu is too short a run: at least %llu MiB (one value of each size)\n",
                     static_cast<unsigned long long>(options.mib),
                     static_cast<unsigned long long>(VALUE_SIZES.back() >> 20));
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

    // The pool path cuts a call's keys into reads of PoolPieceBytes (longer when the call has more
    // bytes than its workers would read in pieces of POOL_PIECE_BYTES) and keeps up to one per worker
    // in flight: its depth is the smaller of a call's reads and the workers, so its reference is fio
    // at that depth (per value size). The io_uring path reads one key per call on the calling
    // thread, so its reference is fio with one value-sized read in flight.
    auto poolDepthFor = [&](uint64_t size) {
        const uint64_t piece = NdsManager::PoolPieceBytes(options.batch * size, POOL_WORKERS);
        const uint64_t perKey = (size + piece - 1) / piece;
        return static_cast<int>(std::min<uint64_t>(options.batch * perKey, POOL_WORKERS));
    };
    // fio depths: 1 (the io_uring path's reference), the pool's depths, and 16 for context.
    std::vector<int> fioDepths = {1, 16};
    for (uint64_t size : VALUE_SIZES) {
        const int depth = poolDepthFor(size);
        if (std::find(fioDepths.begin(), fioDepths.end(), depth) == fioDepths.end()) {
            fioDepths.push_back(depth);
        }
    }
    auto fioColumn = [&](int depth) {
        return static_cast<size_t>(std::find(fioDepths.begin(), fioDepths.end(), depth) - fioDepths.begin());
    };
    std::printf("direct-read benchmark: %llu MiB per value size, %d passes per sample, median of %d rounds, "
                "%zu keys per call, disk %s\n",
                static_cast<unsigned long long>(options.mib), options.passes, options.rounds, options.batch,
                disk.c_str());
    std::printf("%8s %11s %11s %11s %11s", "value", "pool MiB/s", "ref qdP", "uring MiB/s", "engine MiB/s");
    for (int depth : fioDepths) {
        std::printf(" %11s", ("fio qd" + std::to_string(depth)).c_str());
    }
    std::printf(" %13s %9s %13s %9s %9s\n", "pool/fio qdP", "pool/ref", "uring/fio qd1",
                "pool/eng", "uring/eng");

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
        std::vector<Extent> extents;
        std::vector<size_t> firstExtent;
        const std::string ioLog = dir + "/reads.iolog";
        if (!KeyExtents(names, extents, firstExtent) || !WriteIoLog(ioLog, disk, extents, options.passes)) {
            std::fprintf(stderr, "cannot list the extents of the %lluK values\n",
                         static_cast<unsigned long long>(size >> 10));
            status = 1;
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
                return manager->BatchDirectRead(batchKeys, addresses, sizes) == 0;
            }, verify);
            manager->UnInitialize();
            unsetenv("TROVE_USE_IO_URING");
            return rate;
        };
        // The pool path and the in-process reference at the pool's depth, taking turns call by call
        // (call c of pass p goes to the pool when c + p is even). Only the reads are timed; the
        // pool's calls are checked after they return. {pool MiB/s, ref MiB/s}, -1 on a failure.
        auto poolAndReference = [&]() -> std::pair<double, double> {
            unsetenv("TROVE_USE_IO_URING");
            NdsManager *manager = NdsManager::Instance();
            UringReference reference(disk, size, static_cast<unsigned>(poolDepthFor(size)));
            if (!reference.Ready() || manager->Initialize(0) != 0 ||
                manager->RegisterMemory(device, options.batch * largest) != 0) {
                manager->UnInitialize();
                return {-1.0, -1.0};
            }
            std::vector<std::string> batchKeys;
            std::vector<std::vector<uint64_t>> addresses;
            std::vector<std::vector<uint64_t>> sizes;
            double seconds[2] = {0, 0};
            uint64_t bytes[2] = {0, 0};
            bool good = true;
            // With one call per pass, one pass would time the pool alone: the methods alternate by
            // pass then, so at least two passes are needed for both to be measured.
            const int passes = keys <= options.batch ? std::max(options.passes, 2) : options.passes;
            for (int pass = 0; pass < passes && good; ++pass) {
                DropPageCache(disk);
                size_t call = 0;
                for (size_t first = 0; first < keys && good; first += options.batch, ++call) {
                    const size_t count = std::min(options.batch, keys - first);
                    const int method = static_cast<int>((call + static_cast<size_t>(pass)) % 2);
                    if (method == 0) {
                        layout(first, count, batchKeys, addresses, sizes);
                    }
                    const auto start = Clock::now();
                    const bool read = method == 0 ? manager->BatchDirectRead(batchKeys, addresses, sizes) == 0
                                                  : reference.Read(extents.data() + firstExtent[first],
                                                                   firstExtent[first + count] - firstExtent[first]);
                    seconds[method] += std::chrono::duration<double>(Clock::now() - start).count();
                    bytes[method] += count * size;
                    good = read && (method == 1 || verify(first, count));
                }
            }
            manager->UnInitialize();
            if (!good || seconds[0] <= 0 || seconds[1] <= 0) {
                return {-1.0, -1.0};
            }
            return {static_cast<double>(bytes[0]) / (1 << 20) / seconds[0],
                    static_cast<double>(bytes[1]) / (1 << 20) / seconds[1]};
        };
        auto engine = [&]() {
            std::vector<std::string> batchKeys;
            std::vector<std::vector<uint64_t>> addresses;
            std::vector<std::vector<uint64_t>> sizes;
            std::vector<int32_t> results(options.batch);
            return Measure(keys, size, options, disk, [&](size_t first, size_t count) {
                layout(first, count, batchKeys, addresses, sizes);
                if (KvcInstance::Instance()->Read(batchKeys, addresses, sizes, results.data()) != 0) {
                    return false;
                }
                for (size_t k = 0; k < count; ++k) {
                    if (results[k] != 0) {
                        return false;
                    }
                }
                return true;
            }, verify);
        };
        // Samples per method: pool, io_uring, engine, then fio at each depth.
        const size_t methods = 3 + fioDepths.size();
        std::vector<std::vector<double>> samples(methods);
        std::vector<double> referenceSamples;
        for (int round = 0; round < options.rounds; ++round) {
            for (size_t step = 0; step < methods; ++step) {
                const size_t method = (step + static_cast<size_t>(round)) % methods;
                double rate = -1;
                if (method == 0) {
                    const std::pair<double, double> rates = poolAndReference();
                    rate = rates.first;
                    referenceSamples.push_back(rates.second);
                } else if (method == 1) {
                    rate = direct(true);
                } else if (method == 2) {
                    rate = engine();
                } else {
                    rate = RunFio(ioLog, fioDepths[method - 3]);
                }
                samples[method].push_back(rate);
            }
        }
        std::vector<double> median(methods);
        for (size_t m = 0; m < methods; ++m) {
            median[m] = Median(samples[m]);
        }
        const double pool = median[0];
        const double uring = median[1];
        const double eng = median[2];
        const double ref = Median(referenceSamples);
        auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        std::printf("%7lluK %11.1f %11.1f %11.1f %11.1f", static_cast<unsigned long long>(size >> 10), pool, ref,
                    uring, eng);
        bool fioTooShort = false;
        for (size_t d = 0; d < fioDepths.size(); ++d) {
            if (median[3 + d] == FIO_TOO_SHORT) {
                fioTooShort = true;
                std::printf(" %11s", "too short");
            } else {
                std::printf(" %11.1f", median[3 + d]);
            }
        }
        // A ratio against a run that timed nothing (fio too short, or absent) is no figure: "-".
        const auto printRatio = [&](const char* format, int width, double a, double b) {
            if (a > 0 && b > 0) {
                std::printf(format, ratio(a, b));
            } else {
                std::printf(" %*s", width, "-");
            }
        };
        printRatio(" %10.2f", 10, pool, median[3 + fioColumn(poolDepthFor(size))]);
        std::printf("@%-2d", poolDepthFor(size));
        printRatio(" %9.2f", 9, pool, ref);
        printRatio(" %13.2f", 13, uring, median[3]);
        std::printf(" %9.2f %9.2f\n", ratio(pool, eng), ratio(uring, eng));
        std::fflush(stdout);
        if (pool < 0 || uring < 0 || eng < 0) {
            std::fprintf(stderr, "a read failed or returned wrong bytes for %lluK values\n",
                         static_cast<unsigned long long>(size >> 10));
            status = 1;
        }
        if (median[3] == -1) {
            std::printf("         fio not found or failed: reference skipped (scripts/setup installs it)\n");
        }
        if (fioTooShort) {
            std::printf("         the run was too short for fio to time: no fio figure (raise --mib or --passes)\n");
        }
    }
    std::printf("figures are medians of %d rounds; negative figures mark a failed method. fio replays the same\n"
                "extents of the same file with O_DIRECT on io_uring; pool/fio uses fio at the pool's depth P (after\n"
                "the @: a call's reads, of %llu KiB to %llu KiB, at most %zu workers), uring/fio uses fio at queue\n"
                "depth 1 (one key per call). ref qdP: an in-process O_DIRECT io_uring loop at the pool's depth\n"
                "reading each call's extents, taking turns call by call with the pool (pool/ref: same moments).\n",
                options.rounds, static_cast<unsigned long long>(NdsManager::POOL_PIECE_BYTES >> 10),
                static_cast<unsigned long long>(NdsManager::POOL_MAX_PIECE_BYTES >> 10), POOL_WORKERS);
    ACLApi::pAclrtFree(device);
    TroveKvCacheExit();
    std::filesystem::remove_all(dir);
    return status;
}
