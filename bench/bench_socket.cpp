// Loopback throughput of a TWSocket sender and receiver beside a plain blocking socket
// pair, in the same run. Each side runs on its own thread in both cases. The TWSocket
// sender offers the system one send-chain block per send (1460 bytes by default); the
// argument sets the block size, and for the plain pair the size of each send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Messaging.h"
#include "socket/TWSocket.h"

using namespace lp;

namespace {

// 64 MiB, or 67,108,864 bytes. In blocks of 1460 that is 45,964 full sends and a last one of 1424,
// if the system takes each send whole.
constexpr std::int64_t kBytes = 64ll << 20; // per iteration

// Waits once with a limit of 50, then empties the calling thread's queue, since one wake-up can
// stand for several messages. Callers test their own end condition between calls.
void Pump() {
    MsgWaitForInput(50);
    MSG m;
    while (PeekMessageA(m, 0, 0, 0, PM_REMOVE))
        DispatchMessageA(m);
}

// The listener, the connection and the receiver thread are made anew in each iteration, so their
// cost is part of the time measured, as it is in BM_TWSocketPair.
void BM_PlainBlockingPair(benchmark::State& state) {
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so bind picks a free one; getsockname then writes it back into a,
        // which connect uses below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(lfd, 1);
        socklen_t len = sizeof a;
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        // The socket listens before this thread starts, so the connect below can complete from the
        // backlog even if accept has not run yet.
        std::thread receiver([&] {
            int fd = ::accept(lfd, nullptr, nullptr);
            std::vector<char> buf(65536);
            std::int64_t got = 0;
            while (got < kBytes) {
                ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += n;
            }
            ::close(fd);
        });
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        std::vector<char> data(block, 'x');
        std::int64_t sent = 0;
        while (sent < kBytes) {
            // The last send is cut to what is left of kBytes, and a partial send just adds the n
            // bytes taken. MSG_NOSIGNAL turns a closed peer into an error return instead of
            // SIGPIPE.
            ssize_t n = ::send(fd, data.data(), std::min<std::int64_t>(block, kBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
        // Joining before the closes keeps the time running until the receiver has read everything,
        // not just until the last send was accepted.
        receiver.join();
        ::close(fd);
        ::close(lfd);
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_TWSocketPair(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Zero means that the receiver does not listen yet; the sending thread spins on it before
        // it connects.
        std::atomic<int> port{0};
        std::atomic<bool> done{false};
        // Both receiving sockets are created, pumped and destroyed on this thread, because their
        // events arrive through the message queue that Pump empties.
        std::thread receiver([&] {
            TWSocket server;
            TWSocket conn;
            std::vector<char> buf(65536);
            std::int64_t got = 0;
            server.SetAddr("127.0.0.1");
            server.SetPort("0");
            server.OnSessionAvailable = [&](TObject*, std::uint16_t) { conn.Dup(server.Accept()); };
            conn.OnDataAvailable = [&](TObject*, std::uint16_t) {
                int n = conn.Receive(buf.data(), static_cast<int>(buf.size()));
                if (n > 0) got += n;
            };
            server.Listen();
            // Port "0" was requested, so the real number is known only after Listen; storing it
            // releases the waiting sender.
            port = std::stoi(server.GetXPort());
            while (got < kBytes)
                Pump();
            done = true;
        });
        while (port == 0)
            std::this_thread::yield();
        TWSocket client;
        client.SetBufSize(block);
        std::vector<char> chunk(65536, 'x');
        std::int64_t queued = 0;
        // Hands over the next chunk of up to 65536 bytes: first on connecting, then each time the
        // previous data is reported sent. The 64 MiB make exactly 1024 chunks, after which it does
        // nothing.
        auto more = [&] {
            if (queued >= kBytes) return;
            int n = static_cast<int>(std::min<std::int64_t>(chunk.size(), kBytes - queued));
            queued += n;
            client.Send(chunk.data(), n);
        };
        client.OnSessionConnected = [&](TObject*, std::uint16_t) { more(); };
        client.OnDataSent = [&](TObject*, std::uint16_t) { more(); };
        client.SetAddr("127.0.0.1");
        client.SetPort(std::to_string(port.load()));
        client.Connect();
        // The client sends from its own events, so this thread has to keep pumping until the
        // receiver has counted all bytes.
        while (!done)
            Pump();
        receiver.join();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

} // namespace

BENCHMARK(BM_PlainBlockingPair)
    ->Arg(1460)
    ->Arg(16384)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TWSocketPair)->Arg(1460)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
