/*
 * Holds one certificate with an optional private key and turns its parts into text, numbers and
 * match results. SetX509 and SetPrivateKey replace the handles, and ReadFromBio ends in them once
 * its checks have passed. The digest is computed on first use and cached, and the verification
 * fields describe the held certificate, so replacing it resets both. For a host check,
 * GetSubjectAltName finds the extension by name, GetExtension decodes it into lines of name=value,
 * and PostConnectionCheck splits those lines and hands each value to IcsMatchesMask.
 */
#include "tls/X509Base.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <strings.h>

#include "tls/X509List.h"

namespace lp {

namespace {

// Picks one, two or three bytes by the size of cp, with six bits in each continuation byte. Three
// bytes cover the 16-bit units that Asn1StringText passes in. For example, 0xE9 becomes C3 A9 and
// 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The data pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
// copied out by length while the BIO is still alive.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return len > 0 && data ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Short name of an extension's object; for an object OpenSSL does not know, its dotted text.
std::string ExtensionShortName(X509_EXTENSION* ext) {
    ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        const char* sn = OBJ_nid2sn(nid);
        return sn ? sn : "";
    }
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return "";
    i2a_ASN1_OBJECT(bio.get(), obj);
    return BioText(bio.get());
}

// The value of a decoded extension, by what its method offers.
std::string DecodedExtensionText(const X509V3_EXT_METHOD* method, void* decoded) {
    if (method->i2s) {
        TOpenSslStringPtr text(method->i2s(method, decoded));
        return text ? std::string(text.get()) : std::string();
    }
    // One line per name and value pair, joined by CR LF. A DNS entry of a subject alternative name
    // becomes "DNS=host", the form PostConnectionCheck takes apart again. The "=" is left out when
    // either side is empty.
    if (method->i2v) {
        TConfValueStackPtr values(method->i2v(method, decoded, nullptr));
        std::string text;
        for (int i = 0; values && i < sk_CONF_VALUE_num(values.get()); ++i) {
            const CONF_VALUE* v = sk_CONF_VALUE_value(values.get(), i);
            const std::string name = v->name ? v->name : "";
            const std::string value = v->value ? v->value : "";
            if (i > 0) text += "\r\n";
            text += name;
            if (!name.empty() && !value.empty()) text += "=";
            text += value;
        }
        return text;
    }
    if (method->i2r) {
        TBioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio) return "";
        method->i2r(method, decoded, bio.get(), 0);
        std::string raw = BioText(bio.get());
        // The printed form may end in line feeds; these go first, then each remaining LF becomes
        // CR LF, so the result has the same line ends as the i2v branch.
        while (!raw.empty() && raw.back() == '\n')
            raw.pop_back();
        std::string text;
        for (char c : raw) {
            if (c == '\n') text += '\r';
            text += c;
        }
        return text;
    }
    return "";
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7F have where char is signed.
char FoldCase(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Matches one "[...]" set at mask[mi] against c; sets mi past the set. False when the set is
// not closed (the caller then takes '[' literally).
bool MatchSet(const std::string& mask, std::size_t& mi, char c, bool& matched) {
    std::size_t i = mi + 1;
    bool negate = false;
    if (i < mask.size() && mask[i] == '!') {
        negate = true;
        ++i;
    }
    bool hit = false;
    bool first = true;
    // A "]" directly after "[" or "[!" is a member of the set and does not close it, so "[]a]"
    // matches "]" or "a".
    for (; i < mask.size() && (mask[i] != ']' || first); ++i) {
        first = false;
        char lo = FoldCase(mask[i]);
        char hi = lo;
        // A hyphen forms a range only with a character after it that is not "]"; in "[a-]" it
        // stands for itself.
        if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
            hi = FoldCase(mask[i + 2]);
            i += 2;
        }
        const char fc = FoldCase(c);
        if (fc >= lo && fc <= hi) hit = true;
    }
    if (i >= mask.size()) return false;
    mi = i + 1;
    // With "[!a-c]x" and c = 'b', the range sets hit, negate is true, so matched is false, and mi
    // moves from 0 to 6, where the "x" is.
    matched = hit != negate;
    return true;
}

// Walks name and mask in step and recurses only at a "*". Both must be used up together for a
// match, so a mask never matches just the start of a name.
bool MatchFrom(const std::string& name, std::size_t ni, const std::string& mask, std::size_t mi) {
    while (mi < mask.size()) {
        const char m = mask[mi];
        if (m == '*') {
            while (mi < mask.size() && mask[mi] == '*')
                ++mi;
            if (mi == mask.size()) return true;
            // Tries the rest of the mask at each remaining position, including the end of the
            // name, since "*" may stand for nothing. With name "abc" and mask "*c", k = 0 and k =
            // 1 fail and k = 2 matches.
            for (std::size_t k = ni; k <= name.size(); ++k)
                if (MatchFrom(name, k, mask, mi)) return true;
            return false;
        }
        // The stars were dealt with above, so whatever mask is left needs a character that the
        // name no longer has.
        if (ni >= name.size()) return false;
        if (m == '?') {
            ++ni;
            ++mi;
            continue;
        }
        if (m == '[') {
            std::size_t next = mi;
            bool matched = false;
            // MatchSet works on a copy of the position, so after an unclosed set mi still points
            // at "[" and the comparison below takes it literally.
            if (MatchSet(mask, next, name[ni], matched)) {
                if (!matched) return false;
                ++ni;
                mi = next;
                continue;
            }
        }
        if (FoldCase(m) != FoldCase(name[ni])) return false;
        ++ni;
        ++mi;
    }
    return ni == name.size();
}

// Drops each CR and splits at LF. The last line is added even when empty, so empty text gives one
// empty line; callers have to skip empty lines themselves.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    lines.push_back(line);
    return lines;
}

} // namespace

std::string Asn1StringText(const ASN1_STRING* str) {
    if (!str) return "";
    const int len = ASN1_STRING_length(str);
    const unsigned char* data = ASN1_STRING_get0_data(str);
    if (len <= 0 || !data) return "";
    switch (ASN1_STRING_type(str)) {
    case V_ASN1_OCTET_STRING: {
        std::string text;
        // Room for the colon, two digits and the terminating zero. The bytes 0A FF give "0A:FF".
        char buf[4];
        for (int i = 0; i < len; ++i) {
            std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", data[i]);
            text += buf;
        }
        return text;
    }
    case V_ASN1_BMPSTRING: {
        std::string text;
        // Two bytes make one big-endian unit; an odd byte at the end is ignored.
        for (int i = 0; i + 1 < len; i += 2)
            AppendUtf8(text, (unsigned{data[i]} << 8) | data[i + 1]);
        return text;
    }
    default: // UTF-8 is the program's character set; everything else is its bytes
        return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    }
}

bool IcsMatchesMask(const std::string& name, const std::string& mask) {
    return MatchFrom(name, 0, mask, 0);
}

// Without a certificate the library is not initialized here; the methods that set, read or write
// one do it when they are first called.
TX509Base::TX509Base(TComponent* owner, ::X509* cert) : TSslBaseComponent(owner) {
    TX509Base::ResetFields();
    if (cert) {
        InitializeSsl();
        x509_.reset(X509_dup(cert));
    }
}

TX509Base::~TX509Base() {
    // The list keeps a plain pointer to this item and would delete it again later, so it has to
    // forget it first. When the list itself deletes the item, list_ is already null.
    if (list_) list_->Detach(this);
    FreeX509();
    FreePrivateKey();
}

void TX509Base::SetX509(::X509* cert) {
    InitializeSsl();
    // The copy is made before anything is released, so a failed copy leaves the old certificate in
    // place, and cert may even be the handle held now. The private key is not touched.
    TX509Ptr copy;
    if (cert) {
        copy.reset(X509_dup(cert));
        if (!copy) RaiseLastOpenSslError(ExceptionClassOf<EX509Exception>, true, "Error copying certificate");
    }
    FreeX509();
    ResetFields();
    x509_ = std::move(copy);
}

void TX509Base::SetPrivateKey(EVP_PKEY* key) {
    InitializeSsl();
    FreePrivateKey();
    if (key && EVP_PKEY_up_ref(key) == 1) privateKey_.reset(key);
}

void TX509Base::FreeX509() {
    x509_.reset();
    sha1Digest_.clear();
}

void TX509Base::FreePrivateKey() {
    privateKey_.reset();
}

void TX509Base::ResetFields() {
    verifyDepth_ = 0;
    sha1Digest_.clear();
    verifyResult_ = NotVerifiedYet;
    firstVerifyResult_ = NotVerifiedYet;
}

const THashBytes20& TX509Base::GetSha1Digest() {
    // An empty vector marks the digest as not computed. FreeX509 and ResetFields empty it, which
    // keeps a digest from outliving its certificate.
    if (x509_ && sha1Digest_.empty()) {
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (X509_digest(x509_.get(), EVP_sha1(), buf, &len) != 1 || len != 20) {
            sha1Digest_.clear();
            RaiseLastOpenSslError(ExceptionClassOf<EX509Exception>, true, "");
        }
        sha1Digest_.assign(buf, buf + len);
    }
    return sha1Digest_;
}

std::string TX509Base::Sha1Hex() {
    std::string text;
    char buf[3];
    for (std::uint8_t b : GetSha1Digest()) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        text += buf;
    }
    return text;
}

std::int64_t TX509Base::SerialNum() {
    if (!x509_) return -1;
    std::int64_t value = -1;
    // A serial number too large for 64 bits reads as -1; keep its error out of the queue.
    ERR_set_mark();
    if (ASN1_INTEGER_get_int64(&value, X509_get0_serialNumber(x509_.get())) != 1) value = -1;
    ERR_pop_to_mark();
    return value;
}

std::string TX509Base::SerialHex() {
    if (!x509_) return "";
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509_.get());
    std::string text;
    char buf[3];
    // The magnitude, big-endian, as the certificate carries it.
    const unsigned char* bytes = ASN1_STRING_get0_data(serial);
    for (int i = 0; i < ASN1_STRING_length(serial); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        text += buf;
    }
    // Pads on the left to eight digits: serial number 300 has the bytes 01 2C and reads
    // "0000012C". Longer numbers are not shortened.
    if (text.size() < 8) text.insert(0, 8 - text.size(), '0');
    return ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? "-" + text : text;
}

std::string TX509Base::SubjectOneLine() {
    if (!x509_) return "";
    // A subject that does not fit is cut to the buffer, terminating zero included.
    char buf[512];
    buf[0] = '\0';
    X509_NAME_oneline(X509_get_subject_name(x509_.get()), buf, sizeof buf);
    return buf;
}

std::string TX509Base::SubjectText() {
    if (!x509_) return "";
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return "";
    // Clearing XN_FLAG_SPC_EQ removes the spaces around the equals sign, giving "CN=name" and not
    // "CN = name".
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(x509_.get()), 0, XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 && data ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::vector<std::string> TX509Base::HostNames() {
    std::vector<std::string> dns, ips;
    if (!x509_) return dns;
    // An undecodable extension reads as none; keep its error out of the queue.
    ERR_set_mark();
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(x509_.get(), NID_subject_alt_name, nullptr, nullptr));
    ERR_pop_to_mark();
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            dns.push_back(Asn1StringText(name->d.dNSName));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = "";
            // The length alone tells the family: 4 bytes are IPv4 and 16 are IPv6. An address of
            // another length is left out.
            const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
            if ((ASN1_STRING_length(ip) == 4 || ASN1_STRING_length(ip) == 16) &&
                inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text))
                ips.push_back(text);
        }
    }
    GENERAL_NAMES_free(names);
    // The common names count only when there is no DNS name (RFC 6125).
    if (dns.empty())
        for (const std::string& cn : SplitLines(SubjectCNList()))
            if (!cn.empty()) dns.push_back(cn);
    // Addresses are added after the common name fallback, so a certificate with only IP entries
    // still lists its common names.
    dns.insert(dns.end(), ips.begin(), ips.end());
    return dns;
}

std::string TX509Base::SubjectCNList() {
    if (!x509_) return "";
    X509_NAME* name = X509_get_subject_name(x509_.get());
    std::string text;
    // The search starts after the index it is given, so -1 begins at the first entry and each hit
    // continues from the last one. A negative result ends the loop.
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        text += Asn1StringText(entry ? X509_NAME_ENTRY_get_data(entry) : nullptr);
        text += "\r\n";
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

std::string TX509Base::VerifyErrMsg() {
    if (!x509_) return "";
    return X509_verify_cert_error_string(verifyResult_);
}

int TX509Base::ExtensionCount() {
    return x509_ ? X509_get_ext_count(x509_.get()) : 0;
}

int TX509Base::ExtensionIndexByName(const std::string& name) {
    if (!x509_) return -1;
    const int count = ExtensionCount();
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(x509_.get(), i);
        // Names are compared up to 255 characters. An extension unknown to OpenSSL can be found by
        // its dotted text, as that is its short name here.
        if (ext && strncasecmp(ExtensionShortName(ext).c_str(), name.c_str(), 255) == 0) return i;
    }
    return -1;
}

void TX509Base::GetExtension(int index, TExtension& ext) {
    ext = TExtension{};
    // Without a certificate the result stays empty and the index is not checked, so no exception
    // is raised.
    if (!x509_) return;
    if (index < 0 || index >= ExtensionCount()) throw EX509Exception("Extension index out of bounds");
    X509_EXTENSION* e = X509_get_ext(x509_.get(), index);
    if (!e) throw EX509Exception("Extension not assigned");
    ext.Critical = X509_EXTENSION_get_critical(e) > 0;
    ext.ShortName = ExtensionShortName(e);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(e);
    const X509V3_EXT_METHOD* method = X509V3_EXT_get(e);
    // OpenSSL has no decoder for this extension, so its raw bytes are shown as hex pairs.
    if (!method) {
        ext.Value = Asn1StringText(data);
        return;
    }
    // Decoding moves p forward, so it works on this local pointer and the extension's data stays
    // as it is.
    const unsigned char* p = ASN1_STRING_get0_data(data);
    const long len = ASN1_STRING_length(data);
    void* decoded = nullptr;
    // Newer methods describe their structure by an item template, older ones bring their own
    // decode function. DecodedFree makes the same choice, because each kind needs its matching
    // release.
    if (method->it)
        decoded = ASN1_item_d2i(nullptr, &p, len, ASN1_ITEM_ptr(method->it));
    else if (method->d2i)
        decoded = method->d2i(nullptr, &p, len);
    if (!decoded) {
        ERR_clear_error();
        ext.Value = Asn1StringText(data);
        return;
    }
    // The decoded structure goes back the way it came, however the text turns out.
    struct DecodedFree {
        const X509V3_EXT_METHOD* method;
        void operator()(void* p) const noexcept {
            if (method->it)
                ASN1_item_free(static_cast<ASN1_VALUE*>(p), ASN1_ITEM_ptr(method->it));
            else if (method->ext_free)
                method->ext_free(p);
        }
    };
    std::unique_ptr<void, DecodedFree> owned(decoded, DecodedFree{method});
    ext.Value = DecodedExtensionText(method, owned.get());
}

void TX509Base::GetSubjectAltName(TExtension& ext) {
    ext = TExtension{};
    const int index = ExtensionIndexByName("subjectAltName");
    if (index >= 0) GetExtension(index, ext);
}

bool TX509Base::PostConnectionCheck(const std::string& hostOrIp) {
    if (!x509_ || hostOrIp.empty()) return false;
    // The certificate's names are the masks and hostOrIp is the text tested against them. Common
    // names are tried first, and one match is enough.
    for (const std::string& cn : SplitLines(SubjectCNList()))
        if (!cn.empty() && IcsMatchesMask(hostOrIp, cn)) return true;
    TExtension ext;
    GetSubjectAltName(ext);
    for (const std::string& line : SplitLines(ext.Value)) {
        // Splits "DNS=host" at the first "=" into kind and mask. Lines without one, such as the
        // empty line from an absent extension, are skipped.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string kind = line.substr(0, eq);
        for (char& c : kind)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Compares only the start of the upper-cased kind, because OpenSSL labels addresses "IP
        // Address".
        if (kind.rfind("IP", 0) != 0 && kind.rfind("DNS", 0) != 0) continue;
        if (IcsMatchesMask(hostOrIp, line.substr(eq + 1, 999))) return true;
    }
    return false;
}

void TX509Base::ReadFromBio(BIO* bio, bool includePrivateKey, const std::string& password) {
    InitializeSsl();
    if (!bio) throw EX509Exception("BIO not assigned");
    // Never a null pass phrase: OpenSSL would ask for one on the terminal.
    void* pass = const_cast<char*>(password.c_str());
    TX509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, pass));
    if (!cert)
        RaiseLastOpenSslError(ExceptionClassOf<EX509Exception>, true, "Error reading certificate from BIO");
    if (!includePrivateKey) {
        // Only the certificate is being replaced, so a key already held must belong to the new
        // one; otherwise the old pair stays.
        if (privateKey_ && X509_check_private_key(cert.get(), privateKey_.get()) < 1) {
            ERR_clear_error();
            throw EX509Exception("Certificate and private key do not match");
        }
        SetX509(cert.get());
        return;
    }
    // Reading the certificate moved past any key block before it. Going back to the start lets key
    // and certificate stand in either order.
    BIO_reset(bio);
    TEvpPkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, pass));
    if (!key)
        RaiseLastOpenSslError(ExceptionClassOf<EX509Exception>, true, "Error reading private key from BIO");
    if (X509_check_private_key(cert.get(), key.get()) < 1) {
        ERR_clear_error();
        throw EX509Exception("Certificate and private key do not match");
    }
    // Both parts are read and known to match by now, so nothing held before was given up on a
    // failure above.
    SetX509(cert.get());
    SetPrivateKey(key.get());
}

void TX509Base::WriteToBio(BIO* bio, bool includePrivateKey, bool addRawText) {
    InitializeSsl();
    if (!bio) throw EX509Exception("BIO not assigned");
    if (!x509_) throw EX509Exception("X509 not assigned");
    // These checks come before the first write, so a missing certificate or key leaves bio
    // untouched.
    if (includePrivateKey && !privateKey_) throw EX509Exception("Private key not assigned");
    if (addRawText && X509_print(bio, x509_.get()) != 1)
        RaiseLastOpenSslError(ExceptionClassOf<EX509Exception>, true, "Error writing raw text to BIO");
    if (includePrivateKey &&
        PEM_write_bio_PrivateKey(bio, privateKey_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        RaiseLastOpenSslError(ExceptionClassOf<EX509Exception>, true, "Error writing private key to BIO");
    if (PEM_write_bio_X509(bio, x509_.get()) != 1)
        RaiseLastOpenSslError(ExceptionClassOf<EX509Exception>, true, "Error writing certificate to BIO");
}

} // namespace lp
