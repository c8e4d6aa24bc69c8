/*
 * Tests for the status channel: a StatusSender holds one VpnStatus and a version that every
 * modify() or replace() advances, and each StatusReceiver from subscribe() waits in changed() for
 * a version it has not seen. Writes made while a reader is not waiting are merged into one change,
 * and changed() answers false once the sender is gone and nothing unseen is left. Coroutines run
 * on a Runtime through run() and finish() from test_support.h, which bound every wait by the hang
 * limit.
 */
#include "veltro/desktop/status_channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.h"

namespace veltro::desktop {
namespace {

using testing::run;

TEST(StatusChannel, EveryWriteAdvancesTheVersionAlsoWhenNothingChanged) {
  StatusSender tx(VpnStatus{});
  EXPECT_EQ(tx.version(), 0U);
  tx.modify([](VpnStatus&) {});
  EXPECT_EQ(tx.version(), 1U);
  tx.replace(VpnStatus{});
  EXPECT_EQ(tx.version(), 2U);
  (void)tx.snapshot();
  EXPECT_EQ(tx.version(), 2U);
}

TEST(StatusChannel, WritesWithoutReadersAreStored) {
  StatusSender tx(VpnStatus{});
  EXPECT_EQ(tx.receiver_count(), 0U);
  tx.modify([](VpnStatus& s) { s.keepalives = 7; });
  EXPECT_EQ(tx.snapshot().keepalives, 7U);
}

TEST(StatusChannel, ReaderSeesChangesAfterItsSubscriptionAsOne) {
  Runtime rt(2);
  StatusSender tx(VpnStatus{});
  // This write moves the version to 1 before subscribing, and the new reader takes that version as
  // already seen.
  tx.modify([](VpnStatus& s) { s.keepalives = 1; });  // before: not a change for the reader
  StatusReceiver rx = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1U);
  for (int i = 0; i < 5; ++i) tx.modify([](VpnStatus& s) { s.keepalives += 1; });
  // Five writes after the subscription, one true answer; keepalives is 1 + 5 = 6 and the reader's
  // seen version catches up with the sender's.
  EXPECT_TRUE(run(rt, rx.changed()));  // five writes, one change
  EXPECT_EQ(rx.current().keepalives, 6U);
  EXPECT_EQ(rx.seen_version(), tx.version());
  (void)tx.snapshot();  // snapshots leave the reader's version alone
  EXPECT_EQ(rx.seen_version(), tx.version());
}

TEST(StatusChannel, EveryWaitingReaderIsWoken) {
  Runtime rt(3);
  StatusSender tx(VpnStatus{});
  std::vector<StatusReceiver> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(tx.subscribe());
  std::vector<std::future<bool>> waits;
  for (auto& r : readers)
    waits.push_back(asio::co_spawn(rt.executor(), r.changed(), asio::use_future));
  tx.modify([](VpnStatus& s) { s.phase = VpnPhase::connecting; });
  for (auto& w : waits) EXPECT_TRUE(testing::finish(std::move(w)));
  for (auto& r : readers) EXPECT_EQ(r.current().phase, VpnPhase::connecting);
}

TEST(StatusChannel, WaitFailsOnceTheSenderIsGone) {
  Runtime rt(2);
  auto tx = std::make_unique<StatusSender>(VpnStatus{});
  StatusReceiver rx = tx->subscribe();
  auto waiting = asio::co_spawn(rt.executor(), rx.changed(), asio::use_future);
  tx.reset();
  // The wait already pending ends with false when the sender is destroyed, and so does every later
  // wait.
  EXPECT_FALSE(testing::finish(std::move(waiting)));
  EXPECT_FALSE(run(rt, rx.changed()));
}

TEST(StatusChannel, UnseenChangeIsReportedEvenAfterTheSenderIsGone) {
  Runtime rt(2);
  auto tx = std::make_unique<StatusSender>(VpnStatus{});
  StatusReceiver rx = tx->subscribe();
  tx->modify([](VpnStatus& s) { s.rekeys = 3; });
  tx.reset();
  // The write came before the sender went, so one true answer remains, and current() still reads
  // the record afterwards.
  EXPECT_TRUE(run(rt, rx.changed()));
  EXPECT_EQ(rx.current().rekeys, 3U);
  EXPECT_FALSE(run(rt, rx.changed()));
}

TEST(StatusChannel, ReceiverCountFollowsTheReaders) {
  StatusSender tx(VpnStatus{});
  {
    StatusReceiver a = tx.subscribe();
    // The moved-from receiver no longer counts, so the count stays 1 and falls to 0 when both
    // leave the scope.
    StatusReceiver b = std::move(a);
    EXPECT_EQ(tx.receiver_count(), 1U);
  }
  EXPECT_EQ(tx.receiver_count(), 0U);
}

// Readers copy whole records while writers on other threads replace and modify them: each copy
// is one consistent record (the writers keep two fields equal).
TEST(StatusChannel, ConcurrentWritersAndReadersSeeWholeRecords) {
  Runtime rt(4);
  StatusSender tx(VpnStatus{});
  StatusReceiver rx = tx.subscribe();
  std::atomic<bool> stop{false};
  auto reader = [](StatusReceiver* r, std::atomic<bool>* done) -> asio::awaitable<int> {
    int torn = 0;
    while (!done->load()) {
      const bool changed = co_await r->changed();
      if (!changed) break;
      const VpnStatus s = r->current();
      // Writers keep keepalives equal to uptime_secs and dns_servers sized keepalives % 5; for
      // instance a replace with i = 7 writes 7, 7 and two entries, so any mismatch means a
      // half-written record.
      if (s.keepalives != s.uptime_secs || s.dns_servers.size() != s.keepalives % 5) ++torn;
    }
    co_return torn;
  };
  auto reading = asio::co_spawn(rt.executor(), reader(&rx, &stop), asio::use_future);
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&tx, w] {
      for (int i = 0; i < 2000; ++i) {
        // Writer w replaces on the iterations where (i + w) % 3 is 0 and modifies on the others,
        // so replaces and modifies interleave across the three threads.
        if ((i + w) % 3 == 0) {
          VpnStatus s;
          s.keepalives = s.uptime_secs = static_cast<std::uint64_t>(i);
          s.dns_servers.assign(static_cast<std::size_t>(i % 5), "x");
          tx.replace(std::move(s));
        } else {
          tx.modify([](VpnStatus& s) {
            s.keepalives += 1;
            s.uptime_secs = s.keepalives;
            s.dns_servers.assign(s.keepalives % 5, "y");
          });
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  // Without this write a reader waiting after the last writer's change would never see stop and
  // would run into the hang limit.
  tx.modify([](VpnStatus&) {});  // wake the reader for its last test
  EXPECT_EQ(testing::finish(std::move(reading)), 0);
  // Three writers times 2000 writes plus the final no-op makes 6001, because the version counts
  // writes and not changes of content.
  EXPECT_EQ(tx.version(), 6001U);
}

}  // namespace
}  // namespace veltro::desktop
