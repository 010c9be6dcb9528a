// The deadlines of a loop's parked connections: entries expire in the order
// of their deadlines whatever order they joined in, never before their
// deadline, not at all once taken out, and not when the loop goes first.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

#include "http/wait_deadlines.h"

namespace mossgate::http {
namespace {

using namespace std::chrono_literals;
using Clock = WaitDeadlines::Clock;
using List = WaitDeadlines::List;

struct Recorded {
  int id;
  Clock::time_point deadline, expired;
};

class RecordingEntry final : public WaitDeadlines::Entry {
 public:
  RecordingEntry(int id, std::vector<Recorded>& log) : id_(id), log_(log) {}
  void expire() override { log_.push_back({id_, deadline, Clock::now()}); }

 private:
  int id_;
  std::vector<Recorded>& log_;
};

struct Joining {
  int id;
  List list;
  std::chrono::milliseconds after;
};

std::vector<int> idsOf(const std::vector<Recorded>& log) {
  std::vector<int> ids;
  for (const auto& r : log) ids.push_back(r.id);
  return ids;
}

TEST(WaitDeadlines, ExpireInDeadlineOrderWhateverOrderTheyJoin) {
  asio::io_context ioc;
  WaitDeadlines& deadlines = WaitDeadlines::of(ioc.get_executor());
  std::vector<Recorded> log;
  // Out of order within a list and across the two.
  const std::vector<Joining> joining = {
      {1, List::Idle, 60ms}, {2, List::Idle, 20ms}, {3, List::Head, 40ms},
      {4, List::Head, 10ms}, {5, List::Idle, 80ms}, {6, List::Head, 30ms},
  };
  std::vector<std::unique_ptr<RecordingEntry>> entries;
  const auto start = Clock::now();
  for (const auto& j : joining) {
    entries.push_back(std::make_unique<RecordingEntry>(j.id, log));
    entries.back()->deadline = start + j.after;
    deadlines.watch(*entries.back(), j.list, ioc.get_executor());
  }
  ioc.run();
  EXPECT_EQ(idsOf(log), (std::vector<int>{4, 2, 6, 3, 1, 5}));
  for (const auto& r : log) EXPECT_GE(r.expired, r.deadline) << "entry " << r.id;
  for (const auto& e : entries) EXPECT_FALSE(e->watched());
}

// A timer that fires late finds entries of every list due at once; they
// still go in the order of their deadlines, not list by list.
TEST(WaitDeadlines, ALateTimerStillExpiresInDeadlineOrder) {
  asio::io_context ioc;
  WaitDeadlines& deadlines = WaitDeadlines::of(ioc.get_executor());
  std::vector<Recorded> log;
  const std::vector<Joining> joining = {
      {1, List::Idle, 60ms}, {2, List::Idle, 20ms},       {3, List::Head, 40ms},      {4, List::Head, 10ms},
      {5, List::Idle, 80ms}, {6, List::Head, 30ms}, {7, List::AfterReply, 5ms}, {8, List::AfterReply, 50ms},
  };
  std::vector<std::unique_ptr<RecordingEntry>> entries;
  const auto past = Clock::now() - 1s;  // every deadline is due when the loop runs
  for (const auto& j : joining) {
    entries.push_back(std::make_unique<RecordingEntry>(j.id, log));
    entries.back()->deadline = past + j.after;
    deadlines.watch(*entries.back(), j.list, ioc.get_executor());
  }
  ioc.run();
  EXPECT_EQ(idsOf(log), (std::vector<int>{7, 4, 2, 6, 3, 8, 1, 5}));
}

TEST(WaitDeadlines, AnEntryTakenOutNeverExpires) {
  asio::io_context ioc;
  WaitDeadlines& deadlines = WaitDeadlines::of(ioc.get_executor());
  std::vector<Recorded> log;
  RecordingEntry first(1, log), middle(2, log), last(3, log), again(4, log);
  const auto start = Clock::now();
  first.deadline = start + 10ms;
  middle.deadline = start + 20ms;
  last.deadline = start + 30ms;
  again.deadline = start + 15ms;
  deadlines.watch(first, List::Idle, ioc.get_executor());
  deadlines.watch(middle, List::Idle, ioc.get_executor());
  deadlines.watch(last, List::Idle, ioc.get_executor());
  deadlines.unwatch(first);  // the timer stays armed for it and finds nothing due
  deadlines.unwatch(last);
  EXPECT_FALSE(first.watched());
  // Joining again after leaving, in another list.
  deadlines.watch(again, List::Head, ioc.get_executor());
  deadlines.unwatch(again);
  deadlines.watch(again, List::Head, ioc.get_executor());
  ioc.run();
  EXPECT_EQ(idsOf(log), (std::vector<int>{4, 2}));
}

TEST(WaitDeadlines, EntriesAreLetGoWhenTheLoopGoesFirst) {
  std::vector<Recorded> log;
  RecordingEntry idle(1, log), head(2, log);
  {
    asio::io_context ioc;
    WaitDeadlines& deadlines = WaitDeadlines::of(ioc.get_executor());
    idle.deadline = Clock::now() + 1h;
    head.deadline = Clock::now() + 1h;
    deadlines.watch(idle, List::Idle, ioc.get_executor());
    deadlines.watch(head, List::Head, ioc.get_executor());
    EXPECT_TRUE(idle.watched());
  }
  EXPECT_FALSE(idle.watched());
  EXPECT_FALSE(head.watched());
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace mossgate::http
