// The per-message cost of a peer's send queue: queueing under its lock, handing the message to
// the writer thread and counting it out, with a link that writes nothing. Plain pushes, and
// answers that find room at once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/bounded_send_queue.h"
#include "net/message.h"

namespace {

using brivane::net::BoundedSendQueue;
using brivane::net::Message;

void RunPushes(benchmark::State& state, bool answers) {
    BoundedSendQueue queue;
    BoundedSendQueue::Link link;
    link.write = [](const Message&) { return true; };
    link.write_error = [] { return std::string(); };
    link.cut = [](const std::string&) {};
    queue.Start(link);
    const Message message{1, std::vector<uint8_t>(static_cast<std::size_t>(state.range(0)), 7)};
    for (auto _ : state) {
        const auto result = answers ? queue.PushAnswer([&message]() -> std::optional<Message> { return message; })
                                    : queue.Push(message);
        benchmark::DoNotOptimize(result);
        // Keeps the queue below its bound whatever the writer's pace.
        while (queue.UnsentBytes() > (1u << 20)) std::this_thread::yield();
    }
    while (queue.UnsentBytes() > 0) std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
}

void BM_SendQueuePush(benchmark::State& state) { RunPushes(state, false); }
void BM_SendQueuePushAnswer(benchmark::State& state) { RunPushes(state, true); }

}  // namespace

BENCHMARK(BM_SendQueuePush)->Arg(64)->Arg(16 * 1024)->UseRealTime();
BENCHMARK(BM_SendQueuePushAnswer)->Arg(64)->Arg(16 * 1024)->UseRealTime();
