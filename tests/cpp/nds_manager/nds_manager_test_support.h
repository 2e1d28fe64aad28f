// Helpers of the direct-read manager and device read path tests: temporary disk files of known
// bytes, the direct-storage library's fault hooks, and the stand-in engine bound as the block-cache
// engine. Log capture, temporary directories and scoped environment variables come from the shared
// fixtures, included here for every test of this folder.
// The tests sit inside namespace trove_test, so these names and the log levels need no qualifier.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cask_disk_format.h"
#include "cask_sdk.h"
#include "fixtures/fake_cask.h"
#include "fixtures/log_capture.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "kvc/dl_casksdk_api.h"
#include "nds/trove_nds_manager.h"
#include "nds_file.h"

namespace trove_test {

// The manager this folder's tests drive, named as the tests (inside this namespace) use it.
using vor::trove::nds::NdsManager;

// The byte stored at `position` of every temporary disk file: no two nearby 4096-byte blocks
// look alike, so a read from a wrong offset shows.
inline uint8_t DiskByte(uint64_t position)
{
    return static_cast<uint8_t>(((position * 2654435761ULL) >> 11) ^ (position >> 12));
}

// A short-named temporary directory holding disk files of known bytes (paths must fit the 128
// bytes of an engine disk address, hence /tmp rather than TMPDIR).
class TempDisks {
public:
    const std::string &Dir() const { return dir_.Path(); }
    std::string Path(const std::string &name) const { return dir_.Path(name); }

    // Writes `bytes` bytes of DiskByte content to `name` and returns its path.
    std::string MakeFile(const std::string &name, uint64_t bytes) const
    {
        const std::string path = Path(name);
        std::vector<uint8_t> content(bytes);
        for (uint64_t i = 0; i < bytes; ++i) {
            content[i] = DiskByte(i);
        }
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            close(fd);
        }
        return path;
    }

private:
    TempDir dir_{"trove_ndsm", "/tmp"};
};

// The direct-storage library's test hooks. The library is opened by full path, the same object the
// manager opens by bare name, and stays loaded while this handle lives so its state persists.
class NdsHooks {
public:
    static NdsHooks &Get()
    {
        static NdsHooks hooks;
        return hooks;
    }
    decltype(&::nds_test_inject) inject = nullptr;
    decltype(&::nds_test_clear) clear = nullptr;
    decltype(&::nds_test_uring_submissions) uringSubmissions = nullptr;
    decltype(&::nds_read) read = nullptr;
    decltype(&::nds_readv_batch) readvBatch = nullptr;

private:
    NdsHooks()
    {
        const std::string path = std::string(TROVE_BUILD_DIR) + "/lib/libnds_file.so";
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle_ == nullptr) {
            ADD_FAILURE() << "cannot open " << path << ": " << dlerror();
            return;
        }
        inject = reinterpret_cast<decltype(inject)>(dlsym(handle_, "nds_test_inject"));
        clear = reinterpret_cast<decltype(clear)>(dlsym(handle_, "nds_test_clear"));
        uringSubmissions = reinterpret_cast<decltype(uringSubmissions)>(dlsym(handle_, "nds_test_uring_submissions"));
        read = reinterpret_cast<decltype(read)>(dlsym(handle_, "nds_read"));
        readvBatch = reinterpret_cast<decltype(readvBatch)>(dlsym(handle_, "nds_readv_batch"));
    }
    void *handle_ = nullptr;
};

// Binds the stand-in engine as the block-cache engine and forgets everything scripted before.
inline FakeCask &BindFakeEngine()
{
    FakeCask &fake = FakeCask::Get();
    vor::trove::DlCaskSdkApi::gCaskSdkLibName = FakeCaskPath();
    EXPECT_EQ(vor::trove::DlCaskSdkApi::LoadLibrary(), 0);
    fake.FakeCaskReset();
    return fake;
}

// A found key whose value lies in `path` as the given (offset, length) extents.
inline KeyAddrInfo MakeKeyAddr(const std::string &path, std::initializer_list<std::pair<uint64_t, uint64_t>> extents)
{
    KeyAddrInfo info;
    std::memset(&info, 0, sizeof(info));
    std::strncpy(info.path, path.c_str(), sizeof(info.path) - 1);
    uint8_t index = 0;
    for (const auto &extent : extents) {
        info.offset[index] = extent.first;
        info.length[index] = extent.second;
        ++index;
    }
    info.extentCount = index;
    info.status = 0;
    return info;
}

// The engine's headers written into a disk file of DiskByte content, so that scripted extents are a
// stored value as the engine lays it out: the direct-read manager verifies every read against them.
// Region i starts at 4096 + i * regionSize. A value starts at least one block into its region; when
// a second extent follows, the first ends at its region's end and the second starts one block into
// another region. The value's bytes stay the file's DiskByte content.
class EngineDiskFormat {
public:
    EngineDiskFormat(const std::string &path, uint64_t regionSize, uint64_t fileBytes)
        : path_(path), regionSize_(regionSize), regionCount_((fileBytes - caskbox::kSuperblockSize) / regionSize)
    {
        caskbox::Superblock superblock {};
        superblock.magic = caskbox::kSuperMagic;
        superblock.version = caskbox::kFormatVersion;
        superblock.regionSize = regionSize;
        superblock.regionCount = regionCount_;
        caskbox::SealSuperblock(&superblock);
        Write(&superblock, sizeof(superblock), 0);
    }
    uint64_t RegionBase(uint64_t region) const { return caskbox::kSuperblockSize + region * regionSize_; }

    // Writes the record of `key` whose value is the given (offset, length) extents.
    void Place(const std::string &key, const std::vector<std::pair<uint64_t, uint64_t>> &extents)
    {
        using namespace caskbox;
        ASSERT_TRUE(extents.size() == 1 || extents.size() == 2);
        const uint64_t first = extents[0].first;
        const auto region = static_cast<uint32_t>((first - kSuperblockSize) / regionSize_);
        ASSERT_EQ(first % kBlockSize, 0u);
        ASSERT_GE(first, RegionBase(region) + kBlockSize);
        RecordHeader header;
        std::memset(&header, 0, sizeof(header));
        header.magic = kRecordMagic;
        header.version = kFormatVersion;
        header.type = static_cast<uint8_t>(RecordType::kPut);
        header.keyLen = static_cast<uint16_t>(key.size());
        std::memcpy(header.key, key.data(), key.size());
        header.epoch = Header(region).epoch;
        header.seq = ++sequence_;
        header.part1Len = extents[0].second;
        header.valueLen = extents[0].second;
        header.contRegion = kNoRegion;
        uint32_t crc = 0;
        for (const auto &extent : extents) {
            std::vector<uint8_t> bytes(extent.second);
            for (uint64_t i = 0; i < extent.second; ++i) {
                bytes[i] = DiskByte(extent.first + i);
            }
            crc = Crc32c(crc, bytes.data(), bytes.size());
        }
        header.valueCrc = crc;
        Header(region);
        if (extents.size() == 2) {
            ASSERT_EQ(first + extents[0].second, RegionBase(region + 1)) << "a continued value fills its region";
            const auto cont = static_cast<uint32_t>((extents[1].first - kSuperblockSize) / regionSize_);
            ASSERT_EQ(extents[1].first, RegionBase(cont) + kBlockSize);
            header.valueLen += extents[1].second;
            header.contRegion = cont;
            RegionHeader &contHeader = Header(cont);
            header.contEpoch = contHeader.epoch;
            contHeader.prevRegion = region;
            contHeader.contLen = extents[1].second;
            contHeader.contSeq = header.seq;
            Seal(cont);
        } else {
            ASSERT_LE(first + extents[0].second, RegionBase(region + 1));
        }
        SealRecordHeader(&header);
        Write(&header, sizeof(header), first - kHeaderSlot);
    }

    // The engine reclaimed `region` and uses it again, under a new epoch.
    void Reuse(uint32_t region)
    {
        Header(region).epoch += 1000;
        Header(region).prevRegion = caskbox::kNoRegion;
        Header(region).contLen = 0;
        Seal(region);
    }

private:
    caskbox::RegionHeader &Header(uint32_t region)
    {
        auto found = regions_.find(region);
        if (found == regions_.end()) {
            caskbox::RegionHeader header {};
            header.magic = caskbox::kRegionMagic;
            header.version = caskbox::kFormatVersion;
            header.epoch = region + 1;
            header.regionIndex = region;
            header.prevRegion = caskbox::kNoRegion;
            found = regions_.emplace(region, header).first;
            Seal(region);
        }
        return found->second;
    }
    void Seal(uint32_t region)
    {
        caskbox::RegionHeader &header = regions_.at(region);
        caskbox::SealRegionHeader(&header);
        Write(&header, sizeof(header), RegionBase(region));
    }
    void Write(const void *data, size_t length, uint64_t offset)
    {
        const int fd = open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << path_;
        EXPECT_EQ(pwrite(fd, data, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
        close(fd);
    }

    std::string path_;
    uint64_t regionSize_;
    uint64_t regionCount_;
    uint64_t sequence_ = 0;
    std::map<uint32_t, caskbox::RegionHeader> regions_;
};

// Page-aligned host memory filled with a sentinel, used as registered destination memory.
class AlignedBuffer {
public:
    static constexpr uint8_t SENTINEL = 0xA5;
    explicit AlignedBuffer(size_t bytes) : bytes_((bytes + 4095) / 4096 * 4096)
    {
        data_ = static_cast<uint8_t *>(std::aligned_alloc(4096, bytes_));
        std::memset(data_, SENTINEL, bytes_);
    }
    ~AlignedBuffer() { std::free(data_); }
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;

    uint8_t *Data() const { return data_; }
    size_t Size() const { return bytes_; }
    uint64_t Addr(size_t offset = 0) const { return reinterpret_cast<uint64_t>(data_ + offset); }

private:
    size_t bytes_;
    uint8_t *data_;
};

// Index of the first byte of `data` that differs from the disk bytes at `fileOffset`, or -1.
inline int64_t FirstDiskMismatch(const uint8_t *data, uint64_t length, uint64_t fileOffset)
{
    for (uint64_t i = 0; i < length; ++i) {
        if (data[i] != DiskByte(fileOffset + i)) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

}  // namespace trove_test
