#include "process/output_owner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tiff/rgb_writer.h"

namespace chromaloom {

namespace {

enum Kind : int { kPrepare = 1, kOpenInPlace, kPutInPlace };

// More distinct files than three planes can make CFITSIO hold open; more are never sent.
constexpr std::size_t kMaxInputs = 64;

struct Request {
  int kind;
  std::uint32_t count;
  FileIdentity inputs[kMaxInputs];
};

struct Reply {
  int result;
  int has_fd;
  char reason[256];
};

// Sends `bytes` as one message, with `fd` alongside unless it is -1.
bool send_message(int socket, const void* bytes, std::size_t size, int fd) {
  iovec part = {const_cast<void*>(bytes), size};
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

// Receives one message into `bytes` (and a descriptor sent with it into `fd`): its size, 0 when
// the other end has closed, -1 on failure.
ssize_t receive_message(int socket, void* bytes, std::size_t size, int* fd) {
  iovec part = {bytes, size};
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (fd != nullptr) *fd = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); got > 0 && header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    int received;
    std::memcpy(&received, CMSG_DATA(header), sizeof received);
    if (fd != nullptr) {
      *fd = received;
    } else {
      ::close(received);
    }
  }
  return got;
}

}  // namespace

void OutputOwner::serve(int socket) {
  for (;;) {
    Request request;
    const ssize_t got = receive_message(socket, &request, sizeof request, nullptr);
    if (got <= 0) return;
    if (static_cast<std::size_t>(got) < offsetof(Request, inputs)) return;
    const std::size_t count = std::min<std::size_t>(
        request.count,
        (static_cast<std::size_t>(got) - offsetof(Request, inputs)) / sizeof(FileIdentity));
    // A request out of its order (a working process that has gone astray) ends the serving, and
    // the new file is then removed.
    const std::optional<Answer> answered =
        answer(request.kind, {request.inputs, request.inputs + count});
    if (!answered) return;
    const Answer& answer = *answered;
    Reply reply = {};
    reply.result = answer.result;
    reply.has_fd = answer.fd >= 0;
    std::snprintf(reply.reason, sizeof reply.reason, "%s", answer.reason.c_str());
    const bool sent = send_message(socket, &reply, sizeof reply, answer.fd);
    // The working process has its own copy now (or none, if it is gone).
    if (answer.fd >= 0) ::close(answer.fd);
    if (!sent) return;
  }
}

std::optional<OutputOwner::Answer> OutputOwner::answer(int kind,
                                                      const std::vector<FileIdentity>& inputs) {
  using Handler = Answer (*)(OutputOwner&, const std::vector<FileIdentity>&);
  struct Step {
    int kind;
    int after;  // the step that must have been the last one asked for (0: none yet)
    Handler handle;
  };
  // Every request there is. Each step may come only after the one named, so each comes at most
  // once: the new file is made, then either opened in place or put in place.
  static constexpr Step kSteps[] = {
      {kPrepare, 0,
       [](OutputOwner& owner, const std::vector<FileIdentity>&) { return owner.prepare(); }},
      {kOpenInPlace, kPrepare,
       [](OutputOwner& owner, const std::vector<FileIdentity>&) { return owner.open_in_place(); }},
      {kPutInPlace, kPrepare,
       [](OutputOwner& owner, const std::vector<FileIdentity>& files) {
         return owner.put_in_place(files);
       }},
  };
  for (const Step& step : kSteps) {
    if (step.kind != kind || step.after != asked_) continue;
    asked_ = kind;
    return step.handle(*this, inputs);
  }
  // Out of its order: nothing more is answered.
  asked_ = -1;
  return std::nullopt;
}

OutputOwner::Answer OutputOwner::prepare() {
  Answer answer;
  const OutputTarget::Plan plan = target_.prepare(output_name_);
  answer.result = static_cast<int>(plan);
  answer.reason = target_.reason();
  if (plan == OutputTarget::Plan::kNewFile) answer.fd = target_.take_new_file();
  return answer;
}

OutputOwner::Answer OutputOwner::open_in_place() {
  Answer answer;
  answer.fd = open_rgb_output(output_name_);
  answer.result = answer.fd >= 0;
  return answer;
}

OutputOwner::Answer OutputOwner::put_in_place(const std::vector<FileIdentity>& inputs) {
  const auto is_input = [&](const struct stat& file) {
    return std::find(inputs.begin(), inputs.end(), FileIdentity::of(file)) != inputs.end();
  };
  Answer answer;
  answer.result = static_cast<int>(target_.put_in_place(is_input));
  answer.reason = target_.reason();
  return answer;
}

OutputOwner::Answer OutputLink::ask(int kind, const std::vector<FileIdentity>& inputs) {
  OutputOwner::Answer answer;
  answer.result = -1;
  if (local_ != nullptr) {
    // The owner in this process answers by the same table, in the same order.
    answer.reason = std::strerror(EPERM);
    return local_->answer(kind, inputs).value_or(answer);
  }
  answer.reason = std::strerror(EPIPE);
  Request request = {};
  request.kind = kind;
  std::vector<FileIdentity> distinct;
  for (const FileIdentity& input : inputs) {
    const bool known = std::find(distinct.begin(), distinct.end(), input) != distinct.end();
    if (!known && distinct.size() < kMaxInputs) distinct.push_back(input);
  }
  request.count = static_cast<std::uint32_t>(distinct.size());
  std::copy(distinct.begin(), distinct.end(), request.inputs);
  const std::size_t size = offsetof(Request, inputs) + distinct.size() * sizeof(FileIdentity);
  if (socket_ < 0 || !send_message(socket_, &request, size, -1)) return answer;
  Reply reply;
  int fd = -1;
  if (receive_message(socket_, &reply, sizeof reply, &fd) != static_cast<ssize_t>(sizeof reply)) {
    if (fd >= 0) ::close(fd);
    return answer;
  }
  reply.reason[sizeof reply.reason - 1] = '\0';
  answer.result = reply.result;
  answer.fd = reply.has_fd ? fd : -1;
  answer.reason = reply.reason;
  // The kernel drops a descriptor sent along when this process has no free one to put it in.
  if (reply.has_fd && fd < 0) answer.reason = std::strerror(EMFILE);
  return answer;
}

OutputTarget::Plan OutputLink::prepare() {
  OutputOwner::Answer answer = ask(kPrepare);
  reason_ = answer.reason;
  if (answer.result == static_cast<int>(OutputTarget::Plan::kNewFile)) {
    if (answer.fd < 0) return OutputTarget::Plan::kCannotCreate;
    new_fd_ = answer.fd;
    return OutputTarget::Plan::kNewFile;
  }
  if (answer.result == static_cast<int>(OutputTarget::Plan::kInPlace)) {
    return OutputTarget::Plan::kInPlace;
  }
  return OutputTarget::Plan::kCannotCreate;
}

int OutputLink::take_new_file() {
  const int fd = new_fd_;
  new_fd_ = -1;
  return fd;
}

int OutputLink::open_in_place() {
  const OutputOwner::Answer answer = ask(kOpenInPlace);
  return answer.result == 1 ? answer.fd : -1;
}

OutputTarget::Placed OutputLink::put_in_place(const std::vector<FileIdentity>& inputs) {
  const OutputOwner::Answer answer = ask(kPutInPlace, inputs);
  reason_ = answer.reason;
  switch (answer.result) {
    case static_cast<int>(OutputTarget::Placed::kDone):
      return OutputTarget::Placed::kDone;
    case static_cast<int>(OutputTarget::Placed::kDisplacedAnInput):
      return OutputTarget::Placed::kDisplacedAnInput;
    default:
      return OutputTarget::Placed::kFailed;
  }
}

void OutputLink::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

}  // namespace chromaloom
