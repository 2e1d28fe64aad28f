// trove_kvc_offload: plays a serving engine that offloads the KV cache of a synthetic model through
// libtrove_kvc, reads it back two ways, verifies every byte and reports throughput.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nds/trove_nds_manager.h"
#include "offload/device_reader.h"
#include "offload/kv_layout.h"
#include "offload/offload_options.h"
#include "offload/progress_bar.h"
#include "trove_kvc.h"

namespace offload {
namespace {

using Clock = std::chrono::steady_clock;

// One row of the results table; failures counts keys, so it can equal keys when a whole phase
// could not run.
struct PhaseResult {
    const char *name;
    uint64_t keys = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    uint64_t failures = 0;
};

// Deleter for the std::aligned_alloc arena, whose memory must be released with std::free rather
// than delete.
struct AlignedFree {
    void operator()(uint8_t *p) const { std::free(p); }
};

// Where the engine keeps its files for this run; a temporary directory is removed at the end.
struct Storage {
    // RemoveStorage deletes only this directory, so disks named by an option or the environment
    // are never removed.
    std::string directory;  // non-empty when we created it
    std::string disks;
};

// Picks the engine's disk files from --disks, then CASKBOX_DISKS, then TROVE_CASK_DISKS, and only
// when none is set creates a private temporary directory. It then exports the choice and the sizes
// through the environment, and Run does this before it calls TroveKvCacheInit.
bool PrepareStorage(const Options &options, Storage &storage)
{
    if (!options.disks.empty()) {
        storage.disks = options.disks;
    } else if (const char *env = std::getenv("CASKBOX_DISKS"); env != nullptr && *env != '\0') {
        storage.disks = env;
    } else if (const char *trove = std::getenv("TROVE_CASK_DISKS"); trove != nullptr && *trove != '\0') {
        storage.disks = trove;
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trove_kvc_offload.XXXXXX";
        // mkdtemp replaces the XXXXXX in the string itself, so afterwards pattern names the
        // directory it made.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("trove_kvc_offload: cannot create a temporary directory");
            return false;
        }
        storage.directory = pattern;
        storage.disks = pattern + "/cask0.dat";
    }
    const uint64_t data = options.KeyCount() * options.ValueBytes();
    // The default capacity is twice the data with a 256 MiB floor: the default 4096 keys of 256
    // KiB are 1 GiB, which gives 2 GiB per file.
    const uint64_t capacity = options.capacity != 0 ? options.capacity : std::max<uint64_t>(2 * data, 256ull << 20);
    setenv("CASKBOX_DISKS", storage.disks.c_str(), 1);
    setenv("TROVE_CASK_DISKS", storage.disks.c_str(), 1);
    setenv("CASKBOX_FILE_CAPACITY", std::to_string(capacity).c_str(), 1);
    if (options.regionSize != 0) {
        setenv("CASKBOX_REGION_SIZE", std::to_string(options.regionSize).c_str(), 1);
    }
    // An existing CASKBOX_LOG_DIR is left alone; otherwise logs go into the temporary directory,
    // or into /tmp when the disks were supplied.
    if (std::getenv("CASKBOX_LOG_DIR") == nullptr) {
        const std::string logDir = storage.directory.empty() ? std::string("/tmp") : storage.directory;
        setenv("CASKBOX_LOG_DIR", logDir.c_str(), 1);
    }
    return true;
}

// Empties the temporary directory entry by entry, because rmdir only removes an empty directory,
// and then removes it; it does nothing when the disks were not created here.
void RemoveStorage(const Storage &storage)
{
    if (storage.directory.empty()) {
        return;
    }
    if (DIR *dir = opendir(storage.directory.c_str()); dir != nullptr) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                unlink((storage.directory + "/" + name).c_str());
            }
        }
        closedir(dir);
    }
    rmdir(storage.directory.c_str());
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns the per-batch state that the phase calls share. Prepare rebuilds the keys, their C
// pointers, the lengths and the results for each batch, and the call then passes these arrays to
// the library. slots_ are page-aligned host buffers, one per key of a batch, reused by every
// batch.
class OffloadRun {
public:
    explicit OffloadRun(const Options &options)
        : options_(options), layout_(options.model, options.blocksPerRequest, options.layers, options.ValueBytes())
    {
        // There are no more slots than keys, so a batch option larger than the whole run does not
        // over-allocate.
        const uint64_t slots = std::min<uint64_t>(options.batchKeys, options.KeyCount());
        // Each slot starts on a 4096-byte boundary: a 5000-byte value gets an 8192-byte stride,
        // and the product stays a multiple of the alignment, as aligned_alloc requires.
        const uint64_t stride = (options.ValueBytes() + 4095) / 4096 * 4096;
        arena_.reset(static_cast<uint8_t *>(std::aligned_alloc(4096, slots * stride)));
        for (uint64_t i = 0; i < slots; ++i) {
            slots_.push_back(arena_.get() + i * stride);
        }
    }

    // Run checks this before any phase uses slots_, because a failed aligned_alloc leaves arena_
    // null.
    bool Ready() const { return arena_ != nullptr; }

    // Runs `call` over the keys batch by batch (`batchKeys` a batch, the option's by default); `call`
    // gets the first key index and the batch size.
    template <typename Call>
    PhaseResult Phase(const char *name, bool movesValues, Call call, uint32_t batchKeys = 0)
    {
        PhaseResult result{name};
        ProgressBar bar(name, options_.KeyCount() * layout_.ValueBytes(), options_.progress);
        double seconds = 0;
        const uint32_t batch = batchKeys != 0 ? batchKeys : options_.batchKeys;
        // Walks the keys in batch-sized steps and cuts the last batch short; for example, 4096
        // keys in batches of 3000 give a batch of 3000 and then one of 1096.
        for (uint64_t first = 0; first < options_.KeyCount(); first += batch) {
            const auto count = static_cast<uint32_t>(std::min<uint64_t>(batch, options_.KeyCount() - first));
            // Prepare must run before call, because each call reads this batch's keys from the
            // arrays that Prepare fills.
            Prepare(first, count);
            result.failures += call(first, count, seconds);
            result.keys += count;
            // Exist and delete move no value bytes, so they add nothing here and PrintPhase shows
            // them without MiB. The progress bar still advances by value bytes, so it reaches its
            // total.
            result.bytes += movesValues ? static_cast<uint64_t>(count) * layout_.ValueBytes() : 0;
            bar.Advance(static_cast<uint64_t>(count) * layout_.ValueBytes());
        }
        bar.Finish();
        result.seconds = seconds;
        return result;
    }

    // Fills the slots outside the timed region, so seconds counts only the library's put.
    uint64_t Put(uint64_t first, uint32_t count, double &seconds)
    {
        std::vector<void *> values(count);
        for (uint32_t i = 0; i < count; ++i) {
            layout_.Fill(first + i, slots_[i]);
            values[i] = slots_[i];
        }
        const auto start = Clock::now();
        const int32_t ret = TroveKvCacheBatchPut(keyPointers_.data(), count, values.data(), lengths_.data(),
                                                 results_.data(), 0);
        seconds += Seconds(start);
        return CountFailures(ret, count);
    }

    uint64_t Exist(uint64_t, uint32_t count, double &seconds)
    {
        // Each entry is value-initialised to false, so an entry the library does not set counts as
        // missing.
        std::unique_ptr<bool[]> exists(new bool[count]());
        const auto start = Clock::now();
        const int32_t ret = TroveKvCacheBatchExist(keyPointers_.data(), count, exists.get(), 0);
        seconds += Seconds(start);
        if (ret != 0) {
            return count;
        }
        // When the call succeeds, the failures are the keys reported absent.
        return static_cast<uint64_t>(std::count(exists.get(), exists.get() + count, false));
    }

    uint64_t GetIntoCallerBuffers(uint64_t first, uint32_t count, double &seconds)
    {
        std::vector<void *> buffers(count);
        for (uint32_t i = 0; i < count; ++i) {
            // Zeroing first means a key the get does not fill fails verification instead of
            // passing on bytes left from the put phase.
            std::memset(slots_[i], 0, layout_.ValueBytes());
            buffers[i] = slots_[i];
        }
        const int32_t ret = TimedBatchGet(buffers, count, seconds);
        uint64_t failures = CountFailures(ret, count);
        if (ret == 0) {
            for (uint32_t i = 0; i < count; ++i) {
                // Keys with a non-zero result are already counted by CountFailures, so only the
                // successful keys are verified here.
                failures += (results_[i] == 0 && !layout_.Verify(first + i, slots_[i])) ? 1 : 0;
            }
        }
        return failures;
    }

    uint64_t GetIntoEngineBuffers(uint64_t first, uint32_t count, double &seconds)
    {
        // Null entries leave the destinations to the engine, which returns its own buffers in this
        // vector.
        std::vector<void *> buffers(count, nullptr);
        const int32_t ret = TimedBatchGet(buffers, count, seconds);
        uint64_t failures = CountFailures(ret, count);
        if (ret == 0) {
            for (uint32_t i = 0; i < count; ++i) {
                const bool good = results_[i] == 0 && buffers[i] != nullptr &&
                                  layout_.Verify(first + i, static_cast<const uint8_t *>(buffers[i]));
                // Only keys the library reported as read can add here, which keeps a failed key
                // from being counted twice.
                failures += (results_[i] == 0 && !good) ? 1 : 0;
            }
            // The engine owns these buffers until they are handed back.
            if (TroveKvCacheBatchFree(buffers.data(), count) != 0) {
                std::fprintf(stderr, "trove_kvc_offload: giving engine buffers back failed\n");
                failures += count;
            }
        }
        return failures;
    }

    uint64_t ReadToDevice(DeviceReader &reader, uint64_t first, uint32_t count, double &seconds)
    {
        // Prepare resized keys_ to count, so this copies the whole batch as strings for the device
        // reader.
        const std::vector<std::string> keys(keys_.begin(), keys_.begin() + count);
        return reader.ReadAndVerify(keys, first, seconds);
    }

    const KvLayout &Layout() const { return layout_; }

    uint64_t Delete(uint64_t, uint32_t count, double &seconds)
    {
        const auto start = Clock::now();
        const int32_t ret = TroveKvCacheBatchDelete(keyPointers_.data(), count, results_.data(), 0);
        seconds += Seconds(start);
        return CountFailures(ret, count);
    }

private:
    // Both get phases use this, so they time the same call; results_ and lengths_ come from
    // Prepare.
    int32_t TimedBatchGet(std::vector<void *> &buffers, uint32_t count, double &seconds)
    {
        const auto start = Clock::now();
        const int32_t ret = TroveKvCacheBatchGet(keyPointers_.data(), count, buffers.data(), lengths_.data(),
                                                 results_.data(), 0);
        seconds += Seconds(start);
        return ret;
    }

    void Prepare(uint64_t first, uint32_t count)
    {
        keys_.resize(count);
        keyPointers_.resize(count);
        lengths_.assign(count, layout_.ValueBytes());
        results_.assign(count, 1);
        for (uint32_t i = 0; i < count; ++i) {
            keys_[i] = layout_.Key(first + i);
            // The pointers are taken after each string is assigned, because assigning can move a
            // string's storage; they stay valid until the next Prepare.
            keyPointers_[i] = keys_[i].c_str();
        }
    }

    // A non-zero return from a batch call fails every key of the batch; otherwise each non-zero
    // per-key result is one failure. Prepare starts the results at 1, so a key the call leaves
    // unset counts as failed.
    uint64_t CountFailures(int32_t ret, uint32_t count) const
    {
        if (ret != 0) {
            return count;
        }
        return static_cast<uint64_t>(std::count_if(results_.begin(), results_.begin() + count,
                                                   [](int32_t r) { return r != 0; }));
    }

    const Options &options_;
    KvLayout layout_;
    std::unique_ptr<uint8_t, AlignedFree> arena_;
    std::vector<uint8_t *> slots_;
    std::vector<std::string> keys_;
    std::vector<const char *> keyPointers_;
    std::vector<uint64_t> lengths_;
    std::vector<int32_t> results_;
};

// The direct-read manager reads at most this many keys in one call.
constexpr uint32_t DEVICE_BATCH_KEYS = 512;

// Reads every key into device memory twice with KvcInstance::Read: first through the engine (the
// direct path is not enabled, so each read falls back to engine buffers copied on the stream), then
// straight from the engine's disk files with the direct-read manager started and the device memory
// registered. Every byte that lands in device memory is checked.
void DeviceReadPhases(OffloadRun &run, const Options &options, std::vector<PhaseResult> &phases)
{
    // The same cap sizes the device areas and each phase's batches, so ReadAndVerify never gets
    // more keys than the areas hold.
    const uint32_t batch = std::min(options.batchKeys, DEVICE_BATCH_KEYS);
    DeviceReader reader(run.Layout(), batch);
    // A phase that cannot run reports every key as failed, so the run exits with a failure instead
    // of passing.
    auto failedPhase = [&options](const char *name) {
        PhaseResult failed{name};
        failed.keys = options.KeyCount();
        failed.failures = options.KeyCount();
        return failed;
    };
    if (!reader.Allocate()) {
        phases.push_back(failedPhase("device read (engine)"));
        phases.push_back(failedPhase("device read (direct)"));
        return;
    }
    auto read = [&](uint64_t f, uint32_t c, double &s) { return run.ReadToDevice(reader, f, c, s); };
    // This first pass runs before the direct-read manager is initialised.
    phases.push_back(run.Phase("device read (engine)", true, read, batch));

    auto *direct = vor::trove::nds::NdsManager::Instance();
    // If the manager does not start, no UnInitialize call follows; a failed registration below
    // still reaches it.
    if (direct->Initialize(options.device) != 0) {
        std::fprintf(stderr, "trove_kvc_offload: the direct-read manager did not start\n");
        phases.push_back(failedPhase("device read (direct)"));
        return;
    }
    if (direct->RegisterMemory(reader.DeviceBase(), reader.DeviceBytes()) != 0) {
        std::fprintf(stderr, "trove_kvc_offload: registering device memory for direct reads failed\n");
        phases.push_back(failedPhase("device read (direct)"));
    } else {
        // Both phases share the reader and its device memory, which stays registered only for the
        // span of this phase.
        phases.push_back(run.Phase("device read (direct)", true, read, batch));
        (void)direct->UnRegisterMemory(reader.DeviceBase(), reader.DeviceBytes());
    }
    (void)direct->UnInitialize();
}

// Zero time gives zero throughput, and Run's ratio line tests for that before it divides.
double MiBPerSecond(const PhaseResult &phase)
{
    return phase.seconds > 0 ? static_cast<double>(phase.bytes) / (1 << 20) / phase.seconds : 0;
}

// Matches names by string content, so the names Run searches for must equal the ones
// DeviceReadPhases pushes.
const PhaseResult *FindPhase(const std::vector<PhaseResult> &phases, const char *name)
{
    for (const PhaseResult &phase : phases) {
        if (std::strcmp(phase.name, name) == 0) {
            return &phase;
        }
    }
    return nullptr;
}

void PrintPhase(const PhaseResult &phase)
{
    const double keyRate = phase.seconds > 0 ? static_cast<double>(phase.keys) / phase.seconds : 0;
    // Device phases that could not run also take this branch, because they carry no bytes.
    if (phase.bytes == 0) {
        // Metadata-only phases move no value bytes.
        std::printf("  %-22s %8" PRIu64 " keys %14s %8.3f s %15s %10.0f keys/s  failures %" PRIu64 "\n", phase.name,
                    phase.keys, "-", phase.seconds, "-", keyRate, phase.failures);
        return;
    }
    const double mib = static_cast<double>(phase.bytes) / (1 << 20);
    const double rate = phase.seconds > 0 ? mib / phase.seconds : 0;
    std::printf("  %-22s %8" PRIu64 " keys %10.1f MiB %8.3f s %9.1f MiB/s %10.0f keys/s  failures %" PRIu64 "\n",
                phase.name, phase.keys, mib, phase.seconds, rate, keyRate, phase.failures);
}

// Order matters here. Storage and environment come first, then the transfer arena, then library
// init. The phases run put before the reads and delete last, and storage is removed only after
// TroveKvCacheExit. Early returns after PrepareStorage remove the storage again.
int Run(const Options &options)
{
    Storage storage;
    if (!PrepareStorage(options, storage)) {
        return 1;
    }
    OffloadRun run(options);
    if (!run.Ready()) {
        std::fprintf(stderr, "trove_kvc_offload: cannot allocate the transfer buffers\n");
        RemoveStorage(storage);
        return 1;
    }
    std::printf("trove_kvc_offload: model %s, %u requests x %u blocks x %u layers = %" PRIu64
                " keys of %" PRIu64 " bytes (%.1f MiB), batches of %u keys\n",
                options.model.c_str(), options.requests, options.blocksPerRequest, options.layers, options.KeyCount(),
                options.ValueBytes(), static_cast<double>(options.KeyCount() * options.ValueBytes()) / (1 << 20),
                options.batchKeys);
    std::printf("trove_kvc_offload: engine disks %s\n", storage.disks.c_str());
    if (options.device >= 0) {
        std::printf("trove_kvc_offload: device %d, device reads of up to %u keys (K and V to separate areas)\n",
                    options.device, std::min(options.batchKeys, DEVICE_BATCH_KEYS));
    }
    std::fflush(stdout);

    const int32_t init = TroveKvCacheInit(options.device);
    if (init != 0) {
        std::fprintf(stderr, "trove_kvc_offload: TroveKvCacheInit(%d) failed with %d\n", options.device, init);
        TroveKvCacheExit();
        RemoveStorage(storage);
        return 1;
    }
    std::vector<PhaseResult> phases;
    // Put must come first, because every later phase reads or checks the keys it stored.
    phases.push_back(run.Phase("batch put", true, [&](uint64_t f, uint32_t c, double &s) { return run.Put(f, c, s); }));
    phases.push_back(run.Phase("batch exist", false, [&](uint64_t f, uint32_t c, double &s) { return run.Exist(f, c, s); }));
    phases.push_back(run.Phase("batch get (caller)", true,
                               [&](uint64_t f, uint32_t c, double &s) { return run.GetIntoCallerBuffers(f, c, s); }));
    phases.push_back(run.Phase("batch get (engine)", true,
                               [&](uint64_t f, uint32_t c, double &s) { return run.GetIntoEngineBuffers(f, c, s); }));
    if (options.device >= 0) {
        DeviceReadPhases(run, options, phases);
    }
    KvcResourceInfo info {};
    // Read before the delete phase runs, so its figures are taken with the stored keys still in
    // place.
    const bool haveInfo = TroveGetResourceInfo(&info) == 0;
    // With --keep nothing is deleted, so the stored keys remain in the engine's files.
    if (!options.keep) {
        phases.push_back(run.Phase("batch delete", false, [&](uint64_t f, uint32_t c, double &s) { return run.Delete(f, c, s); }));
    }
    TroveKvCacheExit();

    uint64_t failures = 0;
    std::printf("trove_kvc_offload: results\n");
    for (const PhaseResult &phase : phases) {
        PrintPhase(phase);
        failures += phase.failures;
    }
    const PhaseResult *viaEngine = FindPhase(phases, "device read (engine)");
    const PhaseResult *viaDisk = FindPhase(phases, "device read (direct)");
    // The ratio prints only when both device phases exist and the engine path measured a positive
    // rate.
    if (viaEngine != nullptr && viaDisk != nullptr && MiBPerSecond(*viaEngine) > 0) {
        std::printf("  device read path: direct %.1f MiB/s, engine %.1f MiB/s (direct/engine %.2f)\n",
                    MiBPerSecond(*viaDisk), MiBPerSecond(*viaEngine), MiBPerSecond(*viaDisk) / MiBPerSecond(*viaEngine));
    } else if (options.device < 0) {
        std::printf("  device read path: skipped (no accelerator device; set ASCEND_HOME_PATH or --device)\n");
    }
    if (haveInfo) {
        std::printf("  engine: %.1f MiB used of %.1f MiB, %.1f MiB of live values, %u disk(s)\n",
                    static_cast<double>(info.used) / (1 << 20), static_cast<double>(info.capacity) / (1 << 20),
                    static_cast<double>(info.valueBytes) / (1 << 20), info.entryCount);
    }
    if (options.keep) {
        std::printf("trove_kvc_offload: keys and disk files kept in %s\n", storage.disks.c_str());
    } else {
        RemoveStorage(storage);
    }
    std::printf("trove_kvc_offload: %s (%" PRIu64 " failures)\n", failures == 0 ? "all bytes verified" : "FAILED",
                failures);
    // Any failure in any phase makes the exit status 1.
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace offload

// Applies defaults that depend on the environment before Run: an unset device becomes 0 only when
// ASCEND_HOME_PATH is set, and the progress bar is dropped when stderr is not a terminal.
int main(int argc, char **argv)
{
    // The library's progress lines (INFO) would bury the results; its warnings and errors still show.
    // An explicit TROVE_LOG_LEVEL wins.
    setenv("TROVE_LOG_LEVEL", "WARN", 0);
    offload::Options options;
    int exitCode = 0;
    // False means --help or a bad option, and exitCode then tells them apart (0 or 2).
    if (!offload::ParseOptions(argc, argv, options, exitCode)) {
        return exitCode;
    }
    if (options.device == offload::Options::DEVICE_AUTO) {
        // With a runtime to load the device read path runs on device 0; without one it is skipped.
        const char *home = std::getenv("ASCEND_HOME_PATH");
        options.device = (home != nullptr && *home != '\0') ? 0 : -1;
    }
    if (options.progress && isatty(STDERR_FILENO) == 0) {
        options.progress = false;
    }
    return offload::Run(options);
}
