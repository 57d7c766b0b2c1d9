/*
 * Asks a resolver for the address behind a payment code and decides whether to believe the reply.
 * Each attempt makes a random challenge, exchanges one HTTP request on a new connection, checks
 * the JSON answer, compares its expiry with the height of the user's own node, and decodes the
 * address for the current network. ResolverReplyReader bounds the reply while it arrives. Only a
 * failed exchange or an expired answer leads to another attempt; other failures leave the loop as
 * exceptions.
 */
#include "cli/paycode_resolver.h"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cli/http_message.h"
#include "cli/rpc_call.h"
#include "config/current_network.h"
#include "crypto/address.h"
#include "crypto/destination.h"
#include "net/socket.h"
#include "util/base64.h"
#include "util/json_number.h"
#include "util/random.h"

namespace brivane::cli {
namespace {

using nlohmann::json;

// 16 bytes become 24 characters of padded base64.
constexpr std::size_t kChallengeBytes = 16;
// Only a wish sent along with the request; CheckResolverAnswer does not compare the returned
// heights with it.
constexpr uint64_t kRequestedExpiryDeltaBlocks = 12;
constexpr std::size_t kReceiveChunk = 2048;

// A fresh challenge as base64 text. Missing randomness ends the run: it is never retried.
std::string FreshChallenge() {
    std::array<uint8_t, kChallengeBytes> bytes{};
    std::string error;
    if (!util::GetRandomBytes(bytes.data(), bytes.size(), &error)) {
        throw std::runtime_error(error.empty() ? "secure randomness unavailable" : error);
    }
    return util::Base64Encode(bytes);
}

json ResolverRequest(const std::string& payment_code, const std::string& challenge) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    json params = json::object();
    params["challenge_b64"] = challenge;
    params["client_time_unix"] = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    params["payment_code"] = payment_code;
    params["requested_expiry_delta_blocks"] = kRequestedExpiryDeltaBlocks;
    return MakeRpcRequest("resolvepaymentcode", std::move(params));
}

// One connection, one request, one bounded reply. The resolver gets no credential of any kind.
json ExchangeWithResolver(const ResolverEndpoint& endpoint, const json& request,
                          std::chrono::milliseconds timeout) {
    net::Socket socket;
    if (!socket.Connect(endpoint.host, endpoint.port, /*quiet=*/false)) {
        throw std::runtime_error("failed to connect to resolver");
    }
    (void)socket.SetTimeouts(static_cast<int>(timeout.count()));  // without them the reads just block longer
    const std::string text = BuildHttpPost(endpoint.host, endpoint.port, request.dump(), std::nullopt);
    if (!socket.SendAll(text.data(), text.size())) {
        throw std::runtime_error("failed to send resolver request");
    }
    ResolverReplyReader reader;
    std::array<char, kReceiveChunk> chunk{};
    for (;;) {
        const int64_t n = socket.Recv(chunk.data(), chunk.size());
        // The test of n must come first, as a negative n cast to size_t would give a huge view.
        // Ending on n <= 0 is no error by itself: Body or the JSON parse refuses a reply that was
        // cut short.
        if (n <= 0 || reader.Add(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
            break;
        }
    }
    // A parse error is thrown from inside the exchange and so is retried like a lost connection.
    // The HTTP status is not looked at: an error status with a JSON body goes on to
    // CheckResolverAnswer.
    return json::parse(reader.Body());
}

// Holds its own copy of the result object. The address in it is only known to be present; its type
// and network are checked in ResolvePaymentCode.
struct CheckedAnswer {
    json result;
    uint64_t expiry_height = 0;
};

// The checks that make the answer the one to this attempt's request. Never retried: a resolver
// that answers wrongly once is not asked again.
CheckedAnswer CheckResolverAnswer(const json& reply, const std::string& challenge) {
    if (!reply.is_object()) {
        throw std::runtime_error("resolver response missing result object");
    }
    // The key alone counts, so even "error": null is a refusal.
    if (reply.contains("error")) {
        throw std::runtime_error("resolver error: " + reply["error"].dump());
    }
    if (!reply.contains("result") || !reply["result"].is_object()) {
        throw std::runtime_error("resolver response missing result object");
    }
    const json& result = reply["result"];
    if (!result.contains("address")) {
        throw std::runtime_error("resolver response missing result.address");
    }
    // The type test has to precede get_ref below, which throws a JSON type error for anything but
    // a string.
    if (!result.contains("challenge_b64") || !result["challenge_b64"].is_string()) {
        throw std::runtime_error("resolver response missing result.challenge_b64");
    }
    // Compares the base64 text itself, so the resolver must return it character for character.
    if (result["challenge_b64"].get_ref<const std::string&>() != challenge) {
        throw std::runtime_error("resolver response challenge mismatch");
    }
    if (!result.contains("issued_height") || !result.contains("expiry_height")) {
        throw std::runtime_error("resolver response missing issued/expiry height");
    }
    const std::optional<uint64_t> issued = util::JsonWholeNumber<uint64_t>(result["issued_height"]);
    if (!issued) {
        throw std::runtime_error("resolver response has invalid issued_height");
    }
    const std::optional<uint64_t> expiry = util::JsonWholeNumber<uint64_t>(result["expiry_height"]);
    // Equal heights are accepted; issued 100 with expiry 99 is not.
    if (!expiry || *expiry < *issued) {
        throw std::runtime_error("resolver response has invalid expiry_height");
    }
    return CheckedAnswer{result, *expiry};
}

// Called outside the try block of ResolvePaymentCode, so a node failure ends the run without a
// retry.
uint64_t QueryNodeHeight(const CliOptions& options) {
    const json reply = CallRpc(options, MakeRpcRequest("getblockcount", json::object()));
    if (reply.is_object() && reply.contains("error")) {
        throw std::runtime_error("unable to query local node height: " + reply["error"].dump());
    }
    if (!reply.is_object() || !reply.contains("result")) {
        throw std::runtime_error("unable to query local node height: missing result");
    }
    const std::optional<uint64_t> height = util::JsonWholeNumber<uint64_t>(reply["result"]);
    if (!height) {
        throw std::runtime_error("unable to query local node height: height out of range");
    }
    return *height;
}

// An answer stays good while the node's height is at most one above its expiry height.
bool Expired(uint64_t node_height, uint64_t expiry_height) {
    // The first comparison keeps the unsigned subtraction from wrapping. With expiry 100, heights
    // up to 101 are good and 102 is expired. Testing against expiry_height + 1 instead would
    // overflow at the largest value.
    return node_height > expiry_height && node_height - expiry_height > 1;
}

}  // namespace

bool ResolverReplyReader::Add(std::string_view chunk) {
    buffer_.append(chunk);
    if (!header_end_) {
        // Checked before the search, so body bytes that arrive together with the end of the
        // headers count too.
        if (buffer_.size() > kResolverMaxHeaderBytes) {
            throw std::runtime_error("resolver response headers too large");
        }
        header_end_ = FindHeaderEnd(buffer_);
        if (!header_end_) {
            return false;
        }
        // Only the header block is passed on, so text in the body cannot supply the length.
        const std::optional<int> length = ParseContentLength(std::string_view(buffer_).substr(0, *header_end_));
        if (!length) {
            throw std::runtime_error("missing resolver Content-Length");
        }
        // Must come before the cast, which would turn -1 into an enormous size.
        if (*length < 0) {
            throw std::runtime_error("invalid resolver Content-Length");
        }
        content_length_ = static_cast<std::size_t>(*length);
        if (content_length_ > kResolverMaxBodyBytes) {
            throw std::runtime_error("resolver response too large");
        }
    }
    // Limits what really arrived, whatever length was announced.
    if (buffer_.size() > *header_end_ + kResolverMaxBodyBytes) {
        throw std::runtime_error("resolver response too large");
    }
    // Cannot wrap, as the buffer never shrinks below the header end. With headers of 120 bytes and
    // a length of 50, the reply is complete at 170.
    return buffer_.size() - *header_end_ >= content_length_;
}

std::string ResolverReplyReader::Body() const {
    if (!header_end_) {
        throw std::runtime_error("invalid resolver response");
    }
    // substr stops at the end of the buffer, so a connection closed early gives a shorter body,
    // not an exception here.
    return buffer_.substr(*header_end_, content_length_);
}

ResolvedAddress ResolvePaymentCode(const CliOptions& options, const std::string& payment_code,
                                   const ResolverEndpoint& endpoint, const ResolverLimits& limits) {
    const std::string hrp = config::CurrentNetworkConfig().hrp;
    // Needs no end condition because the last attempt always returns or throws. With max_retries
    // 1, attempts 0 and 1 run.
    for (uint32_t attempt = 0;; ++attempt) {
        const bool last_attempt = attempt >= limits.max_retries;
        // Made anew each time, so an answer to an earlier attempt cannot pass for this one.
        const std::string challenge = FreshChallenge();
        const json request = ResolverRequest(payment_code, challenge);
        json reply;
        // Covers the exchange alone, which keeps the checks below from being retried.
        try {
            reply = ExchangeWithResolver(endpoint, request, limits.timeout);
        } catch (const std::exception&) {
            if (last_attempt) {
                throw;
            }
            continue;
        }
        const CheckedAnswer answer = CheckResolverAnswer(reply, challenge);
        // The only request the own node sees before the answer has passed every check.
        const uint64_t height = QueryNodeHeight(options);
        if (Expired(height, answer.expiry_height)) {
            if (last_attempt) {
                throw std::runtime_error("resolver response expired; retry resolution");
            }
            continue;
        }
        // Throws a JSON type error when the address is not a string.
        const std::string address = answer.result["address"].get<std::string>();
        crypto::Destination destination;
        // The decoded destination is not used further; what matters is that the text decodes under
        // this network's prefix.
        if (!crypto::DecodeAddress(address, hrp, &destination)) {
            throw std::runtime_error("resolver returned invalid address");
        }
        return ResolvedAddress{address, answer.expiry_height};
    }
}

}  // namespace brivane::cli
