// Shared fixture of the direct-storage tests: a temporary file of known bytes (its size is not a
// multiple of the block size, so reads can run into its end), opened for direct I/O, and a large
// block-aligned destination registered for it. Every byte of the destination starts as a sentinel
// so that stray writes show.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "nds_file.h"

inline unsigned char FileByte(uint64_t position) {
    return static_cast<unsigned char>((position * 2654435761ULL) >> 13);
}

enum class ReadMode { Positional, Uring };

inline std::string ModeName(const ::testing::TestParamInfo<ReadMode> &param) {
    return param.param == ReadMode::Uring ? "uring" : "positional";
}

// The test file is not a whole number of blocks long, so reads can run into its end.
inline constexpr uint64_t kFileBytes = (12ULL << 20) + 1234;
inline constexpr uint64_t kBufferBytes = 16ULL << 20;
inline constexpr unsigned char kSentinel = 0xEE;

class NdsFixture : public ::testing::Test {
protected:
    // Initialises in the given mode; false (with the test skipped) when io_uring is unavailable.
    bool Start(ReadMode mode) {
        char pattern[] = "/tmp/nds_test_XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir_ = made != nullptr ? made : "";
        path_ = dir_ + "/data.bin";
        WriteFile();
        if (mode == ReadMode::Uring) {
            const int rc = nds_init_async(0);
            if (rc < 0) {
                skipped_ = true;
                return false;
            }
        } else {
            EXPECT_EQ(nds_init(0), 0);
        }
        fd_ = nds_open(path_.c_str(), NDS_O_DIRECT);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        file_ = NdsFileid{fd_, 0};
        buffer_ = static_cast<unsigned char *>(std::aligned_alloc(4096, kBufferBytes));
        std::memset(buffer_, kSentinel, kBufferBytes);
        EXPECT_EQ(nds_regmem(file_, buffer_, kBufferBytes), 0);
        return true;
    }

    void TearDown() override {
        nds_test_clear();
        if (buffer_ != nullptr) {
            EXPECT_EQ(nds_unregmem(file_, buffer_, kBufferBytes), 0);
            std::free(buffer_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        nds_uninit();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    void WriteFile() {
        std::vector<unsigned char> bytes(kFileBytes);
        for (uint64_t i = 0; i < kFileBytes; ++i) {
            bytes[i] = FileByte(i);
        }
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }

    // Index of the first byte of [dst, dst + length) that differs from the file at fileOffset, or -1.
    static int64_t FirstMismatch(const unsigned char *dst, uint64_t length, uint64_t fileOffset) {
        for (uint64_t i = 0; i < length; ++i) {
            if (dst[i] != FileByte(fileOffset + i)) {
                return static_cast<int64_t>(i);
            }
        }
        return -1;
    }

    // Number of buffer bytes outside the given ranges that are no longer the sentinel (file bytes
    // may equal the sentinel, so only bytes outside the expected ranges can be judged).
    using Range = std::pair<const unsigned char *, uint64_t>;
    uint64_t StrayBytes(const std::vector<Range> &written = {}) const {
        std::vector<std::pair<uint64_t, uint64_t>> spans;  // written [from, to), clipped to the buffer
        for (const auto &[start, length] : written) {
            const auto from = std::min(static_cast<uint64_t>(start - buffer_), kBufferBytes);
            spans.emplace_back(from, std::min(from + length, kBufferBytes));
        }
        std::sort(spans.begin(), spans.end());
        uint64_t stray = 0;
        uint64_t position = 0;
        for (const auto &[from, to] : spans) {
            if (from > position) {
                stray += NotSentinel(position, from);
            }
            position = std::max(position, to);
        }
        return stray + NotSentinel(position, kBufferBytes);
    }

    // Bytes of [from, to) that are not the sentinel; whole blocks are compared at once, so the scan
    // stays quick under the sanitizers.
    uint64_t NotSentinel(uint64_t from, uint64_t to) const {
        static const std::vector<unsigned char> sentinels(64 << 10, kSentinel);
        uint64_t count = 0;
        for (uint64_t block = from; block < to; block += sentinels.size()) {
            const uint64_t length = std::min<uint64_t>(sentinels.size(), to - block);
            if (std::memcmp(buffer_ + block, sentinels.data(), length) == 0) {
                continue;
            }
            for (uint64_t i = block; i < block + length; ++i) {
                count += buffer_[i] != kSentinel;
            }
        }
        return count;
    }

    std::string dir_;
    std::string path_;
    int fd_ = -1;
    NdsFileid file_{-1, 0};
    unsigned char *buffer_ = nullptr;
    bool skipped_ = false;
};
