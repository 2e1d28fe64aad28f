// Where the cluster secret comes from and which files are trusted with it; when a meta service may
// start as to whom it admits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "hoard/hrd_records.h"
#include "inner/meta_service_api.h"
#include "service/admission.h"
#include "support/cluster_secret.h"
#include "fixtures/scoped_env.h"

namespace {

using trove_test::ScopedEnv;

// Optional value of an environment variable: nullptr removes it.
std::optional<std::string> Value(const char* text)
{
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// Each test gets its own fresh temporary directory in root_ and loses it in TearDown, so files and
// environment paths never carry over from one test to the next.
class ClusterSecret : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array. It
        // creates the directory with mode 0700.
        char pattern[] = "/tmp/hoard_secret_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        // The path is wrapped in single quotes for the shell; a mkdtemp name under /tmp contains
        // none.
        const std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Binary mode writes NULs and CR LF unchanged. The temporary stream is closed at the end of
    // its statement, so the content is on disk before chmod runs.
    std::string Write(const std::string& name, const std::string& content, mode_t mode)
    {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    // Masking with 07777 drops the file-type bits, so a regular 0600 file compares equal to 0600u.
    // If stat fails, a failure is recorded and 0 is returned from the zeroed struct.
    static mode_t Mode(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    std::string root_;
};

// PrivateToUser returns an empty string for trust and a reason otherwise. It works on plain owner
// and mode values, so no files are needed. Even a lone execute bit for others, as in 0711, is
// enough to make a directory untrusted.
TEST_F(ClusterSecret, OnlyPrivateFilesOfThisUserAreTrusted)
{
    // me + 1 serves as any owner other than the effective user.
    const uid_t me = geteuid();
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool directory;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"own file 0600", me, 0600, false, true},
        {"own file 0400", me, 0400, false, true},
        {"own file readable by the group", me, 0640, false, false},
        {"own file readable by anyone", me, 0644, false, false},
        {"another user's file 0600", me + 1, 0600, false, false},
        {"own directory 0700", me, 0700, true, true},
        {"own directory others may enter", me, 0711, true, false},
        {"another user's directory 0700", me + 1, 0700, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hoard::PrivateToUser(c.owner, c.mode, me, c.directory).empty(), c.trusted) << c.what;
    }
}

// The service's own secret: made private, reused by a restart, found by the user's clients, and
// not trusted once anyone else may read it or it belongs to someone else.
TEST_F(ClusterSecret, OwnSecretFileIsPrivateAndFoundByClients)
{
    // Pointing XDG_RUNTIME_DIR at the test directory puts the secret under it; the path checked
    // below shows the layout <runtime>/hoard/meta-<port>.secret.
    ScopedEnv runtime("XDG_RUNTIME_DIR", root_);
    constexpr uint16_t kPort = 50999;
    std::string secret;
    std::string why;
    // No file exists yet for this port, so reading fails before EnsureAutoSecret has created one.
    EXPECT_FALSE(hoard::ReadAutoSecret(kPort, secret, why)) << "no service yet";

    // EnsureAutoSecret creates the directory with mode 0700 and the file with mode 0600, and
    // returns the secret it wrote.
    ASSERT_TRUE(hoard::EnsureAutoSecret(kPort, secret));
    const std::string path = hoard::AutoSecretPath(kPort);
    EXPECT_EQ(path, root_ + "/hoard/meta-50999.secret");
    EXPECT_EQ(Mode(root_ + "/hoard"), 0700u);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_GE(secret.size(), hoard::kMinClusterSecretBytes);

    std::string found;
    ASSERT_TRUE(hoard::ReadAutoSecret(kPort, found, why)) << why;
    EXPECT_EQ(found, secret);
    std::string again;
    // With a trusted file already present, EnsureAutoSecret reads it back instead of writing a new
    // secret.
    ASSERT_TRUE(hoard::EnsureAutoSecret(kPort, again));
    EXPECT_EQ(again, secret) << "a restarted service keeps its clients";
    // Each port has its own file name, so port 51000 finds no file even though 50999 has one.
    EXPECT_FALSE(hoard::ReadAutoSecret(kPort + 1, found, why)) << "one secret per port";

    // Once the file is 0644, reading refuses it and names the mode in octal without its leading
    // zero; EnsureAutoSecret then writes a new secret and sets the mode back to 0600.
    chmod(path.c_str(), 0644);
    EXPECT_FALSE(hoard::ReadAutoSecret(kPort, found, why));
    EXPECT_NE(why.find("mode 644"), std::string::npos) << why;
    ASSERT_TRUE(hoard::EnsureAutoSecret(kPort, again));
    EXPECT_NE(again, secret) << "a secret others could read is replaced";
    EXPECT_EQ(Mode(path), 0600u);

    // A 0755 directory makes the 0600 file untrusted as well; restoring 0700 afterwards leaves
    // ownership as the only thing the root-only part below changes.
    chmod((root_ + "/hoard").c_str(), 0755);
    EXPECT_FALSE(hoard::ReadAutoSecret(kPort, found, why)) << "a directory others may enter";
    chmod((root_ + "/hoard").c_str(), 0700);

    // Only root may chown a file to another user, so other users skip this part.
    if (geteuid() == 0) {
        // Root can make the file another user's: then neither side trusts it.
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(hoard::ReadAutoSecret(kPort, found, why));
        EXPECT_NE(why.find("belongs to user 65534"), std::string::npos) << why;
        std::string replaced;
        ASSERT_TRUE(hoard::EnsureAutoSecret(kPort, replaced));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

// Configured files are looser than the service's own file: 0640 is accepted, 0644 is not. One
// trailing LF or CR LF is dropped, and raw bytes, NULs included, are kept as they are.
TEST_F(ClusterSecret, ConfiguredFilesAreCheckedBeforeUse)
{
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        bool usable;
        std::string secret;
    };
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::vector<Case> cases = {
        {"a line of hex", hex + "\n", 0600, true, hex},
        {"a line ending in CR LF", hex + "\r\n", 0640, true, hex},
        {"raw bytes", std::string(20, '\0'), 0400, true, std::string(20, '\0')},
        {"too short", "short\n", 0600, false, ""},
        {"too long", std::string(hoard::kMaxClusterSecretBytes + 1, 'k'), 0600, false, ""},
        {"readable by anyone", hex, 0644, false, ""},
    };
    // n gives every case its own file, secret0, secret1, and so on.
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = Write("secret" + std::to_string(n++), c.content, c.mode);
        std::string secret;
        EXPECT_EQ(hoard::LoadConfiguredSecret(path, secret), c.usable) << c.what;
        if (c.usable) {
            EXPECT_EQ(secret, c.secret) << c.what;
        }
    }
    std::string secret;
    EXPECT_FALSE(hoard::LoadConfiguredSecret(root_ + "/missing", secret));
}

// A FIFO (or a directory) named as the secret file is refused at once: opening a FIFO for reading
// would wait for a writer that never comes, and setup with it.
TEST_F(ClusterSecret, SecretFilesThatAreNoRegularFilesAreRefusedAtOnce)
{
    // The FIFO gets mode 0600, so only its type can be the reason it is refused.
    const std::string fifo = root_ + "/secret.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // root_ is a directory, the second kind of file that is not a regular file.
    for (const std::string& path : {fifo, root_}) {
        // Loading runs on its own thread so that an open blocked on the FIFO shows up as a
        // time-out instead of a hung test.
        auto loading = std::async(std::launch::async, [path] {
            std::string secret;
            return hoard::LoadConfiguredSecret(path, secret);
        });
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Free the waiting reader before failing, so that the test ends.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                close(writer);
            }
            ADD_FAILURE() << path << ": loading the secret waits";
        }
        // get waits for the thread, which by now has returned or has been released above.
        EXPECT_FALSE(loading.get()) << path;
    }
}

// A service that other hosts can reach needs a way to tell members: TLS client certificates or a
// cluster secret, or an explicit word that the network is trusted. On loopback it makes its own.
TEST_F(ClusterSecret, ServiceOnAnOpenAddressNeedsAWayIn)
{
    // 32 hex characters on one line with a 0600 mode is usable; bad.secret holds only five bytes
    // and is too short.
    const std::string secret_file = Write("cluster.secret", "0123456789abcdef0123456789abcdef\n", 0600);
    const std::string bad_file = Write("bad.secret", "short", 0600);
    struct Case {
        const char* what;
        const char* url;
        const char* secret;
        const char* insecure;
        bool tls_with_ca;
        int32_t status;
        hoard::meta::AdmissionMode mode;
        bool auto_secret;
    };
    using Mode = hoard::meta::AdmissionMode;
    // Outcomes: a non-loopback host with no secret, no certificates and no insecure flag fails.
    // The insecure value must be exactly "1". Loopback hosts get kSecret with auto_secret set.
    // plan.secret is filled only from a configured file.
    const std::vector<Case> cases = {
        {"all addresses, nothing", "0.0.0.0:50088", nullptr, nullptr, false, HRD_ERR_INVALID_ARGUMENT, Mode::kSecret,
         false},
        {"a host address, nothing", "10.1.2.3:50088", nullptr, nullptr, false, HRD_ERR_INVALID_ARGUMENT,
         Mode::kSecret, false},
        {"all IPv6 addresses, nothing", "[::]:50088", nullptr, nullptr, false, HRD_ERR_INVALID_ARGUMENT,
         Mode::kSecret, false},
        {"insecure other than 1", "0.0.0.0:50088", nullptr, "yes", false, HRD_ERR_INVALID_ARGUMENT, Mode::kSecret,
         false},
        {"all addresses, a secret", "0.0.0.0:50088", secret_file.c_str(), nullptr, false, HRD_OK, Mode::kSecret,
         false},
        {"all addresses, an unusable secret", "0.0.0.0:50088", bad_file.c_str(), nullptr, false,
         HRD_ERR_INVALID_ARGUMENT, Mode::kSecret, false},
        {"all addresses, client certificates", "0.0.0.0:50088", nullptr, nullptr, true, HRD_OK, Mode::kCertificate,
         false},
        {"all addresses, trusted network", "0.0.0.0:50088", nullptr, "1", false, HRD_OK, Mode::kOpen, false},
        {"loopback", "127.0.0.1:50088", nullptr, nullptr, false, HRD_OK, Mode::kSecret, true},
        {"IPv6 loopback", "[::1]:50088", nullptr, nullptr, false, HRD_OK, Mode::kSecret, true},
        {"localhost", "localhost:50088", nullptr, nullptr, false, HRD_OK, Mode::kSecret, true},
    };
    for (const Case& c : cases) {
        // Both variables are set or removed for each case and return to their old values at the
        // end of the iteration, so no case sees the previous one's settings.
        ScopedEnv secret(hoard::kClusterSecretFileEnv, Value(c.secret));
        ScopedEnv insecure(hoard::kMetaInsecureEnv, Value(c.insecure));
        hrd_meta_service_config_t config = create_default_meta_config();
        // snprintf cuts the URL to fit the fixed buffer and always ends it with a NUL.
        std::snprintf(config.meta_service_url, sizeof config.meta_service_url, "%s", c.url);
        config.tls_enable = c.tls_with_ca;
        // Certificate admission needs TLS and a CA path together; the path is only stored here and
        // no file is created at it.
        if (c.tls_with_ca) {
            std::snprintf(config.tls_ca_path, sizeof config.tls_ca_path, "/some/ca.pem");
        }
        // The C entry point and PlanAdmission must return the same status for the same
        // configuration.
        EXPECT_EQ(hrd_inner_check_meta_admission(&config), c.status) << c.what;
        hoard::meta::AdmissionPlan plan;
        std::string host = c.url;
        // Cutting at the last colon keeps the brackets and the inner colons of IPv6 addresses, so
        // "[::1]:50088" gives "[::1]" and "localhost:50088" gives "localhost".
        host = host.substr(0, host.rfind(':'));
        // ASSERT ends the test at the first status mismatch, because the plan fields would be
        // meaningless after one.
        ASSERT_EQ(hoard::meta::PlanAdmission(config, host, plan), c.status) << c.what;
        if (c.status == HRD_OK) {
            EXPECT_EQ(plan.mode, c.mode) << c.what;
            EXPECT_EQ(plan.auto_secret, c.auto_secret) << c.what;
            EXPECT_EQ(plan.secret.empty(), c.secret == nullptr) << c.what;
        }
    }
}

}  // namespace
