/*
 * Tests the task runtime. Destroying a Runtime must cancel tasks blocked on channels, a oneshot,
 * an AsyncMutex or a sleep, and unwind their locals. It must also wait for running blocking work
 * and for every thread. Join handles must report values, exceptions and cancellation, and
 * AsyncMutex and its lock core must serialise users and keep outer waker registrations. Tasks
 * signal through a oneshot before the test tears the runtime down, so that cancellation is met at
 * the wait itself rather than before the task starts.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

using namespace std::chrono_literals;
using namespace talmoro::runtime;

namespace {

// Sets a flag when destroyed: a task's RAII value.
struct ReleaseFlag {
  // Shared, so the test can still read the flag after the task and its guard are gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~ReleaseFlag() {
    if (flag) *flag = true;
  }
};

// Spawns a task that holds a ReleaseFlag, reports that it is about to block, then
// runs `block`. Returns the flag that tells the task's values were released.
template <typename Block> std::shared_ptr<std::atomic<bool>> spawn_blocked(Runtime& rt, Block block) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto [ready_tx, ready_rx] = oneshot<int>();
  // Mutable so that the moved-in ready_tx can be used for send.
  rt.spawn([released, block, ready_tx = std::move(ready_tx)]() mutable {
    ReleaseFlag guard{released};
    (void)ready_tx.send(0);
    block();
    // Reached only if block returns normally; cancellation is expected to unwind past here,
    // destroying guard and so setting the flag.
    ADD_FAILURE() << "the blocked call returned instead of being cancelled";
  });
  EXPECT_TRUE(ready_rx.recv());
  // The oneshot proves only that send ran; the sleep gives the task time to enter block's wait.
  std::this_thread::sleep_for(20ms); // let it reach the wait
  return released;
}

TEST(Runtime, ShutdownCancelsTasksAtEveryKindOfWaitAndReleasesTheirValues) {
  auto [idle_tx, idle_rx] = unbounded<int>();
  auto [full_tx, full_rx] = bounded<int>(1);
  // Fills the one-slot channel so that the task's send below has to wait.
  ASSERT_TRUE(full_tx.send(0));
  auto [once_tx, once_rx] = oneshot<int>();
  auto mutex = std::make_shared<AsyncMutex<int>>(0);
  // The test holds the lock through the whole shut-down, so the task's lock can never be granted.
  auto held = std::make_unique<AsyncMutex<int>::Guard>(mutex->lock());

  std::vector<std::shared_ptr<std::atomic<bool>>> released;
  {
    Runtime rt;
    auto rx = std::make_shared<Receiver<int>>(std::move(idle_rx));
    released.push_back(spawn_blocked(rt, [rx] { (void)rx->recv(); }));
    released.push_back(spawn_blocked(rt, [tx = full_tx] { (void)tx.send(1); }));
    auto orx = std::make_shared<OneshotReceiver<int>>(std::move(once_rx));
    released.push_back(spawn_blocked(rt, [orx] { (void)orx->recv(); }));
    released.push_back(spawn_blocked(rt, [mutex] { (void)mutex->lock(); }));
    released.push_back(spawn_blocked(rt, [] { sleep_for(1h); }));
    for (auto& r : released)
      EXPECT_FALSE(r->load());
  } // shut-down
  for (std::size_t i = 0; i < released.size(); ++i)
    EXPECT_TRUE(released[i]->load()) << "task " << i;
  held.reset();
  (void)idle_tx;
  (void)once_tx;
}

TEST(Runtime, RunningBlockingWorkFinishesBeforeShutdownReturns) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto [started_tx, started_rx] = oneshot<int>();
  {
    Runtime rt;
    rt.spawn_blocking([finished, started_tx = std::move(started_tx)]() mutable {
      (void)started_tx.send(0);
      std::this_thread::sleep_for(100ms);
      *finished = true;
    });
    // Waiting for the start makes shut-down meet the work while it runs; finished then shows that
    // the destructor waited out the 100 ms sleep.
    ASSERT_TRUE(started_rx.recv());
  }
  EXPECT_TRUE(finished->load());
}

TEST(Runtime, ShutdownReturnsOnlyWhenEveryThreadHasEnded) {
  auto live = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt;
    for (int i = 0; i < 6; ++i) {
      ++*live;
      rt.spawn([live] {
        struct Leave {
          std::shared_ptr<std::atomic<int>> n;
          ~Leave() {
            std::this_thread::sleep_for(10ms); // slow unwinding still counts
            --*n;
          }
        } leave{live};
        // Only cancellation ends an hour-long sleep; live reaches zero only after every Leave has
        // run its slow destructor.
        sleep_for(1h);
      });
    }
  }
  EXPECT_EQ(live->load(), 0);
}

TEST(Runtime, JoinHandlesGiveValuesOrTheRuntimesOwnTexts) {
  Runtime rt;
  EXPECT_EQ(rt.spawn_blocking([] { return 42; }).wait().value(), 42);
  auto thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); }).wait();
  ASSERT_FALSE(thrown);
  // An exception derived from std::exception adds its what() after ": "; a thrown int has no text,
  // so only the constant remains.
  EXPECT_EQ(thrown.error(), std::string(kTaskPanickedText) + ": boom");
  auto odd = rt.spawn([] { throw 3; }).wait();
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), kTaskPanickedText);
  // A void task's result tests true when the task ended without an error.
  EXPECT_TRUE(rt.spawn([] {}).wait());
}

TEST(Runtime, TaskWaitingOnBlockingWorkIsCancelledWhileTheWorkFinishes) {
  auto work_done = std::make_shared<std::atomic<bool>>(false);
  auto task_result = std::make_shared<std::optional<std::string>>();
  auto [started_tx, started_rx] = oneshot<int>();
  // Declared outside the block so that the handle outlives the Runtime and its result can be read
  // after shut-down.
  JoinHandle<void> task;
  {
    Runtime rt;
    task = rt.spawn([&rt, work_done, started_tx = std::move(started_tx)]() mutable {
      auto h = rt.spawn_blocking([work_done] {
        std::this_thread::sleep_for(80ms);
        *work_done = true;
      });
      (void)started_tx.send(0);
      (void)h.wait();
    });
    ASSERT_TRUE(started_rx.recv());
  }
  // The task waiting on h is cancelled at shut-down, yet the blocking work it spawned still runs
  // to its end.
  EXPECT_TRUE(work_done->load());
  EXPECT_EQ(task.wait().error(), kTaskCancelledText);
}

TEST(AsyncMutex, SerialisesItsUsers) {
  Runtime rt;
  auto counter = std::make_shared<AsyncMutex<int>>(0);
  std::vector<JoinHandle<void>> handles;
  for (int t = 0; t < 4; ++t) {
    handles.push_back(rt.spawn([counter] {
      for (int i = 0; i < 500; ++i) {
        auto guard = counter->lock();
        int v = *guard;
        // Yielding between read and write widens the gap where unserialised users would lose
        // increments; 4 tasks × 500 give 2000 only if none is lost.
        std::this_thread::yield();
        *guard = v + 1;
      }
    }));
  }
  for (auto& h : handles)
    ASSERT_TRUE(h.wait());
  EXPECT_EQ(*counter->lock(), 2000);
}

// The same for a lock: a thread that watches a lock and then takes it while it is
// contended keeps its outer registration.
TEST(AsyncMutex, ATakeInsideAWatchLeavesTheOuterRegistrationInPlace) {
  detail::AsyncLockCore core;
  const auto& waker = current_waker();
  // Registers this thread's waker with core for the whole test, as an outer watch would.
  WakerRegistration outer(core, waker);
  ASSERT_TRUE(core.try_lock());
  std::thread holder([&core] {
    std::this_thread::sleep_for(20ms);
    core.unlock();
  });
  core.lock(); // waits for the holder: registers and unregisters its own entry
  holder.join();
  (void)waker->wait(Waker::Clock::now());
  // The inner entry is gone by now; this unlock must still wake the outer registration's waker.
  core.unlock();
  EXPECT_TRUE(waker->wait(Waker::Clock::now())) << "the unlock did not reach the outer registration";
}

} // namespace
