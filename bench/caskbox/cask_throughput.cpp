// caskbox throughput benchmark.
//
// For each value size (64 KiB, 512 KiB, 2 MiB) and the same total number of bytes:
//   put:  16 threads call CaskPut concurrently (like libtrove_kvc's executor), then CaskExit, which
//         runs the final sync point (fdatasync); the time covers both.
//   ref write: one thread writes the same bytes with a plain sequential pwrite loop into a
//         preallocated file of the same file system, then fdatasync; the time covers both.
//   get:  the engine is reopened (recovery reads the files, so the values are in the page cache)
//         and all values are read back with CaskBatchGet (batches of 32 keys, caller buffers,
//         checksums verified as in normal operation).
//   ref read: a plain sequential pread loop over the reference file, also from the page cache, into
//         the same 32 destination buffers (round robin).
//   fio (when on PATH): a psync sequential write with end_fsync=1 and a sequential read of its
//         file (page cache kept: --invalidate=0), block size = value size.
// Dropping the page cache needs privileges, so both reads are page-cache reads; both writes end
// with fdatasync. Engine and reference runs alternate (2 rounds for writes, 5 for reads) and the
// best of each is reported, since these machines' disk and memory speeds swing between runs.
// Ratios are engine / reference.
//
// Usage: cask_throughput [--total-mib N] [--threads N] [--dir PATH] [--no-fio]
// A bad option prints the usage and exits with status 2.
// The files go to --dir, else $TROVE_BENCH_DIR, else $TMPDIR, else /tmp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cask_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPutRounds = 2;  // alternating engine/reference rounds; best of each is reported
constexpr int kGetRounds = 5;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double MiBps(uint64_t bytes, double secs) { return secs > 0 ? bytes / (1024.0 * 1024.0) / secs : 0; }

void Die(const std::string &what) {
    std::fprintf(stderr, "cask_throughput: %s\n", what.c_str());
    std::exit(1);
}

int32_t Start(const std::string &logDir) {
    static CaskInitConfig config {};
    config.enable = 1;
    std::snprintf(config.logDir, sizeof(config.logDir), "%s", logDir.c_str());
    int32_t rc = CaskInitialize(2, &config);
    if (rc == CASK_OK) {
        int32_t c = CaskCreateCache(1, CaskCacheOptions{1, 1});
        if (c != CASK_OK && c != CASK_ERR_CACHE_EXISTS) rc = c;
    }
    return rc;
}

std::vector<char> Pattern(size_t size, uint64_t seed) {
    std::vector<char> v(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(v.data() + i, &x, std::min<size_t>(8, size - i));
    }
    return v;
}

std::string Key(size_t size, uint64_t i) { return "bench-" + std::to_string(size) + "-" + std::to_string(i); }

struct Result {
    double enginePut = 0, refWrite = 0, engineGet = 0, refRead = 0, fioWrite = -1, fioRead = -1;
};

// Plain sequential write loop + fdatasync into a preallocated file.
double RefWrite(const std::string &path, const std::vector<char> &value, uint64_t count) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Die("cannot create " + path);
    if (posix_fallocate(fd, 0, static_cast<off_t>(value.size() * count)) != 0) Die("fallocate " + path);
    fdatasync(fd);
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; i++) {
        if (pwrite(fd, value.data(), value.size(), static_cast<off_t>(i * value.size())) !=
            static_cast<ssize_t>(value.size()))
            Die("reference write failed");
    }
    fdatasync(fd);
    auto t1 = Clock::now();
    ::close(fd);
    return Seconds(t0, t1);
}

// Plain sequential read loop into the same 32 destination buffers (round robin) that the engine's
// batch gets fill, so both move the same bytes through the same amount of memory.
double RefRead(const std::string &path, std::vector<std::vector<char>> &bufs, size_t size, uint64_t count,
               bool warm) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) Die("cannot open " + path);
    // One untimed pass makes sure the file is in the page cache, like the engine's files are.
    for (uint64_t i = 0; warm && i < count; i++) {
        if (pread(fd, bufs[i % bufs.size()].data(), size, static_cast<off_t>(i * size)) != static_cast<ssize_t>(size))
            Die("reference read failed");
    }
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; i++) {
        if (pread(fd, bufs[i % bufs.size()].data(), size, static_cast<off_t>(i * size)) != static_cast<ssize_t>(size))
            Die("reference read failed");
    }
    auto t1 = Clock::now();
    ::close(fd);
    return Seconds(t0, t1);
}

// Runs fio and returns its bandwidth in MiB/s, or -1.
double Fio(const std::string &args) {
    std::string cmd = "fio --output-format=terse --terse-version=3 " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char line[8192];
    double bw = -1;
    while (fgets(line, sizeof(line), p)) {
        // terse v3: field 7 = read bandwidth KiB/s, field 48 = write bandwidth KiB/s.
        std::vector<std::string> f;
        std::string cur;
        for (char *c = line; *c && *c != '\n'; c++) {
            if (*c == ';') {
                f.push_back(cur);
                cur.clear();
            } else {
                cur += *c;
            }
        }
        f.push_back(cur);
        if (f.size() > 48) {
            double r = std::atof(f[6].c_str()), w = std::atof(f[47].c_str());
            bw = (r > w ? r : w) / 1024.0;
        }
    }
    pclose(p);
    return bw;
}

constexpr const char *kUsage = "usage: cask_throughput [--total-mib N] [--threads N] [--dir PATH] [--no-fio]\n"
                               "  --total-mib  MiB per value size, 2 to 1048576 (one 2 MiB value at least)\n"
                               "  --threads    put threads, 1 to 1024\n";

[[noreturn]] void Usage(const std::string &problem) {
    if (!problem.empty()) std::fprintf(stderr, "cask_throughput: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

// A whole decimal number in [lo, hi]; anything else (sign, trailing text, out of range) ends the
// run with the usage.
uint64_t ParseNumber(const char *option, const char *text, uint64_t lo, uint64_t hi) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v < lo || v > hi)
        Usage(std::string(option) + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
              ", not '" + text + "'");
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t totalMiB = 512;
    int threads = 16;
    bool useFio = true;
    std::string base = std::getenv("TROVE_BENCH_DIR")   ? std::getenv("TROVE_BENCH_DIR")
                       : std::getenv("TMPDIR")          ? std::getenv("TMPDIR")
                                                        : "/tmp";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--total-mib" && i + 1 < argc) totalMiB = ParseNumber("--total-mib", argv[++i], 2, 1u << 20);
        else if (a == "--threads" && i + 1 < argc) threads = static_cast<int>(ParseNumber("--threads", argv[++i], 1, 1024));
        else if (a == "--dir" && i + 1 < argc) base = argv[++i];
        else if (a == "--no-fio") useFio = false;
        else Usage("unknown option or missing value: " + a);
    }
    std::string dir = base + "/cask-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    useFio = useFio && std::system("command -v fio >/dev/null 2>&1") == 0;
    const uint64_t total = totalMiB << 20;
    const size_t sizes[] = {64 * 1024, 512 * 1024, 2 * 1024 * 1024};

    std::printf("caskbox throughput: %llu MiB per size, %d put threads, files in %s%s\n",
                static_cast<unsigned long long>(totalMiB), threads, dir.c_str(), useFio ? ", fio present" : "");
    std::printf("writes end with fdatasync; reads are from the page cache on both sides\n\n");
    std::printf("%-8s %-5s %12s %12s %7s %12s %9s\n", "value", "op", "engine MiB/s", "loop MiB/s", "ratio",
                "fio MiB/s", "vs fio");

    for (size_t size : sizes) {
        const uint64_t count = total / size;
        const std::string disk = dir + "/cask-bench.dat";
        // Room for every value plus headers and alignment, so nothing is evicted.
        const uint64_t capacity = (total + count * 8192) / (16ull << 20) * (16ull << 20) + (64ull << 20);
        setenv("CASKBOX_DISKS", disk.c_str(), 1);
        setenv("CASKBOX_FILE_CAPACITY", std::to_string(capacity).c_str(), 1);
        setenv("CASKBOX_REGION_SIZE", "16M", 1);
        setenv("CASKBOX_LOG_DIR", (dir + "/log").c_str(), 1);
        std::vector<char> value = Pattern(size, size);
        Result r;

        // Puts: engine and reference loop alternate, kPutRounds each; the best of each counts
        // (the disk's write-back speed on these machines swings from run to run).
        const std::string ref = dir + "/ref.dat";
        for (int round = 0; round < kPutRounds; round++) {
            std::filesystem::remove(disk);
            if (Start(dir + "/log") != CASK_OK) Die("CaskInitialize failed (see " + dir + "/log/caskbox.log)");
            std::atomic<uint64_t> next{0};
            std::atomic<int> failed{0};
            auto t0 = Clock::now();
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; t++) {
                workers.emplace_back([&] {
                    for (uint64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                        std::string k = Key(size, i);
                        if (CaskPut(1, k.c_str(), value.data(), size, ObjLocation{}) != CASK_OK) failed++;
                    }
                });
            }
            for (auto &w : workers) w.join();
            CaskExit();  // the final sync point: fdatasync of everything written
            auto t1 = Clock::now();
            if (failed.load() != 0) Die("puts failed");
            r.enginePut = std::max(r.enginePut, MiBps(count * size, Seconds(t0, t1)));
            r.refWrite = std::max(r.refWrite, MiBps(count * size, RefWrite(ref, value, count)));
        }

        // Gets: reopen the engine (recovery reads the file, so it is in the page cache), then
        // alternate a full pass of batch gets (32 keys, caller buffers) with a reference pass.
        if (Start(dir + "/log") != CASK_OK) Die("CaskInitialize (reopen) failed");
        const uint32_t batch = 32;
        std::vector<std::vector<char>> bufs(batch, std::vector<char>(size));
        std::vector<std::string> keys(batch);
        std::vector<const char *> ptrs(batch);
        std::vector<void *> dest(batch);
        std::vector<uint64_t> offsets(batch, 0), lengths(batch, size), reads(batch, 0);
        std::vector<int32_t> results(batch, 1);
        for (int round = 0; round < kGetRounds; round++) {
            auto g0 = Clock::now();
            for (uint64_t first = 0; first < count; first += batch) {
                uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(batch, count - first));
                for (uint32_t j = 0; j < n; j++) {
                    keys[j] = Key(size, first + j);
                    ptrs[j] = keys[j].c_str();
                    dest[j] = bufs[j].data();
                }
                if (CaskBatchGet(1, ptrs.data(), n, offsets.data(), lengths.data(), nullptr, dest.data(), reads.data(),
                                 results.data()) != CASK_OK)
                    Die("batch get failed");
                for (uint32_t j = 0; j < n; j++)
                    if (results[j] != CASK_OK) Die("a batch get key failed: " + keys[j]);
            }
            auto g1 = Clock::now();
            r.engineGet = std::max(r.engineGet, MiBps(count * size, Seconds(g0, g1)));
            if (std::memcmp(bufs[0].data(), value.data(), size) != 0) Die("read back wrong bytes");
            r.refRead = std::max(r.refRead, MiBps(count * size, RefRead(ref, bufs, size, count, round == 0)));
        }
        CaskExit();

        if (useFio) {
            // --invalidate=0: fio would otherwise drop the file's page cache before each job, and
            // its read would come from the disk while the engine and the loop read cached data.
            std::string common = " --name=ref --filename=" + dir + "/fio.dat --bs=" + std::to_string(size) +
                                 " --size=" + std::to_string(count * size) + " --ioengine=psync --invalidate=0";
            r.fioWrite = Fio("--rw=write --end_fsync=1" + common);
            r.fioRead = Fio("--rw=read" + common);
            std::filesystem::remove(dir + "/fio.dat");
        }
        std::filesystem::remove(ref);
        std::filesystem::remove(disk);

        auto row = [&](const char *op, double engine, double loop, double fio) {
            char fioText[32] = "-", vsFio[32] = "-";
            if (fio > 0) {
                std::snprintf(fioText, sizeof(fioText), "%.0f", fio);
                std::snprintf(vsFio, sizeof(vsFio), "%.2f", engine / fio);
            }
            std::printf("%-8s %-5s %12.0f %12.0f %7.2f %12s %9s\n",
                        size >= (1 << 20) ? (std::to_string(size >> 20) + "MiB").c_str()
                                          : (std::to_string(size >> 10) + "KiB").c_str(),
                        op, engine, loop, loop > 0 ? engine / loop : 0, fioText, vsFio);
        };
        row("put", r.enginePut, r.refWrite, r.fioWrite);
        row("get", r.engineGet, r.refRead, r.fioRead);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
