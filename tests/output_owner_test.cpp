// The output's owner answers a request only where its own state allows it: each step once, in its
// order, of its exact size; anything else is refused and nothing more is answered. The run's face
// of the output gives the same whether the owner is across a socket or in the same process, and
// the run ends as the owner's record says, not as the working process claims.
#include "output/output_owner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "output/output.h"
#include "tests/support/temp_dir.h"

namespace chromaloom::testing {
namespace {

const volatile sig_atomic_t kNoSignal = 0;

Request request_of(RequestKind kind, int status = 0) {
  Request request = {};
  request.kind = kind;
  request.status = status;
  return request;
}

// Every sequence of up to three requests: only a prefix of the one path a new file takes (made,
// then put in place) is answered, and after the first refusal nothing is; the output exists at the
// end only where the put was answered.
TEST(OutputOwner, AnswersOnlyTheStepsItsOwnStateAllows) {
  const RequestKind kinds[] = {RequestKind::kPrepare, RequestKind::kOpenInPlace,
                               RequestKind::kCommit, static_cast<RequestKind>(9)};
  const std::vector<RequestKind> path = {RequestKind::kPrepare, RequestKind::kCommit};
  std::vector<std::vector<RequestKind>> sequences = {{}};
  for (int length = 0; length < 3; ++length) {
    const std::size_t shorter = sequences.size();
    for (std::size_t i = 0; i < shorter; ++i) {
      if (sequences[i].size() != static_cast<std::size_t>(length)) continue;
      for (const RequestKind kind : kinds) {
        sequences.push_back(sequences[i]);
        sequences.back().push_back(kind);
      }
    }
  }
  for (const std::vector<RequestKind>& sequence : sequences) {
    std::string name;
    for (const RequestKind kind : sequence) name += std::to_string(static_cast<int>(kind)) + " ";
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string output = dir.file("rgb.tif");
    OutputOwner owner(output.c_str(), {});
    bool on_path = true, put = false;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      on_path = on_path && i < path.size() && sequence[i] == path[i];
      int fd = -1;
      const std::optional<Reply> reply = owner.answer(request_of(sequence[i]), request_size(0), fd);
      EXPECT_EQ(reply.has_value(), on_path);
      if (fd >= 0) close(fd);
      put = put || (reply && reply->verdict == Verdict::kPut);
    }
    owner.discard();
    EXPECT_EQ(dir.names(), put ? std::vector<std::string>{"rgb.tif"} : std::vector<std::string>{});
    EXPECT_EQ(owner.committed_status().has_value(), put);
  }
}

// A request of any size but its own, or with a field its kind does not have, is refused.
TEST(OutputOwner, RefusesEveryRequestNotOfItsExactSize) {
  struct Case {
    const char* name;
    std::function<void(Request&, std::size_t&)> change;
  };
  const Case cases[] = {
      {"a byte short", [](Request&, std::size_t& size) { size -= 1; }},
      {"a byte long", [](Request&, std::size_t& size) { size += 1; }},
      {"an input more than it says", [](Request&, std::size_t& size) { size += 16; }},
      {"an input it does not carry", [](Request& r, std::size_t&) { r.count = 1; }},
      {"more inputs than any may carry",
       [](Request& r, std::size_t& size) {
         r.count = kMaxInputs + 1;
         size = request_size(r.count);
       }},
      {"its header cut", [](Request&, std::size_t& size) { size = 4; }},
      {"a status on a prepare", [](Request& r, std::size_t&) { r.status = 1; }},
      {"the unused field set", [](Request& r, std::size_t&) { r.unused = 1; }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TempDir dir;
    const std::string output = dir.file("rgb.tif");
    OutputOwner owner(output.c_str(), {});
    Request request = request_of(RequestKind::kPrepare);
    std::size_t size = request_size(0);
    test_case.change(request, size);
    int fd = -1;
    EXPECT_FALSE(owner.answer(request, size, fd).has_value());
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
  }
}

int open_descriptor_count() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Sends `size` bytes of `request` with `descriptors` along, in parts of `per_part` each.
void send_with_descriptors(int socket, const Request& request, std::size_t size,
                           const std::vector<int>& descriptors, std::size_t per_part) {
  std::vector<char> bytes(size);
  std::memcpy(bytes.data(), &request, std::min(size, sizeof request));
  iovec data = {bytes.data(), size};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  std::size_t used = 0;
  for (std::size_t first = 0; first < descriptors.size(); first += per_part) {
    const std::size_t count = std::min(per_part, descriptors.size() - first);
    auto* part = reinterpret_cast<cmsghdr*>(control + used);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(part), descriptors.data() + first, sizeof(int) * count);
    used += CMSG_SPACE(sizeof(int) * count);
  }
  if (used != 0) {
    message.msg_control = control;
    message.msg_controllen = used;
  }
  ASSERT_EQ(sendmsg(socket, &message, 0), static_cast<ssize_t>(size));
}

// Across the socket, a request with descriptors along (however they are packed) or longer than
// any request ends the serving at once, answered with nothing, and every descriptor that came is
// closed: none is left to hold the link open.
TEST(OutputOwner, ServingEndsOnAnythingAlongWithARequestAndKeepsNoDescriptor) {
  struct Case {
    const char* name;
    std::size_t descriptors, per_part, size;
  };
  const Case cases[] = {
      {"one descriptor", 1, 1, request_size(0)},
      {"two in one part", 2, 2, request_size(0)},
      {"two parts of one", 2, 1, request_size(0)},
      {"longer than any request", 0, 1, sizeof(Request) + 64},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    TempDir dir;
    const std::string output = dir.file("rgb.tif");
    OutputOwner owner(output.c_str(), {});
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
    const int before = open_descriptor_count();
    send_with_descriptors(sockets[1], request_of(RequestKind::kPrepare), test_case.size,
                          std::vector<int>(test_case.descriptors, sockets[1]), test_case.per_part);
    EXPECT_EQ(owner.serve(sockets[0], -1, kNoSignal), OutputOwner::Served::kBroken);
    EXPECT_EQ(open_descriptor_count(), before);
    close(sockets[0]);
    close(sockets[1]);
    owner.discard();
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
  }
}

// The face of the output gives the run the same across the socket as in one process: a file to
// write into, then the commit that puts it in place and gives the run's status; and a working
// process that ends with 0 without a commit gets no success.
TEST(OutputOwner, TheRunSeesOneFaceAndEndsAsTheRecordSays) {
  for (const bool across_socket : {true, false}) {
    SCOPED_TRACE(across_socket ? "across the socket" : "in one process");
    for (const bool commits : {true, false}) {
      SCOPED_TRACE(commits ? "committed" : "ended without a commit");
      TempDir dir;
      const std::string output = dir.file("rgb.tif");
      OutputOwner owner(output.c_str(), {});
      int sockets[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
      std::thread serving;
      if (across_socket) {
        serving = std::thread([&] {
          EXPECT_EQ(owner.serve(sockets[0], -1, kNoSignal), OutputOwner::Served::kEnded);
          close(sockets[0]);
        });
      } else {
        close(sockets[0]);
        close(sockets[1]);
      }
      {
        Output face = across_socket ? Output(output.c_str(), sockets[1]) : Output(owner);
        const Output::Opened opened = face.open({});
        ASSERT_GE(opened.fd, 0);
        EXPECT_EQ(write(opened.fd, "picture", 7), 7);
        close(opened.fd);
        if (commits) {
          EXPECT_EQ(face.commit(414, {}).status, 414);
        }
      }
      if (across_socket) serving.join();
      owner.discard();
      EXPECT_EQ(read_file(output), commits ? "picture" : "<missing>");
      EXPECT_EQ(owner.ending(0).status, commits ? 414 : kExitBrokenRules);
      EXPECT_EQ(owner.ending(104).status, commits ? 414 : 104);
    }
  }
}

// The owner's own list of inputs holds whatever the working process sends: an output that leads
// to one of them is refused at the first step, with no new file made.
TEST(OutputOwner, TheOutputIsCheckedAgainstTheOwnersOwnInputs) {
  TempDir dir;
  const std::string input = dir.file("green.fits");
  write_file(input, "an input");
  const std::string output = dir.file("o.tif");
  ASSERT_EQ(symlink("green.fits", output.c_str()), 0);
  struct stat info;
  ASSERT_EQ(stat(input.c_str(), &info), 0);
  OutputOwner owner(output.c_str(), {FileIdentity::of(info)});
  int fd = -1;
  const std::optional<Reply> reply =
      owner.answer(request_of(RequestKind::kPrepare), request_size(0), fd);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->verdict, Verdict::kIsAnInput);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"green.fits", "o.tif"}));
  EXPECT_FALSE(owner.answer(request_of(RequestKind::kCommit), request_size(0), fd).has_value());
  EXPECT_EQ(read_file(input), "an input");
}

}  // namespace
}  // namespace chromaloom::testing
