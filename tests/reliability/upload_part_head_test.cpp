// Part heads cannot be made to cost the server more than they are worth:
// uploads whose "file" part names a file of 5 MiB, whose senders then go
// quiet, are refused once the part's header block passes its few KiB, so the
// program neither keeps those megabytes (once in the parse, again in the
// progress record, the failure text and the page) nor waits on the rest.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "support/test_support.h"

namespace mossgate::testing {
namespace {

constexpr int kLongNameUploads = 16;
constexpr std::size_t kLongName = 5u << 20;

TEST(UploadPartHeads, LongFileNamesThenStalledHoldLittle) {
  TempTree tree;
  tree.write("served/small.txt", "small");
  tree.mkdir("logs");
  ChildServer child;
  ASSERT_EQ(child.start({tree.path("served"), tree.path("logs")}), "");
  const unsigned short port = child.port();
  const int descriptorsBefore = descriptorCount(child.pid());
  ASSERT_EQ(rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  ASSERT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= descriptorsBefore; }, std::chrono::seconds(5)));
  const long before = residentKiB(child.pid());

  // Each declares a body with room for its name and a MiB of content, sends
  // the whole part head and the first KiB of the content, and then nothing
  // more.
  std::vector<std::unique_ptr<ClientSocket>> uploads;
  std::uint64_t sent = 0;
  for (int i = 0; i < kLongNameUploads; ++i) {
    const UploadRequest r =
        makeUploadRequest("/", "long-" + std::to_string(i), std::string(kLongName, 'n'), 1u << 20);
    const std::string stalled = r.head + r.preamble + std::string(1024, 'c');
    uploads.push_back(std::make_unique<ClientSocket>(port));
    ASSERT_TRUE(uploads.back()->connected());
    // The server may refuse and close before it has taken every byte.
    (void)uploads.back()->sendAll(stalled);
    sent += stalled.size();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long held = residentKiB(child.pid());
  const long grewKiB = held - before;

  // None is left waiting: the program has let every one of them go (the
  // refusal's text is the loopback tests' business; a client that sends on
  // after it may see its connection reset instead).
  EXPECT_TRUE(eventually([&] { return descriptorCount(child.pid()) <= descriptorsBefore; }, std::chrono::seconds(5)))
      << descriptorCount(child.pid()) - descriptorsBefore << " connections still held";
  EXPECT_EQ(rawExchange(port, "GET /small.txt HTTP/1.1\r\nHost: t\r\n\r\n").body, "small");
  EXPECT_EQ(directoryNames(tree.path("served")), std::vector<std::string>{"small.txt"});

  const long sentKiB = static_cast<long>(sent / 1024);
  if (!kSanitized) {
    EXPECT_LT(grewKiB, 80 * 1024) << "VmRSS before " << before << " KiB, holding " << held << " KiB";
    EXPECT_LT(grewKiB, sentKiB) << "the program holds more than the clients sent";
  }
  std::cout << "[figure] " << kLongNameUploads << " uploads naming a " << (kLongName >> 20)
            << " MiB file, then stalled: sent " << sentKiB << " KiB; VmRSS before " << before << " KiB, holding "
            << held << " KiB (grew " << grewKiB << " KiB)\n";
  RecordProperty("grew_kib", static_cast<int>(grewKiB));
}

}  // namespace
}  // namespace mossgate::testing
