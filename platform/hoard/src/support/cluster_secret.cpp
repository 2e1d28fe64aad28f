/*
 * Finds the cluster secret either in a configured file or in a per-port automatic file under a
 * directory private to this user. Each file is opened once and checked through its descriptor with
 * fstat for type, owner and mode before it is read. Every copy of secret bytes is overwritten
 * before it is dropped. EnsureAutoSecret, used by the service, reuses a trusted automatic file or
 * writes a new one through a temporary file and rename. ReadAutoSecret, used by clients, only
 * reads.
 */
#include "support/cluster_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/log.h"

namespace hoard {
namespace {

// Automatic secrets are exactly this many bytes; a file of any other length is not reused.
constexpr size_t kAutoSecretBytes = 32;

// Owns a descriptor and closes it on every return path; it cannot be copied, so it is closed only
// once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads at most limit + 1 bytes of fd (so that a longer file shows as too long).
bool ReadAll(int fd, size_t limit, std::string& out)
{
    out.clear();
    char buffer[512];
    // Reading stops as soon as more than limit bytes are held. Any file longer than limit
    // therefore yields a result longer than limit, and callers can treat that as too long.
    while (out.size() <= limit) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    // The stack buffer held secret bytes and is overwritten before it goes out of scope.
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
}

void Wipe(std::string& text)
{
    // Overwritten first, because clear alone would leave the bytes in the string's storage.
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// A directory for this user's secrets, made when missing; empty when it cannot be trusted (why).
bool PrivateDirectory(const std::string& path, bool create, std::string& why)
{
    // An existing entry is fine here; lstat below then decides whether it can be used. A symbolic
    // link in its place is not followed and fails the directory test.
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = path + " is not a directory";
        return false;
    }
    why = PrivateToUser(st.st_uid, st.st_mode, geteuid(), true);
    if (!why.empty()) {
        why = path + " " + why;
        return false;
    }
    return true;
}

// Reads the automatic secret file at path when it is this user's and private.
bool ReadPrivateSecret(const std::string& path, std::string& secret, std::string& why)
{
    // O_NONBLOCK: a FIFO put in the file's place must not hold the caller (it is refused below).
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // fstat looks at the file that was actually opened, not at whatever the path names later.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    why = PrivateToUser(st.st_uid, st.st_mode, geteuid(), false);
    if (!why.empty()) {
        why = path + " " + why;
        return false;
    }
    // A file of 33 bytes, or a read error, fails here. Whatever was read is wiped.
    if (!ReadAll(fd.get(), kMaxClusterSecretBytes, secret) || secret.size() != kAutoSecretBytes) {
        Wipe(secret);
        why = path + " does not hold a secret of " + std::to_string(kAutoSecretBytes) + " bytes";
        return false;
    }
    return true;
}

}  // namespace

bool InsecureAllowed()
{
    const char* value = std::getenv(kMetaInsecureEnv);
    // Only the exact text "1" counts; "true" or "yes" do not.
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string ConfiguredSecretFile()
{
    const char* value = std::getenv(kClusterSecretFileEnv);
    return value == nullptr ? std::string() : std::string(value);
}

std::string PrivateToUser(uid_t owner, mode_t mode, uid_t uid, bool directory)
{
    // Ownership is checked before mode, so a foreign file is reported for its owner even when its
    // mode is also wrong.
    if (owner != uid) {
        return "belongs to user " + std::to_string(owner) + ", not to this process's user " + std::to_string(uid);
    }
    // Any group or other bit fails. For example, mode 0640 gives "has mode 640: group and others
    // may use it (0600 expected)".
    if ((mode & (S_IRWXG | S_IRWXO)) != 0) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mode & 0777));
        return std::string("has mode ") + octal + ": group and others may use it (" + (directory ? "0700" : "0600") +
               " expected)";
    }
    return {};
}

bool LoadConfiguredSecret(const std::string& path, std::string& secret)
{
    // O_NONBLOCK: opening a FIFO would wait for a writer (it is refused below). Symbolic links are
    // followed: mounted secrets are often links to the current version.
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        HLOG_ERROR("%s '%s' cannot be opened: %s", kClusterSecretFileEnv, path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        HLOG_ERROR("%s '%s' is not a regular file (a directory, FIFO, socket or device holds no secret)",
                   kClusterSecretFileEnv, path.c_str());
        return false;
    }
    // Unlike automatic files, the group may read a configured file; only access for others is
    // refused.
    if ((st.st_mode & S_IRWXO) != 0) {
        HLOG_ERROR("%s '%s' may be read by any user (mode %03o): allow only its owner and group (chmod o-rwx)",
                   kClusterSecretFileEnv, path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
        return false;
    }
    // Two bytes of room allow a secret of the full kMaxClusterSecretBytes followed by "\r\n".
    // Anything longer still exceeds the maximum after the line end is removed.
    if (!ReadAll(fd.get(), kMaxClusterSecretBytes + 2, secret)) {
        HLOG_ERROR("%s '%s' cannot be read: %s", kClusterSecretFileEnv, path.c_str(), std::strerror(errno));
        Wipe(secret);
        return false;
    }
    // One line end, as editors and echo leave it, is not part of the secret.
    if (!secret.empty() && secret.back() == '\n') {
        secret.pop_back();
        // A '\r' is removed only when it stands just before the removed '\n': "abc\r\n" becomes
        // "abc", while "abc\r" stays as it is.
        if (!secret.empty() && secret.back() == '\r') {
            secret.pop_back();
        }
    }
    if (secret.size() < kMinClusterSecretBytes || secret.size() > kMaxClusterSecretBytes) {
        HLOG_ERROR("%s '%s' holds %zu bytes: a cluster secret has %zu to %zu (for example the output of "
                   "'openssl rand -hex 32')",
                   kClusterSecretFileEnv, path.c_str(), secret.size(), kMinClusterSecretBytes, kMaxClusterSecretBytes);
        Wipe(secret);
        return false;
    }
    return true;
}

std::string AutoSecretDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative or empty XDG_RUNTIME_DIR is ignored; the fallback name carries the effective uid.
    if (runtime != nullptr && runtime[0] == '/') {
        return std::string(runtime) + "/hoard";
    }
    return "/tmp/hoard-" + std::to_string(geteuid());
}

std::string AutoSecretPath(uint16_t port)
{
    // For port 5000 this is <directory>/meta-5000.secret.
    return AutoSecretDirectory() + "/meta-" + std::to_string(port) + ".secret";
}

bool ReadAutoSecret(uint16_t port, std::string& secret, std::string& why)
{
    // The directory is checked without creating it, so a client never makes it. It also fails when
    // the service has not run.
    return PrivateDirectory(AutoSecretDirectory(), false, why) && ReadPrivateSecret(AutoSecretPath(port), secret, why);
}

bool EnsureAutoSecret(uint16_t port, std::string& secret)
{
    const std::string directory = AutoSecretDirectory();
    std::string why;
    if (!PrivateDirectory(directory, true, why)) {
        HLOG_ERROR("no private place for the meta service's own secret: %s (remove it, or set %s)", why.c_str(),
                   kClusterSecretFileEnv);
        return false;
    }
    const std::string path = AutoSecretPath(port);
    // A missing file and an untrusted one are handled the same way: a new secret is written in its
    // place.
    if (ReadPrivateSecret(path, secret, why)) {
        HLOG_INFO("meta service admits clients of this user that read %s", path.c_str());
        return true;
    }
    // Missing, or not trustworthy: a new one replaces it (rename is atomic, so a client never
    // reads half a secret).
    unsigned char drawn[kAutoSecretBytes];
    if (RAND_bytes(drawn, sizeof drawn) != 1) {
        HLOG_ERROR("no random bytes for the meta service's own secret");
        return false;
    }
    secret.assign(reinterpret_cast<const char*>(drawn), sizeof drawn);
    OPENSSL_cleanse(drawn, sizeof drawn);
    // The temporary name carries the process id. A leftover from an earlier run is removed first,
    // because O_EXCL would otherwise refuse to create it.
    const std::string temporary = path + "." + std::to_string(getpid()) + ".new";
    unlink(temporary.c_str());
    bool written = false;
    {
        // fchmod sets exactly 0600, whatever the umask removed from the mode given to open. fsync
        // runs before the rename, so the renamed file already holds all the bytes.
        Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        written = fd.get() >= 0 && fchmod(fd.get(), 0600) == 0 &&
                  write(fd.get(), secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
                  fsync(fd.get()) == 0;
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        HLOG_ERROR("cannot write the meta service's own secret to %s: %s", path.c_str(), std::strerror(errno));
        // The temporary file is removed on every failure; if it was never created, the unlink
        // simply fails.
        unlink(temporary.c_str());
        Wipe(secret);
        return false;
    }
    HLOG_INFO("meta service admits clients of this user that read %s (a new secret)", path.c_str());
    return true;
}

}  // namespace hoard
