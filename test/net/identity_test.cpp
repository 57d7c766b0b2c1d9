// The node's transport identity: file layout and permissions, the per-directory cache,
// refusal of damaged files, and concurrent first starts within one process.
#include "net/identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/pq_sizes.h"
#include "identity_test_util.h"
#include "test_util/hex.h"
#include "test_util/scoped_umask.h"

namespace brivane::net {
namespace {

namespace fs = std::filesystem;
using test_support::ListDir;
using brivane::test::ReadFileBytes;
using brivane::test::TempDir;
using brivane::test::WriteFileBytes;

using SharedKey = std::shared_ptr<const crypto::BPqDilithiumKey>;

// Builds the file image by hand, so the loading tests do not lean on the code that writes it.
// Offsets: magic at 0, version at 8, secret length at 12, public length at 16, secret key at 20,
// public key at 20 + 4032 = 4052, end at 4052 + 1952 = 6004.
std::vector<uint8_t> ValidIdentityFile(const crypto::BPqDilithiumKey& key) {
    std::vector<uint8_t> bytes = brivane::test::Bytes("BRVIDK01");
    AppendUint32LE(bytes, 1);
    AppendUint32LE(bytes, 4032);
    AppendUint32LE(bytes, 1952);
    bytes.insert(bytes.end(), key.secret_key.begin(), key.secret_key.end());
    bytes.insert(bytes.end(), key.public_key.begin(), key.public_key.end());
    return bytes;
}

// A successful read moves the position on by 4; a failed one must leave both the position and the
// output value as they were.
TEST(IdentityFileTest, LittleEndianHelpers) {
    std::vector<uint8_t> bytes;
    AppendUint32LE(bytes, 0x04030201);
    AppendUint32LE(bytes, 0xFFFFFFFE);
    EXPECT_EQ(brivane::test::Hex(bytes), "01020304feffffff");
    std::size_t position = 0;
    uint32_t value = 0;
    ASSERT_TRUE(ReadUint32LE(bytes.data(), bytes.size(), position, &value));
    EXPECT_EQ(value, 0x04030201U);
    EXPECT_EQ(position, 4U);
    position = 5;  // only 3 bytes remain
    value = 7;
    EXPECT_FALSE(ReadUint32LE(bytes.data(), bytes.size(), position, &value));
    EXPECT_EQ(position, 5U);
    EXPECT_EQ(value, 7U);
    // The sizes are unsigned, so 8 - 9 wraps to a huge count: a bounds check that only subtracts
    // would take this position for a valid one.
    position = 9;  // beyond the end
    EXPECT_FALSE(ReadUint32LE(bytes.data(), bytes.size(), position, &value));
}

TEST(IdentityFileTest, CreatedOwnerOnlyWithTheDocumentedLayoutThenServedFromCache) {
    const brivane::test::ScopedUmask open_umask(0);  // the permissions must not depend on the umask
    TempDir dir;
    SharedKey key;
    std::string error;
    ASSERT_TRUE(LoadOrCreateTransportIdentity(dir.path(), &key, &error)) << error;
    ASSERT_TRUE(key);

    const fs::path path = dir.path() / "p2p_identity.dilithium";
    // The exact listing also catches a temporary file left behind by the creation.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"p2p_identity.dilithium"});  // no leftovers
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // With a umask of 0 nothing is stripped from the creation mode, so 0600 has to come from the
    // code itself. The 0777 mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    // Fatal on a mismatch, because the slices below would run past the end of a shorter file.
    ASSERT_EQ(bytes.size(), 6004U);
    // After the magic come three little-endian words: version 1, then 4032 = 0x0fc0 and 1952 =
    // 0x07a0, the two key lengths.
    EXPECT_EQ(brivane::test::Hex(std::span(bytes).first(20)), brivane::test::Hex(brivane::test::Bytes("BRVIDK01")) + "01000000c00f0000a0070000");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 4052), key->secret_key);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4052, bytes.end()), key->public_key);

    // The second request is answered from the cache: the file is not read again.
    fs::remove(path);
    SharedKey again;
    ASSERT_TRUE(LoadOrCreateTransportIdentity(dir.path(), &again, &error));
    // Comparing pointers rather than key bytes shows that both callers share one object; the file
    // still being absent shows that the cached answer does not write it back.
    EXPECT_EQ(again.get(), key.get());
    EXPECT_FALSE(fs::exists(path));
}

TEST(IdentityFileTest, ExistingFileIsLoadedAndSignsAsTheStoredKey) {
    TempDir dir;
    const crypto::BPqDilithiumKey stored = crypto::BPqDilithiumKey::Generate();
    WriteFileBytes(dir.path() / "p2p_identity.dilithium", ValidIdentityFile(stored));
    SharedKey key;
    std::string error;
    ASSERT_TRUE(LoadOrCreateTransportIdentity(dir.path(), &key, &error)) << error;
    EXPECT_EQ(key->public_key, stored.public_key);
    EXPECT_EQ(key->secret_key, stored.secret_key);
    const std::vector<uint8_t> message = brivane::test::Bytes("transcript");
    // The loaded secret key signs and the original key verifies, which ties the two halves
    // together beyond the byte comparisons above.
    EXPECT_TRUE(stored.Verify(message, key->Sign(message)));

    // Another path text for the same directory is another cache entry, read from the file.
    SharedKey other;
    ASSERT_TRUE(LoadOrCreateTransportIdentity(dir.path() / ".", &other, &error)) << error;
    EXPECT_NE(other.get(), key.get());
    EXPECT_EQ(other->public_key, stored.public_key);
}

// With no directory there is nowhere to store a key, and two calls must not share one. The null
// error pointer is accepted here too.
TEST(IdentityFileTest, EmptyDataDirectoryGivesAFreshUncachedKeyEachTime) {
    SharedKey first;
    SharedKey second;
    ASSERT_TRUE(LoadOrCreateTransportIdentity("", &first, nullptr));
    ASSERT_TRUE(LoadOrCreateTransportIdentity("", &second, nullptr));
    EXPECT_EQ(first->public_key.size(), crypto::kDilithiumPublicKeyBytes);
    EXPECT_NE(first->public_key, second->public_key);
}

TEST(IdentityFileTest, NullOutputIsRefused) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(LoadOrCreateTransportIdentity(dir.path(), nullptr, &error));
    EXPECT_EQ(error, "invalid output key");
    // The refusal comes before any work on disk: no identity file is created for a caller that
    // could not receive the key.
    EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(IdentityFileTest, DamagedFilesAreReportedAndLeftUntouched) {
    const std::vector<uint8_t> valid = ValidIdentityFile(crypto::BPqDilithiumKey::Generate());
    const auto prefix = [&valid](std::size_t n) {
        return std::vector<uint8_t>(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
    };
    // Overwrites bytes in place and keeps the length, so a case differs from a valid file in one
    // field only. A patch beyond the end throws through at().
    const auto patched = [&valid](std::size_t offset, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> out = valid;
        for (std::size_t i = 0; i < bytes.size(); ++i) out.at(offset + i) = bytes[i];
        return out;
    };
    // Two faults at once, an unsupported version and missing lengths: the version error must win,
    // so the version is judged before the lengths are read.
    std::vector<uint8_t> version_two_short = patched(8, {2});
    version_two_short.resize(12);
    std::vector<uint8_t> one_more = valid;
    one_more.push_back(0);

    struct Case {
        const char* name;
        std::vector<uint8_t> content;
        std::string error;
    };
    const std::string parse = "identity parse failed: ";
    // The rows follow the parser through the header. Patching the low length bytes turns 0x0fc0
    // into 0x0fbf = 4031 and 0x07a0 into 0x07a1 = 1953. Once the header is valid, a body of any
    // tested size other than 4032 + 1952 = 5984 bytes, shorter or longer, gives the trailing bytes
    // error.
    const std::vector<Case> cases = {
        {"empty", {}, "identity load failed: file empty"},
        {"over 8 MiB", std::vector<uint8_t>(8 * 1024 * 1024 + 1, 0), "identity load failed: file too large"},
        {"11 bytes", prefix(11), parse + "identity file truncated"},
        {"magic", patched(7, {'2'}), parse + "identity file magic mismatch"},
        {"version 2", patched(8, {2}), parse + "identity file version unsupported"},
        {"version 2 in 12 bytes", version_two_short, parse + "identity file version unsupported"},
        {"12 bytes", prefix(12), parse + "identity file length truncated"},
        {"19 bytes", prefix(19), parse + "identity file length truncated"},
        {"secret length 4031", patched(12, {0xbf}), parse + "identity file key size mismatch"},
        {"public length 1953", patched(16, {0xa1}), parse + "identity file key size mismatch"},
        {"20 bytes", prefix(20), parse + "identity file trailing bytes"},
        {"one byte short", prefix(6003), parse + "identity file trailing bytes"},
        {"one byte extra", one_more, parse + "identity file trailing bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case gives a new path, so neither the cache nor an earlier warning
        // can affect the result.
        TempDir dir;
        const fs::path path = dir.path() / "p2p_identity.dilithium";
        WriteFileBytes(path, c.content);
        SharedKey key;
        std::string error;
        // The capture spans both failing calls, so a second warning would break the exact
        // comparison below.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(LoadOrCreateTransportIdentity(dir.path(), &key, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(key);
        // The operator is told once, however many links then fail on the same file.
        EXPECT_FALSE(LoadOrCreateTransportIdentity(dir.path(), &key, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[net] warn: transport identity file " + path.string() + " is unusable (" + c.error +
                      "); encrypted peer connections fail until it is repaired\n");
        EXPECT_EQ(ReadFileBytes(path), c.content);
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"p2p_identity.dilithium"});
    }
}

TEST(IdentityFileTest, UnreadableIdentityIsNeverReplaced) {
    TempDir dir;
    const fs::path path = dir.path() / "p2p_identity.dilithium";
    fs::create_directory(path);  // exists, but is no readable file
    SharedKey key;
    std::string error;
    EXPECT_FALSE(LoadOrCreateTransportIdentity(dir.path(), &key, &error));
    // Only the start of the message is compared, as a prefix test: rfind from position 0 can match
    // nowhere else.
    EXPECT_EQ(error.rfind("identity load failed: ", 0), 0U) << error;
    EXPECT_TRUE(fs::is_directory(path));
    // Still refused on the next call: a failure is not cached.
    EXPECT_FALSE(LoadOrCreateTransportIdentity(dir.path(), &key, &error));
}

TEST(IdentityFileTest, ConcurrentFirstRequestsShareOneKey) {
    TempDir dir;
    constexpr int kThreads = 8;
    // Sized before the threads start: each thread writes only its own element and nothing
    // reallocates, so no lock is needed.
    std::vector<SharedKey> keys(kThreads);
    std::vector<std::string> errors(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            // Counts arrivals so that the threads spin until all 8 are running, which makes their
            // first requests overlap as far as possible.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            LoadOrCreateTransportIdentity(dir.path(), &keys[static_cast<std::size_t>(i)],
                                          &errors[static_cast<std::size_t>(i)]);
        });
    }
    // Joining comes before any read of the results, so the threads' writes are visible here
    // without further synchronisation.
    for (auto& thread : threads) thread.join();
    const std::vector<uint8_t> stored = ReadFileBytes(dir.path() / "p2p_identity.dilithium");
    ASSERT_EQ(stored.size(), 6004U);
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(keys[static_cast<std::size_t>(i)]) << errors[static_cast<std::size_t>(i)];
        // The same pointer for all threads means one key was made and shared, not several equal
        // loads.
        EXPECT_EQ(keys[static_cast<std::size_t>(i)].get(), keys[0].get());
    }
    // The key on disk must be the one handed out; otherwise a restart would load a different
    // identity.
    EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 4052, stored.end()), keys[0]->public_key);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"p2p_identity.dilithium"});
}

}  // namespace
}  // namespace brivane::net
