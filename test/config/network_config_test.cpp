/*
 * Checks the per-network settings at three levels: turning text into network ids and back, the
 * fixed table of one record per network, and the process-wide current record that SelectNetwork
 * replaces. The expected values are written out here, so a change to a port, magic or seed count
 * in the table has to be made in both places. The current record is shared by the whole process,
 * so both tests that select networks finish with mainnet selected.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/current_network.h"
#include "config/network_config.h"
#include "config/network_id.h"

namespace brivane::config {
namespace {

// Takes the bytes from the low end up, which is the order in which a little-endian integer is
// sent. For example 0x21565242 gives 0x42, 0x52, 0x56, 0x21, that is "BRV!", so the tests can
// state a magic as readable text.
std::string MagicWireBytes(uint32_t magic) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((magic >> shift) & 0xff));
    return out;
}

TEST(NetworkId, ParseNetworkNameIsExactAndRefusesEveryOtherText) {
    const std::vector<std::pair<std::string_view, NetworkId>> accepted = {
        {"mainnet", NetworkId::mainnet}, {"testnet", NetworkId::testnet}, {"test", NetworkId::testnet},
        {"regtest", NetworkId::regtest}, {"reg", NetworkId::regtest},     {"signet", NetworkId::signet},
        {"sig", NetworkId::signet},
    };
    for (const auto& [text, id] : accepted) {
        EXPECT_EQ(ParseNetworkName(text), id) << "text '" << text << "'";
    }
    // A near miss must never quietly mean mainnet.
    const std::vector<std::string_view> refused = {
        "",       "Testnet", "TEST",     "main", "regtest ", " signet", "te", "signets", "regtset",
        std::string_view("reg\0x", 5),
    };
    // The last entry carries its length of 5, so the NUL and the "x" behind it belong to the text.
    // A parser that stopped at the NUL would read "reg" and accept it as regtest.
    for (const std::string_view text : refused) {
        try {
            ParseNetworkName(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& e) {
            // Compared as C strings: the message of the text with a NUL ends at the NUL.
            EXPECT_STREQ(e.what(), ("unknown network: " + std::string(text)).c_str());
        }
    }
}

TEST(NetworkId, NamesOfIds) {
    EXPECT_EQ(NetworkIdName(NetworkId::mainnet), "mainnet");
    EXPECT_EQ(NetworkIdName(NetworkId::testnet), "testnet");
    EXPECT_EQ(NetworkIdName(NetworkId::regtest), "regtest");
    EXPECT_EQ(NetworkIdName(NetworkId::signet), "signet");
    // Naming an id outside the enumeration falls back to mainnet, whereas parsing an unknown text
    // throws.
    EXPECT_EQ(NetworkIdName(static_cast<NetworkId>(7)), "mainnet");
    EXPECT_EQ(NetworkIdName(static_cast<NetworkId>(0xFFFFFFFFu)), "mainnet");
    // Names and parsing round-trip.
    for (uint32_t raw = 0; raw < 4; ++raw) {
        // This also ties the four ids to the values 0 to 3: a value without a network of its own
        // would be named "mainnet" and parse back to a different id. The short forms "test", "reg"
        // and "sig" are accepted by the parser but not produced as names.
        const auto id = static_cast<NetworkId>(raw);
        EXPECT_EQ(ParseNetworkName(NetworkIdName(id)), id);
    }
}

TEST(NetworkConfig, MemberDefaults) {
    // A default record is not the mainnet row of the table: it has the mainnet id and name, but
    // its magic ends in "!" instead of "1", and services is 1 where the table rows have 3.
    const NetworkConfig config;
    EXPECT_EQ(config.network_id, NetworkId::mainnet);
    EXPECT_EQ(config.network_name, "mainnet");
    EXPECT_EQ(config.hrp, "brv");
    EXPECT_EQ(MagicWireBytes(config.magic), "BRV!");
    EXPECT_EQ(config.listen_address, "0.0.0.0");
    EXPECT_EQ(config.p2p_port, 9375);
    EXPECT_EQ(config.rpc_port, 19735);
    EXPECT_EQ(config.reserved_a, 32);
    EXPECT_EQ(config.transport_mode, 0);
    EXPECT_FALSE(config.require_encryption);
    EXPECT_TRUE(config.data_dir.empty());
    EXPECT_FALSE(config.require_authenticated_transport);
    EXPECT_TRUE(config.allow_new_pins);
    EXPECT_TRUE(config.dns_seeds.empty());
    EXPECT_TRUE(config.static_seeds.empty());
    EXPECT_EQ(config.services, 1u);
    EXPECT_TRUE(config.proxy_host.empty());
    EXPECT_EQ(config.proxy_port, 0);
    EXPECT_TRUE(config.reserved_b.empty());
    EXPECT_EQ(config.reserved_c, 0);
}

TEST(NetworkConfig, MakeNetworkConfigFillsIdentityAndSetsServices) {
    // The arguments are made up so that each can be recognised in its own field, and the name "x"
    // beside the signet id shows that nothing is looked up from the id. No argument supplies
    // services; the function itself raises it from the default 1 to 3.
    const NetworkConfig config =
        MakeNetworkConfig(NetworkId::signet, "x", "y", 0x01020304u, 1, 2, {"a", "b", "c"}, {"d"});
    EXPECT_EQ(config.network_id, NetworkId::signet);
    EXPECT_EQ(config.network_name, "x");
    EXPECT_EQ(config.hrp, "y");
    EXPECT_EQ(config.magic, 0x01020304u);
    EXPECT_EQ(config.p2p_port, 1);
    EXPECT_EQ(config.rpc_port, 2);
    EXPECT_EQ(config.dns_seeds, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(config.static_seeds, (std::vector<std::string>{"d"}));
    EXPECT_EQ(config.services, 3u);
    // Untouched fields keep their defaults.
    EXPECT_EQ(config.listen_address, "0.0.0.0");
    EXPECT_EQ(config.reserved_a, 32);
    EXPECT_TRUE(config.allow_new_pins);
}

// One expected table record. The magic is given as the four characters in wire order, to be
// compared with the result of MagicWireBytes.
struct Row {
    NetworkId id;
    std::string_view name;
    std::string_view hrp;
    std::string_view magic;
    uint16_t p2p_port;
    uint16_t rpc_port;
    std::size_t dns_seeds;
    // Checked by value only where the table fixes the names; seed host names are deployment
    // values, so elsewhere only their number is fixed.
    std::vector<std::string> static_seeds;
    std::size_t static_count;
};

TEST(NetworkConfig, TableRows) {
    const std::vector<Row> rows = {
        {NetworkId::mainnet, "mainnet", "brv", "BRV1", 9375, 19735, 2, {}, 2},
        {NetworkId::testnet, "testnet", "tbrv", "BRVT", 19375, 29735, 2, {}, 0},
        {NetworkId::regtest, "regtest", "rbrv", "BRVR", 18444, 18445, 0, {"127.0.0.1"}, 1},
        {NetworkId::signet, "signet", "sbrv", "BRVS", 39735, 49735, 0, {}, 0},
    };
    for (const Row& row : rows) {
        // Adds the network's name to each failure below, since the same checks run for four rows.
        SCOPED_TRACE(std::string(row.name));
        const NetworkConfig& config = NetworkConfigFor(row.id);
        EXPECT_EQ(config.network_id, row.id);
        EXPECT_EQ(config.network_name, row.name);
        EXPECT_EQ(config.hrp, row.hrp);
        EXPECT_EQ(MagicWireBytes(config.magic), row.magic);
        EXPECT_EQ(config.p2p_port, row.p2p_port);
        EXPECT_EQ(config.rpc_port, row.rpc_port);
        EXPECT_EQ(config.dns_seeds.size(), row.dns_seeds);
        EXPECT_EQ(config.static_seeds.size(), row.static_count);
        // An empty list here means "not compared", not "expected empty": mainnet has {} with a
        // count of 2, and an unconditional comparison would fail for it. For signet the count of 0
        // already says everything.
        if (!row.static_seeds.empty()) {
            EXPECT_EQ(config.static_seeds, row.static_seeds);
        }
        for (const std::string& seed : config.dns_seeds) EXPECT_FALSE(seed.empty());
        // Fields every record in use shares.
        EXPECT_EQ(config.listen_address, "0.0.0.0");
        EXPECT_EQ(config.reserved_a, 32);
        EXPECT_EQ(config.transport_mode, 0);
        EXPECT_FALSE(config.require_encryption);
        EXPECT_TRUE(config.data_dir.empty());
        EXPECT_FALSE(config.require_authenticated_transport);
        EXPECT_TRUE(config.allow_new_pins);
        EXPECT_EQ(config.services, 3u);
        EXPECT_TRUE(config.proxy_host.empty());
        EXPECT_EQ(config.proxy_port, 0);
        EXPECT_TRUE(config.reserved_b.empty());
        EXPECT_EQ(config.reserved_c, 0);
    }
    // The magics and ports tell the networks apart.
    EXPECT_NE(NetworkConfigFor(NetworkId::mainnet).magic, NetworkConfigFor(NetworkId::testnet).magic);
    // Both networks have two DNS seeds, so the count cannot tell a mixed-up row from the right
    // one; the contents have to differ.
    EXPECT_NE(NetworkConfigFor(NetworkId::mainnet).dns_seeds,
              NetworkConfigFor(NetworkId::testnet).dns_seeds);
}

TEST(NetworkConfig, MainnetRowIsTheMainnetFactoryAndTheFallback) {
    const NetworkConfig made = MakeMainnetConfig();
    // Kept as a reference because the checks below compare addresses; a copy would have an address
    // of its own.
    const NetworkConfig& row = NetworkConfigFor(NetworkId::mainnet);
    EXPECT_EQ(made.network_name, row.network_name);
    EXPECT_EQ(made.magic, row.magic);
    EXPECT_EQ(made.dns_seeds, row.dns_seeds);
    EXPECT_EQ(made.static_seeds, row.static_seeds);
    // Out-of-range ids give the very same mainnet record.
    EXPECT_EQ(&NetworkConfigFor(static_cast<NetworkId>(7)), &row);
    // 4 is the first value past the four ids, the place where an off-by-one in the range check
    // would show.
    EXPECT_EQ(&NetworkConfigFor(static_cast<NetworkId>(4)), &row);
    // The table is built once: later calls return the same objects.
    EXPECT_EQ(&NetworkConfigFor(NetworkId::regtest), &NetworkConfigFor(NetworkId::regtest));
}

// All checks of the process-wide record live in one test so that "before selection" really is
// the first thing that touches it when the whole program runs in one process.
TEST(CurrentNetwork, SelectionReplacesTheWholeRecord) {
    // Before a selection the record is the mainnet row of the table, with magic "BRV1", and not a
    // default NetworkConfig, whose magic is "BRV!".
    const NetworkConfig& initial = CurrentNetworkConfig();
    EXPECT_EQ(initial.network_name, "mainnet");
    EXPECT_EQ(MagicWireBytes(initial.magic), "BRV1");

    SelectNetwork(NetworkId::regtest);
    {
        const NetworkConfig& current = CurrentNetworkConfig();
        EXPECT_EQ(current.network_id, NetworkId::regtest);
        EXPECT_EQ(current.hrp, "rbrv");
        EXPECT_EQ(current.p2p_port, 18444);
        EXPECT_EQ(current.rpc_port, 18445);
        EXPECT_TRUE(current.dns_seeds.empty());
        EXPECT_EQ(current.static_seeds, (std::vector<std::string>{"127.0.0.1"}));
    }
    // A reference taken earlier still reads the network it was taken for.
    EXPECT_EQ(initial.network_name, "mainnet");

    // Regtest had no DNS seed and one static seed. Two of each now shows that the lists are
    // replaced; appending would have left three static seeds.
    SelectNetwork(NetworkId::mainnet);
    EXPECT_EQ(CurrentNetworkConfig().dns_seeds.size(), 2u);
    EXPECT_EQ(CurrentNetworkConfig().static_seeds.size(), 2u);

    SelectNetwork(static_cast<NetworkId>(9));
    EXPECT_EQ(CurrentNetworkConfig().network_id, NetworkId::mainnet);

    // The path from user text to record: the short form selects the network, and the record
    // carries the full name.
    SelectNetwork(ParseNetworkName("sig"));
    EXPECT_EQ(CurrentNetworkConfig().network_name, "signet");

    // A copy taken for a component may be changed without touching the process-wide record.
    NetworkConfig copy = CurrentNetworkConfig();
    // The vector is changed as well as the plain fields, so a copy that shared its seed list with
    // the current record would be noticed.
    copy.p2p_port = 1;
    copy.data_dir = "/tmp/x";
    copy.static_seeds.push_back("extra");
    EXPECT_EQ(CurrentNetworkConfig().p2p_port, 39735);
    EXPECT_TRUE(CurrentNetworkConfig().data_dir.empty());
    EXPECT_TRUE(CurrentNetworkConfig().static_seeds.empty());

    // Leaves mainnet selected for whatever test runs next in this process.
    SelectNetwork(NetworkId::mainnet);
}

// Readers on other threads never see a half-written record, even while networks are being
// selected (run under the thread sanitizer to make a race visible).
TEST(CurrentNetwork, ConcurrentReadersSeeWholeRecords) {
    std::atomic<bool> stop{false};
    // Readers count mismatches here and the main thread checks the total once they have ended.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // One reference serves both checks. Asking for the current record again in between
                // could return another network and count a mismatch although each record is whole.
                const NetworkConfig& config = CurrentNetworkConfig();
                if (ParseNetworkName(config.network_name) != config.network_id) ++bad;
                // The first check ties the name to the id, this one ties the hrp to it, so a
                // record mixed from two networks shows up in either field.
                if (NetworkConfigFor(config.network_id).hrp != config.hrp) ++bad;
            }
        });
    }
    const std::array<NetworkId, 4> ids = {NetworkId::testnet, NetworkId::regtest,
                                          NetworkId::signet, NetworkId::mainnet};
    // The last round is 1999, and 1999 % 4 = 3 picks mainnet, which the final check and later
    // tests rely on. Changing the number of rounds or the order of the ids can change that.
    for (int round = 0; round < 2000; ++round) SelectNetwork(ids[static_cast<std::size_t>(round) % ids.size()]);
    // Must come before the joins, because the readers loop until they see it.
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(CurrentNetworkConfig().network_id, NetworkId::mainnet);
}

}  // namespace
}  // namespace brivane::config
