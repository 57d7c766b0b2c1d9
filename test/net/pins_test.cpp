// Identity pins and the encrypted-peer record: file formats, trust on first use, seed pins,
// rollback of failed writes, and files that exist but cannot be read.
#include "net/pins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crypto/pq_sizes.h"
#include "identity_test_util.h"
#include "net/encrypted_peers.h"
#include "util/hex.h"

namespace brivane::net {
namespace {

namespace fs = std::filesystem;
using brivane::test::ReadFileText;
using brivane::test::TempDir;
using brivane::test::WriteFileText;

// Files written by the checks are compared byte for byte, with this as their expected first line,
// so a change of the written header must be made here too. When read back, it is an ordinary
// comment line.
constexpr const char* kPinsHeader = "# brivane p2p identity pins (TOFU)\n";
constexpr const char* kPeersHeader = "# brivane peers that previously negotiated encrypted transport\n";

// Repeats one byte over the full key length, so the key passes the size check and two different
// fills give two different keys. KeyHex(1) is then "0101..." with two digits per byte, which lets
// the tests shorten a key by one byte with substr(2).
std::vector<uint8_t> Key(uint8_t fill) { return std::vector<uint8_t>(crypto::kDilithiumPublicKeyBytes, fill); }
std::string KeyHex(uint8_t fill) { return util::HexEncode(Key(fill)); }

// Turns the path into a non-empty directory, so that replacing it fails.
void BlockPath(const fs::path& path) {
    // A regular file has to go first, because a directory cannot be created over it; removing a
    // path that does not exist is harmless. The child makes the directory non-empty and also
    // serves as a marker: tests check that it survives a refused load.
    fs::remove(path);
    fs::create_directories(path / "blocker");
}
// remove_all is needed because the directory holds the blocker, and a plain remove fails on a
// non-empty directory. The earlier file does not come back: afterwards the path is simply absent.
void UnblockPath(const fs::path& path) { fs::remove_all(path); }

TEST(PinsFileTest, ParsesTheLineFormat) {
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        std::string error;
        PinMap pins;
    };
    // The fill 0xab is used because its digits are letters, so upper-casing changes the text; a
    // key such as Key(1) would look the same in both cases.
    std::string upper = KeyHex(0xab);
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // Two messages are told apart. An id followed by nothing, or by spaces and tabs alone, is a
    // parse error; an id followed by any other text that does not decode to a key of the exact
    // length is an invalid public key. A lone carriage return after the separator falls in the
    // second group.
    const std::vector<Case> cases = {
        {"header and one pin", kPinsHeader + std::string("1.2.3.4 ") + KeyHex(1) + "\n", true, "", {{"1.2.3.4", Key(1)}}},
        {"blank, whitespace and comment lines",
         "\n  \t\r\n   # comment " + KeyHex(9) + "\n#x\na " + KeyHex(2), true, "", {{"a", Key(2)}}},
        {"leading spaces, tab separator, CRLF", "   10.0.0.1\t" + KeyHex(3) + "\r\n", true, "", {{"10.0.0.1", Key(3)}}},
        {"spaces and tabs between", "id \t \t" + KeyHex(4) + " \t\n", true, "", {{"id", Key(4)}}},
        {"upper-case hex", "id " + upper + "\n", true, "", {{"id", Key(0xab)}}},
        {"second line for an id wins", "id " + KeyHex(5) + "\nid " + KeyHex(6) + "\n", true, "", {{"id", Key(6)}}},
        {"key id only", "1.2.3.4\n", false, "pins parse error at line 1", {}},
        {"key id then blanks", "# c\n\nid \t \n", false, "pins parse error at line 3", {}},
        {"key id then a carriage return", "id \r\n", false, "pins invalid public key at line 1", {}},
        {"odd digit count", "a " + KeyHex(1) + "\nb " + KeyHex(1) + "0\n", false, "pins invalid public key at line 2",
         {{"a", Key(1)}}},
        {"1951 bytes", "a " + KeyHex(1).substr(2) + "\n", false, "pins invalid public key at line 1", {}},
        {"1953 bytes", "a " + KeyHex(1) + "00\n", false, "pins invalid public key at line 1", {}},
        {"not hex", "a " + KeyHex(1).substr(2) + "zz\n", false, "pins invalid public key at line 1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "pins.txt";
        WriteFileText(path, c.content);
        // The stale entry appears in no expected map, so a loader that merged into the caller's
        // map instead of replacing its content would fail in the error cases as well.
        PinMap pins{{"stale", Key(0)}};
        std::string error;
        EXPECT_EQ(LoadPinsFile(path, &pins, &error), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(pins, c.pins);  // cleared first; pins before a bad line stay
    }
}

// An absent file means that nothing has been pinned yet and loads as an empty map. Something that
// exists but is not a regular file must be reported instead, or lost pins would look like a first
// start.
TEST(PinsFileTest, MissingFileIsEmptyButAnUnreadableOneIsAnError) {
    TempDir dir;
    PinMap pins{{"stale", Key(0)}};
    std::string error;
    EXPECT_TRUE(LoadPinsFile(dir.path() / "absent.txt", &pins, &error));
    EXPECT_TRUE(pins.empty());

    fs::create_directory(dir.path() / "pins.txt");
    EXPECT_FALSE(LoadPinsFile(dir.path() / "pins.txt", &pins, &error));
    EXPECT_EQ(error, "pins file unreadable: not a regular file");
}

TEST(PeerPinTest, ArgumentChecks) {
    TempDir dir;
    std::string error;
    // Starts as true so that the expectation after the refused call proves the function resets it
    // even when it fails early.
    bool pinned = true;
    EXPECT_FALSE(CheckPeerPin(dir.path(), "", Key(1), true, &pinned, &error));
    EXPECT_EQ(error, "empty peer key id");
    EXPECT_FALSE(pinned);
    // One byte short of a full key. New pins are allowed here, so only the size check can refuse
    // the call.
    EXPECT_FALSE(CheckPeerPin(dir.path(), "1.2.3.4", std::vector<uint8_t>(1951), true, &pinned, &error));
    EXPECT_EQ(error, "peer public key size mismatch");
    // Without a data directory nothing is compared or written.
    EXPECT_TRUE(CheckPeerPin("", "1.2.3.4", Key(1), false, &pinned, &error));
    EXPECT_FALSE(pinned);
    EXPECT_TRUE(test_support::ListDir(dir.path()).empty());
}

// Follows one directory from no file to five pins. The flag before `pinned` allows an unknown id
// to be recorded; `pinned` reports that this very call added a pin, not that one exists.
TEST(PeerPinTest, TrustOnFirstUseThenEnforced) {
    TempDir dir;
    const fs::path path = GetPeerPinsPath(dir.path());
    EXPECT_EQ(path, dir.path() / "p2p_peer_pins.txt");
    std::string error;
    bool pinned = false;

    EXPECT_FALSE(CheckPeerPin(dir.path(), "10.0.0.1", Key(1), false, &pinned, &error));
    EXPECT_EQ(error, "peer key not pinned");
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(CheckPeerPin(dir.path(), "10.0.0.1", Key(1), true, &pinned, &error)) << error;
    EXPECT_TRUE(pinned);
    EXPECT_EQ(ReadFileText(path), kPinsHeader + std::string("10.0.0.1 ") + KeyHex(1) + "\n");

    // The same key again succeeds with `pinned` false, because nothing new was recorded. It also
    // succeeds with new pins disallowed, since the id is already known.
    EXPECT_TRUE(CheckPeerPin(dir.path(), "10.0.0.1", Key(1), true, &pinned, &error));
    EXPECT_FALSE(pinned);
    EXPECT_TRUE(CheckPeerPin(dir.path(), "10.0.0.1", Key(1), false, &pinned, &error));
    // Allowing new pins covers unknown ids only. A different key for a known id is refused under
    // both settings, otherwise a first-use pin could be replaced by whoever connects next.
    for (const bool allow_new : {true, false}) {
        EXPECT_FALSE(CheckPeerPin(dir.path(), "10.0.0.1", Key(2), allow_new, &pinned, &error));
        EXPECT_EQ(error, "peer identity key mismatch");
        EXPECT_FALSE(pinned);
    }

    // New pins are written sorted by key id in byte order, the file rewritten whole.
    for (const char* id : {"b", "10.0.0.10", "::1", "10.0.0.2"})
        ASSERT_TRUE(CheckPeerPin(dir.path(), id, Key(3), true, &pinned, &error)) << error;
    std::string expected = kPinsHeader;
    for (const char* id : {"10.0.0.1", "10.0.0.10", "10.0.0.2", "::1", "b"})
        expected += std::string(id) + " " + KeyHex(std::string(id) == "10.0.0.1" ? 1 : 3) + "\n";
    EXPECT_EQ(ReadFileText(path), expected);

    // Reads the written file back through the parser, so writer and loader are shown to agree on
    // the format.
    PinMap reread;
    ASSERT_TRUE(LoadPinsFile(path, &reread, &error));
    EXPECT_EQ(reread.size(), 5U);
    EXPECT_EQ(reread["10.0.0.1"], Key(1));
}

// The first check for a directory loads the file, and later ones work from memory. Tests that need
// a fresh load therefore use a directory of their own. `pinned` may be null when the caller does
// not need it.
TEST(PeerPinTest, FileIsReadOncePerDirectoryAndProcess) {
    TempDir dir;
    const fs::path path = GetPeerPinsPath(dir.path());
    WriteFileText(path, "# operator's file\n10.0.0.1 " + KeyHex(1) + "\n");
    std::string error;
    EXPECT_TRUE(CheckPeerPin(dir.path(), "10.0.0.1", Key(1), false, nullptr, &error)) << error;
    // An edit while running is not seen; the node's next write replaces it (layout not kept).
    WriteFileText(path, "10.0.0.1 " + KeyHex(2) + "\n");
    EXPECT_FALSE(CheckPeerPin(dir.path(), "10.0.0.1", Key(2), false, nullptr, &error));
    ASSERT_TRUE(CheckPeerPin(dir.path(), "10.0.0.9", Key(9), true, nullptr, &error));
    EXPECT_EQ(ReadFileText(path), kPinsHeader + std::string("10.0.0.1 ") + KeyHex(1) + "\n10.0.0.9 " + KeyHex(9) + "\n");
}

TEST(PeerPinTest, FailedWriteRollsTheNewPinBack) {
    TempDir dir;
    const fs::path path = GetPeerPinsPath(dir.path());
    std::string error;
    bool pinned = false;
    // This successful check must come before the path is blocked. It loads the directory's pins
    // into memory, so the next call gets as far as the write; on a fresh directory the load itself
    // would fail with a different message.
    ASSERT_TRUE(CheckPeerPin(dir.path(), "10.0.0.1", Key(1), true, &pinned, &error));

    BlockPath(path);
    EXPECT_FALSE(CheckPeerPin(dir.path(), "10.0.0.2", Key(2), true, &pinned, &error));
    // rfind with position 0 tests for a prefix. What follows it is the system's own error text,
    // which is not fixed here.
    EXPECT_EQ(error.rfind("pins write failed: rename failed: ", 0), 0U) << error;
    EXPECT_FALSE(pinned);
    UnblockPath(path);

    // The failed pin is not in memory either, and the next write carries only real pins.
    EXPECT_FALSE(CheckPeerPin(dir.path(), "10.0.0.2", Key(2), false, &pinned, &error));
    EXPECT_EQ(error, "peer key not pinned");
    ASSERT_TRUE(CheckPeerPin(dir.path(), "10.0.0.3", Key(3), true, &pinned, &error));
    EXPECT_EQ(ReadFileText(path), kPinsHeader + std::string("10.0.0.1 ") + KeyHex(1) + "\n10.0.0.3 " + KeyHex(3) + "\n");
}

TEST(PeerPinTest, DamagedOrUnreadableFileRefusesEveryCheckAndIsNeverOverwritten) {
    TempDir dir;
    const fs::path path = GetPeerPinsPath(dir.path());
    // The first line is valid and the second lacks its key. The loader keeps pins read before a
    // bad line, so the caller has to treat the error as final and not work with the half-read map.
    const std::string damaged = "10.0.0.1 " + KeyHex(1) + "\n10.0.0.2\n";
    WriteFileText(path, damaged);
    std::string error;
    // The second attempt shows that a failed load is not remembered as an empty or complete set:
    // the file is tried again and the same error comes back.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(CheckPeerPin(dir.path(), "10.0.0.3", Key(3), true, nullptr, &error));
        EXPECT_EQ(error, "pins parse error at line 2");
    }
    EXPECT_EQ(ReadFileText(path), damaged);

    // Repaired: the next check reads the file again.
    WriteFileText(path, "10.0.0.1 " + KeyHex(1) + "\n");
    EXPECT_TRUE(CheckPeerPin(dir.path(), "10.0.0.1", Key(1), false, nullptr, &error)) << error;

    TempDir other;
    const fs::path unreadable = GetPeerPinsPath(other.path());
    BlockPath(unreadable);
    // The path was blocked before any check on this directory, so the refusal comes from loading
    // and no write is tried, even though new pins are allowed.
    EXPECT_FALSE(CheckPeerPin(other.path(), "10.0.0.3", Key(3), true, nullptr, &error));
    EXPECT_EQ(error, "pins file unreadable: not a regular file");
    EXPECT_TRUE(fs::exists(unreadable / "blocker"));
}

// Seed pins are looked up by address first and by host name only when the address has none.
// `found` tells whether a pin applied, and the return value whether the key is acceptable, so a
// mismatch gives false with `found` still true.
TEST(SeedPinTest, AddressPinFirstThenHostName) {
    TempDir dir;
    const fs::path path = dir.path() / "p2p_seed_pins.txt";
    const std::string content = "seed.example " + KeyHex(1) + "\n10.0.0.7 " + KeyHex(2) + "\n";
    WriteFileText(path, content);
    std::string error;
    bool found = false;

    // Only the host name is pinned for this address.
    EXPECT_TRUE(CheckSeedPin(dir.path(), "10.0.0.1", "seed.example", Key(1), &found, &error));
    EXPECT_TRUE(found);
    EXPECT_FALSE(CheckSeedPin(dir.path(), "10.0.0.1", "seed.example", Key(3), &found, &error));
    EXPECT_EQ(error, "seed identity key mismatch");
    EXPECT_TRUE(found);
    // The address pin takes precedence over the host name's.
    EXPECT_TRUE(CheckSeedPin(dir.path(), "10.0.0.7", "seed.example", Key(2), &found, &error));
    // Key(1) matches the host name's pin, yet the call fails: once an address pin exists, the
    // lookup does not fall back to the name.
    EXPECT_FALSE(CheckSeedPin(dir.path(), "10.0.0.7", "seed.example", Key(1), &found, &error));
    EXPECT_EQ(error, "seed identity key mismatch");
    // No pin at all.
    EXPECT_TRUE(CheckSeedPin(dir.path(), "10.0.0.8", "other.example", Key(3), &found, &error));
    EXPECT_FALSE(found);
    EXPECT_TRUE(CheckSeedPin(dir.path(), "", "", Key(3), &found, &error));
    EXPECT_FALSE(found);
    // The node never writes the seed pins file.
    EXPECT_EQ(ReadFileText(path), content);
}

TEST(SeedPinTest, EdgeCases) {
    std::string error;
    bool found = true;
    // The three-byte key passes because an empty data directory ends the check before the key size
    // is looked at.
    EXPECT_TRUE(CheckSeedPin("", "10.0.0.1", "seed", std::vector<uint8_t>(3), &found, &error));
    EXPECT_FALSE(found);

    TempDir dir;
    EXPECT_FALSE(CheckSeedPin(dir.path(), "10.0.0.1", "seed", std::vector<uint8_t>(1953), &found, &error));
    EXPECT_EQ(error, "peer public key size mismatch");
    EXPECT_TRUE(CheckSeedPin(dir.path(), "10.0.0.1", "seed", Key(1), &found, &error));  // no file
    EXPECT_FALSE(found);

    TempDir damaged;
    WriteFileText(damaged.path() / "p2p_seed_pins.txt", "seed\n");
    EXPECT_FALSE(CheckSeedPin(damaged.path(), "10.0.0.1", "seed", Key(1), &found, &error));
    EXPECT_EQ(error, "seed pins load failed: pins parse error at line 1");
}

// Mode 0 asks whether plaintext is acceptable for a peer; a non-zero mode records the peer as
// encrypted. After that, mode 0 is refused for the same id, and asking with mode 0 alone creates
// no file.
TEST(EncryptedPeerTest, RecordThenRefuseADowngrade) {
    TempDir dir;
    const fs::path path = GetEncryptedPeersPath(dir.path());
    EXPECT_EQ(path, dir.path() / "p2p_encrypted_peers.txt");
    std::string error;

    EXPECT_TRUE(CheckEncryptedPeer(dir.path(), "10.0.0.1", 0, &error));
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(CheckEncryptedPeer(dir.path(), "10.0.0.1", 1, &error)) << error;
    EXPECT_EQ(ReadFileText(path), kPeersHeader + std::string("10.0.0.1\n"));
    EXPECT_FALSE(CheckEncryptedPeer(dir.path(), "10.0.0.1", 0, &error));
    EXPECT_EQ(error, "peer previously negotiated encrypted transport");

    // Recording a known id writes nothing.
    fs::remove(path);
    // Mode 7 takes the same path as mode 1: the values used here differ only in being zero or not.
    EXPECT_TRUE(CheckEncryptedPeer(dir.path(), "10.0.0.1", 7, &error));
    EXPECT_FALSE(fs::exists(path));

    for (const char* id : {"b", "::1", "10.0.0.10"}) ASSERT_TRUE(CheckEncryptedPeer(dir.path(), id, 1, &error));
    EXPECT_EQ(ReadFileText(path), kPeersHeader + std::string("10.0.0.1\n10.0.0.10\n::1\nb\n"));

    EXPECT_FALSE(CheckEncryptedPeer(dir.path(), "", 0, &error));
    EXPECT_EQ(error, "empty peer key id");
    // The same id was refused above; without a data directory there is no record to consult, so
    // plaintext passes.
    EXPECT_TRUE(CheckEncryptedPeer("", "10.0.0.1", 0, &error));
}

TEST(EncryptedPeerTest, FileFormatAndIdLengthLimit) {
    const std::string id256(256, 'x');
    {
        TempDir dir;
        // A whole line is one id: blanks around it are trimmed and inner spaces kept. The last id
        // is exactly 256 bytes, the longest accepted.
        WriteFileText(GetEncryptedPeersPath(dir.path()), "# c\n\n  10.0.0.1 \r\n\tid with spaces\t\n" + id256 + "\n");
        std::string error;
        // Being refused in mode 0 is the proof that an id was loaded, and for the same reason "#
        // c" must pass, as it was skipped as a comment.
        EXPECT_FALSE(CheckEncryptedPeer(dir.path(), "10.0.0.1", 0, &error));
        EXPECT_FALSE(CheckEncryptedPeer(dir.path(), "id with spaces", 0, &error));
        EXPECT_FALSE(CheckEncryptedPeer(dir.path(), id256, 0, &error));
        EXPECT_TRUE(CheckEncryptedPeer(dir.path(), "# c", 0, &error));
    }
    {
        TempDir dir;
        // The added x makes the id 257 bytes long without its padding, so the file is refused as a
        // whole. The id asked about below is not in it and still fails in both modes.
        const std::string content = "10.0.0.1\n  " + id256 + "x  \n";
        WriteFileText(GetEncryptedPeersPath(dir.path()), content);
        std::string error;
        for (const int mode : {0, 1}) {
            EXPECT_FALSE(CheckEncryptedPeer(dir.path(), "10.0.0.9", mode, &error));
            EXPECT_EQ(error, "encrypted peer pin parse error at line 2");
        }
        EXPECT_EQ(ReadFileText(GetEncryptedPeersPath(dir.path())), content);
    }
}

TEST(EncryptedPeerTest, FailedWriteRollsBackAndUnreadableFileIsKept) {
    TempDir dir;
    const fs::path path = GetEncryptedPeersPath(dir.path());
    std::string error;
    ASSERT_TRUE(CheckEncryptedPeer(dir.path(), "10.0.0.1", 1, &error));
    BlockPath(path);
    EXPECT_FALSE(CheckEncryptedPeer(dir.path(), "10.0.0.2", 1, &error));
    EXPECT_EQ(error.rfind("encrypted peer pin write failed: rename failed: ", 0), 0U) << error;
    UnblockPath(path);
    // A leftover in memory would make this plaintext check fail as a downgrade.
    EXPECT_TRUE(CheckEncryptedPeer(dir.path(), "10.0.0.2", 0, &error));  // not recorded in memory

    TempDir other;
    BlockPath(GetEncryptedPeersPath(other.path()));
    EXPECT_FALSE(CheckEncryptedPeer(other.path(), "10.0.0.1", 1, &error));
    EXPECT_EQ(error, "encrypted peer pin file unreadable: not a regular file");
    EXPECT_TRUE(fs::exists(GetEncryptedPeersPath(other.path()) / "blocker"));
}

TEST(PinConcurrencyTest, ChecksFromManyThreadsAllReachTheFiles) {
    TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it; the rest is shared by
        // reference and outlives the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string id = "10.0." + std::to_string(t) + "." + std::to_string(i);
                std::string error;
                bool pinned = false;
                if (!CheckPeerPin(dir.path(), id, Key(static_cast<uint8_t>(t)), true, &pinned, &error) || !pinned)
                    ++failures;
                if (!CheckEncryptedPeer(dir.path(), id, 1, &error)) ++failures;
                // Counted the other way round: success would mean that the record made just before
                // was lost.
                if (CheckEncryptedPeer(dir.path(), id, 0, &error)) ++failures;
                bool found = false;
                if (!CheckSeedPin(dir.path(), id, "", Key(0), &found, &error)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    PinMap pins;
    std::string error;
    ASSERT_TRUE(LoadPinsFile(GetPeerPinsPath(dir.path()), &pins, &error));
    // 8 threads with 6 ids each make 48 pins. Since the file is rewritten whole, an unguarded
    // writer could drop another thread's pin and leave fewer.
    EXPECT_EQ(pins.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(pins["10.0.3.5"], Key(3));
}

}  // namespace
}  // namespace brivane::net
