/*
 * Drives the runtime's bounded, unbounded and oneshot channels across threads. It covers blocking
 * and non-blocking sends and receives, and how a dropped sender or receiver shows up on the other
 * side. It also checks when queued values are destroyed, and how one thread's Waker, registered on
 * several receivers, wakes it for values and for closes. Timing relies on short sleeps that give a
 * thread time to block before the main thread acts.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/channel.h"

using namespace std::chrono_literals;
using namespace talmoro::runtime;

namespace {

// Counts live instances, to see when queued values are destroyed.
struct Tracked {
  explicit Tracked(std::shared_ptr<std::atomic<int>> c, int v = 0) : counter(std::move(c)), value(v) {
    ++*counter;
  }
  Tracked(const Tracked& o) : counter(o.counter), value(o.value) { ++*counter; }
  // The move copies the shared counter rather than moving it, so the moved-from object's
  // destructor still has a counter to decrement. Each live object counts exactly once.
  Tracked(Tracked&& o) noexcept : counter(o.counter), value(o.value) { ++*counter; }
  ~Tracked() { --*counter; }
  std::shared_ptr<std::atomic<int>> counter;
  int value;
};

TEST(Channel, BoundedSendWaitsForRoomAndResumesWhenTheReceiverTakes) {
  // Capacity 2: the two sends below fill the channel, so the third must block.
  auto [tx, rx] = bounded<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent = false;
  // The lambda takes its own copy of the sender, keeping the channel open independently of the
  // main thread's handle.
  std::thread sender([&, tx = tx] {
    EXPECT_TRUE(tx.send(3));
    third_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent.load()) << "send must wait while the channel is full";
  // Taking 1 frees one slot, which lets the blocked send of 3 finish; order stays 1, 2, 3.
  EXPECT_EQ(rx.recv(), 1);
  sender.join();
  EXPECT_TRUE(third_sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, TrySendGivesTheValueBackWhenFullOrClosed) {
  auto [tx, rx] = bounded<std::string>(1);
  ASSERT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendErrorKind::Full);
  EXPECT_EQ(full.error().value, "b");
  // Dropping the only receiver closes the channel for every later send.
  rx.reset();
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, SendErrorKind::Closed);
  EXPECT_EQ(closed.error().value, "c");
  // A blocking send can only fail on a closed channel, so its error is just the returned value,
  // without a kind.
  auto plain = tx.send("d");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "d");
}

TEST(Channel, TryRecvTellsEmptyFromClosedAndDrainsBeforeClosing) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tx.send(i));
  // Two senders now exist; the channel closes only when both are gone.
  auto tx2 = tx;
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), 0); // one sender left: still open
  tx2.reset();                         // the last sender closes the channel
  // After closing, queued values are still delivered: 1, then 2. Only then do receives report
  // Closed, or nullopt for recv.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, DroppedReceiverFailsSendsAndDestroysQueuedValues) {
  auto live = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = bounded<Tracked>(4);
  ASSERT_TRUE(tx.send(Tracked(live, 1)));
  ASSERT_TRUE(tx.send(Tracked(live, 2)));
  // The temporaries passed to send are already destroyed, so 2 counts only the queued copies.
  EXPECT_EQ(live->load(), 2);
  rx.reset();
  // Dropping the receiver destroys both queued values at once.
  EXPECT_EQ(live->load(), 0);
  auto r = tx.send(Tracked(live, 3));
  ASSERT_FALSE(r);
  // The rejected value comes back intact inside the error.
  EXPECT_EQ(r.error().value, 3);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiverDroppedWhileASenderWaitsForRoom) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread sender([tx = tx] {
    auto r = tx.send(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 2);
  });
  std::this_thread::sleep_for(30ms);
  // The sender is blocked on a full channel of capacity 1. Dropping the receiver must wake it with
  // its value returned, or the join below never ends.
  rx.reset();
  sender.join();
}

TEST(Channel, RecvWaitsAcrossThreadsAndRecvTimeoutExpires) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_EQ(rx.recv_timeout(20ms).error(), RecvError::Empty);
  // Moving the sender into the thread makes that thread's end drop the last sender, which is why
  // the final recv_timeout sees Closed.
  std::thread producer([tx = std::move(tx)] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(7);
  });
  EXPECT_EQ(rx.recv_timeout(5s).value(), 7);
  producer.join();
  EXPECT_EQ(rx.recv_timeout(5s).error(), RecvError::Closed);
}

TEST(Oneshot, DeliversItsValueOrReportsTheDroppedSender) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send("done")); });
    EXPECT_EQ(rx.recv().value(), "done");
    t.join();
    // After its one value is taken, a oneshot whose sender is gone reports Closed.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    // The sender is dropped without sending, so recv ends with Closed instead of waiting.
    std::thread t([tx = std::move(tx)] {});
    t.join();
    EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    rx.reset();
    EXPECT_EQ(tx.send(5).error(), 5);
  }
}

TEST(Select, OneThreadWakesForAValueOrACloseOnAnyOfSeveralReceivers) {
  auto [tx_a, rx_a] = unbounded<int>();
  auto [tx_b, rx_b] = bounded<int>(1);
  auto [tx_c, rx_c] = oneshot<int>();

  std::atomic<int> seen_b = 0, closed_a = 0, seen_c = 0;
  std::thread waiter([&] {
    const auto& waker = current_waker();
    // All three receivers notify the same waker, so one thread can sleep on all of them at once.
    WakerRegistration ra(rx_a.watchable(), waker), rb(rx_b.watchable(), waker), rc(rx_c.watchable(), waker);
    bool a_open = true, c_open = true;
    // The loop runs until a is closed, c has delivered, and b has given a non-zero value; 4 is
    // non-zero, so it counts.
    while (a_open || c_open || seen_b == 0) {
      bool progressed = false;
      if (a_open) {
        auto v = rx_a.try_recv();
        if (!v && v.error() == RecvError::Closed) {
          a_open = false;
          ++closed_a;
          progressed = true;
        }
      }
      if (auto v = rx_b.try_recv()) {
        seen_b = *v;
        progressed = true;
      }
      if (c_open) {
        if (auto v = rx_c.try_recv()) {
          seen_c = *v;
          c_open = false;
          progressed = true;
        }
      }
      // The thread sleeps only after a pass found nothing. A send or close on any registered
      // receiver is expected to wake it for another pass.
      if (!progressed) waker->wait();
    }
  });
  // The sleeps spread the three events apart, so the waiter has to sleep and wake between them.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx_b.send(4));
  std::this_thread::sleep_for(20ms);
  tx_a.reset();
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx_c.send(9));
  waiter.join();
  EXPECT_EQ(seen_b.load(), 4);
  EXPECT_EQ(closed_a.load(), 1);
  EXPECT_EQ(seen_c.load(), 9);
}

// A thread that watches a channel may also receive from it: the receive's own
// registration must not take the outer one with it.
TEST(Select, AWaitInsideAWatchLeavesTheOuterRegistrationInPlace) {
  auto [tx, rx] = unbounded<int>();
  const auto& waker = current_waker();
  WakerRegistration outer(rx.watchable(), waker);
  // The receive's own temporary registration must not remove the outer one when it unregisters.
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvError::Empty); // registers, times out, unregisters
  (void)waker->wait(Waker::Clock::now());                    // forget any stale notification
  ASSERT_TRUE(tx.send(1));
  EXPECT_TRUE(waker->wait(Waker::Clock::now())) << "the send did not reach the outer registration";
}

TEST(Channel, ManyProducersDeliverEveryValueExactlyOnce) {
  // Capacity 8 against 8000 values forces producers to block and resume many times. Each producer
  // p sends p*2000 to p*2000+1999, so every value in [0, 8000) is distinct.
  auto [tx, rx] = bounded<int>(8);
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(tx.send(p * kEach + i));
    });
  }
  // The main thread's sender is dropped, so the channel closes only once every producer's copy is
  // gone, which ends the recv loop.
  tx.reset();
  std::vector<int> counts(kProducers * kEach, 0);
  while (auto v = rx.recv())
    ++counts[*v];
  for (auto& t : producers)
    t.join();
  for (int c : counts)
    ASSERT_EQ(c, 1);
}

} // namespace
