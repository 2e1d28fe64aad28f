// Library life cycle and open: calls before init, device checks, open errors, uninit forgetting
// registrations.
#include "nds_test_support.h"

namespace {

TEST(NdsApiTest, CallsBeforeInitAreRefused) {
    // Uninit first so no library state from an earlier test carries in.
    nds_uninit();
    unsigned char byte = 0;
    NdsFileid file{0, 0};
    NdsIoVec entry{reinterpret_cast<uint64_t>(&byte), 1};
    errno = 0;
    // Open signals through errno (-1 with EPERM), while the other calls return the negative errno
    // directly.
    EXPECT_EQ(nds_open("/dev/null", 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(nds_regmem(file, &byte, 1), -EPERM);
    EXPECT_EQ(nds_unregmem(file, &byte, 1), -EPERM);
    EXPECT_EQ(nds_read(file, &byte, 0, 1, 0), -EPERM);
    EXPECT_EQ(nds_readv_batch(file, &entry, 1, 0, 0), -EPERM);
}

TEST(NdsApiTest, InitRejectsNegativeDevices) {
    EXPECT_EQ(nds_init(-1), -EINVAL);
    EXPECT_EQ(nds_init_async(-2), -EINVAL);
    unsigned char byte = 0;
    // A rejected init leaves the library uninitialised, so registration is still refused with
    // -EPERM.
    EXPECT_EQ(nds_regmem(NdsFileid{0, 0}, &byte, 1), -EPERM) << "a refused init must not initialise";
}

TEST_F(NdsFixture, OpenReportsErrnoAndUninitForgetsRegistrations) {
    ASSERT_TRUE(Start(ReadMode::Positional));
    errno = 0;
    // A missing file passes the system's ENOENT through errno.
    EXPECT_EQ(nds_open((dir_ + "/missing.bin").c_str(), NDS_O_DIRECT), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(nds_open(nullptr, NDS_O_DIRECT), -1);
    EXPECT_EQ(errno, EINVAL);
    // Other open flags pass through, with the mode argument.
    const int created = nds_open((dir_ + "/new.bin").c_str(), NDS_O_DIRECT | O_RDWR | O_CREAT, 0640);
    ASSERT_GE(created, 0) << std::strerror(errno);
    EXPECT_EQ(std::filesystem::status(dir_ + "/new.bin").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    close(created);

    // Before uninit the fixture's registered buffer reads a full 4096 bytes.
    EXPECT_EQ(nds_read(file_, buffer_, 0, 4096, 0), 4096);
    ASSERT_EQ(nds_uninit(), 0);
    ASSERT_EQ(nds_init(0), 0);
    // After uninit and a fresh init the same file and buffer give -EFAULT, so uninit dropped the
    // registration.
    EXPECT_EQ(nds_read(file_, buffer_, 0, 4096, 0), -EFAULT) << "uninit must forget registrations";
    // Registered again so the fixture's own unregister at teardown has something to remove.
    ASSERT_EQ(nds_regmem(file_, buffer_, kBufferBytes), 0);  // the fixture unregisters it again
    // A null buffer or zero length is -EINVAL, and a file id whose first field is -1 is -EBADF.
    EXPECT_EQ(nds_regmem(file_, nullptr, 10), -EINVAL);
    EXPECT_EQ(nds_regmem(file_, buffer_, 0), -EINVAL);
    EXPECT_EQ(nds_regmem(NdsFileid{-1, 0}, buffer_, 10), -EBADF);
}

}  // namespace
