#ifndef BRIVANE_NODE_CHAIN_WORKER_H
#define BRIVANE_NODE_CHAIN_WORKER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace brivane::node {

// The one thread that connects blocks delivered by peers to the chain. The block sync manager
// hands it work (under its own lock) and wakes it; each wake-up runs the pass once, and the pass
// returns only when it finds no work left. A wake-up that comes while a pass runs makes the next
// pass run, so no hand-over is missed. Receive threads only wake it: none waits for it.
class ChainWorker {
public:
    // Takes every piece of work waiting, and returns when there is none (or a stop is requested).
    using Pass = std::function<void(std::stop_token)>;

    ChainWorker() = default;
    ~ChainWorker() { Stop(); }
    ChainWorker(const ChainWorker&) = delete;
    ChainWorker& operator=(const ChainWorker&) = delete;

    // Starts the thread; one left by an earlier Start is stopped and joined first.
    void Start(Pass pass);
    // Makes the pass run (again) soon. Any thread, any lock held: wake_mutex is innermost.
    void Wake();
    // Asks the pass to stop (it ends after the block it is connecting) without waiting.
    void RequestStop() { thread.request_stop(); }
    // Asks the pass to stop and joins the thread; nothing when it is not running.
    void Stop();

private:
    void Run(const std::stop_token& stop, const Pass& pass);

    // Innermost of the block sync manager's locks: guards `woken` only, and nothing is called
    // while it is held.
    std::mutex wake_mutex;
    std::condition_variable_any wake_cv;
    bool woken = false;
    // Declared last: joined before the members it reads go.
    std::jthread thread;
};

}  // namespace brivane::node

#endif  // BRIVANE_NODE_CHAIN_WORKER_H
