/*
 * Runs each handshake on its own thread within a total and a per-host limit, tracking it by token.
 * TryStart takes the slot under the mutex and spawns outside it; Finish returns the slot, and
 * CloseAndJoinAll closes the sessions before waiting for the threads.
 */
#include "net/peer_listener_handshakes.h"

#include <utility>
#include <vector>

namespace brivane::net {

namespace {

// Runs `on_exit` when the scope ends, also by an exception.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F on_exit) : on_exit_(std::move(on_exit)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { on_exit_(); }

private:
    F on_exit_;
};

}  // namespace

bool InboundHandshakes::TryStart(const std::string& host, std::shared_ptr<PeerSession> session, Task task) {
    uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        if (slots_.size() >= max_total_) return false;
        std::size_t& from_host = per_host_[host];
        // A refusal leaves no zero count behind: an entry just created by the lookup is 0 and
        // passes.
        if (from_host >= kMaxPerHost) return false;
        ++from_host;
        token = next_token_++;
        slots_.emplace(token, Slot{host, std::move(session)});
    }
    const bool started = threads_.Spawn([this, token, task = std::move(task)] {
        const std::function<void()> end_handshake = [this, token] { Finish(token); };
        // Covers tasks that throw or never call `end_handshake`. After an early call the token is
        // gone, and tokens are not reused, so this second Finish frees nobody else's slot.
        const ScopeExit release(end_handshake);
        task(end_handshake);
    });
    // The lambda never ran, so its scope guard cannot free the slot.
    if (!started) Finish(token);
    return started;
}

void InboundHandshakes::Finish(uint64_t token) {
    // Moved out so that the session reference is dropped after the lock is released.
    std::shared_ptr<PeerSession> session;
    std::lock_guard lock(mutex_);
    const auto it = slots_.find(token);
    if (it == slots_.end()) return;
    session = std::move(it->second.session);
    const auto count = per_host_.find(it->second.host);
    if (count != per_host_.end() && --count->second == 0) per_host_.erase(count);
    slots_.erase(it);
}

void InboundHandshakes::CloseAndJoinAll() {
    std::vector<std::shared_ptr<PeerSession>> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, slot] : slots_) running.push_back(slot.session);
    }
    for (const auto& session : running) session->Close();
    // Must wait without the mutex, because ending threads need it in Finish.
    threads_.WaitAll();
}

std::size_t InboundHandshakes::Running() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

}  // namespace brivane::net
