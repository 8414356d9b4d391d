#include "support/TestPki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "dispatch/IcsUtils.h"

namespace lp::test {

namespace {

// Runs with the private folder as its working directory. Because of set -eu a failing command ends
// the script with an error, which Make turns into an exception. CacheDir hashes this text, so an
// edit leads to a new cache. The order matters: ca_sign needs ext.cnf, the CA files, index.txt,
// serial and the issued folder to be there already.
const char* const GenScript = R"SH(
set -eu
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
cat > ext.cnf <<'CNF'
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[srv]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1
[wild]
subjectAltName = DNS:*.example.test
[ip]
subjectAltName = IP:127.0.0.1
[cnonly]
basicConstraints = CA:FALSE
[odd]
1.2.3.4 = ASN1:UTF8String:hello odd
2.5.29.17 = DER:01:02:03
[ca]
default_ca = tca
[tca]
database = ./index.txt
crlnumber = ./crlnumber
default_md = sha256
default_crl_days = 30
new_certs_dir = ./issued
serial = ./serial
policy = pol_any
unique_subject = no
[pol_any]
commonName = supplied
[wronghost]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example.invalid
[cli]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
CNF
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 3650 -set_serial 1 \
  -subj "/CN=LinkProbe Test Root CA" -config ext.cnf -extensions ca_ext
key other-ca.key
openssl req -x509 -new -key other-ca.key -out other-ca.pem -days 3650 -set_serial 2 \
  -subj "/CN=Unknown Test CA" -config ext.cnf -extensions ca_ext
sign() { # sign KEY SUBJECT SERIAL SECTION OUT
  openssl req -new -key "$1" -subj "$2" -out tmp.csr
  openssl x509 -req -in tmp.csr -CA ca.pem -CAkey ca.key -set_serial "$3" -days 30 \
    -extfile ext.cnf -extensions "$4" -out "$5"
}
key server.key
sign server.key "/CN=localhost" 4097 srv server.pem
key wild.key
sign wild.key "/CN=wild.example.test" 4098 wild wild.pem
key ip.key
sign ip.key "/CN=ipcert" 4099 ip ip.pem
key cn.key
sign cn.key "/CN=cn.example.test/CN=*.cn.example.test" 4100 cnonly cnonly.pem
key odd.key
sign odd.key "/CN=odd.example.test" 4101 odd odd.pem
key other.key
openssl pkey -in server.key -aes256 -passout pass:s3cret-pass -out server-enc.key
cat server.pem ca.pem > chain.pem
: > index.txt
echo 1000 > crlnumber
echo 5000 > serial
mkdir -p issued
# Server certificates that fail verification, all with server.key.
openssl req -new -key server.key -subj "/CN=localhost" -out server.csr
ca_sign() { # ca_sign OUT SECTION [openssl ca options]
  out=$1 sec=$2; shift 2
  openssl ca -batch -notext -config ext.cnf -cert ca.pem -keyfile ca.key -in server.csr -out "$out" \
    -extensions "$sec" "$@"
}
ca_sign expired.pem srv -startdate 20200101000000Z -enddate 20200201000000Z
ca_sign notyet.pem srv -startdate 20300101000000Z -enddate 20310101000000Z
ca_sign wronghost.pem wronghost -days 30
openssl x509 -req -in server.csr -CA other-ca.pem -CAkey other-ca.key -set_serial 4102 -days 30 \
  -extfile ext.cnf -extensions srv -out unknownca.pem
openssl req -x509 -key server.key -out selfsigned.pem -days 30 -set_serial 4103 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
key client.key
sign client.key "/CN=test-client" 4104 cli client.pem
openssl pkey -in client.key -aes256 -passout pass:s3cret-pass -out client-enc.key
# A serial of 20 bytes, the most RFC 5280 allows.
sign server.key "/CN=localhost" 0x7F0102030405060708090A0B0C0D0E0F10111213 srv longserial.pem
openssl ca -gencrl -config ext.cnf -keyfile ca.key -cert ca.pem -out crl.pem
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
rm -f tmp.csr
)SH";

// Owns the folder of the generated files. The directory is removed through an error code, so a
// failed removal cannot throw out of the destructor; an empty dir means that no folder was made.
struct TPkiHolder {
    TTestPki pki;
    bool made = false;
    ~TPkiHolder() {
        if (!pki.dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(pki.dir, ec);
        }
    }
};

// Making the PKI takes over a second, and every test runs in a process of its own, so a copy is
// kept beside the test program. Each process still works on a private copy (tests write into its
// folder). The cache's name changes with the script and every week, well inside the 30 days the
// certificates are valid for.
std::filesystem::path CacheDir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty path means that there is no cache; both callers check for it.
    if (ec) return {};
    // Whole weeks since the epoch by integer division: hours 499968 to 500135 all give 2976, and
    // hour 500136 gives 2977. A cache is therefore used for less than seven days after it was
    // made.
    const auto week =
        std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        (24 * 7);
    return exe.parent_path() / ".test-pki" /
           (std::to_string(std::hash<std::string>{}(GenScript)) + "-" + std::to_string(week));
}

bool CopyFromCache(const std::string& dir) {
    const auto cache = CacheDir();
    std::error_code ec;
    // StoreInCache writes "complete" after the files, so a folder without that marker is not used.
    if (cache.empty() || !std::filesystem::exists(cache / "complete", ec)) return false;
    // Make has already written gen.sh into dir and the cache holds one too, so without
    // overwrite_existing the copy would report an error. After a copy that failed halfway the
    // result is false, and Make runs the script in the same folder.
    std::filesystem::copy(
        cache, dir,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

// Publishes a freshly made PKI: copied to a folder of its own, then renamed into place, so that a
// process running beside this one sees either the whole cache or none.
void StoreInCache(const std::string& dir) {
    const auto cache = CacheDir();
    if (cache.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(cache.parent_path(), ec);
    // The temporary folder is made beside the final one so that the rename stays within one file
    // system. mkdtemp replaces the X characters in place, which is why it gets the string's own
    // buffer.
    std::string tmpl = (cache.parent_path() / "new-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    std::filesystem::copy(dir, tmpl, std::filesystem::copy_options::recursive, ec);
    if (!ec) std::ofstream(tmpl + "/complete") << "made by a test program\n";
    // The rename fails when another process has already published a filled folder of this name.
    // That one stays and this copy is deleted; the caller loses nothing, since it works on its
    // private folder.
    if (ec || std::rename(tmpl.c_str(), cache.c_str()) != 0) std::filesystem::remove_all(tmpl, ec);
}

void Make(TTestPki& p) {
    char tmpl[] = "/tmp/lp-tls-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    // Set before the steps that may still throw, so that the holder knows which folder to remove.
    p.dir = tmpl;
    {
        // The inner scope closes the stream, so the whole script is on disk before the shell reads
        // it.
        std::ofstream script(p.dir + "/gen.sh");
        script << GenScript;
    }
    if (!CopyFromCache(p.dir)) {
        const std::string cmd = "cd '" + p.dir + "' && sh gen.sh > gen.log 2>&1";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("making the test certificates failed:\n" + ReadFile(p.dir + "/gen.log"));
        StoreInCache(p.dir);
    }
    const std::string d = p.dir + "/";
    p.caCert = d + "ca.pem";
    p.caKey = d + "ca.key";
    p.otherCaCert = d + "other-ca.pem";
    p.serverCert = d + "server.pem";
    p.serverKey = d + "server.key";
    p.serverKeyEnc = d + "server-enc.key";
    p.chain = d + "chain.pem";
    p.wildCert = d + "wild.pem";
    p.wildKey = d + "wild.key";
    p.ipCert = d + "ip.pem";
    p.ipKey = d + "ip.key";
    p.cnOnlyCert = d + "cnonly.pem";
    // This certificate and the CN-only one have keys of their own (odd.key and cn.key), for which
    // no path is set here.
    p.oddExtCert = d + "odd.pem";
    // Belongs to none of the certificates, so it serves as a valid key that does not match.
    p.otherKey = d + "other.key";
    // Signed by the test CA, and lists no revoked certificate.
    p.crl = d + "crl.pem";
    p.dhParams = d + "dh.pem";
    // The script creates no file of this name.
    p.missing = d + "no-such-file.pem";
    p.expiredCert = d + "expired.pem";
    p.longSerialCert = d + "longserial.pem";
    p.notYetCert = d + "notyet.pem";
    p.wrongHostCert = d + "wronghost.pem";
    p.unknownCaCert = d + "unknownca.pem";
    p.selfSignedCert = d + "selfsigned.pem";
    p.clientCert = d + "client.pem";
    p.clientKey = d + "client.key";
    p.clientKeyEnc = d + "client-enc.key";
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, into one line per error.
// The text is empty when nothing was queued.
std::string QueueText() {
    std::string text;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        text += buf;
        text += "\n";
    }
    return text;
}

// Takes the length explicitly because session ids are binary and may contain zero bytes.
std::string Bytes(const unsigned char* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

} // namespace

const TTestPki& Pki() {
    static TPkiHolder holder;
    if (!holder.made) {
        Make(holder.pki);
        // Set only once Make has returned, so after an exception the next call tries again.
        holder.made = true;
    }
    return holder.pki;
}

TX509Ptr ReadCert(const std::string& file) {
    TBioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) throw std::runtime_error("cannot open " + file);
    // A file that opens but holds no readable certificate gives a null pointer, not an exception.
    return TX509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

TEvpPkeyPtr ReadKey(const std::string& file, const char* pass) {
    TBioPtr bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) throw std::runtime_error("cannot open " + file);
    // With no callback, OpenSSL takes a non-null last argument as the passphrase instead of asking
    // for one on the terminal. A wrong passphrase gives a null result.
    return TEvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(pass)));
}

TMemoryTls::TMemoryTls(SSL_CTX* clientCtx, SSL_CTX* serverCtx)
    : client(SSL_new(clientCtx)), server(SSL_new(serverCtx)) {
    BIO* c = nullptr;
    BIO* s = nullptr;
    // What one end writes the other end reads; a size of 0 selects OpenSSL's default buffer size.
    BIO_new_bio_pair(&c, 0, &s, 0);
    // The same BIO serves for reading and writing, and SSL_set_bio takes over its single
    // reference, so it is freed with the SSL object and not here.
    SSL_set_bio(client.get(), c, c);
    SSL_set_bio(server.get(), s, s);
    // SSL_do_handshake needs to know each side's role beforehand.
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
}

bool TMemoryTls::Handshake() {
    // SSL_get_error also looks at the error queue, so an entry left from earlier work could make a
    // plain "want read" look like a failure.
    ERR_clear_error();
    bool clientDone = false;
    bool serverDone = false;
    // The sides take turns, each going as far as the bytes received allow. A plain TLS 1.3
    // handshake takes two rounds: client hello and server flight, then the client's finish and the
    // server's. The limit of 50 ends a handshake that makes no progress.
    for (int round = 0; round < 50 && !(clientDone && serverDone); ++round) {
        if (!clientDone) {
            const int r = SSL_do_handshake(client.get());
            if (r == 1) {
                clientDone = true;
            } else {
                const int e = SSL_get_error(client.get(), r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    error = "client: " + QueueText();
                    return false;
                }
            }
        }
        if (!serverDone) {
            const int r = SSL_do_handshake(server.get());
            if (r == 1) {
                serverDone = true;
            } else {
                const int e = SSL_get_error(server.get(), r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    error = "server: " + QueueText();
                    return false;
                }
            }
        }
    }
    if (!(clientDone && serverDone)) error = "handshake did not finish";
    return clientDone && serverDone;
}

// Needs a completed Handshake. Each write lies in the pair's buffer before the other side reads,
// so no call has to wait; only the lengths are compared, not the text.
bool TMemoryTls::Exchange() {
    char buf[16];
    if (SSL_write(client.get(), "ping", 4) != 4) return false;
    if (SSL_read(server.get(), buf, sizeof buf) != 4) return false;
    if (SSL_write(server.get(), "pong", 4) != 4) return false;
    return SSL_read(client.get(), buf, sizeof buf) == 4;
}

int TFakeSslSocket::SslPeerVerifyCallback(int ok, X509_STORE_CTX* storeCtx) {
    // Records OpenSSL's own verdict with the chain depth (0 is the peer's certificate) before any
    // override: with overrideOk 0 a good certificate is still recorded as ok but refused, with 1 a
    // bad one is accepted, and a negative value leaves the verdict alone.
    verified.emplace_back(X509_STORE_CTX_get_error_depth(storeCtx), ok);
    return overrideOk >= 0 ? overrideOk : ok;
}

bool TFakeSslSocket::SslSvrNewSessionCallback(SSL_SESSION* session, const unsigned char* sessId,
                                              unsigned idLen) {
    // Recorded before the throw, so a test can see the call even when the handler fails.
    newSessionIds.push_back(Bytes(sessId, idLen));
    if (throwInNewSession) throw Exception("new-session handler failed");
    // Only the first session is kept. The added reference belongs to kept, so the session outlives
    // the connection that made it.
    if (!kept && SSL_SESSION_up_ref(session) == 1) kept.reset(session);
    return addToInternalCache;
}

SSL_SESSION* TFakeSslSocket::SslSvrGetSessionCallback(const unsigned char* sessId, int idLen,
                                                      bool& incRefCount) {
    lookedUpIds.push_back(Bytes(sessId, static_cast<std::size_t>(idLen)));
    if (!kept) return nullptr;
    unsigned int keptLen = 0;
    const unsigned char* keptId = SSL_SESSION_get_id(kept.get(), &keptLen);
    // Compares length and bytes with the id just recorded; any other id counts as a miss.
    if (Bytes(keptId, keptLen) != lookedUpIds.back()) return nullptr;
    incRefCount = true; // the fake keeps its own reference
    return kept.get();
}

} // namespace lp::test
