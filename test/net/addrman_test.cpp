/*
 * These tests drive a bounded table of peer endpoints through its public calls and check which
 * entries it keeps, evicts, offers and writes to disk. The table can't be listed directly, so the
 * fixture saves it to a scratch file and parses that back; exact states, such as a given failure
 * count or time, are put in by loading hand-built JSON. Array order in the file is table order,
 * and many checks depend on positions. The static key, group and eviction rules are tested first,
 * then adding, marking and selecting, then eviction on a full table, then saving and loading with
 * odd files and values, and last use from several threads.
 */
#include "net/addrman.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_util/files.h"
#include "test_util/temp_dir.h"

namespace brivane::net {
namespace {

namespace fs = std::filesystem;
using Entry = AddrManager::Entry;
using brivane::test::ReadFileText;
using brivane::test::WriteFileText;

// Whole seconds of the wall clock, the unit the book stores, so a test can compare its own
// readings with saved times.
uint64_t Now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

class AddrManTest : public ::testing::Test {
protected:
    // The table as stored, read back through a save: the book has no other way to list it.
    std::vector<Entry> Entries(const AddrManager& book) {
        // A name of its own, so that listing the table never overwrites the peers.json a test has
        // written or is about to load.
        const fs::path path = dir_ / "snapshot.json";
        std::string error;
        // EXPECT, because ASSERT contains a bare return and can't be used in a function that
        // returns a value.
        EXPECT_TRUE(book.Save(path, &error)) << error;
        std::vector<Entry> out;
        // The accessor at() throws on a missing key, so a saved entry that lacks one of the six
        // fields fails the test instead of passing with a default.
        for (const auto& item : nlohmann::json::parse(ReadFileText(path))) {
            Entry e;
            e.host = item.at("host").get<std::string>();
            e.port = item.at("port").get<uint16_t>();
            e.last_success = item.at("last_success").get<uint64_t>();
            e.last_attempt = item.at("last_attempt").get<uint64_t>();
            e.attempts = item.at("attempts").get<uint32_t>();
            e.permanent = item.at("permanent").get<bool>();
            out.push_back(e);
        }
        return out;
    }

    std::vector<std::string> Hosts(const AddrManager& book) {
        std::vector<std::string> hosts;
        for (const Entry& e : Entries(book)) hosts.push_back(e.host);
        return hosts;
    }

    // Loads `text` as peers.json into `book`, expecting success.
    void LoadText(AddrManager& book, const std::string& text) {
        const fs::path path = dir_ / "peers.json";
        WriteFileText(path, text);
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test runs on with whatever the book
        // then holds.
        ASSERT_TRUE(book.Load(path, &error)) << error;
    }

    // Must stay declared before dir_, which is initialised from it; members are built in
    // declaration order.
    brivane::test::TempDir temp_;
    const fs::path dir_ = temp_.path();
};

// One element of a peers file. A last_attempt of 0 stands for "never tried". Building it through
// the JSON library keeps any host correctly escaped.
std::string EntryJson(const std::string& host, uint16_t port, uint32_t attempts,
                      uint64_t last_attempt, uint64_t last_success = 0, bool permanent = false) {
    nlohmann::json o = nlohmann::json::object();
    o["host"] = host;
    o["port"] = port;
    o["attempts"] = attempts;
    o["last_attempt"] = last_attempt;
    o["last_success"] = last_success;
    o["permanent"] = permanent;
    return o.dump();
}

TEST(AddrManKeysTest, MakeKey) {
    EXPECT_EQ(AddrManager::MakeKey("10.0.0.5", 9375), "10.0.0.5:9375");
    // The port is simply joined on with a colon and an IPv6 host gets no brackets, so the key is
    // an identity for lookups, not a text to be parsed back.
    EXPECT_EQ(AddrManager::MakeKey("::1", 1), "::1:1");
    EXPECT_EQ(AddrManager::MakeKey("seed.example", 65535), "seed.example:65535");
}

TEST(AddrManKeysTest, GroupKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.168.1.7", "192.168.1.0/24"},
        {"1.2.3.4.", "1.2.3.0/24"},  // a single trailing dot adds no piece
        {" 010.1.2.3", "10.1.2.0/24"},
        {"12x.1.2.3", "12.1.2.0/24"},  // reading stops at the first non-digit
        {"+1.2.3.4", "1.2.3.0/24"},
        {"-0.1.2.3", "0.1.2.0/24"},
        {"0.0.0.0", "0.0.0.0/24"},
        {"255.255.255.255", "255.255.255.0/24"},
        {"1.2.3", "1.2.3"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"1.2.3.4..", "1.2.3.4.."},
        {"300.1.1.1", "300.1.1.1"},
        {"1.2.3.256", "1.2.3.256"},
        {"-1.2.3.4", "-1.2.3.4"},
        {"99999999999.1.1.1", "99999999999.1.1.1"},
        {"1..2.3", "1..2.3"},
        {".1.2.3", ".1.2.3"},
        {"a.b.c.d", "a.b.c.d"},
        {"::1", "::1"},
        {"seed.example.org", "seed.example.org"},
        {"", ""},
    };
    for (const auto& [host, group] : cases) {
        EXPECT_EQ(AddrManager::GetGroupKey(host), group) << "host '" << host << "'";
    }
}

TEST(AddrManKeysTest, IsEvictable) {
    // Three group sizes for three outcomes: 65 counts as oversized, 2 is merely shared, and 1
    // means the entry stands alone.
    AddrManager::GroupCounts counts = {{"10.0.0.0/24", 65}, {"10.0.1.0/24", 2}, {"solo", 1}};
    Entry fresh;
    Entry connected;
    connected.last_success = 5;
    Entry permanent;
    permanent.permanent = true;
    // Oversized group, same group as the newcomer: evictable even after a success.
    EXPECT_TRUE(AddrManager::IsEvictable(connected, "10.0.0.0/24", "10.0.0.0/24", counts));
    // Same entry and same oversized group, but the newcomer is from elsewhere: one success in the
    // past is now enough to protect it.
    EXPECT_FALSE(AddrManager::IsEvictable(connected, "10.0.0.0/24", "other", counts));
    EXPECT_TRUE(AddrManager::IsEvictable(fresh, "10.0.0.0/24", "other", counts));
    // A group of two suffices for an entry that never connected; no oversized group is needed.
    EXPECT_TRUE(AddrManager::IsEvictable(fresh, "10.0.1.0/24", "other", counts));
    // The only member of a group is kept even though it never connected, which preserves variety
    // among the groups.
    EXPECT_FALSE(AddrManager::IsEvictable(fresh, "solo", "other", counts));
    // The permanent flag overrides even the oversized-group rule that gave up a connected entry
    // above.
    EXPECT_FALSE(AddrManager::IsEvictable(permanent, "10.0.0.0/24", "10.0.0.0/24", counts));
}

TEST_F(AddrManTest, AddIgnoresEmptyHostAndPortZero) {
    AddrManager book;
    book.Add("", 9375, false);
    // The permanent flag does not rescue an endpoint with port 0.
    book.Add("10.0.0.1", 0, true);
    EXPECT_EQ(book.GetEntryCount(), 0u);
    book.Add("10.0.0.1", 9375, false);
    book.Add("10.0.0.1", 9376, false);  // another port is another endpoint
    book.Add("10.0.0.1", 9375, false);
    EXPECT_EQ(book.GetEntryCount(), 2u);
}

TEST_F(AddrManTest, AddingAKnownEndpointOnlyRaisesPermanent) {
    AddrManager book;
    book.Add("10.0.0.1", 9375, false);
    book.Add("10.0.0.2", 9375, false);
    // Success first, then failure: this leaves one failure and a non-zero last_success, so a later
    // Add that reset either would show. In the other order the success would set the count back to
    // 0.
    book.MarkAttempt("10.0.0.1", 9375, true);
    book.MarkAttempt("10.0.0.1", 9375, false);
    const Entry before = Entries(book)[0];
    EXPECT_EQ(before.attempts, 1u);

    book.Add("10.0.0.1", 9375, true);
    std::vector<Entry> after = Entries(book);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].host, "10.0.0.1");  // position kept
    EXPECT_TRUE(after[0].permanent);
    EXPECT_EQ(after[0].attempts, before.attempts);
    EXPECT_EQ(after[0].last_success, before.last_success);
    EXPECT_EQ(after[0].last_attempt, before.last_attempt);

    book.Add("10.0.0.1", 9375, false);  // never cleared
    EXPECT_TRUE(Entries(book)[0].permanent);
}

TEST_F(AddrManTest, MarkAttempt) {
    AddrManager book;
    book.Add("10.0.0.1", 9375, false);
    // Read before the call, so that the stored time must lie between this reading and the one
    // taken afterwards.
    const uint64_t t0 = Now();
    book.MarkAttempt("10.0.0.1", 9375, true);
    Entry e = Entries(book)[0];
    EXPECT_EQ(e.attempts, 0u);
    // A success stamps both times with the same value, and an attempt that succeeds does not count
    // as a failure.
    EXPECT_EQ(e.last_success, e.last_attempt);
    EXPECT_GE(e.last_success, t0);
    EXPECT_LE(e.last_success, Now());

    const uint64_t success = e.last_success;
    book.MarkAttempt("10.0.0.1", 9375, false);
    book.MarkAttempt("10.0.0.1", 9375, false);
    e = Entries(book)[0];
    EXPECT_EQ(e.attempts, 2u);
    EXPECT_EQ(e.last_success, success);
    // Greater or equal, since the calls usually fall within the same second.
    EXPECT_GE(e.last_attempt, success);

    // One success wipes out the two failures counted so far.
    book.MarkAttempt("10.0.0.1", 9375, true);
    EXPECT_EQ(Entries(book)[0].attempts, 0u);

    // Unknown endpoints are ignored.
    book.MarkAttempt("10.0.0.9", 9375, true);
    // The host is known but the port is not, so this must not count against port 9375.
    book.MarkAttempt("10.0.0.1", 1, false);
    EXPECT_EQ(book.GetEntryCount(), 1u);
    EXPECT_EQ(Entries(book)[0].attempts, 0u);
}

TEST_F(AddrManTest, FailureCountSaturates) {
    AddrManager book;
    // Loading is the practical way to reach the largest count; billions of failed attempts would
    // be needed otherwise.
    LoadText(book, "[" + EntryJson("10.0.0.1", 9375, UINT32_MAX, 0) + "]");
    book.MarkAttempt("10.0.0.1", 9375, false);
    // An ordinary increment would wrap to 0 and make the worst endpoint look like one without
    // failures, which Select would offer again.
    EXPECT_EQ(Entries(book)[0].attempts, UINT32_MAX);
    EXPECT_FALSE(book.Select().has_value());
}

TEST_F(AddrManTest, SeedCounters) {
    AddrManager book;
    EXPECT_EQ(book.GetSeedStats().dns_lookups, 0u);
    // Each call counts as one lookup, whatever it found; its arguments are added to the address
    // and failure totals. Two calls give 2 lookups, 3 + 0 addresses and 0 + 1 failures.
    book.RecordDnsSeedLookup(3, 0);
    book.RecordDnsSeedLookup(0, 1);
    book.RecordStaticSeeds(5);
    book.RecordStaticSeeds(2);
    const AddrManager::SeedStats stats = book.GetSeedStats();
    EXPECT_EQ(stats.dns_lookups, 2u);
    EXPECT_EQ(stats.dns_addresses, 3u);
    EXPECT_EQ(stats.dns_failures, 1u);
    EXPECT_EQ(stats.static_seeds, 7u);
}

TEST_F(AddrManTest, SelectEligibility) {
    struct Case {
        const char* name;
        uint32_t attempts;
        bool never_tried;
        int64_t seconds_ago;  // of the last attempt, relative to now
        bool offered;
    };
    // The limits the table pins down: 17 failures rule an entry out even if it was never tried,
    // while 16 do not. Below that, a last attempt of 0 or a count of 0 is offered at once. With 3
    // failures the entry is held back from 1 to 29 seconds after the attempt and returns at 30. An
    // attempt stamped in the current second or in the future does not hold it back.
    const std::vector<Case> cases = {
        {"never tried", 5, true, 0, true},
        {"no failures, tried just now", 0, false, 0, true},
        {"3 failures, 10 s ago", 3, false, 10, false},
        {"3 failures, 1 s ago", 3, false, 1, false},
        {"3 failures, 29 s ago", 3, false, 29, false},
        {"3 failures, 30 s ago", 3, false, 30, true},
        {"3 failures, this second", 3, false, 0, true},
        {"3 failures, in the future", 3, false, -100, true},
        {"16 failures, long ago", 16, false, 1000, true},
        {"17 failures, long ago", 17, false, 1000, false},
        {"17 failures, never tried", 17, true, 0, false},
    };
    for (const Case& c : cases) {
        // Retried when the clock's second changes during the check, which shifts "now".
        for (int round = 0; round < 5; ++round) {
            const uint64_t now = Now();
            // The subtraction is signed so that a negative value reaches into the future: -100
            // gives now + 100.
            const uint64_t last_attempt =
                c.never_tried ? 0 : static_cast<uint64_t>(static_cast<int64_t>(now) - c.seconds_ago);
            AddrManager book;
            // With last_success 7 and permanent set, the cases also show that neither exempts an
            // entry from the waiting time or the failure limit.
            LoadText(book, "[" + EntryJson("10.0.0.1", 9375, c.attempts, last_attempt, 7, true) + "]");
            const std::optional<Entry> selected = book.Select();
            // The answer counts only if the second did not change around Select. Otherwise an
            // entry meant to be 29 seconds old could already be 30 and be offered rightly, which
            // would look like an error.
            if (Now() != now) continue;
            EXPECT_EQ(selected.has_value(), c.offered) << c.name;
            if (selected) {
                EXPECT_EQ(selected->host, "10.0.0.1");
                EXPECT_EQ(selected->port, 9375);
                EXPECT_EQ(selected->attempts, c.attempts);
                EXPECT_EQ(selected->last_attempt, last_attempt);
                EXPECT_EQ(selected->last_success, 7u);
                EXPECT_TRUE(selected->permanent);
            }
            break;
        }
    }
}

TEST_F(AddrManTest, SelectFromEmptyOrExhaustedTable) {
    AddrManager book;
    EXPECT_FALSE(book.Select().has_value());
    // Both entries were never tried, yet 17 failures keep them out, so Select has nothing to give
    // although the table isn't empty.
    LoadText(book, "[" + EntryJson("10.0.0.1", 1, 17, 0) + "," + EntryJson("10.0.0.2", 1, 17, 0) +
                       "]");
    EXPECT_FALSE(book.Select().has_value());
    EXPECT_EQ(book.GetEntryCount(), 2u);
}

TEST_F(AddrManTest, SelectSkipsIneligibleAndVariesOverEligible) {
    const uint64_t now = Now();
    AddrManager book;
    // The first entry has 3 failures and an attempt 5 seconds ago, so it stays held back for about
    // 25 more seconds, far longer than the draws below should take.
    LoadText(book, "[" + EntryJson("held.back", 1, 3, now - 5) + "," + EntryJson("a.example", 1, 0, 0) +
                       "," + EntryJson("b.example", 1, 0, 0) + "]");
    std::set<std::string> seen;
    // If the two eligible hosts are equally likely, the chance that 200 draws miss one of them is
    // 2 × 2^-200, so the check on both names is not flaky in practice.
    for (int i = 0; i < 200; ++i) {
        const std::optional<Entry> e = book.Select();
        ASSERT_TRUE(e.has_value());
        seen.insert(e->host);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"a.example", "b.example"}));
}

// Fills a book to capacity: `prefix` hosts first (given explicitly), then distinct host names
// (each alone in its group) up to kMaxEntries.
void FillBook(AddrManager& book, const std::vector<std::pair<std::string, bool>>& prefix) {
    // The prefix goes in first because the eviction tests name its entries by position, counted
    // from 0.
    for (const auto& [host, permanent] : prefix) book.Add(host, 9375, permanent);
    // The loop watches the book's count, not i, so the table ends exactly full however many prefix
    // entries there are. These names aren't IPv4 addresses, so each forms a group of one and is
    // not evictable by the group rules.
    for (std::size_t i = 0; book.GetEntryCount() < AddrManager::kMaxEntries; ++i) {
        book.Add("host" + std::to_string(i) + ".example", 9375, false);
    }
    ASSERT_EQ(book.GetEntryCount(), AddrManager::kMaxEntries);
}

// Two permanent singletons, one non-permanent singleton, then 65 connected 10.0.0.x entries.
void FillWithOversizedGroup(AddrManager& book) {
    std::vector<std::pair<std::string, bool>> prefix = {
        {"perm1.example", true}, {"perm2.example", true}, {"plain.example", false}};
    for (int i = 1; i <= 65; ++i) prefix.emplace_back("10.0.0." + std::to_string(i), false);
    FillBook(book, prefix);
    // Marking a success changes neither position nor count. It leaves the 65 entries evictable
    // only for a newcomer from their own oversized group, which is the difference the next two
    // tests rely on.
    for (int i = 1; i <= 65; ++i) book.MarkAttempt("10.0.0." + std::to_string(i), 9375, true);
}

TEST_F(AddrManTest, OversizedGroupGivesWayToItsOwnNewcomer) {
    AddrManager book;
    FillWithOversizedGroup(book);
    const std::vector<std::string> before = Hosts(book);
    book.Add("10.0.0.99", 9375, false);
    const std::vector<std::string> after = Hosts(book);
    ASSERT_EQ(after.size(), AddrManager::kMaxEntries);
    // 10.0.0.1 (position 3) was evicted although it connected; the last entry took its place.
    EXPECT_EQ(after[3], before.back());
    EXPECT_EQ(after.back(), "10.0.0.99");
    EXPECT_EQ(std::count(after.begin(), after.end(), "10.0.0.1"), 0);
    // The entries ahead of the victim stay put, including plain.example, which is not permanent
    // but stands alone in its group.
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
              std::vector<std::string>(before.begin(), before.begin() + 3));
}

TEST_F(AddrManTest, NoEvictableEntryEvictsFirstNonPermanent) {
    AddrManager book;
    FillWithOversizedGroup(book);
    const std::vector<std::string> before = Hosts(book);
    // From another group, so the 65 connected entries are protected, and the rest are singletons
    // or permanent. With nothing evictable, the first entry that isn't permanent goes: positions 0
    // and 1 are skipped and 2 is taken.
    book.Add("192.0.2.1", 9375, false);
    const std::vector<std::string> after = Hosts(book);
    ASSERT_EQ(after.size(), AddrManager::kMaxEntries);
    EXPECT_EQ(after[2], before.back());  // plain.example (position 2) made room
    // The connected entry right behind the victim keeps its place; only the hole is refilled, from
    // the end of the table.
    EXPECT_EQ(after[3], "10.0.0.1");
    EXPECT_EQ(after.back(), "192.0.2.1");
    EXPECT_EQ(std::count(after.begin(), after.end(), "plain.example"), 0);
}

TEST_F(AddrManTest, UnconnectedGroupMemberIsEvictedWhereverItStands) {
    // First, middle and last position: the search must reach both ends, and removing the last
    // entry is the case where nothing can be moved into the hole.
    for (const std::size_t target : {std::size_t{0}, std::size_t{1000}, AddrManager::kMaxEntries - 1}) {
        // Singletons everywhere except the pair 10.0.1.1 (permanent) and 10.0.1.2 (never
        // connected), the latter at `target`.
        const std::size_t partner = target == 0 ? 1 : 0;
        AddrManager book;
        for (std::size_t i = 0; i < AddrManager::kMaxEntries; ++i) {
            if (i == target) {
                book.Add("10.0.1.2", 9375, false);
            } else if (i == partner) {
                book.Add("10.0.1.1", 9375, true);
            } else {
                book.Add("filler" + std::to_string(i) + ".example", 9375, false);
            }
        }
        std::vector<std::string> before = Hosts(book);
        // Guards the setup: an eviction during filling would have shifted the positions.
        ASSERT_EQ(before[target], "10.0.1.2");

        book.Add("newcomer.example", 9375, false);
        std::vector<std::string> after = Hosts(book);
        ASSERT_EQ(after.size(), AddrManager::kMaxEntries);
        EXPECT_EQ(std::count(after.begin(), after.end(), "10.0.1.2"), 0) << target;
        EXPECT_EQ(after.back(), "newcomer.example");
        if (target != AddrManager::kMaxEntries - 1) {
            // Removal moves the last entry into the hole rather than shifting the rest, so the
            // index entry of the moved host has to change with it.
            EXPECT_EQ(after[target], before.back());
        } else {
            // The victim was the last entry: simply removed, the rest untouched.
            EXPECT_EQ(std::vector<std::string>(after.begin(), after.end() - 1),
                      std::vector<std::string>(before.begin(), before.end() - 1));
        }

        // The evicted endpoint is gone: marking it does nothing, adding it makes a fresh entry.
        book.MarkAttempt("10.0.1.2", 9375, false);
        // A stale index entry would count the failure against whichever host now occupies the old
        // position, so all entries are checked.
        for (const Entry& e : Entries(book)) EXPECT_EQ(e.attempts, 0u);
        // The table is full again and the shared group has only its permanent member, so this add
        // makes room through the fallback on the first non-permanent entry.
        book.Add("10.0.1.2", 9375, false);
        const std::vector<Entry> last = Entries(book);
        ASSERT_EQ(last.size(), AddrManager::kMaxEntries);
        EXPECT_EQ(last.back().host, "10.0.1.2");
        EXPECT_EQ(last.back().attempts, 0u);
        EXPECT_EQ(last.back().last_attempt, 0u);
    }
}

TEST_F(AddrManTest, FullTableOfPermanentEntriesDropsNewcomer) {
    AddrManager book;
    for (std::size_t i = 0; i < AddrManager::kMaxEntries; ++i) {
        book.Add("p" + std::to_string(i) + ".example", 9375, true);
    }
    const std::vector<std::string> before = Hosts(book);
    book.Add("10.0.0.1", 9375, false);
    // A permanent newcomer is refused as well: the flag protects entries already in the table but
    // does not displace others.
    book.Add("10.0.0.2", 9375, true);
    EXPECT_EQ(book.GetEntryCount(), AddrManager::kMaxEntries);
    EXPECT_EQ(Hosts(book), before);
    // A known entry can still be updated on a full table.
    book.Add("p7.example", 9375, true);
    EXPECT_EQ(book.GetEntryCount(), AddrManager::kMaxEntries);
}

TEST_F(AddrManTest, CountNeverExceedsCapacity) {
    AddrManager book;
    // Every address past the capacity evicts one, so a few hundred of them show the cap.
    constexpr int kAdds = static_cast<int>(AddrManager::kMaxEntries) + 600;
    for (int i = 0; i < kAdds; ++i) {
        book.Add("10." + std::to_string(i % 7) + "." + std::to_string(i / 250) + "." +
                     std::to_string(i % 250),
                 static_cast<uint16_t>(1 + i % 3), i % 11 == 0);
        // Checked after each add, since a table that briefly grew too large and shrank again would
        // pass a check made only at the end.
        ASSERT_LE(book.GetEntryCount(), AddrManager::kMaxEntries);
    }
    EXPECT_EQ(book.GetEntryCount(), AddrManager::kMaxEntries);
    // Every stored key is distinct.
    std::set<std::string> keys;
    // Distinct keys as many as entries means that no endpoint is stored twice after hundreds of
    // evictions.
    for (const Entry& e : Entries(book)) keys.insert(AddrManager::MakeKey(e.host, e.port));
    EXPECT_EQ(keys.size(), AddrManager::kMaxEntries);
}

TEST_F(AddrManTest, SaveWritesTheDocumentedFormat) {
    AddrManager book;
    const fs::path path = dir_ / "peers.json";
    // A null error pointer is allowed in Save; the caller then just gets the result.
    ASSERT_TRUE(book.Save(path, nullptr));
    EXPECT_EQ(ReadFileText(path), "[]");

    book.Add("10.0.0.5", 9375, true);
    // The literal is split because a hex escape takes in every hex digit after it: without the
    // gap, the c of "cher" would become part of \xbc.
    book.Add("b\xc3\xbc" "cher.example", 19375, false);
    ASSERT_TRUE(book.Save(path, nullptr));
    // The exact layout: keys in alphabetical order, two spaces of indentation, UTF-8 written as it
    // is rather than escaped, and no newline at the end.
    EXPECT_EQ(ReadFileText(path),
              "[\n"
              "  {\n"
              "    \"attempts\": 0,\n"
              "    \"host\": \"10.0.0.5\",\n"
              "    \"last_attempt\": 0,\n"
              "    \"last_success\": 0,\n"
              "    \"permanent\": true,\n"
              "    \"port\": 9375\n"
              "  },\n"
              "  {\n"
              "    \"attempts\": 0,\n"
              "    \"host\": \"b\xc3\xbc" "cher.example\",\n"
              "    \"last_attempt\": 0,\n"
              "    \"last_success\": 0,\n"
              "    \"permanent\": false,\n"
              "    \"port\": 19375\n"
              "  }\n"
              "]");
}

TEST_F(AddrManTest, RoundTripIsByteForByte) {
    AddrManager book;
    book.Add("10.0.0.5", 9375, true);
    book.Add("::1", 9375, false);
    book.Add("seed.example", 1, false);
    book.Add("b\xc3\xbc" "cher.example", 65535, true);
    // One entry with a success and one with two failures, so that the comparison covers values
    // other than the defaults.
    book.MarkAttempt("::1", 9375, true);
    book.MarkAttempt("seed.example", 1, false);
    book.MarkAttempt("seed.example", 1, false);
    const fs::path first = dir_ / "first.json";
    const fs::path second = dir_ / "second.json";
    ASSERT_TRUE(book.Save(first, nullptr));

    AddrManager loaded;
    std::string error;
    ASSERT_TRUE(loaded.Load(first, &error)) << error;
    ASSERT_TRUE(loaded.Save(second, nullptr));
    // Equal bytes also prove that the order of the entries survives, which the loop below relies
    // on when it pairs them by index.
    EXPECT_EQ(ReadFileText(first), ReadFileText(second));

    const std::vector<Entry> a = Entries(book);
    const std::vector<Entry> b = Entries(loaded);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(b[i].host, a[i].host);
        EXPECT_EQ(b[i].port, a[i].port);
        EXPECT_EQ(b[i].last_success, a[i].last_success);
        EXPECT_EQ(b[i].last_attempt, a[i].last_attempt);
        EXPECT_EQ(b[i].attempts, a[i].attempts);
        EXPECT_EQ(b[i].permanent, a[i].permanent);
    }
    // The loaded index works: an attempt on a loaded entry is recorded.
    loaded.MarkAttempt("seed.example", 1, false);
    // The two failures that were saved plus this one.
    EXPECT_EQ(Entries(loaded)[2].attempts, 3u);
}

TEST_F(AddrManTest, SaveCreatesMissingDirectories) {
    AddrManager book;
    book.Add("10.0.0.1", 9375, false);
    const fs::path path = dir_ / "a" / "b" / "peers.json";
    std::string error;
    ASSERT_TRUE(book.Save(path, &error)) << error;
    AddrManager loaded;
    // Loading it back shows that the new directories hold a complete file, not just an empty one.
    ASSERT_TRUE(loaded.Load(path, &error)) << error;
    EXPECT_EQ(loaded.GetEntryCount(), 1u);
}

TEST_F(AddrManTest, SaveReportsFailures) {
    AddrManager book;
    book.Add("10.0.0.1", 9375, false);
    WriteFileText(dir_ / "plain", "x");
    // No directory can be created below a regular file, so this fails for every user, root
    // included, unlike a path blocked by permissions.
    const fs::path blocked = dir_ / "plain" / "peers.json";  // parent is a regular file
    std::string error;
    EXPECT_FALSE(book.Save(blocked, &error));
    EXPECT_EQ(error, "failed to open peers file for write: " + blocked.string());
    EXPECT_FALSE(book.Save(blocked, nullptr));
    EXPECT_EQ(book.GetEntryCount(), 1u);
}

// What may stand at the path of peers.json instead of the book's own file. Saving replaces a
// link (never writing through it) and refuses a directory; loading any of them is a refusal
// with a reason, never an exception, and leaves the table alone.
TEST_F(AddrManTest, ForeignThingsAtThePathAreNeitherFollowedNorFatal) {
    const fs::path path = dir_ / "peers.json";
    const fs::path victim = dir_ / "victim.txt";
    const std::string unreadable = "failed to open peers file for read: " + path.string();
    enum class LoadResult { kNoFile, kParseError, kUnreadable };
    struct Case {
        const char* name;
        // A function rather than a ready-made object, because each thing can only be created after
        // the previous one has been cleared from the same path.
        std::function<void()> plant;
        LoadResult load;
        bool save_succeeds;
    };
    const std::vector<Case> cases = {
        // A link to a readable file is read like that file (here not JSON) ...
        {"link to a file", [&] { fs::create_symlink(victim, path); }, LoadResult::kParseError, true},
        // ... and one to nothing is the same as no file.
        {"dangling link", [&] { fs::create_symlink(dir_ / "nowhere", path); }, LoadResult::kNoFile, true},
        {"link loop", [&] { fs::create_symlink(path, path); }, LoadResult::kUnreadable, true},
        {"directory", [&] { fs::create_directories(path / "inner"); }, LoadResult::kUnreadable, false},
        // Would block the open for good if it were read.
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, LoadResult::kUnreadable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a link itself and not what it points to, and a directory with its contents; an
        // absent path is no error, as in the first round.
        fs::remove_all(path);
        WriteFileText(victim, "keep me");
        c.plant();

        AddrManager book;
        book.Add("10.0.0.1", 9375, true);
        std::string error;
        switch (c.load) {
            case LoadResult::kNoFile:
                EXPECT_TRUE(book.Load(path, &error)) << error;
                break;
            case LoadResult::kParseError:
                EXPECT_FALSE(book.Load(path, &error));
                // Searching backwards from position 0 can match only at the start, so this tests
                // for a prefix; the parser's own words follow it.
                EXPECT_EQ(error.rfind("failed to parse peers file: ", 0), 0u) << error;
                break;
            case LoadResult::kUnreadable:
                EXPECT_FALSE(book.Load(path, &error));
                EXPECT_EQ(error, unreadable);
                break;
        }
        // Holds for all three outcomes: neither a refusal nor a missing file may touch the entry
        // added above.
        EXPECT_EQ(book.GetEntryCount(), 1u);

        // Load may have left its message here; it is cleared so that the check for an empty text
        // below concerns Save alone.
        error.clear();
        EXPECT_EQ(book.Save(path, &error), c.save_succeeds) << error;
        // A save that wrote through the link would have replaced this text with the JSON of the
        // table.
        EXPECT_EQ(ReadFileText(victim), "keep me");
        if (c.save_succeeds) {
            EXPECT_TRUE(error.empty()) << error;
            // symlink_status does not follow links, so "regular" means the link or fifo was itself
            // replaced by a file.
            EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
            AddrManager reloaded;
            ASSERT_TRUE(reloaded.Load(path, &error)) << error;
            EXPECT_EQ(reloaded.GetEntryCount(), 1u);
        } else {
            EXPECT_EQ(error.rfind("failed to write peers file: " + path.string() + ": ", 0), 0u) << error;
            // The directory's contents must be intact too, not just the directory.
            EXPECT_TRUE(fs::is_directory(path / "inner"));
        }
        // No temporary file is left beside it, whatever happened.
        for (const auto& item : fs::directory_iterator(dir_)) {
            EXPECT_EQ(item.path().filename().string().find(".tmp."), std::string::npos) << item.path();
        }
    }
}

TEST_F(AddrManTest, SaveSurvivesHostsThatAreNotUtf8) {
    AddrManager book;
    book.Add("bad\xff" "host", 9375, false);
    book.Add("10.0.0.1", 9375, false);
    const fs::path path = dir_ / "peers.json";
    std::string error;
    // The JSON library by default throws when asked to write invalid UTF-8, so Save has to deal
    // with such a host; one bad name must not cost the whole file.
    ASSERT_TRUE(book.Save(path, &error)) << error;
    AddrManager loaded;
    ASSERT_TRUE(loaded.Load(path, &error)) << error;
    EXPECT_EQ(loaded.GetEntryCount(), 2u);
    // Only the valid neighbour is compared by name; how the bad host is spelled after the round
    // trip is left open.
    EXPECT_EQ(Entries(loaded)[1].host, "10.0.0.1");
}

TEST_F(AddrManTest, LoadOfMissingFileKeepsTable) {
    AddrManager book;
    book.Add("10.0.0.1", 9375, false);
    std::string error;
    // A missing file is a success that changes nothing, as on a first start, whereas a file
    // holding an empty array does empty the table.
    EXPECT_TRUE(book.Load(dir_ / "nothing.json", &error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(book.GetEntryCount(), 1u);
}

TEST_F(AddrManTest, LoadOfEmptyArrayEmptiesTableButKeepsCounters) {
    AddrManager book;
    book.Add("10.0.0.1", 9375, false);
    book.RecordStaticSeeds(4);
    LoadText(book, "[]");
    EXPECT_EQ(book.GetEntryCount(), 0u);
    // The seed counters belong to the running book and not to the file, so replacing the table
    // leaves them as they were.
    EXPECT_EQ(book.GetSeedStats().static_seeds, 4u);
    book.MarkAttempt("10.0.0.1", 9375, true);  // the old index is gone too
    EXPECT_EQ(book.GetEntryCount(), 0u);
    book.Add("10.0.0.1", 9375, false);
    EXPECT_EQ(book.GetEntryCount(), 1u);
}

TEST_F(AddrManTest, RefusedFilesLeaveTheTableAlone) {
    struct Case {
        const char* name;
        std::string text;
        std::string error_prefix;
        bool exact;
    };
    // Some are valid JSON of the wrong type, such as a string that merely contains brackets, and
    // get a fixed message. The others don't parse; 1e999 is among them because it exceeds the
    // range of a double, so the whole file is refused rather than one element.
    const std::vector<Case> cases = {
        {"object", R"({"host":"10.0.0.9","port":1})", "peers file must contain a JSON array", true},
        {"string", R"("[]")", "peers file must contain a JSON array", true},
        {"truncated", "[\n  {\n    \"host\": \"10.0.0.9\",\n    \"po", "failed to parse peers file: ",
         false},
        {"empty file", "", "failed to parse peers file: ", false},
        {"not json", "peers", "failed to parse peers file: ", false},
        {"huge number", R"([{"host":"a","port":1e999}])", "failed to parse peers file: ", false},
    };
    for (const Case& c : cases) {
        AddrManager book;
        book.Add("10.0.0.1", 9375, true);
        book.Add("10.0.0.2", 9375, false);
        // Gives the second entry a failure and a time, so that a refused load that rebuilt or
        // reset entries would change the saved text.
        book.MarkAttempt("10.0.0.2", 9375, false);
        const std::string before = [&] {
            book.Save(dir_ / "before.json", nullptr);
            return ReadFileText(dir_ / "before.json");
        }();
        const fs::path path = dir_ / "peers.json";
        WriteFileText(path, c.text);
        std::string error;
        EXPECT_FALSE(book.Load(path, &error)) << c.name;
        if (c.exact) {
            EXPECT_EQ(error, c.error_prefix) << c.name;
        } else {
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << error;
            // The message must go on after the prefix, with the parser's reason.
            EXPECT_GT(error.size(), c.error_prefix.size()) << c.name;
        }
        EXPECT_FALSE(book.Load(path, nullptr));
        book.Save(dir_ / "after.json", nullptr);
        EXPECT_EQ(ReadFileText(dir_ / "after.json"), before) << c.name;
        // The index still matches the table.
        book.MarkAttempt("10.0.0.2", 9375, false);
        // One failure from before the refused load and one from after it, both counted on the same
        // entry.
        EXPECT_EQ(Entries(book)[1].attempts, 2u) << c.name;
    }
}

TEST_F(AddrManTest, UnreadableFileIsRefused) {
    // A Unix socket exists as a path but cannot be opened as a file, even by root.
    const fs::path path = dir_ / "peers.json";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The address has a small fixed buffer for the path; "less than" keeps room for the
    // terminating zero, which the zero-initialised struct supplies.
    ASSERT_LT(text.size(), sizeof(address.sun_path));
    std::copy(text.begin(), text.end(), address.sun_path);
    // Binding is what creates the file system entry, and closing the descriptor does not remove
    // it, so the path still exists for Load.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::close(fd);
    ASSERT_EQ(bound, 0);

    AddrManager book;
    book.Add("10.0.0.1", 9375, false);
    std::string error;
    EXPECT_FALSE(book.Load(path, &error));
    EXPECT_EQ(error, "failed to open peers file for read: " + path.string());
    EXPECT_EQ(book.GetEntryCount(), 1u);
}

TEST_F(AddrManTest, TextAfterTheFirstValueIsNotExamined) {
    AddrManager book;
    // Only the first JSON value is read, so the text after the closing bracket neither fails the
    // load nor adds an entry.
    LoadText(book, "[" + EntryJson("10.0.0.1", 9375, 0, 0) + "] trailing {garbage");
    EXPECT_EQ(book.GetEntryCount(), 1u);
}

TEST_F(AddrManTest, MalformedElementsAreSkippedOneByOne) {
    AddrManager book;
    // One fault per element: a missing, empty or mistyped host, a missing, zero or unusable port,
    // a wrong type in an optional field, or an element that isn't an object. An absent optional
    // field is fine and takes its default, but one that is present with null is not. Unknown keys
    // are ignored.
    LoadText(book, R"([
        {"host": "ok1", "port": 1},
        {"host": "no-port"},
        {"port": 5},
        {"host": "zero-port", "port": 0},
        {"host": 42, "port": 5},
        {"host": "", "port": 5},
        {"host": "perm-number", "port": 5, "permanent": 1},
        {"host": "string-port", "port": "5"},
        {"host": "null-attempts", "port": 5, "attempts": null},
        {"host": "array-time", "port": 5, "last_attempt": [1]},
        {"host": "string-success", "port": 5, "last_success": "1"},
        {"host": "giant-port", "port": 1e30},
        12,
        "text",
        null,
        [1, 2],
        {"host": "ok1", "port": 1, "attempts": 9},
        {"host": "ok2", "port": 2, "permanent": true, "extra": {"ignored": 1}}
    ])");
    const std::vector<Entry> entries = Entries(book);
    // Two of the 18 elements remain, so a bad element costs only itself and not those after it.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].host, "ok1");
    EXPECT_EQ(entries[0].attempts, 0u);  // the first occurrence wins
    EXPECT_FALSE(entries[0].permanent);
    EXPECT_EQ(entries[1].host, "ok2");
    EXPECT_TRUE(entries[1].permanent);
}

TEST_F(AddrManTest, NumericFieldConversions) {
    AddrManager book;
    LoadText(book, R"([
        {"host": "a", "port": 9375.9, "attempts": 2.7, "last_attempt": 10.5, "last_success": 3.2},
        {"host": "b", "port": true, "attempts": true, "last_attempt": false, "last_success": true},
        {"host": "c", "port": 65537, "attempts": -1, "last_attempt": -1, "last_success": 18446744073709551615},
        {"host": "d", "port": 70000.5, "attempts": 4294967297},
        {"host": "e", "port": -65535}
    ])");
    const std::vector<Entry> e = Entries(book);
    ASSERT_EQ(e.size(), 5u);
    // Fractions are cut off, not rounded: 9375.9 gives 9375 and 2.7 gives 2.
    EXPECT_EQ(e[0].port, 9375);
    EXPECT_EQ(e[0].attempts, 2u);
    EXPECT_EQ(e[0].last_attempt, 10u);
    EXPECT_EQ(e[0].last_success, 3u);
    // Booleans count as numbers, true as 1 and false as 0, so a port of true is accepted as port
    // 1.
    EXPECT_EQ(e[1].port, 1);
    EXPECT_EQ(e[1].attempts, 1u);
    EXPECT_EQ(e[1].last_attempt, 0u);
    EXPECT_EQ(e[1].last_success, 1u);
    // Whole numbers too large for the field wrap: 65537 - 65536 = 1.
    EXPECT_EQ(e[2].port, 1);
    // A negative count wraps to the largest value, which also puts the entry beyond the failure
    // limit of Select.
    EXPECT_EQ(e[2].attempts, UINT32_MAX);
    EXPECT_EQ(e[2].last_attempt, UINT64_MAX);
    EXPECT_EQ(e[2].last_success, UINT64_MAX);
    // Cut to 70000 first, then wrapped, which gives 4464.
    EXPECT_EQ(e[3].port, 70000 - 65536);
    // 4294967297 is 2^32 + 1, so 1 is left in 32 bits.
    EXPECT_EQ(e[3].attempts, 1u);
    EXPECT_EQ(e[4].port, 1);  // -65535 wraps to 1
}

TEST_F(AddrManTest, LoadStopsAtCapacity) {
    nlohmann::json array = nlohmann::json::array();
    // More than the table holds, with each name alone in its group.
    for (int i = 0; i < 3000; ++i) {
        array.push_back({{"host", "h" + std::to_string(i)}, {"port", 1}});
    }
    AddrManager book;
    LoadText(book, array.dump());
    const std::vector<std::string> hosts = Hosts(book);
    ASSERT_EQ(hosts.size(), AddrManager::kMaxEntries);
    // Loading stops when the table is full instead of evicting. Had the elements gone through the
    // eviction of Add, h0 would have been the first to make room.
    EXPECT_EQ(hosts.front(), "h0");
    // This also fixes the capacity at 2048 entries, h0 to h2047.
    EXPECT_EQ(hosts.back(), "h2047");
}

TEST_F(AddrManTest, LoadReplacesTable) {
    AddrManager book;
    book.Add("old.example", 1, true);
    // Every number differs, so a mix-up between the failure count and the two times would be
    // noticed.
    LoadText(book, "[" + EntryJson("new.example", 2, 1, 5, 4, false) + "]");
    const std::vector<Entry> e = Entries(book);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].host, "new.example");
    EXPECT_EQ(e[0].attempts, 1u);
    EXPECT_EQ(e[0].last_attempt, 5u);
    EXPECT_EQ(e[0].last_success, 4u);
    book.Add("old.example", 1, false);
    // The old endpoint is added as new, which shows that its key left the index together with the
    // old table.
    EXPECT_EQ(book.GetEntryCount(), 2u);
}

TEST_F(AddrManTest, ConcurrentUse) {
    AddrManager book;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes and ends while
        // the threads are still running.
        threads.emplace_back([&book, t] {
            for (int i = 0; i < 1500; ++i) {
                // The second number is the thread's own, so threads share the table but no
                // endpoint. The last number repeats every 200 rounds and fixes the third, which
                // makes 200 hosts per thread and 800 in all, below the capacity; repeated adds and
                // marks therefore hit existing entries.
                const std::string host = "10." + std::to_string(t) + "." + std::to_string(i % 10) +
                                         "." + std::to_string(i % 200);
                book.Add(host, 9375, i % 50 == 0);
                book.MarkAttempt(host, 9375, i % 3 == 0);
                (void)book.Select();
                book.RecordDnsSeedLookup(1, 0);
            }
        });
    }
    // Saves run while the others write. Only this thread uses the file, and it reports failure
    // through the atomic flag, which is read after the join.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            std::string error;
            if (!book.Save(dir_ / "concurrent.json", &error)) failed = true;
            (void)book.GetEntryCount();
            (void)book.GetSeedStats();
        }
    });
    // All threads must be done before the checks, and before the book and the flag they refer to
    // go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed.load());
    EXPECT_LE(book.GetEntryCount(), AddrManager::kMaxEntries);
    // Four threads with 1500 lookups each; a single lost update would make the total smaller.
    EXPECT_EQ(book.GetSeedStats().dns_lookups, 6000u);
    std::set<std::string> keys;
    for (const Entry& e : Entries(book)) keys.insert(AddrManager::MakeKey(e.host, e.port));
    // Two threads adding at once must not have left a duplicate endpoint or a count that disagrees
    // with the table.
    EXPECT_EQ(keys.size(), book.GetEntryCount());
}

}  // namespace
}  // namespace brivane::net
