// A sink for upload benchmarks: takes one request at a time on a loopback port, plain or over
// TLS, reads its body of Content-Length bytes 1 MiB at a time and throws it away, then answers
// 200 with the count of body bytes (or, with --sha256, their SHA-256 in hex) and closes.
// "Expect: 100-continue" is answered with 100 Continue first, as a server would.
//
//   post_sink [--tls CERT KEY] [--sha256]
// prints the port on its first line, then serves until SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr std::size_t ReadSize = 1 << 20;

// One accepted connection, plain or TLS.
class Conn {
public:
    // Takes over fd and, given a context, does the whole TLS handshake before returning. A failed
    // one only clears ok_: the caller must check Ok() before it reads or writes.
    Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (!ctx) return;
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd);
        if (SSL_accept(ssl_) != 1) {
            ERR_print_errors_fp(stderr);
            ok_ = false;
        }
    }
    ~Conn() {
        if (ssl_) {
            // The closing alert is sent only on a session whose handshake succeeded, and its
            // single call does not wait for the peer's. SSL_set_fd leaves the descriptor to its
            // owner, so it is closed separately below.
            if (ok_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool Ok() const { return ok_; }
    // Returns the bytes read, or 0 or less when there are no more. A plain socket gives 0 at the
    // end and -1 on error, TLS gives -1 for both, so callers test for n <= 0.
    long Read(char* buf, std::size_t len) {
        if (ssl_) {
            std::size_t got = 0;
            return SSL_read_ex(ssl_, buf, len, &got) == 1 ? static_cast<long>(got) : -1;
        }
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, len, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    // Repeats until the whole string is out, as one call may take only part of it; false means the
    // connection failed midway.
    bool WriteAll(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            long n;
            if (ssl_) {
                std::size_t put = 0;
                n = SSL_write_ex(ssl_, s.data() + done, s.size() - done, &put) == 1 ? static_cast<long>(put) : -1;
            } else {
                n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            }
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    // Null on a plain connection; each read and write picks its path by it.
    SSL* ssl_ = nullptr;
    bool ok_ = true;
};

// Builds a complete response, with Content-Length taken from the body: a body of "5\n" gives 2. It
// announces the close because a connection serves just one request.
std::string Answer(int code, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The value of header name in head (case-insensitive name), or empty.
std::string HeaderValue(const std::string& head, const char* name) {
    const std::size_t len = std::strlen(name);
    // Starts at the first line end, which skips the request line. In "POST /
    // HTTP/1.1\r\nContent-Length: 5\r\n" that is at 15, the header line starts at 17, and the
    // value found is "5".
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        // The colon must follow directly, so "Content-Length-X" does not match "Content-Length";
        // the size test comes first to keep line[len] in range.
        if (line.size() > len && ::strncasecmp(line.c_str(), name, len) == 0 && line[len] == ':') {
            std::size_t v = len + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        at = end;
    }
    return "";
}

// Handles one request from header to answer. buf is scratch space whose old contents do not
// matter. Where the peer stops sending it returns without an answer, and the connection closes
// with c.
void Serve(Conn& c, std::vector<char>& buf, bool sha) {
    // The header, and whatever of the body came with it.
    std::string head;
    std::size_t headEnd;
    for (;;) {
        const long n = c.Read(buf.data(), buf.size());
        if (n <= 0) return;
        head.append(buf.data(), static_cast<std::size_t>(n));
        // Searches all of head each time, since the blank line may be split between two reads.
        headEnd = head.find("\r\n\r\n");
        if (headEnd != std::string::npos) break;
        // Tested only while the blank line is still missing: one read can bring up to 1 MiB, most
        // of it body, and that must not count as header.
        if (head.size() > 65536) {
            c.WriteAll(Answer(431, "Request Header Fields Too Large", "header too long\n"));
            return;
        }
    }
    // The + 2 keeps the line end of the last header, which HeaderValue relies on to find where
    // each line stops.
    const std::string lengthText = HeaderValue(head.substr(0, headEnd + 2), "Content-Length");
    char* endp = nullptr;
    const unsigned long long length = std::strtoull(lengthText.c_str(), &endp, 10);
    // An empty text needs its own test, because strtoull accepts it as 0 with endp at the
    // terminator.
    if (lengthText.empty() || *endp != '\0') {
        c.WriteAll(Answer(411, "Length Required", "a Content-Length is needed\n"));
        return;
    }
    // Has to go out before the first body read: the client may be holding the body back until it
    // sees this.
    if (::strcasecmp(HeaderValue(head.substr(0, headEnd + 2), "Expect").c_str(), "100-continue") == 0 &&
        !c.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
        return;
    // Stays null without --sha256, and every use below checks for that.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(sha ? EVP_MD_CTX_new() : nullptr, EVP_MD_CTX_free);
    if (md) EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    // Body bytes that came with the header count first: a head of 180 bytes with the blank line at
    // 120 holds 180 - 120 - 4 = 56. Anything beyond length is ignored.
    unsigned long long got = std::min<unsigned long long>(head.size() - headEnd - 4, length);
    if (md) EVP_DigestUpdate(md.get(), head.data() + headEnd + 4, got);
    while (got < length) {
        // Asks for no more than the rest of the body, because the client keeps the connection open
        // for the answer and a read past the end would block.
        const long n = c.Read(buf.data(), static_cast<std::size_t>(std::min<unsigned long long>(buf.size(), length - got)));
        if (n <= 0) {
            std::fprintf(stderr, "post_sink: the body ended after %llu of %llu bytes\n", got, length);
            return;
        }
        if (md) EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
        got += static_cast<unsigned long long>(n);
    }
    std::string body = std::to_string(got) + "\n";
    if (md) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int dlen = 0;
        EVP_DigestFinal_ex(md.get(), digest, &dlen);
        body.clear();
        // Two hex digits and the terminator; a SHA-256 of 32 bytes becomes 64 characters.
        char hex[3];
        for (unsigned i = 0; i < dlen; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", digest[i]);
            body += hex;
        }
        body += "\n";
    }
    c.WriteAll(Answer(200, "OK", body));
}

} // namespace

int main(int argc, char** argv) {
    const char* cert = nullptr;
    const char* key = nullptr;
    bool sha = false;
    for (int i = 1; i < argc; ++i) {
        // Both operands must be present; otherwise the option falls through to the usage text and
        // exit code 2.
        if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else if (std::strcmp(argv[i], "--sha256") == 0) {
            sha = true;
        } else {
            std::fprintf(stderr, "usage: post_sink [--tls CERT KEY] [--sha256]\n");
            return 2;
        }
    }
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that leaves early would
    // otherwise end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Stays null without --tls, which is what makes each Conn a plain one.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
    if (cert) {
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        std::perror("post_sink");
        return 1;
    }
    // Printed only once the socket listens, so whoever reads the port can connect at once. The
    // flush matters when stdout is a pipe, where the line would otherwise sit in the buffer.
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    std::vector<char> buf(ReadSize);
    for (;;) {
        const int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            std::perror("post_sink: accept");
            return 1;
        }
        // Lives for one pass of the loop, so its connection is closed before the next accept;
        // other clients wait in the backlog meanwhile.
        Conn c(fd, ctx.get());
        if (c.Ok()) Serve(c, buf, sha);
    }
}
