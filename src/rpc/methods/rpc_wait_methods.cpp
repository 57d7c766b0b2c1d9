// The three waits: each tests its condition against the chain afresh, then sleeps one poll
// interval without holding any lock, until the condition holds, its timeout passes or the
// server is asked to stop. A stop ends a wait like a timeout does: with the current state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "node/block_index.h"
#include "node/chain_state.h"
#include "rpc/json_params.h"
#include "rpc/rpc_server.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A wait's time limit in milliseconds; 0 means none.
class WaitDeadline {
public:
    explicit WaitDeadline(uint64_t timeout_ms) : start_(Clock::now()), timeout_ms_(timeout_ms) {}

    // True at the first test at which the whole timeout has passed. Compared in milliseconds
    // plus the remainder, so a huge timeout never wraps into a short one.
    [[nodiscard]] bool Passed() const {
        if (timeout_ms_ == 0) return false;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
        const auto elapsed_ns = static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed);
        return elapsed_ns / 1'000'000 >= timeout_ms_;
    }

private:
    Clock::time_point start_;
    uint64_t timeout_ms_;
};

constexpr char kTimeoutOutOfRange[] = "timeout out of range";
constexpr char kHeightOutOfRange[] = "height out of range";

// A timeout in milliseconds, in every form the waits take it.
uint64_t Timeout(const Json& value) { return ParamNumber<uint64_t>(value, kTimeoutOutOfRange); }

// The timeout of an object's params: "timeout_ms" when present, else "timeout", else none.
uint64_t ObjectTimeout(const Json& params) {
    if (params.contains("timeout_ms")) return Timeout(params["timeout_ms"]);
    if (params.contains("timeout")) return Timeout(params["timeout"]);
    return 0;
}

Json TipJson(const std::optional<node::BlockIndexInfo>& tip) {
    Json result = Json::object();
    result["hash"] = tip ? tip->hash_hex : std::string();
    result["height"] = tip ? tip->height : 0;
    return result;
}

}  // namespace

Json RpcServer::HandleWaitForNewBlock(const Json& params) {
    uint64_t timeout_ms = 0;
    if (params.is_array() && !params.empty()) {
        timeout_ms = Timeout(params[0]);
    } else if (params.is_object()) {
        timeout_ms = ObjectTimeout(params);
    }
    const std::optional<node::BlockIndexInfo> entry_tip = chain.GetTipInfo();
    const std::string start_hash = entry_tip ? entry_tip->hash_hex : std::string();
    const WaitDeadline deadline(timeout_ms);
    for (;;) {
        const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
        if (tip && (start_hash.empty() || tip->hash_hex != start_hash)) break;
        if (deadline.Passed()) break;
        if (!SleepOnePollUnlessStopping()) break;
    }
    return TipJson(chain.GetTipInfo());
}

Json RpcServer::HandleWaitForBlockHeight(const Json& params) {
    uint64_t height = 0;
    uint64_t timeout_ms = 0;
    if (params.is_array()) {
        if (!params.empty()) height = ParamNumber<uint64_t>(params[0], kHeightOutOfRange);
        if (params.size() > 1) timeout_ms = Timeout(params[1]);
    } else if (params.is_object()) {
        if (params.contains("height")) height = ParamNumber<uint64_t>(params["height"], kHeightOutOfRange);
        timeout_ms = ObjectTimeout(params);
    } else {
        throw std::runtime_error("waitforblockheight expects params.height");
    }
    const WaitDeadline deadline(timeout_ms);
    for (;;) {
        const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
        if (tip && tip->height >= height) break;
        if (deadline.Passed()) break;
        if (!SleepOnePollUnlessStopping()) break;
    }
    return TipJson(chain.GetTipInfo());
}

Json RpcServer::HandleWaitForBlock(const Json& params) {
    std::string hash;
    uint64_t timeout_ms = 0;
    if (params.is_array()) {
        if (!params.empty()) hash = params[0].get<std::string>();
        if (params.size() > 1) timeout_ms = Timeout(params[1]);
    } else if (params.is_object()) {
        if (params.contains("hash")) hash = params["hash"].get<std::string>();
        timeout_ms = ObjectTimeout(params);
    }
    if (hash.empty()) throw std::runtime_error("waitforblock expects params.hash");

    const WaitDeadline deadline(timeout_ms);
    std::optional<node::BlockIndexInfo> entry;
    for (;;) {
        entry = chain.FindBlockIndexInfo(hash);
        if (entry && entry->in_active_chain) break;
        if (deadline.Passed()) break;
        if (!SleepOnePollUnlessStopping()) break;
    }
    Json result = Json::object();
    result["found"] = entry.has_value() && entry->in_active_chain;
    result["hash"] = hash;
    result["height"] = entry ? entry->height : 0;
    return result;
}

}  // namespace brivane::rpc
