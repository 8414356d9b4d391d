// Post-to-dispatch throughput of the messaging layer and the component dispatch, on one
// thread and across threads, with the heap allocations per message counted.
#include <benchmark/benchmark.h>

// Counting allocator: replacing the global operators is the point here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "dispatch/IcsWndControl.h"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace lp;

namespace {

class TBenchControl : public TIcsWndControl {
public:
    UINT id = 0;
    std::uint64_t count = 0;
    void HandleMessage(TMessage& msg) override {
        if (msg.Msg == id)
            ++count;
        else
            TIcsWndControl::HandleMessage(msg);
    }

protected:
    int MessageIdCount() override { return TIcsWndControl::MessageIdCount() + 1; }
    void ReserveMessageIds() override {
        TIcsWndControl::ReserveMessageIds();
        id = Handler()->RegisterMessageId(this);
    }
    void ReleaseMessageIds() override {
        Handler()->UnregisterMessageId(id);
        TIcsWndControl::ReleaseMessageIds();
    }
};

// One post and one dispatch per iteration, on the owning thread.
void BM_SameThreadRoundTrip(benchmark::State& state) {
    TBenchControl c;
    HWND h = c.WindowHandle();
    MSG m;
    for (int i = 0; i < 1000; ++i) { // warm up the queue's storage
        PostMessageA(h, c.id, 0, 0);
        PeekMessageA(m, 0, 0, 0, PM_REMOVE);
        DispatchMessageA(m);
    }
    std::uint64_t allocs0 = g_allocs.load();
    for (auto _ : state) {
        PostMessageA(h, c.id, 0, 0);
        PeekMessageA(m, 0, 0, 0, PM_REMOVE);
        DispatchMessageA(m);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_msg"] =
        static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SameThreadRoundTrip);

// Batches of posts then a drain, on the owning thread.
void BM_SameThreadBatch(benchmark::State& state) {
    TBenchControl c;
    HWND h = c.WindowHandle();
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) PostMessageA(h, c.id, i, 0);
        c.ProcessPendingMessages();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SameThreadBatch)->Arg(64)->Arg(1024);

// Another thread posts; this thread waits and dispatches.
void BM_CrossThread(benchmark::State& state) {
    TBenchControl c;
    HWND h = c.WindowHandle();
    const std::uint64_t perIteration = 10000;
    std::uint64_t allocs0 = g_allocs.load();
    for (auto _ : state) {
        std::uint64_t target = c.count + perIteration;
        std::thread poster([&] {
            for (std::uint64_t i = 0; i < perIteration; ++i)
                while (!PostMessageA(h, c.id, 0, 0)) std::this_thread::yield();
        });
        while (c.count < target) {
            MsgWaitForInput(100);
            c.ProcessPendingMessages();
        }
        poster.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
    // Includes the poster thread's own start-up allocations.
    state.counters["allocs_per_msg"] = static_cast<double>(g_allocs.load() - allocs0) /
                                       static_cast<double>(state.iterations() * perIteration);
}
BENCHMARK(BM_CrossThread)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
