// Download throughput over TLS from nginx (started here on a loopback port): TSslWSocket with
// several sizes of the data path (BIO pair halves / largest read: 4096/8192, 16 KiB/16 KiB and
// the default 64 KiB/64 KiB), against curl, in one run with the repetitions interleaved at
// random; compare the medians.
//
//   build/bench/bench_tlssock [--benchmark_repetitions=N]   (LP_BENCH_MIB sets the size, default 512)
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Messaging.h"
#include "socket/TSslWSocket.h"
#include "tests/socket/TlsPeerServers.h"

using namespace lp;
using namespace lp::test;

namespace {

// State shared by all downloads: SetUpEnv fills it once before any benchmark runs, and main takes
// it down in order at the end.
struct TBenchEnv {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Nginx> nginx;
    std::string cert, key;
    std::uint64_t size = 0;
};
TBenchEnv g_env;

// Runs one shell command with its output dropped; only exit status 0 counts as success. The
// redirection binds to the last command of a compound line, so pass a single one.
bool RunQuiet(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Prepares the folder, the certificate, the server and the file to download, in that order,
// because the server is started with the certificate and big.bin goes into its www folder. False
// makes main stop before any benchmark is registered.
bool SetUpEnv() {
    g_env.dir = std::make_unique<TempDir>();
    const TempDir& d = *g_env.dir;
    g_env.cert = d.File("cert.pem");
    g_env.key = d.File("key.pem");
    // One self-signed certificate, trusted by both clients as their anchor.
    if (!RunQuiet("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + g_env.key +
                  " -out " + g_env.cert + " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"))
        return false;
    const char* mib = std::getenv("LP_BENCH_MIB");
    // The size is given in MiB: the default 512 becomes 536,870,912 bytes.
    g_env.size = static_cast<std::uint64_t>(mib ? std::atoi(mib) : 512) << 20;
    g_env.nginx = std::make_unique<Nginx>();
    if (!g_env.nginx->Start(d, g_env.cert, g_env.key)) return false;
    // Incompressible content, made quickly.
    FILE* f = std::fopen(g_env.nginx->WwwFile("big.bin").c_str(), "wb");
    if (!f) return false;
    // 131,072 words of 8 bytes make 1 MiB, so a size in whole MiB is met exactly, 512 blocks for
    // the default.
    std::vector<std::uint64_t> block(1 << 17);
    // This xorshift state must not start at zero, since zero would only yield zeros. It carries on
    // from block to block, so the blocks differ.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < g_env.size; done += block.size() * 8) {
        for (std::uint64_t& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        std::fwrite(block.data(), 8, block.size(), f);
    }
    return std::fclose(f) == 0;
}

// 13 selects TLS 1.3 and any other number TLS 1.2; CurlDownload makes the same choice, which keeps
// both sides on one version.
TSslVersionMethod Method(int tls) {
    return tls == 13 ? TSslVersionMethod::sslTLS_V1_3 : TSslVersionMethod::sslTLS_V1_2;
}

// One download through TSslWSocket; wall seconds from Connect to the close, or < 0 on failure.
double SocketDownload(int tls, int bioPairSize, int recvSize) {
    // Declared before the socket, which keeps a pointer to it, so it is destroyed after the
    // socket.
    TSslContext ctx;
    ctx.SetSslCAFile(g_env.cert);
    ctx.SetSslVersionMethod(Method(tls));
    TSslWSocket sock;
    sock.SetSslContext(&ctx);
    // The sizes are set before Connect; a bioPairSize of 0 or less leaves the socket's own
    // defaults.
    if (bioPairSize > 0) sock.SetSslBufferSizes(bioPairSize, recvSize);
    std::uint64_t got = 0;
    bool done = false;
    bool failed = false;
    std::vector<char> buf(1 << 16);
    // The request waits for a successful handshake. It is HTTP/1.0 without keep-alive, so the
    // server closes after the file, and that close is what ends the loop below.
    sock.OnSslHandshakeDone = [&](TObject*, std::uint16_t err, TX509Base*, bool&) {
        if (err != 0) {
            failed = true;
            return;
        }
        sock.SendStr("GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    };
    sock.OnDataAvailable = [&](TObject*, std::uint16_t) {
        int n;
        // Reads until Receive has nothing more to give, so one event can take many buffers.
        while ((n = sock.Receive(buf.data(), static_cast<int>(buf.size()))) > 0)
            got += static_cast<std::uint64_t>(n);
    };
    sock.OnSessionClosed = [&](TObject*, std::uint16_t) { done = true; };
    // Taken before Connect, so the connection and the handshake count, as they do in curl's
    // time_total.
    const auto start = std::chrono::steady_clock::now();
    sock.SetAddr("127.0.0.1");
    sock.SetPort(std::to_string(g_env.nginx->TlsPort()));
    sock.SetSslEnable(true);
    sock.Connect();
    while (!done) {
        MsgWaitForInput(100);
        MSG m;
        while (PeekMessageA(m, 0, 0, 0, PM_REMOVE))
            DispatchMessageA(m);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // got includes the response header, so a full download ends above size rather than equal to
    // it.
    return failed || got < g_env.size ? -1 : secs;
}

// One download by curl; its own total time, or < 0 on failure.
double CurlDownload(int tls) {
    const std::string v = tls == 13 ? "1.3" : "1.2";
    // Minimum and maximum version are the same, so curl cannot negotiate another. The body goes to
    // /dev/null, which leaves only the two numbers of -w on the pipe.
    const std::string cmd = "curl -s -o /dev/null --cacert " + g_env.cert + " --tlsv" + v + " --tls-max " + v +
                            " -w '%{time_total} %{size_download}' https://127.0.0.1:" +
                            std::to_string(g_env.nginx->TlsPort()) + "/big.bin";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    double secs = -1;
    unsigned long long size = 0;
    if (std::fscanf(p, "%lf %llu", &secs, &size) != 2) secs = -1;
    // pclose stands first so that it runs in every case and reaps the child; a failed exit status
    // or a short body voids the time.
    if (::pclose(p) != 0 || size < g_env.size) secs = -1;
    return secs;
}

// Passes on a time measured elsewhere, which is why the benchmarks use manual time. MB are 10^6
// bytes: 536,870,912 bytes in 0.5 s give about 1073.7 MB/s. A negative time marks the run as
// failed.
void Report(benchmark::State& state, double secs) {
    if (secs < 0) {
        state.SkipWithError("download failed");
        return;
    }
    state.SetIterationTime(secs);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(g_env.size) / 1e6 / secs);
}

void BM_Curl(benchmark::State& state) {
    for (auto _ : state)
        Report(state, CurlDownload(static_cast<int>(state.range(0))));
}

void BM_TSslWSocket(benchmark::State& state) {
    for (auto _ : state)
        Report(state, SocketDownload(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                     static_cast<int>(state.range(2))));
}

} // namespace

int main(int argc, char** argv) {
    // The defaults go right after the program name, ahead of the user's own flags, so a repetition
    // count given on the command line is parsed later and wins. Both strings must outlive args,
    // which holds pointers into them.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string reps = "--benchmark_repetitions=5";
    args.insert(args.begin() + 1, {interleave.data(), reps.data()});
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (!SetUpEnv()) {
        std::fprintf(stderr, "bench_tlssock: could not set up nginx and the certificate\n");
        return 1;
    }
    // Registers curl and three buffer sizes for each version, eight cases in all; at five
    // repetitions of one iteration that is 40 downloads. The name takes tls - 10, so 13 reads
    // "TLS1.3".
    for (int tls : {13, 12}) {
        benchmark::RegisterBenchmark(("curl/TLS1." + std::to_string(tls - 10)).c_str(), BM_Curl)
            ->Arg(tls)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        // BIO pair halves / largest read: smaller sizes first, then the default.
        for (auto [bio, rd] : {std::pair{4096, 8192}, std::pair{16384, 16384}, std::pair{65536, 65536}})
            benchmark::RegisterBenchmark(("TSslWSocket/TLS1." + std::to_string(tls - 10)).c_str(), BM_TSslWSocket)
                ->Args({tls, bio, rd})
                ->ArgNames({"tls", "bio", "recv"})
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The server goes before the folder that holds its certificate and files, and both go here
    // rather than during static destruction.
    g_env.nginx.reset();
    g_env.dir.reset();
    return 0;
}
