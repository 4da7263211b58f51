// The run's pool of threads: every job submitted is done by the time its group's wait returns,
// with as many threads as asked for, with one (a partial start) and with none (each job done as
// it is submitted), also when more jobs are queued at once than its queue first has room for.
#include "core/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace chromaloom {
namespace {

struct Counted {
  std::atomic<int>* done;
  int index;
  std::vector<int>* seen;  // each job marks its own slot: a job run twice or never shows
};

void count(void* context) {
  auto& job = *static_cast<Counted*>(context);
  ++(*job.seen)[static_cast<std::size_t>(job.index)];
  ++*job.done;
}

TEST(WorkPool, DoesEveryJobOnceBeforeItsGroupsWaitReturns) {
  for (const unsigned threads : {0u, 1u, 2u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    WorkPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (const int jobs : {1, 3, 100}) {  // 100: more than the queue first has room for
      std::atomic<int> done{0};
      std::vector<int> seen(static_cast<std::size_t>(jobs), 0);
      std::vector<Counted> contexts;
      for (int i = 0; i < jobs; ++i) contexts.push_back({&done, i, &seen});
      JobGroup group, other;
      for (Counted& context : contexts) pool.submit(group, {count, &context});
      pool.wait(other);  // a group with nothing of its own does not wait for another's
      pool.wait(group);
      EXPECT_EQ(done.load(), jobs);
      EXPECT_EQ(seen, std::vector<int>(static_cast<std::size_t>(jobs), 1));
    }
  }
}

// offer() never does the job where it is asked: without a thread it says so, and nothing runs.
TEST(WorkPool, OffersOnlyToAThread) {
  std::atomic<int> done{0};
  std::vector<int> seen(1, 0);
  Counted context{&done, 0, &seen};
  JobGroup group;
  WorkPool none(0);
  EXPECT_FALSE(none.offer(group, {count, &context}));
  EXPECT_EQ(done.load(), 0);
  WorkPool one(1);
  EXPECT_TRUE(one.offer(group, {count, &context}));
  one.wait(group);
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace chromaloom
