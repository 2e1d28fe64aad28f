/*
 * Reads and checks the TLS files of a configuration before any channel uses them. LoadTlsMaterial
 * first checks which paths are set for the role, logging every inconsistency before it returns. It
 * then reads the CA and certificate files, each of which must hold a PEM certificate, and hands
 * the key to LoadKey. LoadKey decrypts the key with the optional passphrase, matches it to the
 * certificate and re-encodes it as unencrypted PEM. Buffers that held the key text or the
 * passphrase are wiped with OPENSSL_cleanse, and out is written only when every step succeeded.
 */
#include "tls/tls_material.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "hoard/hrd_records.h"
#include "inner/meta_service_api.h"
#include "support/log.h"

namespace hoard {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Wipes its text when it goes: for the passphrase.
struct Secret {
    std::string text;
    ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A file that cannot be opened or read, and an empty file, both fail with one ERROR line naming
// the configuration field.
bool ReadFile(const char* field, const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) {
        text << in.rdbuf();
    }
    if (!in || text.str().empty()) {
        HLOG_ERROR("%s '%s' cannot be read or is empty", field, path.c_str());
        return false;
    }
    out = text.str();
    return true;
}

Bio MemoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The first PEM certificate found in the text, or null when there is none; any later blocks are
// not parsed here.
Cert FirstCertificate(const std::string& pem)
{
    Bio bio = MemoryBio(pem);
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// OpenSSL asks for the passphrase through this; without one it must not prompt on a terminal.
int Passphrase(char* buffer, int size, int /*rwflag*/, void* user)
{
    const auto* pass = static_cast<const std::string*>(user);
    // Returning -1 makes the read of an encrypted key fail instead of prompting, and a passphrase
    // longer than OpenSSL's buffer is refused rather than cut short.
    if (pass == nullptr || pass->empty() || static_cast<int>(pass->size()) > size) {
        return -1;
    }
    std::memcpy(buffer, pass->data(), pass->size());
    return static_cast<int>(pass->size());
}

bool LoadKey(const TlsPaths& paths, const Cert& cert, std::string& out)
{
    std::string pem;
    if (!ReadFile("tls_key_path", paths.key, pem)) {
        return false;
    }
    Secret pass;
    if (!paths.key_pass.empty()) {
        if (!ReadFile("tls_key_pass_path", paths.key_pass, pass.text)) {
            return false;
        }
        // Only the first line is the passphrase: the line end and everything after it are wiped
        // before being cut off, so a trailing newline in the file never becomes part of it.
        const size_t end = pass.text.find_first_of("\r\n");
        if (end != std::string::npos) {
            OPENSSL_cleanse(pass.text.data() + end, pass.text.size() - end);
            pass.text.resize(end);
        }
    }
    Bio in = MemoryBio(pem);
    Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, &Passphrase, &pass.text) : nullptr);
    // The key's PEM text is wiped as soon as it has been parsed, whether or not parsing worked.
    OPENSSL_cleanse(pem.data(), pem.size());
    ERR_clear_error();
    if (!key) {
        HLOG_ERROR("tls_key_path '%s' is no PEM private key that can be opened%s", paths.key.c_str(),
                   paths.key_pass.empty() ? " (an encrypted key needs tls_key_pass_path)"
                                          : " with the passphrase of tls_key_pass_path");
        return false;
    }
    // X509_check_private_key compares the key with the public key in the certificate, so a key
    // from another pair is refused here.
    if (cert && X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        HLOG_ERROR("tls_key_path '%s' is not the key of tls_cert_path '%s'", paths.key.c_str(), paths.cert.c_str());
        return false;
    }
    Bio bio(BIO_new(BIO_s_mem()));
    // Writing with no cipher gives the unencrypted PEM that TlsMaterial.key holds.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        HLOG_ERROR("tls_key_path '%s': the key cannot be prepared for use", paths.key.c_str());
        return false;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    out.assign(data, static_cast<size_t>(size));
    // The memory BIO's copy of the plain key is wiped before the BIO is freed, leaving out as its
    // only holder.
    OPENSSL_cleanse(data, static_cast<size_t>(size));
    return true;
}

}  // namespace

int32_t LoadTlsMaterial(const TlsPaths& paths, TlsRole role, TlsMaterial& out)
{
    bool good = true;
    // All of these checks run before any return, so each fault gets its own ERROR line.
    if (!paths.crl.empty()) {
        HLOG_ERROR("tls_ca_crl_path '%s': certificate revocation lists are not supported; leave it empty",
                   paths.crl.c_str());
        good = false;
    }
    if (role == TlsRole::kClient && paths.ca.empty()) {
        HLOG_ERROR("tls_enable is set but tls_ca_path is empty: the service could not be verified");
        good = false;
    }
    if (role == TlsRole::kServer && (paths.cert.empty() || paths.key.empty())) {
        HLOG_ERROR("tls_enable is set but tls_cert_path or tls_key_path is empty");
        good = false;
    }
    if (paths.cert.empty() != paths.key.empty()) {
        HLOG_ERROR("tls_cert_path and tls_key_path go together: one of them is empty");
        good = false;
    }
    if (!paths.key_pass.empty() && paths.key.empty()) {
        HLOG_ERROR("tls_key_pass_path is set without a tls_key_path");
        good = false;
    }
    if (!good) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    TlsMaterial material;
    if (!paths.ca.empty()) {
        if (!ReadFile("tls_ca_path", paths.ca, material.ca)) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        if (!FirstCertificate(material.ca)) {
            ERR_clear_error();
            HLOG_ERROR("tls_ca_path '%s' holds no PEM certificate", paths.ca.c_str());
            return HRD_ERR_INVALID_ARGUMENT;
        }
    }
    if (!paths.cert.empty()) {
        if (!ReadFile("tls_cert_path", paths.cert, material.cert)) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
        Cert cert = FirstCertificate(material.cert);
        if (!cert) {
            ERR_clear_error();
            HLOG_ERROR("tls_cert_path '%s' holds no PEM certificate", paths.cert.c_str());
            return HRD_ERR_INVALID_ARGUMENT;
        }
        if (!LoadKey(paths, cert, material.key)) {
            return HRD_ERR_INVALID_ARGUMENT;
        }
    }
    // Assigned only here, so on any failure out keeps what it held before.
    out = std::move(material);
    return HRD_OK;
}

}  // namespace hoard

// Checks the meta service's TLS configuration in the server role and discards the loaded material;
// a null config is an invalid argument.
extern "C" int32_t hrd_inner_check_meta_tls(const hrd_meta_service_config_t* config)
{
    if (config == nullptr) {
        return HRD_ERR_INVALID_ARGUMENT;
    }
    hoard::TlsMaterial material;
    return hoard::LoadTlsMaterial(hoard::TlsPathsOf(*config), hoard::TlsRole::kServer, material);
}
