// TlsMaterial: the PEM texts one end of the meta channel needs, read from the configured files and
// checked when the configuration is set up, so that a bad file is refused there with an ERROR line
// instead of a handshake that fails later without a reason.
//
// A private key encrypted with a passphrase (tls_key_pass_path: a file whose first line is the
// passphrase) is decrypted here and handed on unencrypted in memory only; the passphrase never
// reaches a log line. Certificate revocation lists are not offered: a tls_ca_crl_path is refused.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace hoard {

struct TlsPaths {
    std::string ca;
    std::string crl;
    std::string cert;
    std::string key;
    std::string key_pass;
};

struct TlsMaterial {
    std::string ca;    // trusted certificates; empty: none configured
    std::string cert;  // own certificate chain; empty: none
    std::string key;   // its private key, unencrypted
};

enum class TlsRole {
    kServer,  // certificate and key required; with a CA, clients must show a certificate it signed
    kClient,  // CA required; certificate and key optional (for a server that asks for them), together
};

// The TLS paths of a configuration record (the client's and the meta service's name them alike).
template <typename Record>
TlsPaths TlsPathsOf(const Record& record)
{
    auto text = [](const auto& field) { return std::string(field, strnlen(field, sizeof field)); };
    return TlsPaths{text(record.tls_ca_path), text(record.tls_ca_crl_path), text(record.tls_cert_path),
                    text(record.tls_key_path), text(record.tls_key_pass_path)};
}

// HRD_OK, or HRD_ERR_INVALID_ARGUMENT after one ERROR line per fault.
int32_t LoadTlsMaterial(const TlsPaths& paths, TlsRole role, TlsMaterial& out);

}  // namespace hoard
