// Paying a payment code with brivo-cli between two real regtest nodes on loopback: the payee
// serves resolutions from a node without RPC authentication, the payer's node keeps its own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivod_process.h"
#include "cli/cli_process.h"
#include "config/network_config.h"
#include "config/network_id.h"
#include "e2e_util.h"
#include "wallet/payment_code.h"

namespace brivane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One brivo-cli run against `node` (its cookie is used when it wrote one).
CliResult Cli(const RpcNode& node, const std::vector<std::string>& command) {
    CliRun run;
    run.words = {"--network", "regtest", "--data-dir", node.data_dir().string(), "--rpc-port",
                 std::to_string(node.rpc_port())};
    run.words.insert(run.words.end(), command.begin(), command.end());
    run.timeout = kRpcReplyLimit;  // a payment or a block paying a wallet saves it: Argon2id
    return RunCli(run);
}

json Result(const RpcNode& node, const std::vector<std::string>& command) {
    const CliResult run = Cli(node, command);
    EXPECT_EQ(run.exit_code, 0) << command.front() << ": " << run.err;
    EXPECT_EQ(run.err, "") << command.front();
    return json::parse(run.out, nullptr, /*allow_exceptions=*/false);
}

uint64_t Height(const RpcNode& node) {
    const json count = Result(node, {"getblockcount"});
    return count.is_number_unsigned() ? count.get<uint64_t>() : 0;
}

TEST(PaycodeEndToEnd, PayerPaysThePayeesCodeThroughItsLoopbackResolver) {
    // B, the payee, answers unauthenticated resolutions on loopback; A, the payer, requires
    // authentication as every node does by default.
    RpcNode b({}, {"BRV_RPC_REQUIRE_AUTH=0"});
    RpcNode a({"--allow-generate", "--connect-peer", "127.0.0.1:" + std::to_string(b.p2p_port())});

    const json shown = Result(b, {"getpaymentcode"});
    const std::string code = shown.value("payment_code", "");
    ASSERT_EQ(code.size(), 8U + 128U) << shown.dump();
    EXPECT_TRUE(code.starts_with("rbrvpay1")) << code;
    const json decoded = Result(b, {"validatepaymentcode", code});
    EXPECT_EQ(decoded.value("kdf_id", 0), 1);
    EXPECT_EQ(decoded.value("network_id_le", uint64_t{0}), 1381388866U);
    EXPECT_EQ(decoded.value("valid", false), true);

    // Codes the node refuses: a changed checksum character, and a code of another network.
    std::string bad_checksum = code;
    bad_checksum.back() = bad_checksum.back() == 'a' ? 'b' : 'a';
    wallet::PaymentCode fields;
    ASSERT_TRUE(wallet::DecodePaymentCode(code, "", &fields, nullptr));
    fields.network_id = config::NetworkConfigFor(config::NetworkId::mainnet).magic;
    const std::string mainnet_code =
        wallet::EncodePaymentCode(fields, config::NetworkConfigFor(config::NetworkId::mainnet).hrp);
    for (const auto& [text, message] : {std::pair{bad_checksum, "checksum mismatch"},
                                        std::pair{mainnet_code, "network prefix mismatch"}}) {
        const CliResult refused = Cli(b, {"validatepaymentcode", text});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, "error: " + json({{"code", -32602}, {"message", message}}).dump() + "\n");
    }

    // A resolver that requires authentication refuses the payer, who sends it none: A itself
    // serves as such a resolver. Nothing is paid.
    const CliResult unauthorized =
        Cli(a, {"sendto", code, "1.5", "--resolver=127.0.0.1:" + std::to_string(a.rpc_port())});
    EXPECT_EQ(unauthorized.exit_code, 1);
    EXPECT_EQ(unauthorized.err, "brivo-cli: resolver error: {\"code\":-32651,\"message\":\"unauthorized\"}\n");
    EXPECT_EQ(unauthorized.out, "");

    // One mature coinbase output for A; only its block pays a wallet (each such block costs
    // Argon2id saves). B follows, so that its reservation expires above A's height.
    const std::string a_address = Result(a, {"getnewaddress"}).value("address", "");
    ASSERT_FALSE(a_address.empty());
    ASSERT_TRUE(Result(a, {"generatetoaddress", "1", a_address}).is_array());
    ASSERT_TRUE(Result(a, {"generatetoaddress", "100", RegtestAddress(7)}).is_array());
    ASSERT_TRUE(WaitForProgress([&] { return Height(b) == 101; }, [&] { return Height(b); }, kRelayStall))
        << Height(b);

    // The resolver reserves an address and saves its wallet (an Argon2id derivation) before it
    // answers: the client waits as long as for any call.
    const CliResult paid =
        Cli(a, {"sendto", code, "1.5", "--resolver=127.0.0.1:" + std::to_string(b.rpc_port()),
                "--resolver-timeout-ms=" + std::to_string(kRpcReplyLimit.count())});
    ASSERT_EQ(paid.exit_code, 0) << paid.err;
    const std::string prefix = "paycode_resolved paycode=" + code + " address=";
    ASSERT_TRUE(paid.err.starts_with(prefix)) << paid.err;
    const std::string address = paid.err.substr(prefix.size(), paid.err.find(' ', prefix.size()) - prefix.size());
    EXPECT_EQ(paid.err, prefix + address + " expiry_height=113 resolver_policy=local-only resolver=127.0.0.1:" +
                            std::to_string(b.rpc_port()) + "\n");
    const json sent = json::parse(paid.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(sent.value("accepted_to_mempool", false), true) << paid.out;
    EXPECT_NE(paid.out.find("\"accepted_to_mempool\": true"), std::string::npos);

    // The reserved address is B's own: once A mines the payment, B's balance shows it.
    ASSERT_TRUE(Result(a, {"generatetoaddress", "1", RegtestAddress(7)}).is_array());
    ASSERT_TRUE(WaitForProgress([&] { return Height(b) == 102; }, [&] { return Height(b); }, kRelayStall))
        << Height(b);
    // The block's scan into B's wallet saves it (an Argon2id derivation) before the balance shows.
    EXPECT_TRUE(WaitUntil([&] { return Result(b, {"getwalletinfo"}).value("balance", "") == "1.50000000"; }, 120s))
        << Result(b, {"getwalletinfo"}).dump();
    bool listed = false;
    for (const json& entry : Result(b, {"listutxos"})) listed = listed || entry.value("address", "") == address;
    EXPECT_TRUE(listed) << Result(b, {"listutxos"}).dump();

    EXPECT_EQ(a.Stop(), 0) << a.process().err();
    EXPECT_EQ(b.Stop(), 0) << b.process().err();
}

}  // namespace
}  // namespace brivane::test
