// The snapshot writers split their work into batches hashed on several threads, and the loaders
// check digests the same way. Their files must be byte for byte what a plain one-entry-at-a-time
// writer produces, for sets large enough to take the threaded path and to span several batches,
// and a loader must stop at the first bad entry having inserted exactly the entries before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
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
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace brivane::storage {
namespace {

using primitives::Hash256;

// ---- Reference writers: the straightforward form, one entry at a time ----

void AppendHeader(std::vector<uint8_t>& out, uint32_t magic, uint16_t version, uint64_t count) {
    // Name and genesis hash come from the network selected at the time of the call, so the file
    // under test must be written under the same selection. The assignment replaces whatever out
    // held, which is why the header has to come before any entry.
    const config::NetworkConfig& network = config::CurrentNetworkConfig();
    out = test::SnapshotHeader(magic, version, network.network_name,
                               consensus::GetChainParameters(network.network_id).genesis_hash, count);
}

// Entries follow the set's own iteration order without sorting, so comparing with this file also
// ties the writer to that order.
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
    // The file order is made explicit here and does not rest on how the set iterates.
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
    // The fixed seed makes runs of one build repeatable. The seven small corner-case coins are
    // added whatever count is, so VariedCoins(0, false) holds seven coins.
    std::mt19937_64 rng(20261215);
    consensus::UTXOSet set;
    const auto add = [&set, &rng](uint32_t index, std::size_t script_size, uint32_t height, uint64_t value) {
        consensus::Coin coin;
        coin.script_pubkey.assign(script_size, static_cast<uint8_t>(rng()));
        // Calling front() on an empty vector is undefined, hence the check for scripts of length
        // 0.
        if (script_size > 0) coin.script_pubkey.front() = static_cast<uint8_t>(rng());
        coin.height = height;
        coin.value = value;
        coin.is_coinbase = (rng() & 1) != 0;
        set.InsertOrAssign(primitives::COutPoint{RandomHash(rng), index}, std::move(coin));
    };
    // C++ leaves open in which order these arguments draw from rng, so the coins may differ
    // between compilers. The tests therefore compare with a reference built from the same set and
    // not with stored bytes.
    for (std::size_t i = 0; i < count; ++i)
        add(static_cast<uint32_t>(rng() % 4), static_cast<std::size_t>(rng() % 81),
            static_cast<uint32_t>(rng() % 1'000'000), rng() % 5'000'000'000ULL);
    // 252 is the last length with a one-byte CompactSize, 253 the first with three bytes, 65535
    // the last with three and 65536 the first with five.
    for (const std::size_t size : {0u, 252u, 253u, 65535u, 65536u, 70000u})
        add(std::numeric_limits<uint32_t>::max(), size, std::numeric_limits<uint32_t>::max(),
            std::numeric_limits<uint64_t>::max());
    add(0, 1, 0, 0);
    // 3 << 19 is 1,572,864 bytes.
    if (with_large_scripts)
        add(1, std::size_t{3} << 19, 7, 1);
    return set;
}

// Looping on the set's size keeps a repeated draw from counting twice. The all-zero and all-0xFF
// keys come on top, so count 0 gives two keys and not an empty set.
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
    // The length follows 32 bytes of txid and 4 of index, low byte first: 0E 00 00 00 is 14, the
    // record of a coin with an empty script.
    return file[offset + 36] | (std::size_t{file[offset + 37]} << 8) | (std::size_t{file[offset + 38]} << 16) |
           (std::size_t{file[offset + 39]} << 24);
}

// Enough entries for the threaded path and for a second batch.
constexpr std::size_t kManyEntries = kSnapshotBatchEntries + 700;
// If the storage constants change so that these sets no longer reach the threaded path or the byte
// limit, the build fails here; otherwise the tests would pass without covering either.
static_assert(kManyEntries > kMinParallelItems);
static_assert((std::size_t{3} << 19) > kSnapshotBatchBytes);

// Offset of entry `n` in a current-form utxo.dat: skips the header and `n` entries.
std::size_t UTXOEntryOffset(const std::vector<uint8_t>& file, std::size_t n) {
    // Byte 6 is the name length, after 4 bytes of magic and 2 of version. The other header fields
    // add up to 47 bytes, so a seven-letter name gives 54.
    std::size_t offset = 4 + 2 + 1 + file[6] + 32 + 8;
    // Records vary in length, so an entry can be found only by walking over those before it. n
    // must not exceed the number of entries, or the walk reads past the end.
    for (std::size_t i = 0; i < n; ++i) offset += 40 + RecordLength(file, offset) + 32;
    return offset;
}

// Gives each test regtest as the selected network and a fresh directory. Members are initialized
// in declaration order, so dir must stay above path, which is made from it.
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
        const std::vector<uint8_t> written = test::ReadFileBytes(path);
        EXPECT_TRUE(written == ReferenceUTXOFile(c.set)) << "file of " << written.size() << " bytes differs";
        consensus::UTXOSet loaded;
        ASSERT_TRUE(LoadUTXOSnapshot(&loaded, path));
        EXPECT_TRUE(loaded == c.set);
    }
}

TEST_F(SnapshotWriterIdentity, KeyFileMatchesTheReferenceAndLoadsBack) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, kManyEntries}) {
        SCOPED_TRACE(count);
        // RandomKeys adds its two extreme keys even for count 0, so the empty file needs a set of
        // its own.
        const consensus::RevealedPubkeySet set = count == 0 ? consensus::RevealedPubkeySet{} : RandomKeys(count);
        ASSERT_TRUE(SaveRevealedPubkeysSnapshot(set, path));
        EXPECT_TRUE(test::ReadFileBytes(path) == ReferencePubkeysFile(set));
        consensus::RevealedPubkeySet loaded;
        ASSERT_TRUE(LoadRevealedPubkeysSnapshot(&loaded, path));
        EXPECT_TRUE(loaded == set);
    }
}

// Entries keep their digests from one write to the next, so a rewrite hashes only what changed.
// After every kind of change the chain state makes between writes (coins added, spent,
// overwritten, changed in place, put back as a failed block's undo does, a copy changed apart
// from its original) the file must still be exactly the from-scratch encoding.
TEST_F(SnapshotWriterIdentity, CoinRewritesAfterChangesMatchTheReference) {
    consensus::UTXOSet set = VariedCoins(kManyEntries, false);
    std::mt19937_64 rng(99);
    // Collects up to count outpoints after passing over skip coins, and fewer if the set ends
    // first. They are copied out before any change because the steps insert and erase, which must
    // not happen to a container while it is being iterated.
    const auto some_outpoints = [&set](std::size_t count, std::size_t skip) {
        std::vector<primitives::COutPoint> outpoints;
        for (const auto& [outpoint, coin] : set) {
            if (skip > 0) {
                --skip;
                continue;
            }
            if (outpoints.size() == count) break;
            outpoints.push_back(outpoint);
        }
        return outpoints;
    };
    const auto new_coin = [&rng](uint32_t height) {
        return consensus::Coin{rng() % 1000, std::vector<uint8_t>(static_cast<std::size_t>(rng() % 40), 0x5A), height,
                               false};
    };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [] {}},
        {"coins added",
         [&] {
             for (uint32_t i = 0; i < 3000; ++i) set.InsertOrAssign({RandomHash(rng), i}, new_coin(i));
         }},
        {"coins spent",
         [&] {
             for (const auto& outpoint : some_outpoints(2000, 100)) set.Erase(outpoint);
         }},
        {"coins overwritten under their outpoints",
         [&] {
             for (const auto& outpoint : some_outpoints(500, 3000)) set.InsertOrAssign(outpoint, new_coin(7));
         }},
        {"coins changed through Find",
         [&] {
             // These edits go through the pointer, with no insert or erase for the set to see. A
             // digest kept from the previous write no longer fits the coin and must not reach the
             // file.
             for (const auto& outpoint : some_outpoints(500, 6000)) {
                 consensus::Coin* coin = set.Find(outpoint);
                 // Flipping the lowest bit changes the value whatever it was, with no risk of
                 // overflow.
                 coin->value ^= 1;
                 coin->height += 1;
                 coin->is_coinbase = !coin->is_coinbase;
             }
         }},
        {"a block applied and taken back",
         [&] {
             // The spent coins are copied before they are erased so that they can be put back. The
             // step ends with the same coins it began with, so leftovers of the 300 temporary ones
             // would show up in the file.
             std::vector<std::pair<primitives::COutPoint, consensus::Coin>> spent;
             for (const auto& outpoint : some_outpoints(300, 9000)) spent.emplace_back(outpoint, *set.Find(outpoint));
             for (const auto& [outpoint, coin] : spent) set.Erase(outpoint);
             std::vector<primitives::COutPoint> made;
             for (uint32_t i = 0; i < 300; ++i) {
                 made.push_back({RandomHash(rng), i});
                 set.InsertOrAssign(made.back(), new_coin(8));
             }
             for (const auto& outpoint : made) set.Erase(outpoint);
             for (auto& [outpoint, coin] : spent) set.InsertOrAssign(outpoint, std::move(coin));
         }},
        {"the same outpoint spent and made again with another coin",
         [&] {
             for (const auto& outpoint : some_outpoints(200, 12000)) {
                 // Copied before the erase, which ends the life of the coin that Find points to.
                 consensus::Coin coin = *set.Find(outpoint);
                 set.Erase(outpoint);
                 // One more script byte changes both the record's length and its digest, while the
                 // outpoint stays the same.
                 coin.script_pubkey.push_back(0x01);
                 set.InsertOrAssign(outpoint, std::move(coin));
             }
         }},
        {"a copy changed on its own",
         [&] {
             // The copy is written to the same path first; the loop below then writes the original
             // over it, which shows that neither set took over the other's changes or digests.
             consensus::UTXOSet copy = set;
             for (const auto& outpoint : some_outpoints(400, 0)) copy.InsertOrAssign(outpoint, new_coin(9));
             // A failed ASSERT returns from this lambda only, so the loop still goes on to its own
             // save and comparison.
             ASSERT_TRUE(SaveUTXOSnapshot(copy, path));
             EXPECT_TRUE(test::ReadFileBytes(path) == ReferenceUTXOFile(copy));
         }},
        {"reloaded from the file and changed",
         [&] {
             // The previous step's save left exactly the contents of set in the file. Outpoints
             // taken from set therefore exist in loaded, and the result of Find can be used
             // without a null check.
             consensus::UTXOSet loaded;
             ASSERT_TRUE(LoadUTXOSnapshot(&loaded, path));
             for (const auto& outpoint : some_outpoints(300, 500)) loaded.Find(outpoint)->value += 3;
             set = std::move(loaded);
         }},
    };
    // The steps build on each other: each starts from the set and the file that the one before
    // left behind, so moving a step changes what the later ones test.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ASSERT_TRUE(SaveUTXOSnapshot(set, path));
        EXPECT_TRUE(test::ReadFileBytes(path) == ReferenceUTXOFile(set));
    }
}

TEST_F(SnapshotWriterIdentity, KeyRewritesAfterChangesMatchTheReference) {
    consensus::RevealedPubkeySet set = RandomKeys(kManyEntries);
    std::mt19937_64 rng(7);
    const auto first_keys = [&set](std::size_t count) {
        std::vector<Hash256> keys;
        // Takes every third key from the start. The set must hold at least 3 * count keys, because
        // advancing an iterator past the end is undefined; the 3000 keys inserted by an earlier
        // step cover the 1000 taken here.
        for (auto it = set.begin(); it != set.end() && keys.size() < count; std::advance(it, 3)) keys.push_back(*it);
        return keys;
    };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [] {}},
        {"keys revealed", [&] { for (int i = 0; i < 3000; ++i) set.Insert(RandomHash(rng)); }},
        {"keys taken back", [&] { for (const Hash256& key : first_keys(1000)) set.Erase(key); }},
        {"taken back and revealed again", [&] {
             // The set ends up with the same keys, but the chosen ones have gone through an erase
             // and a new insert, so their entries must come out complete again.
             for (const Hash256& key : first_keys(500)) {
                 set.Erase(key);
                 set.Insert(key);
             }
         }},
        {"reloaded from the file and changed", [&] {
             // Mixes keys that came from the file with newly inserted ones, which the writer has
             // to merge into one ascending sequence.
             consensus::RevealedPubkeySet loaded;
             ASSERT_TRUE(LoadRevealedPubkeysSnapshot(&loaded, path));
             for (int i = 0; i < 100; ++i) loaded.Insert(RandomHash(rng));
             set = std::move(loaded);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ASSERT_TRUE(SaveRevealedPubkeysSnapshot(set, path));
        EXPECT_TRUE(test::ReadFileBytes(path) == ReferencePubkeysFile(set));
    }
}

// A remembered digest is written as it is, not worked out again: what makes a rewrite cheap.
// (The file is then damaged on purpose, and the loader notices.)
TEST_F(SnapshotWriterIdentity, RememberedDigestsAreWrittenWithoutHashingAgain) {
    // Not the real digest of either entry below, so finding it in a file proves that it was copied
    // and not calculated.
    Hash256 planted;
    planted.bytes.fill(0xEE);
    consensus::UTXOSet coins;
    coins.InsertOrAssign({test::FilledHash(0x01), 0}, consensus::Coin{5, {0x51}, 1, false}, planted);
    ASSERT_TRUE(SaveUTXOSnapshot(coins, path));
    const std::vector<uint8_t> file = test::ReadFileBytes(path);
    // With a single entry, the last 32 bytes of the file are its digest.
    EXPECT_TRUE(std::equal(planted.begin(), planted.end(), file.end() - 32));
    consensus::UTXOSet loaded;
    // The loader hashes the entry itself, so the planted digest does not match.
    EXPECT_FALSE(LoadUTXOSnapshot(&loaded, path));

    consensus::RevealedPubkeySet keys;
    // The set is empty, so the end is the right place for this key in any order.
    keys.InsertAtEnd(test::FilledHash(0x02), planted);
    ASSERT_TRUE(SaveRevealedPubkeysSnapshot(keys, path));
    const std::vector<uint8_t> key_file = test::ReadFileBytes(path);
    EXPECT_TRUE(std::equal(planted.begin(), planted.end(), key_file.end() - 32));
}

// Damage deep in a later batch, in a record, a digest or an index. The load fails, and the set
// holds exactly the entries in front of the damaged one.
TEST_F(SnapshotWriterIdentity, CoinLoadStopsAtTheFirstDamagedEntry) {
    const consensus::UTXOSet set = VariedCoins(kManyEntries, false);
    const std::vector<uint8_t> good = ReferenceUTXOFile(set);
    // Counted from zero, so at least kSnapshotBatchEntries entries come before it, and with 501
    // below 700 it still lies inside the set.
    constexpr std::size_t kDamaged = kSnapshotBatchEntries + 501;
    struct Case {
        const char* name;
        std::size_t offset_in_entry;  // of the byte flipped
    };
    const std::size_t record_length = RecordLength(good, UTXOEntryOffset(good, kDamaged));
    // Offset 33 is the second byte of the index, 45 the first byte of the value after height and
    // coinbase flag, and 40 + record_length + 31 the last byte of the digest. None of them touches
    // the length field, so the entry boundaries stay where they were.
    const std::vector<Case> cases = {
        {"index", 33},
        {"record", 40 + 5},
        {"digest", 40 + record_length + 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        bad[UTXOEntryOffset(good, kDamaged) + c.offset_in_entry] ^= 0x01;
        test::WriteFileBytes(path, bad);
        consensus::UTXOSet loaded;
        EXPECT_FALSE(LoadUTXOSnapshot(&loaded, path));
        // Entries 0 to kDamaged - 1 precede the damaged one, which makes exactly kDamaged of them.
        ASSERT_EQ(loaded.size(), kDamaged);
        std::size_t i = 0;
        // The reference file was written in this iteration order, so the first kDamaged coins of
        // set are the ones in front of the damage.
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
    // Key entries are all 64 bytes, so what remains after subtracting them is the header's size,
    // whatever the network name.
    const std::size_t entries = good.size() - 64 * set.size();
    constexpr std::size_t kBad = kSnapshotBatchEntries + 500;
    std::vector<uint8_t> damaged = good;
    // Offset 40 is byte 8 of the digest, so the key itself stays intact.
    damaged[entries + kBad * 64 + 40] ^= 0x80;
    std::vector<uint8_t> repeated = good;
    // The whole entry is copied with its matching digest, so the digest check passes and the
    // repetition alone must stop the load.
    std::copy_n(good.begin() + static_cast<std::ptrdiff_t>(entries + (kBad - 1) * 64), 64,
                repeated.begin() + static_cast<std::ptrdiff_t>(entries + kBad * 64));
    for (const auto& file : {damaged, repeated}) {
        test::WriteFileBytes(path, file);
        consensus::RevealedPubkeySet loaded;
        EXPECT_FALSE(LoadRevealedPubkeysSnapshot(&loaded, path));
        // In the repeated file the first copy, entry kBad - 1, is kept and the second is refused,
        // so both files end with the same kBad keys.
        EXPECT_EQ(loaded.size(), kBad);
        // The file is in ascending order, so this prefix comparison relies on the set iterating in
        // that order too.
        EXPECT_TRUE(std::equal(loaded.begin(), loaded.end(), set.begin()));
    }
}

}  // namespace
}  // namespace brivane::storage
