// The TCP data plane over TLS, with certificates the openssl command makes for these tests: a
// cluster CA that signed two nodes' certificates, and a stranger CA that signed a third. Bytes
// cross byte-exact both ways between nodes of the cluster; a peer without a certificate of the
// cluster's CA, one that does not trust it, and one that speaks clear text are refused and
// nothing reaches the segment.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/client_options.h"
#include "dataplane/access_token.h"
#include "dataplane/data_tls.h"
#include "dataplane/pieces.h"
#include "dataplane/segment_access.h"
#include "dataplane/shm_segment.h"
#include "dataplane/socket_io.h"
#include "dataplane/tcp_peer_pool.h"
#include "dataplane/tcp_segment_server.h"
#include "dataplane/tcp_wire.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "hoard/hrd_records.h"
#include "hoard_log_capture.h"
#include "tls/tls_material.h"

namespace {

// Four MiB: the size of every owner's segment and the bound handed to the client side. The largest
// range the tests touch ends at 2 MiB + 7 * 80 KiB + 64 KiB + 7 = 2736135 bytes, inside it.
constexpr uint64_t kSegmentBytes = 4 << 20;

// Each byte depends on its offset, so a byte fetched from the wrong place shows. The i >> 11 term
// shifts the pattern every 2048 bytes so it does not repeat every 256. For example, byte 0 is 0
// but byte 2048 is (26624 + 1) mod 256 = 1.
uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(i * 13 + (i >> 11)); }

// Returns the whole file as text. A file that cannot be opened gives an empty string; this is used
// only to show the openssl log when making the certificates fails.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The certificates are made once for the whole suite and shared through the static dir_ and made_.
// SetUp then fails each test on its own if making them failed.
class DataTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Allocated with new so that it outlives every test; TearDownTestSuite deletes it.
        dir_ = new trove_test::TempDir("hoard_data_tls", "/tmp");
        // With set -e the script stops at the first failing openssl command, so its exit status
        // tells whether every key and certificate was made.
        const std::string script = R"(set -e
cd ")" + dir_->Path() + R"("
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
openssl req -x509 $ec -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=hoard-data-ca
openssl req -x509 $ec -nodes -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=hoard-stranger-ca
for node in node1 node2; do
  openssl req $ec -nodes -keyout $node.key -out $node.csr -subj /CN=$node
  openssl x509 -req -in $node.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $node.pem -days 2
done
openssl req $ec -nodes -keyout stranger.key -out stranger.csr -subj /CN=stranger
openssl x509 -req -in stranger.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out stranger.pem -days 2
)";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // shell runs the script.
        std::ofstream(dir_->Path("make.sh")) << script;
        // All output goes to openssl.log so that SetUp can show it on failure.
        const std::string command = "sh " + dir_->Path("make.sh") + " > " + dir_->Path("openssl.log") + " 2>&1";
        // The empty-path check comes first, so no command runs in an unnamed directory.
        made_ = !dir_->Path().empty() && std::system(command.c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(made_) << "openssl could not make the certificates:\n" << ReadAll(dir_->Path("openssl.log"));
    }

    // The TLS context of a node trusting `ca` and showing `name`.pem ("" for no certificate).
    static std::shared_ptr<const hoard::DataTls> Tls(const std::string& ca, const std::string& name)
    {
        // Cert and key stay empty when name is empty, so the context shows no certificate of its
        // own. The same client-role loading serves the server contexts that Owner builds.
        hoard::TlsPaths paths;
        paths.ca = dir_->Path(ca);
        if (!name.empty()) {
            paths.cert = dir_->Path(name + ".pem");
            paths.key = dir_->Path(name + ".key");
        }
        hoard::TlsMaterial material;
        // EXPECT rather than ASSERT, because this helper returns a value; the failure is recorded
        // and Create still runs.
        EXPECT_EQ(hoard::LoadTlsMaterial(paths, hoard::TlsRole::kClient, material), HRD_OK);
        return hoard::DataTls::Create(material);
    }

    // Static so that every test of the suite finds the same certificates.
    static trove_test::TempDir* dir_;
    static bool made_;
};

trove_test::TempDir* DataTlsTest::dir_ = nullptr;
bool DataTlsTest::made_ = false;

// The owner side of a test: a segment filled with PatternByte and a TCP server on loopback. Access
// builds a client side with any TLS context, and Untouched tells whether anything changed the
// segment.
struct Owner {
    // Member initializers run before the constructor body, so the segment exists when the body
    // checks and fills it.
    std::unique_ptr<hoard::SharedSegment> segment = hoard::SharedSegment::Create(kSegmentBytes);
    hoard::AccessToken token{};
    std::unique_ptr<hoard::TcpSegmentServer> server;

    explicit Owner(std::shared_ptr<const hoard::DataTls> tls)
    {
        EXPECT_TRUE(segment);
        EXPECT_TRUE(hoard::NewAccessToken(token));
        // Every byte gets its pattern, so any byte a refused peer wrote would show in Untouched.
        for (uint64_t i = 0; i < kSegmentBytes; ++i) {
            segment->data()[i] = PatternByte(i);
        }
        // A null tls gives a clear-text server.
        server = std::make_unique<hoard::TcpSegmentServer>(*segment, token, hoard::TcpServerLimits{}, std::move(tls));
        EXPECT_EQ(server->Start("127.0.0.1"), HRD_OK);
    }
    std::shared_ptr<hoard::SegmentAccess> Access(std::shared_ptr<const hoard::DataTls> tls) const
    {
        // A fresh pool for each access, so each case connects with its own TLS context and shares
        // no connections.
        auto pool = std::make_shared<hoard::TcpPeerPool>(2000, 5000, std::move(tls));
        // The token goes over as its raw bytes in a string; kSegmentBytes is the size the client
        // side is told.
        return hoard::MakeTcpAccess(pool, "127.0.0.1", server->port(), segment->uuid(),
                                    std::string(reinterpret_cast<const char*>(token.data()), token.size()),
                                    kSegmentBytes);
    }
    // Scans all four MiB and stops at the first byte that differs from its pattern.
    bool Untouched() const
    {
        for (uint64_t i = 0; i < kSegmentBytes; ++i) {
            if (segment->data()[i] != PatternByte(i)) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(DataTlsTest, NodesOfTheClusterMoveBytesExactlyBothWays)
{
    // Both nodes hold certificates signed by ca.pem and trust it.
    Owner owner(Tls("ca.pem", "node1"));
    auto access = owner.Access(Tls("ca.pem", "node2"));
    // Read what the owner holds, in pieces, as a layered read would.
    constexpr uint64_t kOffset = 12345;
    // Just over 1 MiB, read from an unaligned offset. With the first piece only 100 bytes long,
    // the boundary between the pieces falls inside the data.
    constexpr uint64_t kLength = (1 << 20) + 333;
    std::vector<uint8_t> out(kLength, 0);
    hoard::MutPiece pieces[] = {{out.data(), 100}, {out.data() + 100, kLength - 100}};
    ASSERT_EQ(access->Read(kOffset, pieces, 2, kLength, nullptr, 0), HRD_OK);
    // Compared with the pattern at kOffset + i, so a shifted or misplaced piece fails here.
    for (uint64_t i = 0; i < kLength; ++i) {
        ASSERT_EQ(out[i], PatternByte(kOffset + i)) << "byte " << i;
    }
    // Write a batch (requests go out ahead of their answers), then read it back.
    std::vector<std::vector<uint8_t>> objects;
    std::vector<hoard::WriteJob> jobs;
    for (uint32_t j = 0; j < 8; ++j) {
        // Each object has its own length and byte. For example, j = 3 gives 65539 bytes of 0x43.
        objects.emplace_back((64 << 10) + j, static_cast<uint8_t>(0x40 + j));
        hoard::WriteJob job;
        // Objects start 80 KiB apart from 2 MiB; none is longer than 64 KiB + 7, so none overlaps
        // the next.
        job.offset = (2 << 20) + uint64_t{j} * (80 << 10);
        job.pieces = {{objects.back().data(), objects.back().size()}};
        job.total = objects.back().size();
        jobs.push_back(job);
    }
    // Sets each job's status, checked one by one below.
    access->WriteMany(jobs.data(), jobs.size());
    for (uint32_t j = 0; j < jobs.size(); ++j) {
        ASSERT_EQ(jobs[j].status, HRD_OK) << "object " << j;
        // Checked first in the owner's segment itself, then read back over TLS.
        EXPECT_EQ(std::memcmp(owner.segment->data() + jobs[j].offset, objects[j].data(), objects[j].size()), 0);
        std::vector<uint8_t> back(objects[j].size());
        hoard::MutPiece piece{back.data(), back.size()};
        ASSERT_EQ(access->Read(jobs[j].offset, &piece, 1, back.size(), nullptr, 0), HRD_OK);
        EXPECT_EQ(back, objects[j]) << "object " << j;
    }
}

TEST_F(DataTlsTest, PeersWithoutTheClustersTrustAreRefused)
{
    struct Case {
        const char* name;
        bool server_tls;
        std::shared_ptr<const hoard::DataTls> client_tls;  // null: clear text
        const char* logged;                                 // part of an ERROR line
    };
    const Case cases[] = {
        {"certificate of another CA", true, Tls("ca.pem", "stranger"), "TLS handshake failed"},
        {"trusts another CA", true, Tls("other-ca.pem", "node2"), "TLS handshake with the data server"},
        {"clear text to a TLS server", true, nullptr, "TLS handshake failed"},
        {"TLS to a clear-text server", false, Tls("ca.pem", "node2"), "TLS handshake with the data server"},
    };
    // Each case gets a fresh owner and log capture, so nothing from one case counts in the next.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Owner owner(test.server_tls ? Tls("ca.pem", "node1") : nullptr);
        // Capture starts before the client side is built, so lines from either end of the
        // connection count.
        hoard_test::LogCapture log;
        auto access = owner.Access(test.client_tls);
        std::vector<uint8_t> in(4096, 0x77);
        hoard::ConstPiece from{in.data(), in.size()};
        uint64_t page_sum = 0;
        // Both the write and the read must fail with HRD_ERR_IO. The buffer stays zero, the
        // segment keeps its pattern, and the server serves nothing.
        EXPECT_EQ(access->Write(0, &from, 1, in.size(), page_sum), HRD_ERR_IO);
        std::vector<uint8_t> out(4096, 0);
        hoard::MutPiece piece{out.data(), out.size()};
        EXPECT_EQ(access->Read(0, &piece, 1, out.size(), nullptr, 0), HRD_ERR_IO);
        EXPECT_EQ(out, std::vector<uint8_t>(4096, 0));
        EXPECT_TRUE(owner.Untouched());
        EXPECT_EQ(owner.server->counts().served, 0u);
        // The expected text differs by case, as the cases table gives it.
        EXPECT_GE(log.Count(HRD_LOG_ERROR, test.logged), 1u) << log.All();
    }
}

TEST_F(DataTlsTest, ClientWithoutACertificateIsRefused)
{
    Owner owner(Tls("ca.pem", "node1"));
    // A TLS client that trusts the cluster's CA but shows no certificate of its own. Its socket
    // BIO writes with write(2): a server that already hung up must not end the test by SIGPIPE.
    struct IgnorePipe {
        // The previous handler is saved when the guard is built and restored when it goes out of
        // scope, including on an ASSERT's early return.
        void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
        ~IgnorePipe() { signal(SIGPIPE, previous); }
    } ignore_pipe;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_locations(context, dir_->Path("ca.pem").c_str(), nullptr), 1);
    // The client checks the server against ca.pem but loads no certificate of its own.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const int fd = hoard::ConnectTcp("127.0.0.1", owner.server->port(), 2000);
    ASSERT_GE(fd, 0);
    hoard::TuneDataSocket(fd, 5000);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // With TLS 1.3 the client may finish its side before the server judges it: the refusal
    // comes at the latest with the first answer.
    bool refused = SSL_connect(ssl) != 1;
    if (!refused) {
        hoard::WireRequest request{hoard::kWireMagic, static_cast<uint16_t>(hoard::WireOp::kWrite), 0,
                                   owner.segment->uuid(), 0, 64, {}};
        // The right token, so only the missing certificate can explain a refusal.
        std::memcpy(request.token, owner.token.data(), sizeof request.token);
        std::vector<uint8_t> payload(64, 0x11);
        SSL_write(ssl, &request, sizeof request);
        SSL_write(ssl, payload.data(), static_cast<int>(payload.size()));
        hoard::WireReply reply{};
        // Zero or less means the connection closed or failed instead of answering.
        refused = SSL_read(ssl, &reply, sizeof reply) <= 0;
    }
    // Empties this thread's OpenSSL error queue, so the errors of the refused connection stay
    // behind for no later code.
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(context);
    // The socket BIO set by SSL_set_fd does not close the descriptor, so it is closed here.
    close(fd);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(owner.Untouched());
}

TEST_F(DataTlsTest, ClientSettingsChooseTheDataPlanesTls)
{
    // TLS is always enabled with ca.pem; node1's certificate and key are added only when the case
    // asks for them.
    auto config_with = [&](const char* protocol, bool certificate) {
        local_config config = create_default_local_config();
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:1");
        std::snprintf(config.protocol, sizeof config.protocol, "%s", protocol);
        config.tls_enable = true;
        std::snprintf(config.tls_ca_path, sizeof config.tls_ca_path, "%s", dir_->Path("ca.pem").c_str());
        if (certificate) {
            std::snprintf(config.tls_cert_path, sizeof config.tls_cert_path, "%s", dir_->Path("node1.pem").c_str());
            std::snprintf(config.tls_key_path, sizeof config.tls_key_path, "%s", dir_->Path("node1.key").c_str());
        }
        return config;
    };
    struct Case {
        const char* name;
        const char* protocol;
        bool certificate;
        const char* data_tls_setting;  // HOARD_DATA_TLS, null: unset
        int32_t status;
        bool encrypted;
    };
    // host_tcp with TLS enabled but no certificate is refused unless HOARD_DATA_TLS is "off".
    // host_shm gets no data plane context at all.
    const Case cases[] = {
        {"host_tcp with a certificate", "host_tcp", true, nullptr, HRD_OK, true},
        {"host_tcp without a certificate", "host_tcp", false, nullptr, HRD_ERR_INVALID_ARGUMENT, false},
        {"host_tcp in the clear by choice", "host_tcp", false, "off", HRD_OK, false},
        {"host_shm needs no data plane TLS", "host_shm", false, nullptr, HRD_OK, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Set or unset for this case only; the previous value returns when the loop body ends.
        trove_test::ScopedEnv setting("HOARD_DATA_TLS", test.data_tls_setting != nullptr
                                                            ? std::optional<std::string>(test.data_tls_setting)
                                                            : std::nullopt);
        hoard_test::LogCapture log;
        hoard::client::ClientOptions options;
        EXPECT_EQ(hoard::client::ParseClientOptions(config_with(test.protocol, test.certificate), options),
                  test.status);
        // A data TLS context exists exactly when the case expects encryption.
        EXPECT_EQ(options.data_tls != nullptr, test.encrypted);
        // The error line appears exactly when parsing fails.
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, "host_tcp over TLS needs") > 0, test.status != HRD_OK) << log.All();
    }
}

}  // namespace
