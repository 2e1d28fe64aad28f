// The cluster secret: what the meta service and its clients share so that only members of the
// cluster may register. It never travels: a client proves it knows it with an HMAC over a nonce
// the service drew (support/registration_proof.h). It never goes into a log line either.
//
// Where it comes from, on both sides:
// - the file named by HOARD_CLUSTER_SECRET_FILE (every byte of it, a trailing line end left out;
//   at least kMinClusterSecretBytes), which others than its owner and group may not read;
// - else, for a meta service on a loopback address, a secret of its own that it draws and keeps
//   in a file only its user can read (AutoSecretPath: one per port), where clients of the same
//   user on the same host find it with no setting. Another user's file is never trusted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hoard {

inline constexpr char kClusterSecretFileEnv[] = "HOARD_CLUSTER_SECRET_FILE";
// "1": a meta service without TLS and without a cluster secret admits anyone, also on an address
// other hosts reach (a trusted network).
inline constexpr char kMetaInsecureEnv[] = "HOARD_META_INSECURE";
inline constexpr size_t kMinClusterSecretBytes = 16;
inline constexpr size_t kMaxClusterSecretBytes = 4096;

// Whether HOARD_META_INSECURE asks for a service that admits anyone.
bool InsecureAllowed();

// The file named by HOARD_CLUSTER_SECRET_FILE; empty when unset.
std::string ConfiguredSecretFile();

// Reads a configured secret file: true with the secret, or false after an ERROR line that names
// the file and what is wrong with it (unreadable, too short, readable by others).
bool LoadConfiguredSecret(const std::string& path, std::string& secret);

// Directory of this user's automatic secrets: $XDG_RUNTIME_DIR/hoard when XDG_RUNTIME_DIR is set,
// else /tmp/hoard-<uid>.
std::string AutoSecretDirectory();
// The automatic secret of the meta service on this host's loopback port.
std::string AutoSecretPath(uint16_t port);

// Meta service: the automatic secret of port, reused when its file is there and trusted, else
// drawn and written (directory 0700, file 0600, both checked to be this user's). False after an
// ERROR line when neither works.
bool EnsureAutoSecret(uint16_t port, std::string& secret);

// Client: the automatic secret of the service on loopback port; false (no line) when there is no
// trusted one, why: the reason.
bool ReadAutoSecret(uint16_t port, std::string& secret, std::string& why);

// Whether a file or directory with this owner and mode may hold a secret of user uid: owned by
// uid, and no access for group or others (0700 for a directory, 0600 or less for a file).
// Empty when trusted, else why not.
std::string PrivateToUser(uid_t owner, mode_t mode, uid_t uid, bool directory);

}  // namespace hoard
