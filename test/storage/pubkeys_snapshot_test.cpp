/*
 * Checks saving and loading of revealed-pubkey snapshots against file bytes assembled by hand.
 * KeyEntry and KeysFile build those bytes on top of the shared header helper; the writer's output
 * is compared with them, and altered versions of them are fed to the loader. Every test uses its
 * own temporary directory, while the selected network is shared state and is expected to be
 * mainnet unless a NetworkGuard is alive.
 */
#include "storage/pubkeys_snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/snapshot_test_util.h"
#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace brivane::storage {
namespace {

using consensus::RevealedPubkeySet;
using test::FilledHash;

// A literal kept apart from the constant in the storage code, so a changed magic there makes the
// byte comparison fail.
constexpr uint32_t kBPK1 = 0x314B5042;

// The entry is 64 bytes, and its digest covers the key alone, not its position, so entries stay
// valid when they are reordered.
std::vector<uint8_t> KeyEntry(const primitives::Hash256& key) {
    std::vector<uint8_t> out(key.begin(), key.end());
    const primitives::Hash256 digest = crypto::Sha3_256(key.bytes);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

// The keys are written in the given order, unsorted and unchecked, and count is passed separately
// so that a header can disagree with its entries.
std::vector<uint8_t> KeysFile(const std::vector<primitives::Hash256>& keys, uint64_t count) {
    std::vector<uint8_t> file =
        test::SnapshotHeader(kBPK1, 1, "mainnet", test::GenesisOf(config::NetworkId::mainnet), count);
    for (const auto& key : keys) test::PutBytes(file, KeyEntry(key));
    return file;
}

// Keys made here differ in byte 0 alone, so that byte decides their order.
primitives::Hash256 KeyWithFirstByte(uint8_t first) {
    primitives::Hash256 h = FilledHash(0x5A);
    h[0] = first;
    return h;
}

// The first bytes lie on both sides of 0x80: a signed comparison would put 0x80 and 0xC0 before
// 0x01.
TEST(PubkeysSnapshotTest, WritesKeysInAscendingOrderAndReadsThemBack) {
    test::TempDir dir;
    const std::string path = dir.File("utxo.dat.pubkeys");
    RevealedPubkeySet set;
    for (const uint8_t first : std::vector<uint8_t>{0xC0, 0x01, 0x80, 0x7F}) set.Insert(KeyWithFirstByte(first));
    ASSERT_TRUE(SaveRevealedPubkeysSnapshot(set, path));
    EXPECT_EQ(test::ReadFileBytes(path), KeysFile({KeyWithFirstByte(0x01), KeyWithFirstByte(0x7F),
                                                   KeyWithFirstByte(0x80), KeyWithFirstByte(0xC0)},
                                                  4))
        << "unsigned byte order, each key followed by its SHA3-256";

    RevealedPubkeySet loaded;
    loaded.Insert(FilledHash(0x99));  // emptied by the load
    ASSERT_TRUE(LoadRevealedPubkeysSnapshot(&loaded, path));
    EXPECT_EQ(loaded, set);

    // At this point loaded still holds four keys, so an empty result also shows that loading a
    // file without entries clears the set.
    ASSERT_TRUE(SaveRevealedPubkeysSnapshot(RevealedPubkeySet(), path));
    ASSERT_TRUE(LoadRevealedPubkeysSnapshot(&loaded, path));
    EXPECT_TRUE(loaded.empty());
}

// Ascending order is a property of what the writer produces, not a condition for loading.
TEST(PubkeysSnapshotTest, KeysOutOfOrderLoad) {
    test::TempDir dir;
    const std::string path = dir.File("keys");
    test::WriteFileBytes(path, KeysFile({KeyWithFirstByte(0x90), KeyWithFirstByte(0x10)}, 2));
    RevealedPubkeySet set;
    ASSERT_TRUE(LoadRevealedPubkeysSnapshot(&set, path));
    EXPECT_EQ(set.size(), 2U);
    EXPECT_TRUE(set.Contains(KeyWithFirstByte(0x10)));
}

TEST(PubkeysSnapshotTest, DamagedDuplicatedOrForeignFilesFailToLoad) {
    const primitives::Hash256 a = KeyWithFirstByte(1);
    const primitives::Hash256 b = KeyWithFirstByte(2);
    const std::vector<uint8_t> good = KeysFile({a, b}, 2);
    // 4 magic + 2 version + 1 name length + 7 name + 32 genesis hash + 8 count = 54. Offset 3
    // after it is inside the first key, offset 40 is byte 8 of that key's digest.
    constexpr std::size_t kEntries = 54;  // header size with the name "mainnet"
    // Each change works on a fresh copy, so the cases do not add up.
    auto mutated = [&good](auto change) {
        std::vector<uint8_t> bytes = good;
        change(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"same key twice", KeysFile({a, a}, 2)},
        {"key byte changed", mutated([](auto& v) { v[kEntries + 3] ^= 1; })},
        {"digest byte changed", mutated([](auto& v) { v[kEntries + 40] ^= 1; })},
        {"version 2", mutated([](auto& v) { v[4] = 2; })},
        {"unknown magic", mutated([](auto& v) { v[0] = 'X'; })},
        {"count above the entries", KeysFile({a, b}, 3)},
        // A lowered count would leave keys out, letting them be revealed a second time.
        {"count below the entries", KeysFile({a, b}, 1)},
        {"byte after the last entry", mutated([](auto& v) { v.push_back(0); })},
        {"count no file could hold", KeysFile({a, b}, ~uint64_t{0})},
        {"cut inside the last entry", mutated([](auto& v) { v.resize(v.size() - 10); })},
        {"other genesis hash",
         [&] {
             // Name, count and entry are all valid for mainnet; the genesis hash is the one thing
             // wrong.
             std::vector<uint8_t> v = test::SnapshotHeader(kBPK1, 1, "mainnet", test::GenesisOf(config::NetworkId::testnet), 1);
             test::PutBytes(v, KeyEntry(a));
             return v;
         }()},
        {"empty file", {}},
    };
    test::TempDir dir;
    const std::string path = dir.File("keys");
    for (const Case& c : cases) {
        test::WriteFileBytes(path, c.bytes);
        RevealedPubkeySet set;
        EXPECT_FALSE(LoadRevealedPubkeysSnapshot(&set, path)) << c.name;
    }
    // The unchanged file loads, so the failures above come from the changes and not from the
    // builder.
    test::WriteFileBytes(path, good);
    RevealedPubkeySet set;
    EXPECT_TRUE(LoadRevealedPubkeysSnapshot(&set, path));
    EXPECT_FALSE(LoadRevealedPubkeysSnapshot(nullptr, path));
    EXPECT_FALSE(LoadRevealedPubkeysSnapshot(&set, dir.File("missing")));
}

TEST(PubkeysSnapshotTest, FileOfOneNetworkDoesNotLoadOnAnother) {
    test::TempDir dir;
    const std::string path = dir.File("keys");
    RevealedPubkeySet set;
    set.Insert(FilledHash(7));
    ASSERT_TRUE(SaveRevealedPubkeysSnapshot(set, path));
    // Created after the save, so the file carries mainnet's header and is read with signet
    // selected.
    test::NetworkGuard signet(config::NetworkId::signet);
    RevealedPubkeySet loaded;
    EXPECT_FALSE(LoadRevealedPubkeysSnapshot(&loaded, path));
}

}  // namespace
}  // namespace brivane::storage
