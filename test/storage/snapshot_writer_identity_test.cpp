// The snapshot writers split their work into batches hashed on several threads, and the loaders
// check digests the same way. Their files must be byte for byte what a plain one-entry-at-a-time
// writer produces, for sets large enough to take the threaded path and to span several batches,
// and a loader must stop at the first bad entry having inserted exactly the entries before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/coins.h"
#include "crypto/sha3.h"
#include "primitives/serialize.h"
#include "snapshot_test_util.h"
#include "storage/parallel_chunks.h"
#include "storage/pubkeys_snapshot.h"
#include "storage/snapshot_io.h"
#include "storage/utxo_snapshot.h"
#include "temp_dir.h"

namespace brivane::storage {
namespace {

using primitives::Hash256;

// ---- Reference writers: the straightforward form, one entry at a time ----

void AppendHeader(std::vector<uint8_t>& out, uint32_t magic, uint16_t version, uint64_t count) {
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    out = test::SnapshotHeader(magic, version, network.network_name,
                               consensus::GetChainParameters(network.network_id).genesis_hash, count);
}

std::vector<uint8_t> ReferenceUTXOFile(const consensus::UTXOSet& set) {
    std::vector<uint8_t> out;
    AppendHeader(out, kUTXOSnapshotMagic, kUTXOSnapshotVersion, set.size());
    for (const auto& [outpoint, coin] : set) {
        const std::vector<uint8_t> record =
            test::CoinRecordBytes(coin.height, coin.is_coinbase ? 1 : 0, coin.value, coin.script_pubkey);
        test::PutBytes(out, test::CoinEntryBytes(outpoint.txid, outpoint.index, record));
    }
    return out;
}

std::vector<uint8_t> ReferencePubkeysFile(const consensus::RevealedPubkeySet& set) {
    std::vector<Hash256> keys(set.begin(), set.end());
    std::sort(keys.begin(), keys.end());
    std::vector<uint8_t> out;
    AppendHeader(out, kPubkeysSnapshotMagic, kPubkeysSnapshotVersion, keys.size());
    for (const Hash256& key : keys) {
        const Hash256 digest = crypto::Sha3_256(key.bytes);
        out.insert(out.end(), key.begin(), key.end());
        out.insert(out.end(), digest.begin(), digest.end());
    }
    return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- Sets ----

Hash256 RandomHash(std::mt19937_64& rng) {
    Hash256 h;
    for (uint8_t& b : h.bytes) b = static_cast<uint8_t>(rng());
    return h;
}

// `count` coins with short scripts of every length up to 80, plus the corner cases: every
// CompactSize width of the script length, extreme heights, values and indices, and one
// script of 1.5 MiB, which alone fills a batch to past its byte limit.
consensus::UTXOSet VariedCoins(std::size_t count, bool with_large_scripts) {
    std::mt19937_64 rng(20261215);
    consensus::UTXOSet set;
    const auto add = [&set, &rng](uint32_t index, std::size_t script_size, uint32_t height, uint64_t value) {
        consensus::Coin coin;
        coin.script_pubkey.assign(script_size, static_cast<uint8_t>(rng()));
        if (script_size > 0) coin.script_pubkey.front() = static_cast<uint8_t>(rng());
        coin.height = height;
        coin.value = value;
        coin.is_coinbase = (rng() & 1) != 0;
        set.InsertOrAssign(primitives::COutPoint{RandomHash(rng), index}, std::move(coin));
    };
    for (std::size_t i = 0; i < count; ++i)
        add(static_cast<uint32_t>(rng() % 4), static_cast<std::size_t>(rng() % 81),
            static_cast<uint32_t>(rng() % 1'000'000), rng() % 5'000'000'000ULL);
    for (const std::size_t size : {0u, 252u, 253u, 65535u, 65536u, 70000u})
        add(std::numeric_limits<uint32_t>::max(), size, std::numeric_limits<uint32_t>::max(),
            std::numeric_limits<uint64_t>::max());
    add(0, 1, 0, 0);
    if (with_large_scripts)
        add(1, std::size_t{3} << 19, 7, 1);
    return set;
}

consensus::RevealedPubkeySet RandomKeys(std::size_t count) {
    std::mt19937_64 rng(42);
    consensus::RevealedPubkeySet set;
    while (set.size() < count) set.Insert(RandomHash(rng));
    set.Insert(test::FilledHash(0x00));
    set.Insert(test::FilledHash(0xFF));
    return set;
}

// The record length of the current-form entry at `offset`.
std::size_t RecordLength(const std::vector<uint8_t>& file, std::size_t offset) {
    return file[offset + 36] | (std::size_t{file[offset + 37]} << 8) | (std::size_t{file[offset + 38]} << 16) |
           (std::size_t{file[offset + 39]} << 24);
}

// Enough entries for the threaded path and for a second batch.
constexpr std::size_t kManyEntries = kSnapshotBatchEntries + 700;
static_assert(kManyEntries > kMinParallelItems);
static_assert((std::size_t{3} << 19) > kSnapshotBatchBytes);

// Offset of entry `n` in a current-form utxo.dat: skips the header and `n` entries.
std::size_t UTXOEntryOffset(const std::vector<uint8_t>& file, std::size_t n) {
    std::size_t offset = 4 + 2 + 1 + file[6] + 32 + 8;
    for (std::size_t i = 0; i < n; ++i) offset += 40 + RecordLength(file, offset) + 32;
    return offset;
}

class SnapshotWriterIdentity : public ::testing::Test {
protected:
    test::NetworkGuard network{config::NetworkId::regtest};
    test::TempDir dir;
    std::string path = dir.File("utxo.dat");
};

TEST_F(SnapshotWriterIdentity, CoinFileMatchesTheReferenceAndLoadsBack) {
    struct Case {
        const char* name;
        consensus::UTXOSet set;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one coin", VariedCoins(0, false)},
        {"spans several batches and threads", VariedCoins(kManyEntries, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SaveUTXOSnapshot(c.set, path));
        const std::vector<uint8_t> written = ReadFile(path);
        EXPECT_TRUE(written == ReferenceUTXOFile(c.set)) << "file of " << written.size() << " bytes differs";
        consensus::UTXOSet loaded;
        ASSERT_TRUE(LoadUTXOSnapshot(&loaded, path));
        EXPECT_TRUE(loaded == c.set);
    }
}

TEST_F(SnapshotWriterIdentity, KeyFileMatchesTheReferenceAndLoadsBack) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, kManyEntries}) {
        SCOPED_TRACE(count);
        const consensus::RevealedPubkeySet set = count == 0 ? consensus::RevealedPubkeySet{} : RandomKeys(count);
        ASSERT_TRUE(SaveRevealedPubkeysSnapshot(set, path));
        EXPECT_TRUE(ReadFile(path) == ReferencePubkeysFile(set));
        consensus::RevealedPubkeySet loaded;
        ASSERT_TRUE(LoadRevealedPubkeysSnapshot(&loaded, path));
        EXPECT_TRUE(loaded == set);
    }
}

// Damage deep in a later batch, in a record, a digest or an index. The load fails, and the set
// holds exactly the entries in front of the damaged one.
TEST_F(SnapshotWriterIdentity, CoinLoadStopsAtTheFirstDamagedEntry) {
    const consensus::UTXOSet set = VariedCoins(kManyEntries, false);
    const std::vector<uint8_t> good = ReferenceUTXOFile(set);
    constexpr std::size_t kDamaged = kSnapshotBatchEntries + 501;
    struct Case {
        const char* name;
        std::size_t offset_in_entry;  // of the byte flipped
    };
    const std::size_t record_length = RecordLength(good, UTXOEntryOffset(good, kDamaged));
    const std::vector<Case> cases = {
        {"index", 33},
        {"record", 40 + 5},
        {"digest", 40 + record_length + 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        bad[UTXOEntryOffset(good, kDamaged) + c.offset_in_entry] ^= 0x01;
        WriteFile(path, bad);
        consensus::UTXOSet loaded;
        EXPECT_FALSE(LoadUTXOSnapshot(&loaded, path));
        ASSERT_EQ(loaded.size(), kDamaged);
        std::size_t i = 0;
        for (const auto& [outpoint, coin] : set) {
            if (i++ == kDamaged) break;
            const consensus::Coin* found = loaded.Find(outpoint);
            ASSERT_NE(found, nullptr);
            EXPECT_TRUE(*found == coin);
        }
    }
}

TEST_F(SnapshotWriterIdentity, KeyLoadStopsAtTheFirstDamagedOrRepeatedKey) {
    const consensus::RevealedPubkeySet set = RandomKeys(kManyEntries);
    const std::vector<uint8_t> good = ReferencePubkeysFile(set);
    const std::size_t entries = good.size() - 64 * set.size();
    constexpr std::size_t kBad = kSnapshotBatchEntries + 500;
    std::vector<uint8_t> damaged = good;
    damaged[entries + kBad * 64 + 40] ^= 0x80;
    std::vector<uint8_t> repeated = good;
    std::copy_n(good.begin() + static_cast<std::ptrdiff_t>(entries + (kBad - 1) * 64), 64,
                repeated.begin() + static_cast<std::ptrdiff_t>(entries + kBad * 64));
    for (const auto& file : {damaged, repeated}) {
        WriteFile(path, file);
        consensus::RevealedPubkeySet loaded;
        EXPECT_FALSE(LoadRevealedPubkeysSnapshot(&loaded, path));
        EXPECT_EQ(loaded.size(), kBad);
        EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), set.begin()));
    }
}

}  // namespace
}  // namespace brivane::storage
