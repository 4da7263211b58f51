// The output's owner answers the working process's requests by one table, in one order, whether it
// is the supervisor across a socket or, where no working process could be made, in the same
// process: the new file is made once, then opened in place or put in place once; a request out of
// its order is refused (across the socket it ends the serving), and the new file never outlives a
// run that did not put it in place.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "process/output_owner.h"
#include "tests/support/temp_dir.h"

namespace chromaloom::testing {
namespace {

enum class Ask { kPrepare, kOpenInPlace, kPutInPlace };

struct Exchange {
  Ask ask;
  int expected;  // the Plan or Placed, as a number; for kOpenInPlace 1 (a descriptor) or 0
};

struct OrderCase {
  const char* name;
  std::vector<Exchange> exchanges;
  bool output_made;
};

using Plan = OutputTarget::Plan;
using Placed = OutputTarget::Placed;

const OrderCase kOrderCases[] = {
    {"made, then put in place",
     {{Ask::kPrepare, static_cast<int>(Plan::kNewFile)},
      {Ask::kPutInPlace, static_cast<int>(Placed::kDone)}},
     true},
    {"put in place before it is made",
     {{Ask::kPutInPlace, static_cast<int>(Placed::kFailed)}},
     false},
    {"made twice",
     {{Ask::kPrepare, static_cast<int>(Plan::kNewFile)},
      {Ask::kPrepare, static_cast<int>(Plan::kCannotCreate)},
      {Ask::kPutInPlace, static_cast<int>(Placed::kFailed)}},
     false},
    {"put in place twice",
     {{Ask::kPrepare, static_cast<int>(Plan::kNewFile)},
      {Ask::kPutInPlace, static_cast<int>(Placed::kDone)},
      {Ask::kPutInPlace, static_cast<int>(Placed::kFailed)}},
     true},
    {"opened in place after being put in place",
     {{Ask::kPrepare, static_cast<int>(Plan::kNewFile)},
      {Ask::kPutInPlace, static_cast<int>(Placed::kDone)},
      {Ask::kOpenInPlace, 0}},
     true},
};

int carry_out(OutputLink& link, const Exchange& exchange) {
  switch (exchange.ask) {
    case Ask::kPrepare: {
      const Plan plan = link.prepare();
      const int fd = link.take_new_file();
      if (fd >= 0) close(fd);
      return static_cast<int>(plan);
    }
    case Ask::kOpenInPlace: {
      const int fd = link.open_in_place();
      if (fd >= 0) close(fd);
      return fd >= 0 ? 1 : 0;
    }
    case Ask::kPutInPlace:
      return static_cast<int>(link.put_in_place({}));
  }
  return -1;
}

TEST(OutputOwner, AnswersEachStepOnceInItsOrderAcrossTheSocketAndInOneProcess) {
  for (const bool across_socket : {true, false}) {
    for (const OrderCase& order : kOrderCases) {
      SCOPED_TRACE(std::string(order.name) + (across_socket ? ", across the socket" : ", here"));
      TempDir dir;
      const std::string output = dir.file("rgb.tif");
      OutputOwner owner(output.c_str());
      int sockets[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
      std::thread serving;
      // (The supervisor closes its end as soon as it stops serving.)
      if (across_socket) {
        serving = std::thread([&] {
          owner.serve(sockets[0]);
          close(sockets[0]);
        });
      }
      {
        OutputLink link = across_socket ? OutputLink(sockets[1]) : OutputLink(owner);
        for (const Exchange& exchange : order.exchanges) {
          EXPECT_EQ(carry_out(link, exchange), exchange.expected);
        }
      }
      if (across_socket) {
        serving.join();
      } else {
        close(sockets[0]);
        close(sockets[1]);
      }
      owner.discard();
      EXPECT_EQ(dir.names(), order.output_made ? std::vector<std::string>{"rgb.tif"}
                                               : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace chromaloom::testing
