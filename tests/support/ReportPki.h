// A CA and a server certificate made by the test with the openssl program, with validity and
// names the report tests know: the CA (RSA 2048) for 30 days, the leaf (EC P-256, names
// localhost and 127.0.0.1) for 10 days, signed by the CA. Also what the openssl program says
// of them and of a live server, to compare the report with.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/HttpPeers.h"

namespace lp::test {

// Standard output (and error) of a shell command.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// The text after "key" up to the line's end ("serial=" -> the serial).
inline std::string ValueAfter(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const std::size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

class ReportPki {
public:
    // The leaf's validity: from a day ago until 10 days and 12 hours from now, so that its
    // whole days left are 10 however long the test takes (up to 12 hours).
    ReportPki() {
        const std::time_t now = std::time(nullptr);
        leafNotAfter_ = now + 10 * 86400 + 12 * 3600;
        const std::string d = "cd '" + dir_.Path() + "' && ";
        const std::string conf = "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\n"
                                 "serial=serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n"
                                 "organizationName=optional\n";
        ok_ = std::system((d + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                               "-subj '/CN=LinkProbe Report Test CA' -days 30 >/dev/null 2>&1")
                              .c_str()) == 0 &&
              std::system((d + "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key "
                               "-out leaf.csr -subj '/O=LinkProbe Test/CN=localhost' >/dev/null 2>&1 && "
                               "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > leaf.ext && "
                               "printf '" + conf + "' > ca.cnf && : > index.txt && "
                               "openssl rand -hex 16 > serial && "
                               "openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in leaf.csr "
                               "-startdate " + AsnTime(now - 86400) + " -enddate " + AsnTime(leafNotAfter_) +
                               " -extfile leaf.ext -out leaf.pem >/dev/null 2>&1 && "
                               "cat leaf.pem ca.pem > chain.pem")
                              .c_str()) == 0;
    }
    std::time_t LeafNotAfter() const { return leafNotAfter_; }
    bool Ok() const { return ok_; }
    std::string CaFile() const { return dir_.Path() + "/ca.pem"; }
    std::string LeafFile() const { return dir_.Path() + "/leaf.pem"; }
    std::string ChainFile() const { return dir_.Path() + "/chain.pem"; }
    std::string KeyFile() const { return dir_.Path() + "/leaf.key"; }
    // "serial=..." and "sha256 Fingerprint=..." of a certificate file, as openssl prints them.
    static std::string Serial(const std::string& pem) {
        return ValueAfter(CommandOutput("openssl x509 -noout -serial -in '" + pem + "'"), "serial=");
    }
    static std::string Subject(const std::string& pem) {
        return ValueAfter(CommandOutput("openssl x509 -noout -subject -nameopt RFC2253 -in '" + pem + "'"),
                          "subject=");
    }
    static std::string Fingerprint(const std::string& pem) {
        return ValueAfter(CommandOutput("openssl x509 -noout -fingerprint -sha256 -in '" + pem + "'"),
                          "Fingerprint=");
    }

private:
    // YYYYMMDDHHMMSSZ, as openssl ca takes a date.
    static std::string AsnTime(std::time_t t) {
        struct tm g {};
        ::gmtime_r(&t, &g);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &g);
        return buf;
    }
    std::time_t leafNotAfter_ = 0;
    TempFolder dir_;
    bool ok_ = false;
};

// What openssl s_client negotiates with a server: the version and the cipher suite.
struct SClientView {
    std::string version, cipher, signatureType, hash, group;
};

// The group of s_client's "Server Temp Key:" value in every form it prints: "X25519, 253 bits",
// "ECDH, secp384r1, 384 bits", "ECDH, prime256v1, 256 bits", "DH, ffdhe2048, 2048 bits" and,
// from older versions, "DH, 2048 bits".
inline std::string TempKeyGroup(const std::string& value) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = value.find(',', at);
        const std::size_t end = comma == std::string::npos ? value.size() : comma;
        std::string part = value.substr(at, end - at);
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        parts.push_back(part);
        at = end + 1;
    }
    if (parts.empty()) return {};
    const bool kind = parts[0] == "ECDH" || parts[0] == "DH";
    if (kind && parts.size() >= 3) return parts[1];
    if (parts[0] == "DH" && parts.size() == 2) return "ffdhe" + parts[1].substr(0, parts[1].find(' '));
    return parts[0];
}

// One name for a group whatever the tool calls it: OpenSSL's TLS names (secp256r1), its curve
// names (prime256v1) and the NIST names (P-256) are the same group.
inline std::string GroupKey(std::string name) {
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, const char*> aliases[] = {
        {"prime256v1", "p-256"}, {"secp256r1", "p-256"}, {"secp384r1", "p-384"}, {"secp521r1", "p-521"}};
    for (const auto& [alias, key] : aliases)
        if (name == alias) return key;
    return name;
}
inline SClientView SClient(const std::string& port, const std::string& caFile) {
    const std::string out = CommandOutput("openssl s_client -brief -connect 127.0.0.1:" + port +
                                          " -servername localhost -CAfile '" + caFile + "' </dev/null");
    const std::string temp = ValueAfter(out, "Server Temp Key: ");
    return {ValueAfter(out, "Protocol version: "), ValueAfter(out, "Ciphersuite: "), ValueAfter(out, "Signature type: "),
            ValueAfter(out, "Hash used: "), TempKeyGroup(temp)};
}

} // namespace lp::test
