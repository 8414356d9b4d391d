// THttpCli against a running HTTP server (bench/http_vs_curl.sh starts nginx and sets the URLs):
// sequential keep-alive GETs of a small file on one connection, and one large download into a
// stream that keeps nothing. Without LP_BENCH_SMALL_URL / LP_BENCH_BIG_URL the cases skip.
// TSslHttpCli the same way over one TLS connection (bench/https_vs_curl.sh sets
// LP_BENCH_TLS_SMALL_URL and LP_BENCH_CACERT, the certificate the server's is checked against;
// LP_BENCH_TLS=1.2 or 1.3 fixes the version). BM_Http2Gets the same over HTTP/2 (h2 by ALPN,
// bench/http2_many_gets.sh sets LP_BENCH_H2_URL and LP_BENCH_CACERT): one connection and its
// HTTP/2 session carry every request, one stream each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/IcsHttpProt.h"
#include "http/SslHttpCli.h"
#include "tls/SslContext.h"

using namespace lp;

namespace {

// Counts the bytes and drops them: the download's memory must not grow with its size.
class TDiscardStream : public TStream {
public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t count) override {
        size_ += count;
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return size_; }
    std::int64_t Size() override { return size_; }
    void SetSize(std::int64_t n) override { size_ = n; }

private:
    std::int64_t size_ = 0;
};

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

int Count() {
    const std::string n = Env("LP_BENCH_GETS");
    return n.empty() ? 1000 : std::atoi(n.c_str());
}

void BM_KeepAliveGets(benchmark::State& state) {
    const std::string url = Env("LP_BENCH_SMALL_URL");
    if (url.empty()) {
        state.SkipWithError("LP_BENCH_SMALL_URL not set (run bench/http_vs_curl.sh)");
        return;
    }
    const int count = Count();
    for (auto _ : state) {
        THttpCli cli;
        TDiscardStream rcvd;
        cli.SetURL(url);
        cli.SetRequestVer("1.1");
        cli.SetRcvdStream(&rcvd);
        for (int i = 0; i < count; ++i)
            cli.Get();
        cli.Close();
        benchmark::DoNotOptimize(rcvd.Size());
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_KeepAliveGets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepAliveGetsTls(benchmark::State& state) {
    const std::string url = Env("LP_BENCH_TLS_SMALL_URL");
    const std::string caFile = Env("LP_BENCH_CACERT");
    if (url.empty() || caFile.empty()) {
        state.SkipWithError("LP_BENCH_TLS_SMALL_URL or LP_BENCH_CACERT not set (run bench/https_vs_curl.sh)");
        return;
    }
    const int count = Count();
    for (auto _ : state) {
        TSslContext context;
        context.SetSslCAFile(caFile);
        const std::string version = Env("LP_BENCH_TLS");
        if (version == "1.2") context.SetSslVersionMethod(TSslVersionMethod::sslTLS_V1_2);
        if (version == "1.3") context.SetSslVersionMethod(TSslVersionMethod::sslTLS_V1_3);
        TSslHttpCli cli;
        cli.SetSslContext(&context);
        // A new connection starts with a look-up; a reused one does not.
        int connections = 0;
        cli.OnStateChange = [&](TObject*) {
            if (cli.State() == THttpState::httpDnsLookup) ++connections;
        };
        TDiscardStream rcvd;
        cli.SetURL(url);
        cli.SetRequestVer("1.1");
        cli.SetRcvdStream(&rcvd);
        for (int i = 0; i < count; ++i)
            cli.Get();
        if (connections != 1) {
            // A failure the calling script must see: no figure at all.
            std::fprintf(stderr, "bench_http: the GETs used %d connections, not one\n", connections);
            std::exit(1);
        }
        cli.Close();
        benchmark::DoNotOptimize(rcvd.Size());
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_KeepAliveGetsTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Http2Gets(benchmark::State& state) {
    const std::string url = Env("LP_BENCH_H2_URL");
    const std::string caFile = Env("LP_BENCH_CACERT");
    if (url.empty() || caFile.empty()) {
        state.SkipWithError("LP_BENCH_H2_URL or LP_BENCH_CACERT not set (run bench/http2_many_gets.sh)");
        return;
    }
    const int count = Count();
    for (auto _ : state) {
        TSslContext context;
        context.SetSslCAFile(caFile);
        context.SetSslVersionMethod(TSslVersionMethod::sslTLS_V1_3);
        TSslHttpCli cli;
        cli.SetSslContext(&context);
        cli.SetHttp2(THttp2Use::h2Alpn);
        int connections = 0;
        cli.OnStateChange = [&](TObject*) {
            if (cli.State() == THttpState::httpDnsLookup) ++connections;
        };
        TDiscardStream rcvd;
        cli.SetURL(url);
        cli.SetRcvdStream(&rcvd);
        for (int i = 0; i < count; ++i) {
            cli.Get();
            // Each request the next stream of the same session: 1, 3, 5...
            const THttp2Exchange* ex = cli.Http2Exchange();
            const std::int32_t stream = ex ? ex->Stream() : 0;
            if (cli.StatusCode() != 200 || cli.ExchangeProtocol() != "HTTP/2" || stream != 2 * i + 1) {
                std::fprintf(stderr, "bench_http: GET %d: status %d over %s on stream %d, not %d\n", i + 1,
                             cli.StatusCode(), cli.ExchangeProtocol().c_str(), stream, 2 * i + 1);
                std::exit(1);
            }
        }
        if (connections != 1) {
            std::fprintf(stderr, "bench_http: the HTTP/2 GETs used %d connections, not one\n", connections);
            std::exit(1);
        }
        cli.Close();
        benchmark::DoNotOptimize(rcvd.Size());
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Http2Gets)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Download(benchmark::State& state) {
    const std::string url = Env("LP_BENCH_BIG_URL");
    if (url.empty()) {
        state.SkipWithError("LP_BENCH_BIG_URL not set (run bench/http_vs_curl.sh)");
        return;
    }
    std::int64_t bytes = 0;
    for (auto _ : state) {
        THttpCli cli;
        TDiscardStream rcvd;
        cli.SetURL(url);
        cli.SetRcvdStream(&rcvd);
        cli.Get();
        bytes += rcvd.Size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
