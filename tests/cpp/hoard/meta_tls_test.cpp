// The meta channel over TLS, with certificates the openssl command makes for these tests: a CA, a
// service certificate for 127.0.0.1 whose key is protected by a passphrase, a client certificate,
// and a second CA that signed none of them. The service asks clients for certificates of its CA.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_options.h"
#include "fixtures/temp_dir.h"
#include "hoard_log_capture.h"
#include "inner/client_api.h"
#include "meta_process/meta_config_check.h"
#include "node_process.h"
#include "support/clock.h"

namespace {

using namespace hoard::client;
using hoard::NowMs;
using hoard_test::NodeProcess;

// Both passphrases contain "horse", so the log checks below that search for "horse" catch either
// one being logged. kPassphrase protects server.key and is written to pass.txt.
constexpr char kPassphrase[] = "correct-horse-42";
constexpr char kWrongPassphrase[] = "wrong-horse-17";

// snprintf writes at most capacity-1 characters and ends the field with a NUL, so a path longer
// than the config field is cut short without any error.
void SetText(char* field, size_t capacity, const std::string& text)
{
    std::snprintf(field, capacity, "%s", text.c_str());
}

// Returns "" when the file cannot be opened. SetUp then shows an empty openssl log, and the
// passphrase check in TearDown passes when meta.log is absent.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    return text.str();
}

// A client's TLS fields: file names inside the certificate directory, "" for none.
struct ClientTls {
    // By default the client uses full mutual TLS with the service's CA, its own certificate and an
    // unencrypted key. key_pass and crl stay empty and are passed on as unset paths.
    bool enable = true;
    std::string ca = "ca.pem";
    std::string cert = "client.pem";
    std::string key = "client.key";
    std::string key_pass;
    std::string crl;
};

// The certificates are made once for the whole suite in a shared directory. Each test starts its
// own service process and may replace it with StartMeta.
class MetaTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new trove_test::TempDir("hoard_tls", "/tmp");
        // With set -e the script stops at the first failing openssl command, so made_ stays false.
        // Only server.key is made without -nodes, which makes it the one key encrypted with
        // pass.txt. client.csr is signed three ways: by the CA, by the other CA (stranger.pem),
        // and by the CA with -days -1 (expired-client.pem). All three certificates share
        // client.key. expired-server.pem has its own unencrypted key.
        const std::string script = R"(set -e
cd ")" + dir_->Path() + R"("
printf '%s\n' ')" + kPassphrase + R"(' > pass.txt
printf '%s\n' ')" + kWrongPassphrase + R"(' > wrongpass.txt
printf 'subjectAltName=IP:127.0.0.1\n' > server.ext
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
openssl req -x509 $ec -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=hoard-test-ca
openssl req -x509 $ec -nodes -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=hoard-other-ca
openssl req $ec -keyout server.key -passout file:pass.txt -out server.csr -subj /CN=127.0.0.1
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile server.ext
openssl req $ec -nodes -keyout client.key -out client.csr -subj /CN=hoard-test-client
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2
openssl x509 -req -in client.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out stranger.pem -days 2
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired-client.pem -days -1
openssl req $ec -nodes -keyout expired-server.key -out expired-server.csr -subj /CN=127.0.0.1
openssl x509 -req -in expired-server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired-server.pem -days -1 -extfile server.ext
)";
        // The temporary ofstream is flushed and closed at the end of this statement, before
        // std::system runs the script.
        std::ofstream(dir_->Path("make.sh")) << script;
        const std::string command = "sh " + dir_->Path("make.sh") + " > " + dir_->Path("openssl.log") + " 2>&1";
        // openssl's output goes to openssl.log so that SetUp can show why the certificates were
        // not made.
        made_ = !dir_->Path().empty() && std::system(command.c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        // Every test stops here with openssl's output. Without this it would go on to report
        // misleading TLS failures.
        ASSERT_TRUE(made_) << "openssl could not make the certificates:\n" << ReadAll(dir_->Path("openssl.log"));
    }

    void TearDown() override
    {
        // The service is stopped only if it is still running, since a test may already have killed
        // it.
        if (meta_ && meta_->running()) {
            EXPECT_EQ(meta_->Kill(SIGTERM), 0);
        }
        if (meta_) {
            // This runs in every test that started a service, so a leaked passphrase fails even a
            // test whose own checks passed.
            const std::string log = ReadAll(File("meta.log"));
            EXPECT_EQ(log.find(kPassphrase), std::string::npos) << "the service logged the passphrase";
        }
    }

    // An empty name stays empty instead of becoming the directory's path, so "" in ClientTls or a
    // case table means "not set".
    static std::string File(const std::string& name) { return name.empty() ? "" : dir_->Path(name); }

    // The service with TLS (cert and key: its certificate, "" for none: without TLS).
    void StartMeta(const std::string& cert = "server.pem", const std::string& key = "server.key")
    {
        // A fresh port is picked on each start, because the refusal test starts one service per
        // case.
        port_ = hoard_test::FreePort();
        std::vector<std::string> arguments{std::to_string(port_), "90", "80", "2000"};
        // With TLS, five arguments follow, in a fixed order: "-", the certificate, the key, the CA
        // and the passphrase file. Only server.key gets pass.txt. Any other key, such as the
        // unencrypted expired-server.key, gets "-" in that slot.
        if (!cert.empty()) {
            for (const std::string& argument :
                 {std::string("-"), File(cert), File(key), File("ca.pem"),
                  key == "server.key" ? File("pass.txt") : std::string("-")}) {
                arguments.push_back(argument);
            }
        }
        // The old log is removed first, so the lines read later come only from this start. A
        // previous case's line could otherwise satisfy a search.
        std::remove(File("meta.log").c_str());
        meta_ = std::make_unique<NodeProcess>(HOARD_TEST_META, arguments, std::vector<std::string>{}, File("meta.log"));
        ASSERT_TRUE(meta_->running());
    }

    local_config ClientConfig(const ClientTls& tls, uint32_t retry_ms) const
    {
        local_config config = create_default_local_config();
        // The URL uses port_, so the service must be started first, or port_ set as the bad-files
        // test does.
        SetText(config.meta_service_url, sizeof config.meta_service_url, "127.0.0.1:" + std::to_string(port_));
        SetText(config.dram_size, sizeof config.dram_size, "16MB");
        // With a one-second timeout, a client that cannot reach the service fails quickly instead
        // of stalling the test.
        config.client_timeout_seconds = 1;
        config.client_retry_milliseconds = retry_ms;
        config.tls_enable = tls.enable;
        SetText(config.tls_ca_path, sizeof config.tls_ca_path, File(tls.ca));
        SetText(config.tls_cert_path, sizeof config.tls_cert_path, File(tls.cert));
        SetText(config.tls_key_path, sizeof config.tls_key_path, File(tls.key));
        SetText(config.tls_key_pass_path, sizeof config.tls_key_pass_path, File(tls.key_pass));
        SetText(config.tls_ca_crl_path, sizeof config.tls_ca_crl_path, File(tls.crl));
        return config;
    }

    static trove_test::TempDir* dir_;
    static bool made_;
    int port_ = 0;
    std::unique_ptr<NodeProcess> meta_;
};

trove_test::TempDir* MetaTls::dir_ = nullptr;
bool MetaTls::made_ = false;

TEST_F(MetaTls, ClientWithTheServicesCaWorksOthersAreRefusedWithTheCause)
{
    StartMeta();
    {
        ClientCore* client = CreateClient();
        // Default fields mean mutual TLS with the right CA. The long retry interval lets this
        // client's setup wait for the freshly started service.
        const local_config config = ClientConfig({}, 10000);
        ASSERT_EQ(ClientSetup(client, &config), HRD_OK);
        ASSERT_EQ(ClientInit(client, 0, true), HRD_OK);
        const std::string name = "k";
        const std::string value = "over tls";
        KeyView key{name.data(), name.size()};
        void* address = const_cast<char*>(value.data());
        uint64_t size = value.size();
        PiecesView pieces{&address, 1, &size, 1};
        PolicyView policy{1, nullptr, 0};
        int32_t status = 1;
        ClientPut(client, &key, &pieces, 1, SMEM_BM_COPY_L2G, false, &policy, &status);
        EXPECT_EQ(status, HRD_OK);
        hrd_buffer out{};
        ClientGet(client, &key, 1, &out, &status);
        ASSERT_EQ(status, HRD_OK);
        EXPECT_EQ(std::string(static_cast<char*>(out.data), out.length), value);
        // The test releases the buffer that ClientGet filled, using delete[] on a uint8_t pointer.
        delete[] static_cast<uint8_t*>(out.data);
        DestroyClient(client);
    }
    struct Case {
        const char* name;
        ClientTls tls;
    };
    ClientTls plain;
    plain.enable = false;
    ClientTls wrong_ca;
    wrong_ca.ca = "other-ca.pem";
    ClientTls no_certificate;
    no_certificate.cert = "";
    no_certificate.key = "";
    // Each client differs from the working one in a single field, and each must fail setup with
    // HRD_ERR_TLS_REFUSED, not a generic error.
    const Case cases[] = {{"without TLS", plain}, {"trusting another CA", wrong_ca},
                          {"without a client certificate", no_certificate}};
    for (const Case& test : cases) {
        ClientCore* client = CreateClient();
        const local_config config = ClientConfig(test.tls, 300);
        const int32_t status = ClientSetup(client, &config);
        EXPECT_EQ(status, HRD_ERR_TLS_REFUSED) << test.name;
        DestroyClient(client);
    }
}

// Each refused handshake fails setup at once (not after the whole client_timeout_seconds) with
// its own status, and both ends name the cause in an ERROR line.
TEST_F(MetaTls, EachRefusalIsNamedAtOnceOnBothEnds)
{
    struct Case {
        const char* name;
        const char* service_cert;  // "": the service runs without TLS
        ClientTls tls;
        const char* client_says;
        const char* service_says;  // nullptr: the service sees no handshake
    };
    // Starts from the working ClientTls and applies one edit, so each case states only what
    // differs.
    auto with = [](auto edit) {
        ClientTls tls;
        edit(tls);
        return tls;
    };
    const Case cases[] = {
        {"client without TLS", "server.pem", with([](ClientTls& t) { t.enable = false; }),
         "speaks TLS but this client's tls_enable is off", "does not speak TLS"},
        {"client trusting another CA", "server.pem", with([](ClientTls& t) { t.ca = "other-ca.pem"; }),
         "unknown CA", "does not trust the service's certificate"},
        {"client without a certificate", "server.pem", with([](ClientTls& t) {
             t.cert = "";
             t.key = "";
         }),
         "no client certificate", "no client certificate"},
        {"client certificate of another CA", "server.pem", with([](ClientTls& t) { t.cert = "stranger.pem"; }),
         "does not trust this client's certificate", "is not accepted"},
        {"expired client certificate", "server.pem", with([](ClientTls& t) { t.cert = "expired-client.pem"; }),
         "expired", "is not accepted"},
        {"expired service certificate", "expired-server.pem", ClientTls{}, "certificate has expired",
         "refuses the service's certificate: expired"},
        {"service without TLS", "", ClientTls{}, "does not speak TLS", nullptr},
    };
    for (const Case& test : cases) {
        // The key follows the certificate. "" means no TLS. server.pem uses the encrypted
        // server.key, which then gets pass.txt. Anything else uses expired-server.key.
        StartMeta(test.service_cert, std::string(test.service_cert).empty() ? ""
                                     : std::string(test.service_cert) == "server.pem"
                                         ? "server.key"
                                         : "expired-server.key");
        // A new capture for each case, so the counts below see only this case's client lines.
        hoard_test::LogCapture log;
        ClientCore* client = CreateClient();
        local_config config = ClientConfig(test.tls, 300);
        // The 2500 ms bound checked below is half of this timeout, so a refusal found only by
        // timing out fails the case.
        config.client_timeout_seconds = 5;  // the refusal must come well before this
        const uint64_t started = NowMs();
        EXPECT_EQ(ClientSetup(client, &config), HRD_ERR_TLS_REFUSED) << test.name;
        const uint64_t took = NowMs() - started;
        DestroyClient(client);
        EXPECT_LT(took, 2500u) << test.name;
        // Exactly one generic refusal line and exactly one line naming the cause are expected for
        // each handshake.
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, "refused the TLS handshake"), 1u) << test.name << "\n" << log.All();
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, test.client_says), 1u) << test.name << "\n" << log.All();
        // The service logs a handshake the client broke off once it has read the client's
        // alert: the line may come a moment after the client gave up.
        std::string service_log = ReadAll(File("meta.log"));
        // Polls meta.log for up to 5 s until the service's cause appears. It does not poll at all
        // when the service is expected to see no handshake.
        for (const uint64_t until = NowMs() + 5000; test.service_says != nullptr && NowMs() < until &&
                                                     service_log.find(test.service_says) == std::string::npos;
             service_log = ReadAll(File("meta.log"))) {
            std::this_thread::yield();
        }
        // Each case stops its service before the next case starts another on a new port.
        EXPECT_EQ(meta_->Kill(SIGTERM), 0) << test.name;
        if (test.service_says != nullptr) {
            EXPECT_NE(service_log.find("TLS handshake with a client refused: "), std::string::npos)
                << test.name << "\n" << service_log;
            EXPECT_NE(service_log.find(test.service_says), std::string::npos) << test.name << "\n" << service_log;
        }
    }
}

TEST_F(MetaTls, BadFilesAreRefusedAtSetupWithoutLoggingThePassphrase)
{
    // The port is set but nothing listens on it. Any failure here must therefore come from judging
    // the files, not from a handshake.
    port_ = hoard_test::FreePort();  // nothing listens: the files are judged before any connection
    struct Case {
        const char* name;
        ClientTls tls;
        const char* reported;  // part of the ERROR line
    };
    auto with = [](auto edit) {
        ClientTls tls;
        edit(tls);
        return tls;
    };
    const Case cases[] = {
        {"missing CA file", with([](ClientTls& t) { t.ca = "absent.pem"; }), "tls_ca_path"},
        {"no CA", with([](ClientTls& t) { t.ca = ""; }), "tls_ca_path is empty"},
        {"CA file without a certificate", with([](ClientTls& t) { t.ca = "server.ext"; }), "no PEM certificate"},
        {"revocation list", with([](ClientTls& t) { t.crl = "ca.pem"; }), "tls_ca_crl_path"},
        {"certificate without key", with([](ClientTls& t) { t.key = ""; }), "go together"},
        {"key of another certificate", with([](ClientTls& t) {
             // server.pem paired with the default client.key, which belongs to the client
             // certificate.
             t.cert = "server.pem";
         }), "is not the key"},
        {"encrypted key without passphrase", with([](ClientTls& t) {
             t.cert = "server.pem";
             // server.key is the one encrypted key, so without tls_key_pass_path it cannot be
             // read.
             t.key = "server.key";
         }), "needs tls_key_pass_path"},
        {"wrong passphrase", with([](ClientTls& t) {
             t.cert = "server.pem";
             t.key = "server.key";
             t.key_pass = "wrongpass.txt";
         }), "with the passphrase"},
        {"passphrase without key", with([](ClientTls& t) {
             t.cert = "";
             t.key = "";
             t.key_pass = "pass.txt";
         }), "without a tls_key_path"},
    };
    for (const Case& test : cases) {
        hoard_test::LogCapture log;
        ClientCore* client = CreateClient();
        const local_config config = ClientConfig(test.tls, 0);
        // Bad files give HRD_ERR_INVALID_ARGUMENT, which keeps them apart from the handshake
        // refusals above.
        EXPECT_EQ(ClientSetup(client, &config), HRD_ERR_INVALID_ARGUMENT) << test.name;
        DestroyClient(client);
        // At least one ERROR line is required, not exactly one, since a bad file may be reported
        // in more than one line.
        EXPECT_GE(log.Count(HRD_LOG_ERROR, test.reported), 1u) << test.name << "\n" << log.All();
        EXPECT_EQ(log.All().find("horse"), std::string::npos) << test.name << ": a passphrase was logged";
    }
    // A client key with its passphrase is good (it only fails to reach a service here).
    ClientTls encrypted;
    encrypted.cert = "server.pem";
    encrypted.key = "server.key";
    encrypted.key_pass = "pass.txt";
    ClientOptions options;
    // Only option parsing is run, so the encrypted key and its passphrase are judged without any
    // connection.
    EXPECT_EQ(ParseClientOptions(ClientConfig(encrypted, 0), options), HRD_OK);

    // The service's own files, judged by its setup.
    struct MetaCase {
        const char* name;
        const char* cert;
        const char* key;
        const char* pass;
        int32_t status;
    };
    // The service's config is checked directly through CheckMetaConfig, without starting a
    // process.
    const MetaCase meta_cases[] = {
        {"good", "server.pem", "server.key", "pass.txt", HRD_OK},
        {"missing certificate", "absent.pem", "server.key", "pass.txt", HRD_ERR_INVALID_ARGUMENT},
        {"no key", "server.pem", "", "", HRD_ERR_INVALID_ARGUMENT},
        {"wrong passphrase", "server.pem", "server.key", "wrongpass.txt", HRD_ERR_INVALID_ARGUMENT},
    };
    for (const MetaCase& test : meta_cases) {
        hoard_test::LogCapture log;
        hrd_meta_service_config_t config = create_default_meta_config();
        config.tls_enable = true;
        SetText(config.tls_cert_path, sizeof config.tls_cert_path, File(test.cert));
        SetText(config.tls_key_path, sizeof config.tls_key_path, File(test.key));
        SetText(config.tls_key_pass_path, sizeof config.tls_key_pass_path, File(test.pass));
        SetText(config.tls_ca_path, sizeof config.tls_ca_path, File("ca.pem"));
        EXPECT_EQ(vor::hrd::CheckMetaConfig(config), test.status) << test.name;
        // An ERROR line naming a tls_ field must appear exactly when the check fails, and must be
        // absent for the good files.
        EXPECT_EQ(log.Count(HRD_LOG_ERROR, "tls_") > 0, test.status != HRD_OK) << test.name << "\n" << log.All();
        EXPECT_EQ(log.All().find("horse"), std::string::npos) << test.name << ": a passphrase was logged";
    }
}

}  // namespace
