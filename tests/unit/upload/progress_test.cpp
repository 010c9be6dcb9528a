/*
 * Checks how upload bytes are counted and how the registry publishes the count. A test fills a
 * record, stores it under an ID, then changes it through the registry, through the counting body
 * reader or with countBytes directly, while snapshot shows what a lookup by ID finds. The upload
 * and the registry share the record through a shared_ptr, so several tests drop it from the
 * registry and go on counting. Age is tested with a clock set by hand and the bounds with small
 * limits. The rest pins the JSON escaping and the exact text of the progress document.
 */
#include "upload/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/case_printer.h"
#include "test_body.h"
#include "upload/progress_endpoint.h"

namespace mossgate::upload {
namespace {

using ::mossgate::testing::PrintTo;

using namespace std::chrono_literals;

// One count: the reads are added in order to a fresh record with this total, and the wanted values
// are those after the last read.
struct CountCase {
  std::string name;
  std::int64_t total;
  std::vector<std::int64_t> reads;
  std::int64_t wantCurrent, wantPercent;
};
class CountBytesTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountBytesTest, RaisesCurrentAndPercent) {
  const auto& c = GetParam();
  UploadProgress p;
  p.Total = c.total;
  for (auto n : c.reads) countBytes(p, n);
  EXPECT_EQ(p.Current, c.wantCurrent);
  EXPECT_EQ(p.Percent, c.wantPercent);
}

// The wanted percentages follow floating-point division cut to an integer: 29 / 100.0 * 100 is
// 28.999999999999996 in double, hence 28, and 57 and 58 of 100 likewise give 56 and 57. A total of
// zero or below leaves the percentage at 0 while the bytes still count. Past the total it stays at
// 100, as with 9 + 5 + 100 = 114 bytes of 10.
INSTANTIATE_TEST_SUITE_P(All, CountBytesTest,
                         ::testing::Values(CountCase{"Hundred29", 100, {29}, 29, 28},
                                           CountCase{"Hundred57", 100, {57}, 57, 56},
                                           CountCase{"Hundred58", 100, {50, 8}, 58, 57},
                                           CountCase{"Three1", 3, {1}, 1, 33}, CountCase{"Three2", 3, {1, 1}, 2, 66},
                                           CountCase{"Whole", 3, {3}, 3, 100},
                                           CountCase{"ZeroTotalStays", 0, {10, 20}, 30, 0},
                                           CountCase{"NegativeTotalStays", -5, {10}, 10, 0},
                                           CountCase{"PastTotalStaysAtHundred", 10, {9, 5, 100}, 114, 100},
                                           CountCase{"LargeFile", 5'000'000'000, {2'500'000'000}, 2'500'000'000, 50}),
                         [](const auto& p) { return p.param.name; });

// 10 bytes of 100 would come to 10 percent, yet the 90 already there stays: counting may raise the
// percentage but not lower it.
TEST(CountBytesTest, NeverLowersPercent) {
  UploadProgress p;
  p.Total = 100;
  p.Percent = 90;
  countBytes(p, 10);
  EXPECT_EQ(p.Percent, 90);
}

TEST(ProgressRegistryTest, IdsCountUpAndNeverRepeat) {
  ProgressRegistry registry;
  EXPECT_EQ(registry.makeId(), "prog_1");
  EXPECT_EQ(registry.makeId(), "prog_2");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own slots (thread 2 has 200 to
  // 299) and the vector needs no lock; only makeId is shared between them.
  std::vector<std::string> ids(400);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) ids[static_cast<std::size_t>(t * 100 + i)] = registry.makeId();
    });
  for (auto& th : threads) th.join();
  std::sort(ids.begin(), ids.end());
  // std::unique finds only neighbouring duplicates, hence the sort before it. After 2 + 400 IDs
  // the next must be 403, so no number was skipped either.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(registry.makeId(), "prog_403");
}

// A clock the test moves by hand. The function from fn holds a pointer to this object, so the
// clock must outlive the registry and must not move; the tests declare it first. Starting 1000
// hours after the epoch leaves room to subtract an age.
struct FakeClock {
  ProgressClock::time_point now = ProgressClock::time_point{} + 1000h;
  ProgressRegistry::Now fn() {
    return [this] { return now; };
  }
};

// Created comes from the caller, which is how a test makes a record of a chosen age without
// waiting.
std::shared_ptr<UploadProgress> recordMadeAt(ProgressClock::time_point t, std::string name = "f") {
  auto p = std::make_shared<UploadProgress>();
  p->FileName = std::move(name);
  p->Created = t;
  return p;
}

// The hour is a strict limit: a record of exactly 60 minutes stays, one of 60 minutes and 1 ns
// goes. Moving the clock 2 minutes makes the remaining two 61 and 62 minutes old, so the next
// sweep takes both.
TEST(ProgressRegistryTest, SweepDropsOnlyRecordsOlderThanAnHour) {
  FakeClock clock;
  ProgressRegistry registry(clock.fn());
  const auto start = clock.now;
  registry.store("59", recordMadeAt(start - 59min));
  registry.store("60", recordMadeAt(start - 60min));
  registry.store("61", recordMadeAt(start - 61min));
  registry.store("60+1ns", recordMadeAt(start - 60min - 1ns));
  EXPECT_EQ(registry.sweep(), 2u);
  EXPECT_TRUE(registry.snapshot("59"));
  EXPECT_TRUE(registry.snapshot("60"));
  EXPECT_FALSE(registry.snapshot("61"));
  EXPECT_FALSE(registry.snapshot("60+1ns"));
  clock.now += 2min;
  EXPECT_EQ(registry.sweep(), 2u);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registry.sweep(), 0u);
}

TEST(ProgressRegistryTest, SweptRecordKeepsCountingForItsUpload) {
  FakeClock clock;
  ProgressRegistry registry(clock.fn());
  auto record = recordMadeAt(clock.now);
  record->Total = 10;
  registry.store("up", record);
  // Hands out 4 bytes a read: one read before the sweep and one after it make 8 of 10, or 80
  // percent, though the ID no longer finds the record by then.
  test::MemoryBody body("0123456789", 4);
  progressReader counting(body, record, registry);
  std::vector<char> buf(16);
  test::runAwaitable(counting.read(buf));
  clock.now += 61min;
  registry.sweep();
  EXPECT_FALSE(registry.snapshot("up"));
  test::runAwaitable(counting.read(buf));
  EXPECT_EQ(record->Current, 8);
  EXPECT_EQ(record->Percent, 80);
}

TEST(ProgressRegistryTest, StoringUnderTheSameIdReplaces) {
  ProgressRegistry registry;
  auto first = recordMadeAt(registry.now(), "first");
  auto second = recordMadeAt(registry.now(), "second");
  registry.store("id", first);
  registry.store("id", second);
  EXPECT_EQ(registry.snapshot("id")->FileName, "second");
  // update takes the record itself, so the replaced first changes and the one now stored under the
  // ID does not. updateStored goes by ID: it reaches second, and for an unknown ID it returns
  // false without calling the function.
  registry.update(*first, [](UploadProgress& p) { p.Current = 7; });
  EXPECT_EQ(registry.snapshot("id")->Current, 0);
  EXPECT_TRUE(registry.updateStored("id", [](UploadProgress& p) { p.Complete = true; }));
  EXPECT_TRUE(second->Complete);
  EXPECT_FALSE(first->Complete);
  EXPECT_FALSE(registry.updateStored("other", [](UploadProgress&) { ADD_FAILURE(); }));
}

// ---------------------------------------------------------------- bounds

std::vector<std::string> visible(const ProgressRegistry& registry, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // The result keeps the order of ids, not the registry's, so the expected lists do not depend on
  // which record is the most recent.
  for (const auto& id : ids)
    if (registry.snapshot(id)) out.push_back(id);
  return out;
}

TEST(ProgressRegistryBoundsTest, RecordCountDropsTheLeastRecentlyUpdated) {
  ProgressRegistry registry({}, RegistryLimits{3, 1 << 20});
  auto a = recordMadeAt(registry.now(), "a");
  registry.store("a", a);
  registry.store("b", recordMadeAt(registry.now(), "b"));
  registry.store("c", recordMadeAt(registry.now(), "c"));
  registry.update(*a, [](UploadProgress& p) { p.Current = 1; });  // a is now the most recent
  // From the oldest the order is now b, c, a, so the fourth record pushes out b, although a was
  // stored first.
  registry.store("d", recordMadeAt(registry.now(), "d"));
  EXPECT_EQ(visible(registry, {"a", "b", "c", "d"}), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(registry.updateStored("c", [](UploadProgress&) {}));  // now c, by its ID: a is the oldest
  registry.store("e", recordMadeAt(registry.now(), "e"));
  EXPECT_EQ(visible(registry, {"a", "c", "d", "e"}), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(registry.size(), 3u);
  // Replacing under a known ID adds no record and drops none.
  registry.store("e", recordMadeAt(registry.now(), "e2"));
  EXPECT_EQ(visible(registry, {"c", "d", "e"}), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(registry.snapshot("e")->FileName, "e2");
}

TEST(ProgressRegistryBoundsTest, TextBytesCountIdsNamesAndErrors) {
  ProgressRegistry registry({}, RegistryLimits{100, 40});
  registry.store(std::string(10, 'a'), recordMadeAt(registry.now(), "12345"));
  auto b = recordMadeAt(registry.now(), "12345");
  registry.store(std::string(10, 'b'), b);
  // Each record counts 10 bytes of ID and 5 of name. The error set next makes 35 + 15 = 50, over
  // the limit of 40, and the older record goes.
  EXPECT_EQ(registry.textBytes(), 30u);
  // An error set later counts too: b grows to 35 bytes and a makes room.
  registry.update(*b, [](UploadProgress& p) { p.Error = std::string(20, 'e'); });
  EXPECT_EQ(visible(registry, {std::string(10, 'a'), std::string(10, 'b')}),
            std::vector<std::string>{std::string(10, 'b')});
  EXPECT_EQ(registry.textBytes(), 35u);
  // A record whose texts alone are over the limit is not kept, and neither
  // is anything older; the upload holding it goes on updating it.
  auto huge = recordMadeAt(registry.now(), std::string(41, 'n'));
  // 41 bytes of name and 1 of ID exceed 40 on their own. The registry ends up empty because b,
  // being older, goes as well.
  registry.store("h", huge);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registry.textBytes(), 0u);
  registry.update(*huge, [](UploadProgress& p) { p.Current = 5; });
  EXPECT_EQ(huge->Current, 5);
  EXPECT_FALSE(registry.snapshot("h"));
}

TEST(ProgressRegistryBoundsTest, DroppedRecordKeepsCountingForItsUpload) {
  ProgressRegistry registry({}, RegistryLimits{1, 1 << 20});
  auto record = recordMadeAt(registry.now());
  record->Total = 10;
  registry.store("first", record);
  registry.store("second", recordMadeAt(registry.now()));
  test::MemoryBody body("0123456789", 10);
  progressReader counting(body, record, registry);
  std::vector<char> buf(16);
  test::runAwaitable(counting.read(buf));
  EXPECT_EQ(record->Percent, 100);
  // Its counting does not bring it back, nor push out the newer record.
  EXPECT_FALSE(registry.snapshot("first"));
  EXPECT_TRUE(registry.snapshot("second"));
}

TEST(ProgressRegistryBoundsTest, SweepGivesBackTheTextBytes) {
  FakeClock clock;
  ProgressRegistry registry(clock.fn(), RegistryLimits{10, 1000});
  registry.store("old", recordMadeAt(clock.now - 2h, "name"));
  registry.store("new", recordMadeAt(clock.now, "name"));
  // Each record holds 3 bytes of ID and 4 of name. If a sweep did not give back its 7, swept texts
  // would go on using up the limit.
  EXPECT_EQ(registry.textBytes(), 14u);
  EXPECT_EQ(registry.sweep(), 1u);
  EXPECT_EQ(registry.textBytes(), 7u);
  EXPECT_EQ(visible(registry, {"old", "new"}), std::vector<std::string>{"new"});
}

TEST(ProgressRegistryBoundsTest, DefaultLimits) {
  const RegistryLimits limits;
  EXPECT_EQ(limits.maxRecords, 65536u);
  EXPECT_EQ(limits.maxTextBytes, 16u << 20);
}

TEST(ProgressReaderTest, PassesResultsThroughUnchanged) {
  ProgressRegistry registry;
  auto record = recordMadeAt(registry.now());
  // Three bytes in chunks of 2 come as 2, then 1, then 0 with the error the body ends with. The
  // record has no total, so its percentage stays 0 while the 3 bytes are counted.
  test::MemoryBody body("abc", 2, asio::error::timed_out);
  progressReader counting(body, record, registry);
  std::vector<char> buf(8);
  auto r1 = test::runAwaitable(counting.read(buf));
  auto r2 = test::runAwaitable(counting.read(buf));
  auto r3 = test::runAwaitable(counting.read(buf));
  EXPECT_EQ(r1.n, 2u);
  EXPECT_FALSE(r1.ec);
  EXPECT_EQ(r2.n, 1u);
  EXPECT_EQ(r3.n, 0u);
  EXPECT_EQ(r3.ec, asio::error::timed_out);
  EXPECT_EQ(record->Current, 3);
  EXPECT_EQ(record->Percent, 0);
}

struct JsonCase {
  std::string name, in, want;
};
class EscapeJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(EscapeJsonTest, Escapes) { EXPECT_EQ(escapeJSON(GetParam().in), GetParam().want); }

// The case ending in NUL is built with an explicit length, because a plain literal would stop at
// that byte. Bytes from 0x80 up pass unchanged even where they are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    All, EscapeJsonTest,
    ::testing::Values(JsonCase{"Plain", "a.txt", "a.txt"}, JsonCase{"Quote", "a\"b.txt", "a\\\"b.txt"},
                      JsonCase{"Backslash", "a\\b", "a\\\\b"}, JsonCase{"BackslashQuote", "\\\"", "\\\\\\\""},
                      JsonCase{"NamedControls", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
                      JsonCase{"OtherControls", std::string("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
                      JsonCase{"SlashAndDelKept", "a/b\x7f", "a/b\x7f"},
                      JsonCase{"NonAsciiAndInvalidUtf8Kept", "文\xff\xfe", "文\xff\xfe"}),
    [](const auto& p) { return p.param.name; });

TEST(ProgressDocumentTest, FollowsTheFormat) {
  UploadProgress p;
  p.FileName = "a.txt";
  EXPECT_EQ(progressDocument(p),
            R"({"filename":"a.txt","total":0,"current":0,"percent":0,"complete":false,"error":""})");
  // In a raw literal a backslash and the character after it are two characters, so both the name
  // and the error must come out escaped. Numbers are written as they stand, even a negative total
  // beside 100 percent.
  p.FileName = "x\"y";
  p.Total = -5;
  p.Current = 12;
  p.Percent = 100;
  p.Complete = true;
  p.Error = "保存文件失败: a\nb";
  EXPECT_EQ(progressDocument(p),
            R"({"filename":"x\"y","total":-5,"current":12,"percent":100,"complete":true,"error":"保存文件失败: a\nb"})");
}

}  // namespace
}  // namespace mossgate::upload
