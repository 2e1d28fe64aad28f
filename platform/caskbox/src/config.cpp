/*
 * Turns the CASKBOX_* environment variables into a validated Config. LoadConfig fills a local
 * Config step by step: the disk list from LoadDiskList, then the file and region sizes through
 * ParseSize, then each numeric or 0/1 setting through ParseUint. Each step returns false with a
 * one-line message naming the variable. Only after every check passes is the result moved into
 * *config, so a failure leaves the caller's Config as it was.
 */
#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <thread>

#include "record_format.h"

namespace caskbox {

namespace {

constexpr const char *kBuiltInDefaultDir = "/var/lib/caskbox";
constexpr uint64_t kMinRegionSize = 16 * 1024;
constexpr uint64_t kMaxRegionSize = 256ull << 20;
constexpr uint32_t kMaxRegionsPerFile = 1u << 20;
constexpr size_t kMaxDisks = 16;
constexpr size_t kMaxPathLen = 127;  // KeyAddrInfo::path holds 128 bytes with the terminator

// Strips leading and trailing whitespace; the unsigned char cast keeps std::isspace defined for
// bytes above 127.
std::string Trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Treats a set but empty variable the same as an unset one, so callers fall back to their
// defaults.
const char *Env(const char *name) {
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// When the variable is unset, *out keeps the value the caller put there, which is how each setting
// keeps its default.
bool ParseUint(const char *name, uint64_t min, uint64_t max, uint64_t *out, std::string *error) {
    const char *v = Env(name);
    if (v == nullptr) return true;
    std::string text = Trim(v);
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // The leading-digit test is needed because strtoull accepts a sign or leading "-" and wraps
    // "-1" to a huge value; errno catches values past 64 bits, and *end rejects trailing text such
    // as "10ms".
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || errno != 0 ||
        *end != '\0' || value < min || value > max) {
        *error = std::string(name) + "='" + v + "' is not an integer between " + std::to_string(min) +
                 " and " + std::to_string(max);
        return false;
    }
    *out = value;
    return true;
}

}  // namespace

uint64_t Config::MaxValueSize() const { return regionSize - kBlockSize; }

// The digits are followed by an optional case-insensitive suffix; for example "2MiB" splits into 2
// and "MIB", shift 20, giving 2097152 bytes.
bool ParseSize(const std::string &raw, uint64_t *bytes) {
    std::string text = Trim(raw);
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // At most 19 digits always fit in 64 bits, so strtoull cannot overflow here.
    if (i == 0 || i > 19) return false;
    uint64_t value = std::strtoull(text.substr(0, i).c_str(), nullptr, 10);
    std::string suffix = Trim(text.substr(i));
    for (auto &c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned shift = 0;
    if (suffix.empty() || suffix == "B") shift = 0;
    else if (suffix == "K" || suffix == "KB" || suffix == "KIB") shift = 10;
    else if (suffix == "M" || suffix == "MB" || suffix == "MIB") shift = 20;
    else if (suffix == "G" || suffix == "GB" || suffix == "GIB") shift = 30;
    else if (suffix == "T" || suffix == "TB" || suffix == "TIB") shift = 40;
    else return false;
    // Rejects a shifted value past 64 bits; for example with T the shift is 40, so 16777216T is
    // refused because it exceeds UINT64_MAX >> 40.
    if (value == 0 || (shift > 0 && value > (UINT64_MAX >> shift))) return false;
    *bytes = value << shift;
    return true;
}

// The list comes from CASKBOX_DISKS, else TROVE_CASK_DISKS, else one file cask0.dat under
// CASKBOX_DEFAULT_DIR or the built-in directory. `from` names the source in error messages.
bool LoadDiskList(std::vector<std::string> *disks, std::string *error) {
    disks->clear();
    const char *list = Env("CASKBOX_DISKS");
    const char *from = "CASKBOX_DISKS";
    if (list == nullptr) {
        list = Env("TROVE_CASK_DISKS");
        from = "TROVE_CASK_DISKS";
    }
    if (list == nullptr) {
        const char *dir = Env("CASKBOX_DEFAULT_DIR");
        std::string base = dir != nullptr ? Trim(dir) : kBuiltInDefaultDir;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        disks->push_back(base + "/cask0.dat");
        from = "CASKBOX_DEFAULT_DIR";
    } else {
        std::string all = list;
        size_t start = 0;
        // The <= bound makes the text after the last comma count as a segment; empty segments such
        // as those in "a,,b" or a trailing comma are skipped.
        while (start <= all.size()) {
            size_t comma = all.find(',', start);
            if (comma == std::string::npos) comma = all.size();
            std::string path = Trim(all.substr(start, comma - start));
            if (!path.empty()) disks->push_back(path);
            start = comma + 1;
        }
    }
    if (disks->empty()) {
        *error = std::string(from) + " lists no disk file";
        return false;
    }
    if (disks->size() > kMaxDisks) {
        *error = std::string(from) + " lists " + std::to_string(disks->size()) +
                 " disk files; at most " + std::to_string(kMaxDisks) + " are supported";
        return false;
    }
    // Duplicates are found by exact string match, so different spellings of one file are not
    // detected.
    std::set<std::string> seen;
    for (const auto &path : *disks) {
        if (path.size() > kMaxPathLen) {
            *error = "disk path longer than " + std::to_string(kMaxPathLen) + " bytes: " + path;
            return false;
        }
        if (!seen.insert(path).second) {
            *error = "disk path listed twice: " + path;
            return false;
        }
    }
    return true;
}

bool LoadConfig(const std::string &startLogDir, Config *config, std::string *error) {
    Config c;
    if (!LoadDiskList(&c.disks, error)) return false;

    if (const char *v = Env("CASKBOX_FILE_CAPACITY")) {
        if (!ParseSize(v, &c.fileCapacity)) {
            *error = std::string("CASKBOX_FILE_CAPACITY='") + v + "' is not a size (e.g. 1G, 512M)";
            return false;
        }
    }
    if (const char *v = Env("CASKBOX_REGION_SIZE")) {
        if (!ParseSize(v, &c.regionSize)) {
            *error = std::string("CASKBOX_REGION_SIZE='") + v + "' is not a size (e.g. 16M)";
            return false;
        }
    }
    // x & (x - 1) is zero only for powers of two; together with the bounds this accepts 16K
    // through 256M.
    if ((c.regionSize & (c.regionSize - 1)) != 0 || c.regionSize % kBlockSize != 0 ||
        c.regionSize < kMinRegionSize || c.regionSize > kMaxRegionSize) {
        *error = "CASKBOX_REGION_SIZE=" + std::to_string(c.regionSize) +
                 " must be a power of two between 16K and 256M";
        return false;
    }
    uint64_t regions = c.fileCapacity / c.regionSize;
    if (regions < 2 || regions > kMaxRegionsPerFile) {
        *error = "CASKBOX_FILE_CAPACITY=" + std::to_string(c.fileCapacity) + " holds " +
                 std::to_string(regions) + " regions of " + std::to_string(c.regionSize) +
                 " bytes; between 2 and " + std::to_string(kMaxRegionsPerFile) + " are needed";
        return false;
    }
    // Capacity is rounded down to whole regions; for example 1G plus 5 bytes with 16M regions
    // gives 64 regions and exactly 1G.
    c.fileCapacity = regions * c.regionSize;

    uint64_t v = 0;
    // Each setting preloads its default into v, which ParseUint keeps when the variable is unset.
    v = c.flushIntervalMs;
    if (!ParseUint("CASKBOX_FLUSH_INTERVAL_MS", 1, 60000, &v, error)) return false;
    c.flushIntervalMs = static_cast<uint32_t>(v);
    v = c.addrGraceMs;
    if (!ParseUint("CASKBOX_ADDR_GRACE_MS", 0, 600000, &v, error)) return false;
    c.addrGraceMs = static_cast<uint32_t>(v);
    v = c.exitWaitMs;
    if (!ParseUint("CASKBOX_EXIT_WAIT_MS", 1, 3600000, &v, error)) return false;
    c.exitWaitMs = static_cast<uint32_t>(v);
    // Default: two readers per CPU (cached reads are CPU-bound, disk reads want some queue depth).
    v = std::clamp<uint64_t>(2ull * std::max(1u, std::thread::hardware_concurrency()), 2, 8);
    if (!ParseUint("CASKBOX_READ_THREADS", 1, 256, &v, error)) return false;
    c.readThreads = static_cast<uint32_t>(v);
    v = c.batchGetLimitMs;
    if (!ParseUint("CASKBOX_BATCH_GET_LIMIT_MS", 1, 3600000, &v, error)) return false;
    c.batchGetLimitMs = static_cast<uint32_t>(v);
    v = c.cleanRegions;
    if (!ParseUint("CASKBOX_CLEAN_REGIONS", 1, 64, &v, error)) return false;
    c.cleanRegions = static_cast<uint32_t>(v);
    // At least one region must stay for the writer; with 2 regions a setting of 64 becomes 1.
    if (c.cleanRegions >= regions) c.cleanRegions = static_cast<uint32_t>(regions - 1);
    v = c.eventQueue;
    if (!ParseUint("CASKBOX_EVENT_QUEUE", 1, 1u << 24, &v, error)) return false;
    c.eventQueue = static_cast<uint32_t>(v);
    v = c.verifyReads ? 1 : 0;
    if (!ParseUint("CASKBOX_VERIFY_READS", 0, 1, &v, error)) return false;
    c.verifyReads = v != 0;
    v = c.directReads ? 1 : 0;
    if (!ParseUint("CASKBOX_DIRECT_READS", 0, 1, &v, error)) return false;
    c.directReads = v != 0;
    if (const char *pool = Env("CASKBOX_BUFFER_POOL")) {
        // "0" is handled on its own because ParseSize rejects zero.
        if (Trim(pool) == "0") {
            c.bufferPoolBytes = 0;
        } else if (!ParseSize(pool, &c.bufferPoolBytes)) {
            *error = std::string("CASKBOX_BUFFER_POOL='") + pool + "' is not a size (e.g. 256M, or 0)";
            return false;
        }
    }

    const char *logEnv = Env("CASKBOX_LOG_DIR");
    // CASKBOX_LOG_DIR overrides the directory given at start.
    c.logDir = logEnv != nullptr ? Trim(logEnv) : startLogDir;
    *config = std::move(c);
    return true;
}

}  // namespace caskbox
