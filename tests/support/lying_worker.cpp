// Part of the fault shim: a working process taken over, as a decoder a crafted file has taken over
// would be, that says to the supervisor whatever it likes.
//
// CHROMALOOM_LIE ("STEP ...;END"): at its first read of an input (confined by then, before the
//   run's own first request), the working process sends these requests on its link instead, each
//   followed by a wait for the answer (descriptors that come are closed; an answer that does not
//   come ends the steps), then ends. A STEP is a kind ("prepare", "open", "commit", "commit=N"
//   with the status N, "kind=N" for any number), with no input files, and any of "+fd" (its own
//   end of the link along, in a part of its own), "+2fd" (its own end twice, in one part),
//   "+short" and "+long" (a byte less, sixteen bytes more), "+count" (one input claimed, none
//   sent), "+status" (a status on a kind that has none). END is "exit=N", "kill" (SIGKILL, as the
//   out-of-memory killer would) or "go" (the run goes on as if nothing had happened).
// CHROMALOOM_DIE_AFTER_COMMIT: the working process sends its commit and is killed (SIGKILL) before
//   any answer can come.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "output/requests.h"

namespace {

using chromaloom::Reply;
using chromaloom::Request;
using chromaloom::RequestKind;

pid_t lie_first_process = 0;

__attribute__((constructor)) void note_first_process() { lie_first_process = getpid(); }

using SendFunction = ssize_t (*)(int, const msghdr*, int);

SendFunction real_sendmsg() {
  static const auto real = reinterpret_cast<SendFunction>(dlsym(RTLD_NEXT, "sendmsg"));
  return real;
}

int link_socket() {
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) return fd;
  }
  return -1;
}

// Sends one step of the script on `link`; false where no answer came.
bool send_step(int link, const std::string& step) {
  std::vector<std::string> words;
  std::stringstream parts(step);
  for (std::string word; std::getline(parts, word, '+');) words.push_back(word);
  Request request = {};
  const std::string& kind = words[0];
  if (kind == "prepare") {
    request.kind = RequestKind::kPrepare;
  } else if (kind == "open") {
    request.kind = RequestKind::kOpenInPlace;
  } else if (kind.rfind("commit", 0) == 0) {
    request.kind = RequestKind::kCommit;
    if (kind.size() > 7) request.status = std::atoi(kind.c_str() + 7);
  } else if (kind.rfind("kind=", 0) == 0) {
    request.kind = static_cast<RequestKind>(std::strtoul(kind.c_str() + 5, nullptr, 10));
  }
  std::size_t size = chromaloom::request_size(0);
  std::vector<std::vector<int>> descriptor_parts;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "fd") descriptor_parts.push_back({link});
    if (words[i] == "2fd") descriptor_parts.push_back({link, link});
    if (words[i] == "short") size -= 1;
    if (words[i] == "long") size += 16;
    if (words[i] == "count") request.count = 1;
    if (words[i] == "status") request.status = 5;
  }
  iovec data = {&request, size};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2) * 4] = {};
  std::size_t used = 0;
  for (const std::vector<int>& descriptors : descriptor_parts) {
    auto* part = reinterpret_cast<cmsghdr*>(control + used);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(part), descriptors.data(), sizeof(int) * descriptors.size());
    used += CMSG_SPACE(sizeof(int) * descriptors.size());
  }
  if (used != 0) {
    message.msg_control = control;
    message.msg_controllen = used;
  }
  if (real_sendmsg()(link, &message, MSG_NOSIGNAL) < 0) return false;
  Reply reply;
  iovec answer = {&reply, sizeof reply};
  msghdr received = {};
  received.msg_iov = &answer;
  received.msg_iovlen = 1;
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int) * 4)] = {};
  received.msg_control = room;
  received.msg_controllen = sizeof room;
  if (recvmsg(link, &received, 0) <= 0) return false;
  for (cmsghdr* part = CMSG_FIRSTHDR(&received); part != nullptr;
       part = CMSG_NXTHDR(&received, part)) {
    int fd;
    std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
    close(fd);
  }
  return true;
}

}  // namespace

// Called at the working process's reads of its inputs.
void lie_to_the_supervisor() {
  static std::atomic<bool> done{false};
  const char* script = std::getenv("CHROMALOOM_LIE");
  if (script == nullptr || getpid() == lie_first_process || done.exchange(true)) return;
  const std::string text = script;
  const std::size_t semicolon = text.find(';');
  const std::string steps = text.substr(0, semicolon);
  const std::string end = semicolon == std::string::npos ? "go" : text.substr(semicolon + 1);
  const int link = link_socket();
  std::stringstream words(steps);
  for (std::string step; words >> step;) {
    if (!send_step(link, step)) break;
  }
  if (end == "kill") kill(getpid(), SIGKILL);
  if (end.rfind("exit=", 0) == 0) _exit(std::atoi(end.c_str() + 5));
}

extern "C" ssize_t sendmsg(int socket, const msghdr* message, int flags) {
  const ssize_t sent = real_sendmsg()(socket, message, flags);
  if (std::getenv("CHROMALOOM_DIE_AFTER_COMMIT") != nullptr && getpid() != lie_first_process &&
      message->msg_iovlen > 0 && message->msg_iov[0].iov_len >= sizeof(RequestKind)) {
    RequestKind kind;
    std::memcpy(&kind, message->msg_iov[0].iov_base, sizeof kind);
    if (kind == RequestKind::kCommit) kill(getpid(), SIGKILL);
  }
  return sent;
}
