// Device memory in the zero-copy calls: a real meta service on loopback, a client bound to a
// device of the simulated accelerator runtime, and buffers the runtime allocated. Every byte is
// checked by copying it back through the runtime; runtime copy faults must fail the call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acl_runtime.h"
#include "hoard_log_capture.h"
#include "hoard_pattern.h"
#include "inner/client_api.h"
#include "node_process.h"
#include "pattern_client_calls.h"

namespace {

using namespace hoard::client;

// A device allocation, freed with the runtime.
struct DeviceBuffer {
    void* ptr = nullptr;
    size_t size = 0;
    explicit DeviceBuffer(size_t bytes) : size(bytes)
    {
        EXPECT_EQ(aclrtMalloc(&ptr, bytes, ACL_MEM_MALLOC_HUGE_FIRST), ACL_SUCCESS);
    }
    ~DeviceBuffer()
    {
        if (ptr != nullptr) {
            aclrtFree(ptr);
        }
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    uint8_t* at(size_t offset) const { return static_cast<uint8_t*>(ptr) + offset; }
    void Fill(const std::vector<uint8_t>& bytes, size_t offset = 0) const
    {
        ASSERT_EQ(aclrtMemcpy(at(offset), size - offset, bytes.data(), bytes.size(), ACL_MEMCPY_HOST_TO_DEVICE),
                  ACL_SUCCESS);
    }
    std::vector<uint8_t> Read(size_t offset, size_t bytes) const
    {
        std::vector<uint8_t> out(bytes);
        EXPECT_EQ(aclrtMemcpy(out.data(), bytes, at(offset), bytes, ACL_MEMCPY_DEVICE_TO_HOST), ACL_SUCCESS);
        return out;
    }
};

std::vector<uint8_t> Pattern(size_t size, uint64_t seed)
{
    std::vector<uint8_t> bytes(size);
    hoard_test::FillPattern(bytes.data(), size, seed);
    return bytes;
}

class DeviceMemory : public ::testing::Test {
protected:
    static constexpr uint32_t kDevice = 1;

    void SetUp() override
    {
        aclsimClearFaults();
        ASSERT_EQ(aclrtSetDevice(kDevice), ACL_SUCCESS);
        port_ = hoard_test::FreePort();
        logPath_ = ::testing::TempDir() + "hoard_device_meta_" + std::to_string(getpid()) + ".log";
        std::remove(logPath_.c_str());
        meta_ = std::make_unique<hoard_test::NodeProcess>(
            HOARD_TEST_META, std::vector<std::string>{std::to_string(port_), "90", "80", "2000"},
            std::vector<std::string>{}, logPath_);
        ASSERT_TRUE(meta_->running());
    }

    void TearDown() override
    {
        aclsimClearFaults();
        if (client_ != nullptr) {
            DestroyClient(client_);
        }
        if (owner_ != nullptr) {
            DestroyClient(owner_);
        }
        unsetenv("HOARD_HOST_ID");
        if (meta_ && meta_->running()) {
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
        std::remove(logPath_.c_str());
    }

    local_config Config() const
    {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:%d", port_);
        std::snprintf(config.protocol, sizeof config.protocol, "host_shm");
        std::snprintf(config.dram_size, sizeof config.dram_size, "32MB");
        config.client_retry_milliseconds = 10000;
        return config;
    }

    void Start(uint32_t device = kDevice)
    {
        client_ = CreateClient();
        local_config config = Config();
        ASSERT_EQ(ClientSetup(client_, &config), HRD_OK);
        ASSERT_EQ(ClientInit(client_, device, true), HRD_OK);
    }

    // On the TCP plane: this client, of another host than the segment's owner, has no segment of
    // its own, so that every byte it moves crosses the owner's data server.
    void StartOn(const std::string& plane)
    {
        if (plane == "host_shm") {
            Start();
            return;
        }
        local_config config = Config();
        std::snprintf(config.protocol, sizeof config.protocol, "%s", plane.c_str());
        setenv("HOARD_HOST_ID", "device-test-owner", 1);
        owner_ = CreateClient();
        ASSERT_EQ(ClientSetup(owner_, &config), HRD_OK);
        ASSERT_EQ(ClientInit(owner_, 0, true), HRD_OK);
        setenv("HOARD_HOST_ID", "device-test-mover", 1);
        client_ = CreateClient();
        ASSERT_EQ(ClientSetup(client_, &config), HRD_OK);
        ASSERT_EQ(ClientInit(client_, kDevice, false), HRD_OK);
    }

    int32_t PutFrom(const std::string& key, std::vector<void*> addresses, std::vector<uint64_t> sizes, int32_t dir)
    {
        KeyView view{key.data(), key.size()};
        PiecesView pieces{addresses.data(), addresses.size(), sizes.data(), sizes.size()};
        PolicyView policy{1, nullptr, 0};
        int32_t status = HRD_ERR_INTERNAL;
        ClientPut(client_, &view, &pieces, 1, dir, true, &policy, &status);
        return status;
    }

    int32_t GetInto(const std::string& key, std::vector<void*> addresses, std::vector<uint64_t> sizes, int32_t dir,
                    bool exact = false)
    {
        KeyView view{key.data(), key.size()};
        PiecesView pieces{addresses.data(), addresses.size(), sizes.data(), sizes.size()};
        int32_t status = HRD_ERR_INTERNAL;
        ClientGetInto(client_, &view, &pieces, 1, dir, exact, &status);
        return status;
    }

    int32_t Exists(const std::string& key)
    {
        KeyView view{key.data(), key.size()};
        int32_t result = HRD_ERR_INTERNAL;
        ClientIsExist(client_, &view, 1, &result);
        return result;
    }

    int port_ = 0;
    std::string logPath_;
    std::unique_ptr<hoard_test::NodeProcess> meta_;
    ClientCore* client_ = nullptr;
    ClientCore* owner_ = nullptr;  // the segment's owner on the TCP plane
};

class DevicePlanes : public DeviceMemory, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Planes, DevicePlanes, ::testing::Values("host_shm", "host_tcp"));

// Writes from device memory and reads into device memory, whole objects and objects in pieces,
// with the generic directions and the ones that name device memory: byte-exact on the device, on
// both planes.
TEST_P(DevicePlanes, ReadsAndWritesAreByteExactOnTheDevice)
{
    StartOn(GetParam());
    constexpr size_t kArena = 4 << 20;
    DeviceBuffer source(kArena);
    DeviceBuffer target(kArena);
    std::vector<uint8_t> host(kArena, 0);
    ASSERT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(source.ptr), kArena), HRD_OK);
    ASSERT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(target.ptr), kArena), HRD_OK);
    ASSERT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(host.data()), kArena), HRD_OK);

    struct Case {
        const char* name;
        std::vector<uint64_t> pieces;  // the object's pieces, laid out at distinct offsets
        int32_t write_dir;
        int32_t read_dir;
        bool host_piece;  // the second piece lies in registered host memory
    };
    const Case cases[] = {
        {"one byte", {1}, SMEM_BM_COPY_L2G, SMEM_BM_COPY_G2L, false},
        {"odd size, named directions", {4097}, SMEM_BM_COPY_D2G, SMEM_BM_COPY_G2D, false},
        {"1 MiB", {1 << 20}, SMEM_BM_COPY_L2G, SMEM_BM_COPY_G2D, false},
        {"layers on the device", {64 << 10, 3, 128 << 10}, SMEM_BM_COPY_D2G, SMEM_BM_COPY_G2L, false},
        {"device and host layers", {8192, 5000}, SMEM_BM_COPY_L2G, SMEM_BM_COPY_G2L, true},
    };
    uint64_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("dev-") + c.name;
        std::vector<void*> from;
        std::vector<void*> into;
        std::vector<std::vector<uint8_t>> expected;
        size_t offset = 100;  // away from the start: pieces inside, not at, an allocation
        for (size_t p = 0; p < c.pieces.size(); ++p) {
            expected.push_back(Pattern(c.pieces[p], seed++));
            if (c.host_piece && p == 1) {
                std::memcpy(host.data() + offset, expected[p].data(), c.pieces[p]);
                from.push_back(host.data() + offset);
                into.push_back(host.data() + offset + c.pieces[p]);
            } else {
                source.Fill(expected[p], offset);
                from.push_back(source.at(offset));
                into.push_back(target.at(offset));
            }
            offset += 2 * c.pieces[p] + 4096;
        }
        ASSERT_EQ(PutFrom(key, from, c.pieces, c.write_dir), HRD_OK);
        ASSERT_EQ(GetInto(key, into, c.pieces, c.read_dir, true), HRD_OK);
        for (size_t p = 0; p < c.pieces.size(); ++p) {
            const std::vector<uint8_t> got =
                (c.host_piece && p == 1)
                    ? std::vector<uint8_t>(static_cast<uint8_t*>(into[p]), static_cast<uint8_t*>(into[p]) + c.pieces[p])
                    : target.Read(static_cast<size_t>(static_cast<uint8_t*>(into[p]) - target.at(0)), c.pieces[p]);
            EXPECT_EQ(got, expected[p]) << "piece " << p;
        }
    }
}

// A read of an object smaller than the device buffer fills only the object's bytes; the rest of
// the buffer keeps what it held, as it does in host memory.
TEST_F(DeviceMemory, AShortReadLeavesTheRestOfTheDeviceBuffer)
{
    Start();
    DeviceBuffer target(64 << 10);
    const std::vector<uint8_t> before = Pattern(64 << 10, 77);
    target.Fill(before);
    ASSERT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(target.ptr), target.size), HRD_OK);
    ASSERT_EQ(hoard_test::PutPattern(client_, "short", 10000, 5), HRD_OK);

    ASSERT_EQ(GetInto("short", {target.ptr}, {target.size}, SMEM_BM_COPY_G2L), HRD_OK);
    const std::vector<uint8_t> after = target.Read(0, target.size);
    const std::vector<uint8_t> object = Pattern(10000, 5);
    EXPECT_TRUE(std::equal(object.begin(), object.end(), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 10000, before.end(), after.begin() + 10000));
}

// Every way the runtime can fail a copy (refused at once, failed while the stream runs it, failed
// synchronisation) fails the call: a write leaves the key absent, a read reports no success.
TEST_P(DevicePlanes, ARuntimeCopyFaultIsAFailedStatus)
{
    StartOn(GetParam());
    DeviceBuffer buffer(1 << 20);
    buffer.Fill(Pattern(1 << 20, 9));
    ASSERT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(buffer.ptr), buffer.size), HRD_OK);
    ASSERT_EQ(hoard_test::PutPattern(client_, "stored", 1 << 20, 3), HRD_OK);

    const aclsimFault faults[] = {ACLSIM_FAULT_MEMCPY_ASYNC, ACLSIM_FAULT_COPY_EXEC, ACLSIM_FAULT_SYNCHRONIZE};
    for (aclsimFault fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        hoard_test::LogCapture log;
        const std::string key = "faulty-" + std::to_string(static_cast<int>(fault));
        aclsimInjectFault(fault, 1, 1, ACL_ERROR_INJECTED);
        EXPECT_EQ(PutFrom(key, {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_L2G), HRD_ERR_DEVICE);
        EXPECT_EQ(Exists(key), 0);
        aclsimInjectFault(fault, 1, 1, ACL_ERROR_INJECTED);
        EXPECT_EQ(GetInto("stored", {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_G2L), HRD_ERR_DEVICE);
        EXPECT_GE(log.Count(HRD_LOG_ERROR, "error 500001"), 2u) << log.All();
        aclsimClearFaults();
        // The runtime works again: so does the client.
        EXPECT_EQ(PutFrom(key, {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_L2G), HRD_OK);
    }
    EXPECT_EQ(GetInto("stored", {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_G2L), HRD_OK);
    EXPECT_EQ(buffer.Read(0, buffer.size), Pattern(1 << 20, 3));
}

// Device copies reuse their streams (a stream is a thread in the runtime): once one call has made
// a stream, later calls need no new one, and the calls leave no streams growing behind them. A
// stream whose synchronisation failed is not reused, and the next call makes a fresh one.
TEST_F(DeviceMemory, DeviceCopiesReuseTheirStreams)
{
    Start();
    DeviceBuffer buffer(256 << 10);
    const std::vector<uint8_t> bytes = Pattern(256 << 10, 41);
    buffer.Fill(bytes);
    ASSERT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(buffer.ptr), buffer.size), HRD_OK);
    ASSERT_EQ(PutFrom("warm", {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_D2G), HRD_OK);
    const size_t streams = aclsimLiveStreams();

    aclsimInjectFault(ACLSIM_FAULT_CREATE_STREAM, 1, 0, ACL_ERROR_INJECTED);  // no new stream from here
    for (int i = 0; i < 10; ++i) {
        const std::string key = "reused-" + std::to_string(i);
        ASSERT_EQ(PutFrom(key, {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_D2G), HRD_OK);
        ASSERT_EQ(GetInto(key, {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_G2D), HRD_OK);
    }
    EXPECT_EQ(aclsimLiveStreams(), streams);
    EXPECT_EQ(buffer.Read(0, buffer.size), bytes);

    // A failed synchronisation retires its stream: the next call needs a new one, which the
    // injected fault refuses, and says so.
    aclsimInjectFault(ACLSIM_FAULT_SYNCHRONIZE, 1, 1, ACL_ERROR_INJECTED);
    EXPECT_EQ(GetInto("warm", {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_G2D), HRD_ERR_DEVICE);
    EXPECT_EQ(aclsimLiveStreams(), streams - 1);
    {
        hoard_test::LogCapture log;
        EXPECT_EQ(GetInto("warm", {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_G2D), HRD_ERR_DEVICE);
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, "aclrtCreateStream error 500001"), 1u) << log.All();
    }
    aclsimClearFaults();
    EXPECT_EQ(GetInto("warm", {buffer.ptr}, {buffer.size}, SMEM_BM_COPY_G2D), HRD_OK);
    EXPECT_EQ(buffer.Read(0, buffer.size), bytes);
    EXPECT_EQ(aclsimLiveStreams(), streams);
}

// A direction that names host memory on device memory, or device memory on host memory, is
// refused before anything moves; BatchCopy takes no device memory.
TEST_F(DeviceMemory, AMismatchedDirectionIsRefused)
{
    Start();
    DeviceBuffer device(1 << 16);
    std::vector<uint8_t> host(1 << 16, 0x5a);
    const std::vector<uint8_t> device_bytes = Pattern(1 << 16, 11);
    device.Fill(device_bytes);
    ASSERT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(device.ptr), device.size), HRD_OK);
    ASSERT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(host.data()), host.size()), HRD_OK);
    ASSERT_EQ(hoard_test::PutPattern(client_, "stored", 1 << 16, 4), HRD_OK);

    struct Case {
        const char* name;
        bool on_device;
        bool write;
        int32_t dir;
    };
    const Case cases[] = {
        {"write from device named host", true, true, SMEM_BM_COPY_H2G},
        {"read into device named host", true, false, SMEM_BM_COPY_G2H},
        {"write from host named device", false, true, SMEM_BM_COPY_D2G},
        {"read into host named device", false, false, SMEM_BM_COPY_G2D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hoard_test::LogCapture log;
        void* address = c.on_device ? device.ptr : static_cast<void*>(host.data());
        if (c.write) {
            EXPECT_EQ(PutFrom(std::string("refused-") + c.name, {address}, {1 << 16}, c.dir), HRD_ERR_INVALID_ARGUMENT);
            EXPECT_EQ(Exists(std::string("refused-") + c.name), 0);
        } else {
            EXPECT_EQ(GetInto("stored", {address}, {1 << 16}, c.dir), HRD_ERR_INVALID_ARGUMENT);
        }
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, "copy direction"), 1u) << log.All();
    }
    EXPECT_EQ(device.Read(0, device.size), device_bytes);
    EXPECT_EQ(host, std::vector<uint8_t>(1 << 16, 0x5a));
    // The directions that do match work on the same buffers.
    EXPECT_EQ(GetInto("stored", {host.data()}, {1 << 16}, SMEM_BM_COPY_G2H), HRD_OK);
    EXPECT_EQ(host, Pattern(1 << 16, 4));

    KeyView view{"raw", 3};
    const uint64_t size = 4096;
    uint64_t gva = 0;
    ClientAlloc(client_, &view, &size, 1, HRD_MEM_HOST, 10000, &gva);
    ASSERT_NE(gva, 0u);
    void* local = device.ptr;
    EXPECT_EQ(ClientCopy(client_, &gva, 1, &local, 1, &size, 1, SMEM_BM_COPY_L2G_RAW), HRD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(device.Read(0, device.size), device_bytes);
}

// Device memory belongs to the device Init bound: memory of another device, or device memory
// registered before Init, is refused.
TEST_F(DeviceMemory, OnlyTheBoundDevicesMemoryRegisters)
{
    DeviceBuffer other(4096);  // on the test thread's device 1
    client_ = CreateClient();
    local_config config = Config();
    ASSERT_EQ(ClientSetup(client_, &config), HRD_OK);
    EXPECT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(other.ptr), other.size), HRD_ERR_BAD_STATE);
    ASSERT_EQ(ClientInit(client_, 0, true), HRD_OK);
    EXPECT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(other.ptr), other.size),
              HRD_ERR_INVALID_ARGUMENT);
    // A range that leaves its allocation is no device buffer.
    ASSERT_EQ(aclrtSetDevice(0), ACL_SUCCESS);
    DeviceBuffer own(4096);
    EXPECT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(own.ptr), 8192), HRD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ClientRegisterBuffer(client_, reinterpret_cast<uint64_t>(own.ptr), own.size), HRD_OK);
}

// world_size bounds the device ids Init accepts; a device the runtime lacks is refused too.
TEST_F(DeviceMemory, InitRefusesDevicesBeyondWorldSize)
{
    struct Case {
        uint32_t world_size;
        uint32_t device;
        int32_t status;
        const char* log;
    };
    const Case cases[] = {
        {2, 2, HRD_ERR_INVALID_ARGUMENT, "outside world_size 2"},
        {0, 0, HRD_ERR_INVALID_ARGUMENT, "outside world_size 0"},
        {1000, 999, HRD_ERR_DEVICE, "refused device 999"},
        {2, 1, HRD_OK, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        hoard_test::LogCapture log;
        ClientCore* client = CreateClient();
        local_config config = Config();
        config.world_size = c.world_size;
        ASSERT_EQ(ClientSetup(client, &config), HRD_OK);
        EXPECT_EQ(ClientInit(client, c.device, true), c.status);
        if (c.log != nullptr) {
            EXPECT_EQ(log.Count(HRD_LOG_ERROR, c.log), 1u) << log.All();
        }
        DestroyClient(client);
    }
}

// A kite_url has nothing to serve here: setup says so once, and works.
TEST_F(DeviceMemory, SetupWarnsOnceThatKiteUrlIsUnused)
{
    for (const char* url : {"", "10.0.0.1:7000"}) {
        SCOPED_TRACE(url);
        hoard_test::LogCapture log;
        ClientCore* client = CreateClient();
        local_config config = Config();
        std::snprintf(config.kite_url, sizeof config.kite_url, "%s", url);
        EXPECT_EQ(ClientSetup(client, &config), HRD_OK);
        EXPECT_EQ(log.Count(HRD_LOG_WARN, "kite_url"), *url != '\0' ? 1u : 0u) << log.All();
        DestroyClient(client);
    }
}

}  // namespace
