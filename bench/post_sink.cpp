// A sink for upload benchmarks: takes one request at a time on a loopback port, plain or over
// TLS, reads its body of Content-Length bytes 1 MiB at a time and throws it away, then answers
// 200 with the count of body bytes (or, with --sha256, their SHA-256 in hex) and closes.
// "Expect: 100-continue" is answered with 100 Continue first, as a server would. With --h2 it
// speaks HTTP/2 instead (prior knowledge in clear text, h2 chosen by ALPN over TLS): one stream's
// body of any length, under receive windows of 16 MiB (the stream's and the connection's, opened
// again as the body is read), answered the same way when the stream ends.
//
//   post_sink [--tls CERT KEY] [--sha256] [--h2]
// prints the port on its first line, then serves until SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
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

// 1048576 bytes, the size of the one buffer that main allocates and lends to each connection in
// turn. A TLS read hands over at most one record at a time, so there a call fills far less of it.
constexpr std::size_t ReadSize = 1 << 20;

// One accepted connection, plain or TLS.
class Conn {
public:
    // Without a context the connection stays plain and ssl_ stays null, which is what the other
    // methods test. With one, the TLS handshake runs right here and blocks until it ends; a
    // failure is kept in ok_, so the caller has to ask Ok() before it reads or writes.
    Conn(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (!ctx) return;
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd);
        if (SSL_accept(ssl_) != 1) {
            ERR_print_errors_fp(stderr);
            ok_ = false;
        }
    }
    // SSL_shutdown sends the close notice without waiting for the peer's, and is left out after a
    // failed handshake, where OpenSSL does not allow it. SSL_set_fd leaves the descriptor with its
    // caller, so SSL_free does not close it and the close below is needed in both modes.
    ~Conn() {
        if (ssl_) {
            if (ok_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }
    bool Ok() const { return ok_; }
    // Returns the number of bytes read, which may be less than len. A plain connection gives 0
    // when the peer has closed and -1 on an error; over TLS both come back as -1, so callers test
    // for n <= 0.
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
    bool WriteAll(const std::string& s) { return WriteAll(s.data(), s.size()); }
    // Sends the whole range or returns false. A plain send may take just a part, say 3000 of 5000
    // bytes, and the next turn then goes on from data + 3000. An empty range succeeds without a
    // call.
    bool WriteAll(const char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            long n;
            if (ssl_) {
                std::size_t put = 0;
                n = SSL_write_ex(ssl_, data + done, size - done, &put) == 1 ? static_cast<long>(put) : -1;
            } else {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
                // SIGPIPE.
                n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
            }
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool ok_ = true;
};

// Content-Length counts the bytes of body with its newline: the body "5\n" gives a length of 2.
std::string Answer(int code, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The value of header name in head (case-insensitive name), or empty.
std::string HeaderValue(const std::string& head, const char* name) {
    const std::size_t len = std::strlen(name);
    // Starting from the first line break skips the request line, which is not a header.
    std::size_t at = head.find("\r\n");
    // A line break at the very end of head has no line after it, so the walk stops there; it also
    // stops when the last line had no break and at became npos.
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        // The size test keeps line[len] inside the line, and the colon test keeps a longer name
        // with the same beginning from matching.
        if (line.size() > len && ::strncasecmp(line.c_str(), name, len) == 0 && line[len] == ':') {
            std::size_t v = len + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        at = end;
    }
    return "";
}

// Declared ahead because both the HTTP/1.1 and the HTTP/2 side end with it. It finalizes the
// digest, so it may be called once per context.
std::string Verdict(unsigned long long got, EVP_MD_CTX* md);

void Serve(Conn& c, std::vector<char>& buf, bool sha) {
    // The header, and whatever of the body came with it.
    std::string head;
    std::size_t headEnd;
    for (;;) {
        const long n = c.Read(buf.data(), buf.size());
        if (n <= 0) return;
        head.append(buf.data(), static_cast<std::size_t>(n));
        // The search covers all that has been gathered, so an end mark split between two reads is
        // still found.
        headEnd = head.find("\r\n\r\n");
        if (headEnd != std::string::npos) break;
        if (head.size() > 65536) {
            c.WriteAll(Answer(431, "Request Header Fields Too Large", "header too long\n"));
            return;
        }
    }
    // The cut keeps the line break of the last header but leaves out the blank line and the body,
    // so body bytes that look like a header cannot match.
    const std::string lengthText = HeaderValue(head.substr(0, headEnd + 2), "Content-Length");
    char* endp = nullptr;
    const unsigned long long length = std::strtoull(lengthText.c_str(), &endp, 10);
    // A missing header and an empty one look the same here. The endp test refuses trailing text:
    // "12abc" stops at the "a" and gets 411.
    if (lengthText.empty() || *endp != '\0') {
        c.WriteAll(Answer(411, "Length Required", "a Content-Length is needed\n"));
        return;
    }
    // This has to go out before the body is read: a client that sent the header may hold its body
    // back until the 100 arrives, while the loop below would wait for that body.
    if (::strcasecmp(HeaderValue(head.substr(0, headEnd + 2), "Expect").c_str(), "100-continue") == 0 &&
        !c.WriteAll("HTTP/1.1 100 Continue\r\n\r\n"))
        return;
    // A null md means counting without hashing; Verdict chooses its answer by the same test.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(sha ? EVP_MD_CTX_new() : nullptr, EVP_MD_CTX_free);
    if (md) EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    // Body bytes that came with the header count first, but no more than length. With headEnd 200
    // and 1204 bytes in head, 1000 are body; if length is 600, got starts at 600 and the loop is
    // skipped.
    unsigned long long got = std::min<unsigned long long>(head.size() - headEnd - 4, length);
    if (md) EVP_DigestUpdate(md.get(), head.data() + headEnd + 4, got);
    while (got < length) {
        // Asking for no more than what is left keeps got from passing length, and keeps the read
        // from blocking for bytes beyond the body.
        const long n = c.Read(buf.data(), static_cast<std::size_t>(std::min<unsigned long long>(buf.size(), length - got)));
        if (n <= 0) {
            std::fprintf(stderr, "post_sink: the body ended after %llu of %llu bytes\n", got, length);
            return;
        }
        if (md) EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
        got += static_cast<unsigned long long>(n);
    }
    c.WriteAll(Answer(200, "OK", Verdict(got, md.get())));
}

// The body's count, or its SHA-256 in hex, and a newline.
std::string Verdict(unsigned long long got, EVP_MD_CTX* md) {
    if (!md) return std::to_string(got) + "\n";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    EVP_DigestFinal_ex(md, digest, &dlen);
    std::string hex;
    char two[3];
    // Two digits per byte, with a zero in front where needed (10 becomes "0a"), so the 32 bytes of
    // SHA-256 give 64 characters. The buffer has room for the two digits and the terminating null.
    for (unsigned i = 0; i < dlen; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex + "\n";
}

// One HTTP/2 connection: the first request stream's body is counted (or hashed) and answered.
class H2Sink {
public:
    // The session gets this as its user pointer, by which the static callbacks find their object;
    // that is why the class cannot be copied. The session keeps its own copy of the callback
    // table, so the table can be deleted at once. The settings are merely queued here and go out
    // on the first turn of Serve.
    H2Sink(Conn& c, bool sha) : c_(c), md_(sha ? EVP_MD_CTX_new() : nullptr, EVP_MD_CTX_free) {
        if (md_) EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(cb, &H2Sink::OnHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Sink::OnFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Sink::OnData);
        nghttp2_session_server_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 16},
                                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, Window}};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
        // The setting above governs the windows of streams. Stream 0 means the connection, whose
        // window would otherwise stay at the protocol's 65535 bytes and hold the upload back.
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, Window);
    }
    ~H2Sink() { nghttp2_session_del(session_); }
    H2Sink(const H2Sink&) = delete;
    H2Sink& operator=(const H2Sink&) = delete;

    // Each turn sends all that is queued before it blocks in Read. The order matters: the peer may
    // be waiting for the settings, a window update or the 100 before it sends more.
    // nghttp2_session_mem_recv then runs the callbacks, and what they submit goes out on the next
    // turn. Sending the answer does not end the loop; it ends when the session wants neither to
    // read nor to write, or when the connection ends or fails.
    void Serve(std::vector<char>& buf) {
        for (;;) {
            const std::uint8_t* out = nullptr;
            for (ssize_t n; (n = nghttp2_session_mem_send(session_, &out)) > 0;)
                if (!c_.WriteAll(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n))) return;
            if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return;
            const long n = c_.Read(buf.data(), buf.size());
            if (n <= 0) {
                // A client that closes after its answer was built is the normal end; the message
                // is for a request that had begun and got no answer.
                if (stream_ > 0 && answer_.empty())
                    std::fprintf(stderr, "post_sink: the connection ended after %llu body bytes\n", got_);
                return;
            }
            const ssize_t used = nghttp2_session_mem_recv(
                session_, reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n));
            if (used < 0) {
                std::fprintf(stderr, "post_sink: HTTP/2: %s\n", nghttp2_strerror(static_cast<int>(used)));
                return;
            }
        }
    }

private:
    static constexpr std::int32_t Window = 16 * 1024 * 1024;

    static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                        std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                        void* user) {
        auto* self = static_cast<H2Sink*>(user);
        const std::string n(reinterpret_cast<const char*>(name), namelen);
        const std::string v(reinterpret_cast<const char*>(value), valuelen);
        // Header callbacks run before OnFrame is called for the same frame, so the flag is set by
        // the time OnFrame looks at it. HTTP/2 names are lower case, hence the exact comparison of
        // the name.
        if (f->hd.type == NGHTTP2_HEADERS && n == "expect" && ::strcasecmp(v.c_str(), "100-continue") == 0)
            self->expect100_ = true;
        return 0;
    }
    static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
        auto* self = static_cast<H2Sink*>(user);
        // The first request claims stream_, and later ones leave it alone. Trailers come in a
        // HEADERS frame too, but not with the request category.
        if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST && self->stream_ < 0) {
            self->stream_ = f->hd.stream_id;
            if (self->expect100_) {
                const nghttp2_nv cont[] = {Nv(":status", "100")};
                // Without the END_STREAM flag this is an interim response, and the final one can
                // follow on the same stream.
                nghttp2_submit_headers(s, NGHTTP2_FLAG_NONE, self->stream_, nullptr, cont, 1, nullptr);
            }
        }
        // The end may come on the request's HEADERS (no body, so the count is 0), on the last DATA
        // frame or on trailers. OnData has had a DATA frame's bytes before this callback runs, so
        // got_ is complete here.
        const bool ends = (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
                          (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (ends && f->hd.stream_id == self->stream_) self->Answer(s);
        return 0;
    }
    static int OnData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                      std::size_t len, void* user) {
        auto* self = static_cast<H2Sink*>(user);
        // Several streams may be open at once; bytes of another stream must not enter the count or
        // the hash.
        if (stream != self->stream_) return 0;
        if (self->md_) EVP_DigestUpdate(self->md_.get(), data, len);
        self->got_ += len;
        return 0;
    }
    // Called by the session while Serve drains its output, after Answer has returned; the text and
    // the position therefore live in members. It copies what fits, and the EOF flag set along with
    // the last bytes closes the stream.
    static ssize_t ReadAnswer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                              std::uint32_t* flags, nghttp2_data_source*, void* user) {
        auto* self = static_cast<H2Sink*>(user);
        const std::size_t n = std::min(len, self->answer_.size() - self->answerSent_);
        std::copy_n(self->answer_.data() + self->answerSent_, n, buf);
        self->answerSent_ += n;
        if (self->answerSent_ == self->answer_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    // name and value must outlive the submit call that copies them.
    static nghttp2_nv Nv(const char* name, const char* value, std::size_t valueLen) {
        // The casts are there because nghttp2_nv has non-const pointers; with no flags set the
        // library copies both strings and does not write to them.
        return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name), valueLen,
                NGHTTP2_NV_FLAG_NONE};
    }
    static nghttp2_nv Nv(const char* name, const char* value) { return Nv(name, value, std::strlen(value)); }
    void Answer(nghttp2_session* s) {
        answer_ = Verdict(got_, md_.get());
        length_ = std::to_string(answer_.size());
        const nghttp2_nv head[] = {Nv(":status", "200"), Nv("content-type", "text/plain"),
                                   Nv("content-length", length_.c_str(), length_.size())};
        nghttp2_data_provider body{};
        body.read_callback = &H2Sink::ReadAnswer;
        nghttp2_submit_response(s, stream_, head, 3, &body);
    }

    Conn& c_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
    nghttp2_session* session_ = nullptr;
    // -1 until a request arrives; stream ids of requests are positive.
    std::int32_t stream_ = -1;
    bool expect100_ = false;
    unsigned long long got_ = 0;
    std::string answer_, length_;
    std::size_t answerSent_ = 0;
};

// Over TLS with --h2: h2 when the client offers it.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
    unsigned char* chosen = nullptr;
    // 1 means that h2 was found in the client's list. Any other result, even a match on http/1.1,
    // ends the handshake, since the connection would go to H2Sink. OpenSSL makes this call just
    // for clients that send the ALPN extension.
    if (nghttp2_select_next_protocol(&chosen, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

int main(int argc, char** argv) {
    const char* cert = nullptr;
    const char* key = nullptr;
    bool sha = false;
    bool h2 = false;
    for (int i = 1; i < argc; ++i) {
        // Both values must follow: with fewer, the option falls through to the usage message.
        if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else if (std::strcmp(argv[i], "--sha256") == 0) {
            sha = true;
        } else if (std::strcmp(argv[i], "--h2") == 0) {
            h2 = true;
        } else {
            std::fprintf(stderr, "usage: post_sink [--tls CERT KEY] [--sha256] [--h2]\n");
            return 2;
        }
    }
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that leaves early would
    // otherwise end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
    if (cert) {
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
        if (h2) SSL_CTX_set_alpn_select_cb(ctx.get(), &SelectH2, nullptr);
    }
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then writes it back
    // into a for printing.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        std::perror("post_sink");
        return 1;
    }
    std::printf("%d\n", ntohs(a.sin_port));
    // Stdout is block-buffered into a pipe, and the loop below does not end by itself, so without
    // the flush a script waiting for the port would hang. The socket is already listening by now,
    // so a client may connect at once.
    std::fflush(stdout);
    std::vector<char> buf(ReadSize);
    for (;;) {
        const int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            std::perror("post_sink: accept");
            return 1;
        }
        // Lives for one turn of the loop, so the descriptor is closed on the continue as well. The
        // next client waits in the listen queue meanwhile.
        Conn c(fd, ctx.get());
        if (!c.Ok()) continue;
        if (h2) {
            // Declared after c, so it is destroyed first, while the connection it refers to still
            // exists.
            H2Sink sink(c, sha);
            sink.Serve(buf);
        } else {
            Serve(c, buf, sha);
        }
    }
}
