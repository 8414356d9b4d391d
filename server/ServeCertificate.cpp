/*
 * Makes a short-lived CA and a server certificate signed by it, and writes them with the server's
 * key as PEM files into a new temporary folder. MakeServeCertificate runs the helpers in order: CA
 * key, CA, server key, server certificate, files. The helpers report failure by throwing, and its
 * catch removes the folder before passing the exception on. On success the caller keeps the
 * returned struct for RemoveServeCertificate.
 */
#include "server/ServeCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "tls/IcsOpenSslPtr.h"

namespace lp {

namespace {

// Takes the oldest error in OpenSSL's queue and drops the rest, so that they are not blamed on a
// later call.
[[noreturn]] void Fail(const std::string& what) {
    const unsigned long e = ERR_get_error();
    char text[256] = "";
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("cannot make the TLS certificate: " + what +
                             (e != 0 ? std::string(": ") + text : ""));
}

TEvpPkeyPtr NewKey() {
    TEvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) Fail("EC key generation");
    return key;
}

// The context gives the text value its certificates: "hash" reads the key of cert, "keyid" the
// identifier in issuer. So cert needs its public key before this runs.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) Fail(std::string("extension ") + value);
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) Fail("adding an extension");
}

// A certificate for subject CN valid from an hour ago for 30 days, signed by issuerKey (its own
// key when issuer is null).
TX509Ptr MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    TX509Ptr cert(X509_new());
    if (!cert) Fail("X509_new");
    // Version numbers count from 0, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) Fail("serial number");
    // A clear top bit keeps the number within 16 bytes in DER, with no zero byte put in front:
    // 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
        BN_free(bn);
        Fail("serial number");
    }
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("LinkProbe serve"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (ca) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
        AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
        // Copies the CA's subject key identifier, so the CA must have been given one, as the
        // branch above does.
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers the fields and extensions set above, so nothing may change after it.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) Fail("signing");
    return cert;
}

// Writes cert when it is given, otherwise key. O_EXCL refuses an existing file, and the mode
// applies from creation, so there is no moment when the key has wider permissions.
void WritePem(const std::string& path, mode_t mode, X509* cert, EVP_PKEY* key) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) throw std::runtime_error("cannot make the TLS certificate: cannot create " + path);
    FILE* f = ::fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        throw std::runtime_error("cannot make the TLS certificate: cannot write " + path);
    }
    const bool ok = cert ? PEM_write_X509(f, cert) == 1
                         : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose comes first so that the file is closed even when the PEM write failed; it also
    // reports buffered data that could not be written.
    if (std::fclose(f) != 0 || !ok)
        throw std::runtime_error("cannot make the TLS certificate: cannot write " + path);
}

} // namespace

TServeCertificateFiles MakeServeCertificate() {
    TServeCertificateFiles files;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/linkprobe-serve-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make the TLS certificate: cannot create a folder in " + tmpl);
    // Set before the try, since the cleanup below finds the folder through it.
    files.folder = tmpl;
    try {
        TEvpPkeyPtr caKey = NewKey();
        TX509Ptr ca = MakeCert("LinkProbe serve CA", caKey.get(), nullptr, caKey.get(), true);
        TEvpPkeyPtr key = NewKey();
        TX509Ptr cert = MakeCert("localhost", key.get(), ca.get(), caKey.get(), false);
        files.caFile = files.folder + "/ca.pem";
        files.certFile = files.folder + "/server.pem";
        files.keyFile = files.folder + "/server.key";
        WritePem(files.keyFile, 0600, nullptr, key.get());
        WritePem(files.certFile, 0644, cert.get(), nullptr);
        WritePem(files.caFile, 0644, ca.get(), nullptr);
    } catch (...) {
        RemoveServeCertificate(files);
        throw;
    }
    return files;
}

void RemoveServeCertificate(const TServeCertificateFiles& files) {
    if (files.folder.empty()) return;
    // With an error code remove_all does not throw on file system errors, so a failed cleanup
    // cannot replace the exception being passed on.
    std::error_code ec;
    std::filesystem::remove_all(files.folder, ec);
}

} // namespace lp
