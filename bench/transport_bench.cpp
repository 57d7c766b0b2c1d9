// The encrypted transport over loopback TCP: complete handshakes per second (connect, ML-KEM
// exchange, both signatures, Finished in each direction) and the throughput of sealed frames
// against plain frames of the same size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/chacha20poly1305.h"
#include "crypto/dilithium_key.h"
#include "net/framed_connection.h"
#include "net/frame.h"
#include "net/transport.h"

namespace {

using brivane::crypto::BPqDilithiumKey;
using brivane::net::FramedConnection;
using brivane::net::Message;
using brivane::net::MessageType;
using brivane::net::Transport;
using brivane::net::TransportAuthContext;

const BPqDilithiumKey& Identity(int which) {
    static const BPqDilithiumKey keys[2] = {BPqDilithiumKey::Generate(), BPqDilithiumKey::Generate()};
    return keys[which];
}

// A listener on a free loopback port; false, with the benchmark marked as failed, when there is none.
bool ListenOnLoopback(FramedConnection& listener, benchmark::State& state) {
    if (listener.Listen("127.0.0.1", 0, 16)) return true;
    state.SkipWithError("listen failed");
    return false;
}

TransportAuthContext Context(const BPqDilithiumKey& identity) {
    TransportAuthContext context;
    context.protocol_version = 5;
    context.initiator_services = 1;
    context.responder_services = 1;
    context.initiator_encrypt_request = 1;
    context.identity_key = &identity;
    return context;
}

struct Link {
    std::unique_ptr<Transport> client;
    std::unique_ptr<Transport> server;
};

// A connected pair over loopback, handshaken when `encrypted`; empty pointers on failure.
Link Connect(FramedConnection& listener, bool encrypted) {
    FramedConnection client;
    if (!client.Connect("127.0.0.1", listener.GetSocket().GetLocalPort())) return {};
    FramedConnection server = listener.Accept(5000);
    if (!server.IsOpen()) return {};
    Link link{std::make_unique<Transport>(std::move(client)), std::make_unique<Transport>(std::move(server))};
    bool server_ok = false;
    std::thread responder([&] {
        const TransportAuthContext context = Context(Identity(1));
        server_ok = link.server->Handshake(false, encrypted, &context);
    });
    const TransportAuthContext context = Context(Identity(0));
    const bool client_ok = link.client->Handshake(true, encrypted, &context);
    responder.join();
    if (!client_ok || !server_ok) return {};
    return link;
}

void BM_TransportHandshake(benchmark::State& state) {
    FramedConnection listener;
    if (!ListenOnLoopback(listener, state)) return;
    Identity(0);  // key generation is not part of a handshake
    for (auto _ : state) {
        Link link = Connect(listener, true);
        if (!link.client) {
            state.SkipWithError("handshake failed");
            return;
        }
        benchmark::DoNotOptimize(link.client.get());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("handshakes/s = items_per_second");
}
BENCHMARK(BM_TransportHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration sends a batch of frames and waits until the receiving thread has them all.
// The frame layer passes at most 512 frames per second and direction, so a fresh link is set
// up (outside the timed region) before each link has carried 256 frames.
constexpr uint64_t kFramesPerBatch = 64;
constexpr uint64_t kBatchesPerLink = 4;

void FrameThroughput(benchmark::State& state, bool encrypted) {
    const auto size = static_cast<std::size_t>(state.range(0));
    FramedConnection listener;
    if (!ListenOnLoopback(listener, state)) return;
    const Message message{static_cast<uint16_t>(MessageType::Block), std::vector<uint8_t>(size, 0x5a)};

    Link link;
    std::thread receiver;
    std::atomic<uint64_t> received{0};
    uint64_t sent = 0;
    uint64_t batches_on_link = kBatchesPerLink;
    const auto retire = [&] {
        if (!link.client) return;
        link.client->Close();
        link.server->Close();
        receiver.join();
        link = Link{};
    };

    for (auto _ : state) {
        if (batches_on_link == kBatchesPerLink) {
            state.PauseTiming();
            retire();
            link = Connect(listener, encrypted);
            if (!link.client) {
                state.SkipWithError("link set-up failed");
                state.ResumeTiming();
                break;
            }
            received = 0;
            sent = 0;
            batches_on_link = 0;
            receiver = std::thread([&received, server = link.server.get()] {
                Message in;
                while (server->Receive(&in)) {
                    received.fetch_add(1, std::memory_order_release);
                    received.notify_one();
                }
            });
            state.ResumeTiming();
        }
        for (uint64_t i = 0; i < kFramesPerBatch; ++i) {
            if (!link.client->Send(message)) {
                state.SkipWithError("send failed");
                break;
            }
        }
        sent += kFramesPerBatch;
        for (uint64_t seen = received.load(std::memory_order_acquire); seen < sent;
             seen = received.load(std::memory_order_acquire))
            received.wait(seen);
        ++batches_on_link;
    }
    retire();
    const auto frames = static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFramesPerBatch);
    state.SetBytesProcessed(frames * static_cast<int64_t>(size));
    state.SetItemsProcessed(frames);
}

void BM_SealedFrameThroughput(benchmark::State& state) { FrameThroughput(state, true); }
void BM_PlainFrameThroughput(benchmark::State& state) { FrameThroughput(state, false); }

// The cost of the sealed-frame path itself, free of cross-thread scheduling: one thread sends a
// frame and receives it at the other end of the link, so each frame is sealed, written, read
// and opened once. Compare with BM_AeadSealThenOpen, the cipher alone on the same bytes (one
// in-place seal and one in-place open per frame): the difference is the frame layer, the copies
// and the system calls each way. The plain round trip shows what the link alone costs.
void FrameRoundTrip(benchmark::State& state, bool encrypted) {
    const auto size = static_cast<std::size_t>(state.range(0));
    FramedConnection listener;
    if (!ListenOnLoopback(listener, state)) return;
    const Message message{static_cast<uint16_t>(MessageType::Block), std::vector<uint8_t>(size, 0x5a)};
    Message in;
    Link link;
    uint64_t frames_on_link = 0;
    for (auto _ : state) {
        // Within the frame layer's rate limit, with room to spare.
        if (!link.client || frames_on_link == 256) {
            state.PauseTiming();
            link = Connect(listener, encrypted);
            frames_on_link = 0;
            state.ResumeTiming();
            if (!link.client) {
                state.SkipWithError("link set-up failed");
                break;
            }
        }
        if (!link.client->Send(message) || !link.server->Receive(&in)) {
            state.SkipWithError("round trip failed");
            break;
        }
        ++frames_on_link;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_SealedFrameRoundTrip(benchmark::State& state) { FrameRoundTrip(state, true); }
void BM_PlainFrameRoundTrip(benchmark::State& state) { FrameRoundTrip(state, false); }
BENCHMARK(BM_SealedFrameRoundTrip)->Arg(16 * 1024);
BENCHMARK(BM_PlainFrameRoundTrip)->Arg(16 * 1024);

void BM_AeadSealThenOpen(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<uint8_t> key(32, 0x11);
    const std::vector<uint8_t> nonce(12, 0);
    std::vector<uint8_t> buffer(size + brivane::crypto::kChaCha20Poly1305TagSize, 0x5a);
    const auto data = std::span(buffer).first(size);
    const auto tag = std::span(buffer).last<brivane::crypto::kChaCha20Poly1305TagSize>();
    for (auto _ : state) {
        brivane::crypto::ChaCha20Poly1305SealInPlace(key, nonce, {}, data, tag);
        if (!brivane::crypto::ChaCha20Poly1305OpenInPlace(key, nonce, {}, data, tag)) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSealThenOpen)->Arg(16 * 1024);

constexpr int64_t kLargestSealedPayload = brivane::net::kMaxFramePayload - brivane::net::kEncryptedOverhead;
BENCHMARK(BM_SealedFrameThroughput)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024)->Arg(kLargestSealedPayload)->UseRealTime();
BENCHMARK(BM_PlainFrameThroughput)->Arg(1024)->Arg(16 * 1024)->Arg(256 * 1024)->Arg(kLargestSealedPayload)->UseRealTime();

}  // namespace
