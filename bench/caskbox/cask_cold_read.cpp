// caskbox cold-read benchmark: batch get from the disk (page cache dropped) against fio.
//
// For each value size (64 KiB to 2 MiB) the values are put into a temporary disk file and read
// back in passes of batches (64 keys per call), four ways taking turns batch by batch:
//   caller:    CaskBatchGet into page-aligned caller buffers (as pinned host memory and tensors
//              are), checksums verified as always: the main figure;
//   unaligned: the same into caller buffers that start 16 bytes past a page boundary (as malloc
//              hands out);
//   engine:    CaskBatchGet with null buffer entries (engine buffers), given back after each batch;
//   ref:       the same batch's extents read by a plain O_DIRECT io_uring loop at queue depth 16 in
//              this process (what fio does, batch by batch).
// Turn by turn, each method reads its own batches (batch b goes to method (b + pass) % 4), so all
// four see the same moment's load on this shared machine and nobody reads what another has just
// read. Each pass is cut into four stretches of batches; after each stretch, fio replays an I/O log
// of that stretch's extents in the same order with O_DIRECT on io_uring at queue depth 16, so that
// fio samples the same minutes of this shared machine's load as the batch gets it is compared
// with. Before every pass the file's pages are dropped
// (fdatasync + POSIX_FADV_DONTNEED). Only the batch calls are timed; the bytes of every batch are
// checked after it. Figures are medians over the rounds (fio: its bytes over its time in a round);
// ratios are medians of each round's ratio, against fio at depth 16, against the in-process
// reference, and engine/caller.
// The keys are read in a shuffled order (fixed seed), as a cache serves them, so neither side gains
// from the kernel's readahead over values that happen to lie one after another; --sequential reads
// them in the order they were written.
// --malloc 1 reads the way a serving engine does: in the order the values were put, and into
// buffers from plain malloc (one per batch slot, allocated and touched once) instead of the
// 16-bytes-past-a-page ones, so the caller line is malloc buffers and the engine line engine buffers.
//
// Usage: cask_cold_read [--mib N] [--batch K] [--rounds R] [--passes P] [--sizes 64,512,2048] [--sequential 1]
//                       [--malloc 1]
// TROVE_BENCH_DIR chooses where the disk file goes (default /tmp).
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cask_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    uint64_t mib = 128;
    uint32_t batch = 64;
    int rounds = 5;
    int passes = 2;
    bool sequential = false;
    bool mallocBuffers = false;  // caller buffers from malloc, keys in put order
    std::vector<uint64_t> sizesKiB = {64, 256, 512, 1024, 2048};
};

void Die(const std::string &what) {
    std::fprintf(stderr, "cask_cold_read: %s\n", what.c_str());
    std::exit(1);
}

uint8_t ValueByte(uint64_t key, uint64_t position) {
    return static_cast<uint8_t>(key * 131 + position * 7 + (position >> 12));
}

std::string KeyName(uint64_t size, uint64_t index) {
    return "cold/" + std::to_string(size >> 10) + "k/" + std::to_string(index);
}

void DropPageCache(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        fdatasync(fd);
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

struct Extent {
    uint64_t offset;
    uint64_t length;
};

std::vector<Extent> KeyExtents(const std::vector<std::string> &names) {
    std::vector<Extent> extents;
    constexpr size_t kChunk = 256;
    for (size_t first = 0; first < names.size(); first += kChunk) {
        const size_t n = std::min(kChunk, names.size() - first);
        std::vector<const char *> keys(n);
        std::vector<ObjLocation> locations(n);
        std::vector<KeyAddrInfo> infos(n);
        for (size_t i = 0; i < n; i++) keys[i] = names[first + i].c_str();
        if (CaskBatchGetKeyDiskAddr(1, keys.data(), locations.data(), static_cast<uint32_t>(n), infos.data()) != 0)
            Die("CaskBatchGetKeyDiskAddr failed");
        for (const KeyAddrInfo &info : infos) {
            if (info.status != 0) Die("a key has no disk address");
            for (uint8_t e = 0; e < info.extentCount; e++) extents.push_back({info.offset[e], info.length[e]});
        }
    }
    return extents;
}

void WriteIoLog(const std::string &logPath, const std::string &disk, const std::vector<Extent> &extents,
                int passes) {
    FILE *log = std::fopen(logPath.c_str(), "w");
    if (log == nullptr) Die("cannot write " + logPath);
    std::fprintf(log, "fio version 2 iolog\n%s add\n%s open\n", disk.c_str(), disk.c_str());
    for (int p = 0; p < passes; p++) {
        for (const Extent &e : extents) {
            std::fprintf(log, "%s read %llu %llu\n", disk.c_str(), static_cast<unsigned long long>(e.offset),
                         static_cast<unsigned long long>(e.length));
        }
    }
    std::fprintf(log, "%s close\n", disk.c_str());
    std::fclose(log);
}

// fio replaying the log with O_DIRECT on io_uring at `depth`; MiB/s or -1.
double RunFio(const std::string &logPath, int depth) {
    const std::string command = "fio --name=reference --read_iolog=" + logPath +
                                " --direct=1 --ioengine=io_uring --iodepth=" + std::to_string(depth) +
                                " --numjobs=1 --output-format=json 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string out;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    if (pclose(pipe) != 0) return -1;
    const size_t read = out.find("\"read\"");
    const size_t bw = read == std::string::npos ? read : out.find("\"bw_bytes\"", read);
    if (bw == std::string::npos) return -1;
    return std::strtod(out.c_str() + out.find(':', bw) + 1, nullptr) / (1 << 20);
}

// The in-process reference: reads extents with O_DIRECT on one io_uring, `depth` in flight.
class UringReference {
public:
    UringReference(const std::string &path, uint64_t maxExtent, unsigned depth) : depth_(depth) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECT);
        if (fd_ < 0 || io_uring_queue_init(depth, &ring_, 0) != 0) Die("reference set-up failed");
        const uint64_t slot = (maxExtent + 4095) / 4096 * 4096;
        for (unsigned i = 0; i < depth; i++) {
            void *b = nullptr;
            if (posix_memalign(&b, 4096, slot) != 0) Die("out of memory");
            std::memset(b, 0, slot);
            buffers_.push_back(b);
        }
    }
    ~UringReference() {
        for (void *b : buffers_) std::free(b);
        io_uring_queue_exit(&ring_);
        ::close(fd_);
    }
    // Reads the extents; false on an error or a short read.
    bool Read(const std::vector<Extent> &extents) {
        size_t next = 0;
        unsigned inFlight = 0;
        std::vector<unsigned> free;
        for (unsigned i = 0; i < depth_; i++) free.push_back(i);
        bool ok = true;
        while (next < extents.size() || inFlight > 0) {
            while (next < extents.size() && !free.empty()) {
                io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
                if (sqe == nullptr) break;
                const unsigned slot = free.back();
                free.pop_back();
                const uint64_t length = (extents[next].length + 4095) / 4096 * 4096;
                io_uring_prep_read(sqe, fd_, buffers_[slot], static_cast<unsigned>(length), extents[next].offset);
                io_uring_sqe_set_data64(sqe, (static_cast<uint64_t>(length) << 16) | slot);
                ++next;
                ++inFlight;
            }
            io_uring_submit(&ring_);
            io_uring_cqe *cqe = nullptr;
            if (io_uring_wait_cqe(&ring_, &cqe) != 0) return false;
            unsigned head = 0, seen = 0;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                ++seen;
                const uint64_t tag = io_uring_cqe_get_data64(cqe);
                ok = ok && cqe->res == static_cast<int>(tag >> 16);
                free.push_back(static_cast<unsigned>(tag & 0xffff));
                --inFlight;
            }
            io_uring_cq_advance(&ring_, seen);
        }
        return ok;
    }

private:
    int fd_ = -1;
    unsigned depth_;
    io_uring ring_ {};
    std::vector<void *> buffers_;
};

// The 1-minute load average, to print beside the figures (this machine is shared); -1 if unknown.
double LoadAverage() {
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return -1;
    double load = -1;
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
    return load;
}

double Median(std::vector<double> v) {
    if (v.empty() || *std::min_element(v.begin(), v.end()) < 0) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool ParseOptions(int argc, char **argv, Options &o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--sizes") {
            o.sizesKiB.clear();
            for (const char *p = value; *p != '\0';) {
                char *end = nullptr;
                const unsigned long long kib = std::strtoull(p, &end, 10);
                if (end == p || kib == 0) return false;
                o.sizesKiB.push_back(kib);
                p = *end == ',' ? end + 1 : end;
            }
            continue;
        }
        const long v = std::strtol(value, nullptr, 10);
        if (v <= 0) return false;
        if (name == "--mib") o.mib = static_cast<uint64_t>(v);
        else if (name == "--batch") o.batch = static_cast<uint32_t>(v);
        else if (name == "--rounds") o.rounds = static_cast<int>(v);
        else if (name == "--passes") o.passes = static_cast<int>(v);
        else if (name == "--sequential") o.sequential = true;
        else if (name == "--malloc") o.mallocBuffers = o.sequential = true;
        else return false;
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--mib N] [--batch K] [--rounds R] [--passes P] [--sizes 64,512,2048] [--sequential 1] [--malloc 1]\n",
                     argv[0]);
        return 2;
    }
    const bool haveFio = std::system("command -v fio >/dev/null 2>&1") == 0;
    const char *base = std::getenv("TROVE_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/cask_cold_read_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
    const std::string dir = pattern;
    const std::string disk = dir + "/cask0.dat";
    const std::string ioLog = dir + "/reads.iolog";
    // The second caller-buffer line: malloc buffers, or buffers 16 bytes past a page.
    const char *const otherCaller = o.mallocBuffers ? "malloc" : "unalign";
    const char *const otherNote = o.mallocBuffers ? "(caller buffers from malloc)" : "(caller buffers 16 B past a page)";
    std::printf("caskbox cold batch get: %llu MiB per value size, %u keys per batch (%s order), %d passes per "
                "sample, median of %d rounds, disk %s\n",
                static_cast<unsigned long long>(o.mib), o.batch, o.sequential ? "written" : "shuffled", o.passes,
                o.rounds, disk.c_str());
    std::printf("MiB/s: batch gets into page-aligned caller buffers (caller; the %s line: caller buffers\n"
                "%s) and into engine buffers, ref = in-process O_DIRECT io_uring qd16 (taking\n"
                "turns batch by batch with them), fio qd16 (a run after every quarter pass)\n",
                otherCaller, o.mallocBuffers ? "from plain malloc" : "16 B past a page");
    std::printf("%8s %8s %8s %8s %8s %12s %12s %12s %12s %14s\n", "value", "caller", "engine", "ref", "fio",
                "caller/fio", "engine/fio", "caller/ref", "engine/ref", "engine/caller");
    std::printf("load average at start: %.2f\n", LoadAverage());
    int status = 0;
    for (uint64_t kib : o.sizesKiB) {
        const uint64_t size = kib << 10;
        // At least four batches per pass, so that every method reads in every pass.
        const uint64_t keys = std::max<uint64_t>(4ull * o.batch, (o.mib << 20) / size);
        std::filesystem::remove(disk);
        const uint64_t capacity = ((keys * (size + 8192)) / (16ull << 20) + 4) * (16ull << 20);
        setenv("CASKBOX_DISKS", disk.c_str(), 1);
        setenv("CASKBOX_FILE_CAPACITY", std::to_string(capacity).c_str(), 1);
        setenv("CASKBOX_REGION_SIZE", "16M", 1);
        setenv("CASKBOX_LOG_DIR", (dir + "/log").c_str(), 1);
        static CaskInitConfig config {};
        config.enable = 1;
        if (CaskInitialize(2, &config) != CASK_OK) Die("CaskInitialize failed (see " + dir + "/log)");
        (void)CaskCreateCache(1, CaskCacheOptions{1, 1});
        std::vector<std::string> names;
        std::vector<uint8_t> value(size);
        for (uint64_t i = 0; i < keys; i++) {
            names.push_back(KeyName(size, i));
            for (uint64_t b = 0; b < size; b++) value[b] = ValueByte(i, b);
            if (CaskPut(1, names.back().c_str(), value.data(), size, ObjLocation{}) != CASK_OK) Die("put failed");
        }
        // The read order: shuffled unless --sequential; fio reads the extents in the same order.
        std::vector<uint64_t> order(keys);
        std::iota(order.begin(), order.end(), 0);
        if (!o.sequential) std::shuffle(order.begin(), order.end(), std::mt19937_64(size));
        std::vector<std::string> ordered;
        for (uint64_t k : order) ordered.push_back(names[k]);
        const std::vector<Extent> extents = KeyExtents(ordered);  // values of one extent or two, in order
        std::vector<size_t> firstExtent;  // index of each ordered key's first extent
        {
            std::vector<const char *> one(1);
            size_t at = 0;
            for (const std::string &k : ordered) {
                firstExtent.push_back(at);
                KeyAddrInfo info {};
                one[0] = k.c_str();
                if (CaskBatchGetKeyDiskAddr(1, one.data(), nullptr, 1, &info) != 0) Die("no disk address");
                at += info.extentCount;
            }
            firstExtent.push_back(at);
        }
        UringReference reference(disk, size, 16);
        // The stretches of a pass, in keys (whole batches), and fio's log for each.
        constexpr int kStretches = 4;
        std::vector<uint64_t> stretchStart;
        std::vector<std::string> stretchLogs;
        {
            const uint64_t batches = (keys + o.batch - 1) / o.batch;
            for (int t = 0; t <= kStretches; t++) {
                stretchStart.push_back(std::min<uint64_t>(keys, batches * static_cast<uint64_t>(t) / kStretches * o.batch));
            }
            for (int t = 0; t < kStretches; t++) {
                stretchLogs.push_back(ioLog + "." + std::to_string(t));
                const std::vector<Extent> part(extents.begin() + static_cast<long>(firstExtent[stretchStart[t]]),
                                               extents.begin() + static_cast<long>(firstExtent[stretchStart[t + 1]]));
                WriteIoLog(stretchLogs.back(), disk, part, 1);
            }
        }

        const uint32_t batch = o.batch;
        // Caller buffers: page-aligned ones, and ones 16 bytes past a page boundary (or, with
        // --malloc, whatever malloc hands out), each touched once as a serving engine's are.
        const uint64_t slotBytes = (size + 4096 + 4095) / 4096 * 4096;
        std::vector<char *> aligned(batch), unaligned(batch);
        std::vector<void *> blocks;
        for (uint32_t j = 0; j < batch; j++) {
            for (std::vector<char *> *set : {&aligned, &unaligned}) {
                void *b = nullptr;
                if (set == &unaligned && o.mallocBuffers) {
                    b = std::malloc(size);
                    if (b == nullptr) Die("out of memory");
                    std::memset(b, 0, size);
                    blocks.push_back(b);
                    (*set)[j] = static_cast<char *>(b);
                    continue;
                }
                if (posix_memalign(&b, 4096, slotBytes) != 0) Die("out of memory");
                std::memset(b, 0, slotBytes);
                blocks.push_back(b);
                (*set)[j] = static_cast<char *>(b) + (set == &aligned ? 0 : 16);
            }
        }
        std::vector<const char *> ptrs(batch);
        std::vector<void *> buffers(batch);
        std::vector<uint64_t> offsets(batch, 0), lengths(batch, size), reads(batch, 0);
        std::vector<int32_t> results(batch, -1);
        auto check = [&](uint64_t first, uint32_t n) {
            for (uint32_t j = 0; j < n; j++) {
                if (results[j] != CASK_OK || reads[j] != size) return false;
                const auto *bytes = static_cast<const uint8_t *>(buffers[j]);
                for (uint64_t b = 0; b < size; b += 4093) {
                    if (bytes[b] != ValueByte(order[first + j], b)) return false;
                }
                if (bytes[size - 1] != ValueByte(order[first + j], size - 1)) return false;
            }
            return true;
        };
        // One batch of one method: 0 aligned caller buffers, 1 engine buffers, 2 the in-process
        // reference, 3 unaligned caller buffers. Adds its time to seconds[method]; false when a read
        // failed or a byte is wrong.
        auto readBatch = [&](int method, uint64_t first, double *seconds) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(batch, keys - first));
            if (method == 2) {
                const std::vector<Extent> part(extents.begin() + static_cast<long>(firstExtent[first]),
                                               extents.begin() + static_cast<long>(firstExtent[first + n]));
                const auto t0 = Clock::now();
                const bool ok = reference.Read(part);
                seconds[2] += std::chrono::duration<double>(Clock::now() - t0).count();
                return ok;
            }
            const bool engineBuffers = method == 1;
            for (uint32_t j = 0; j < n; j++) {
                ptrs[j] = ordered[first + j].c_str();
                buffers[j] = engineBuffers ? nullptr : (method == 0 ? aligned[j] : unaligned[j]);
            }
            const auto t0 = Clock::now();
            const int32_t rc = CaskBatchGet(1, ptrs.data(), n, offsets.data(), lengths.data(), nullptr, buffers.data(),
                                            reads.data(), results.data());
            seconds[method] += std::chrono::duration<double>(Clock::now() - t0).count();
            const bool ok = rc == CASK_OK && check(first, n);
            if (engineBuffers) {
                std::vector<void *> given;
                for (uint32_t j = 0; j < n; j++)
                    if (results[j] == CASK_OK) given.push_back(buffers[j]);
                if (CaskBatchGetFree(1, given.data(), static_cast<uint32_t>(given.size())) != CASK_OK) return false;
            }
            return ok;
        };
        // One round: o.passes passes; batch b of a pass goes to method (b + pass + round) % 4.
        std::vector<std::vector<double>> samples(5);  // the four methods, then fio
        std::vector<std::vector<double>> roundRatios(6);  // caller, engine, other caller: /fio, then /ref
        bool failed = false;
        for (int round = 0; round < o.rounds && !failed; round++) {
            double seconds[4] = {0, 0, 0, 0};
            uint64_t bytes[4] = {0, 0, 0, 0};
            double fioSeconds = 0;
            uint64_t fioBytes = 0;
            for (int pass = 0; pass < o.passes && !failed; pass++) {
                DropPageCache(disk);
                uint64_t b = 0;
                for (int t = 0; t < kStretches && !failed; t++) {
                    for (uint64_t first = stretchStart[t]; first < stretchStart[t + 1]; first += batch, b++) {
                        const int method = static_cast<int>((b + static_cast<uint64_t>(pass + round)) % 4);
                        if (!readBatch(method, first, seconds)) {
                            failed = true;
                            break;
                        }
                        bytes[method] += std::min<uint64_t>(batch, keys - first) * size;
                    }
                    if (!haveFio || failed || stretchStart[t + 1] == stretchStart[t]) continue;
                    const double mibs = RunFio(stretchLogs[t], 16);
                    const uint64_t stretchBytes = (stretchStart[t + 1] - stretchStart[t]) * size;
                    if (mibs <= 0) {
                        fioSeconds = -1;
                    } else if (fioSeconds >= 0) {
                        fioSeconds += stretchBytes / 1048576.0 / mibs;
                        fioBytes += stretchBytes;
                    }
                }
            }
            double rate[4];
            for (int m = 0; m < 4; m++) {
                rate[m] = failed ? -1 : bytes[m] / 1048576.0 / seconds[m];
                samples[m].push_back(rate[m]);
            }
            if (haveFio) samples[4].push_back(fioSeconds > 0 ? fioBytes / 1048576.0 / fioSeconds : -1);
            const int measured[3] = {0, 1, 3};
            for (int k = 0; k < 3; k++) {
                roundRatios[k].push_back(haveFio && samples[4].back() > 0 ? rate[measured[k]] / samples[4].back() : -1);
                roundRatios[3 + k].push_back(rate[measured[k]] / rate[2]);
            }
        }
        CaskExit();
        for (void *b : blocks) std::free(b);
        const double caller = Median(samples[0]);
        const double engine = Median(samples[1]);
        const double ref = Median(samples[2]);
        const double callerUnaligned = Median(samples[3]);
        const double fio = haveFio ? Median(samples[4]) : -1;
        auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        auto median = [](const std::vector<double> &v) { return std::max(0.0, Median(v)); };
        std::printf("%7lluK %8.0f %8.0f %8.0f %8.0f %12.2f %12.2f %12.2f %12.2f %14.2f\n",
                    static_cast<unsigned long long>(kib), caller, engine, ref, fio, median(roundRatios[0]),
                    median(roundRatios[1]), median(roundRatios[3]), median(roundRatios[4]), ratio(engine, caller));
        std::printf("%8s %8.0f %8s %8s %8s %12.2f %12s %12.2f %12s %14.2f  %s\n", otherCaller, callerUnaligned, "",
                    "", "", median(roundRatios[2]), "", median(roundRatios[5]), "",
                    ratio(engine, callerUnaligned), otherNote);
        std::fflush(stdout);
        if (caller < 0 || engine < 0 || callerUnaligned < 0) {
            std::fprintf(stderr, "a batch get failed or returned wrong bytes for %lluK values\n",
                         static_cast<unsigned long long>(kib));
            status = 1;
        }
    }
    std::printf("load average at end: %.2f\n", LoadAverage());
    if (!haveFio) std::printf("fio not found: reference skipped (scripts/setup installs it)\n");
    std::filesystem::remove_all(dir);
    return status;
}
