#include "output/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/endings_held.h"

namespace chromaloom {

Output::~Output() {
  if (socket_ >= 0) close(socket_);
}

Output::Needs Output::needs() const {
  Needs needs;
  if (local_ == nullptr) return needs;
  needs.makes_output = true;
  std::string folder, name;
  if (OutputTarget::place_of(output_name_, folder, name) == 0) {
    needs.writable_folders.push_back(folder);
  }
  return needs;
}

// Asks the owner for one step: its answer, with a descriptor in `fd` where the answer carries one
// (-1 otherwise); nothing where the owner refused the request or could not be reached.
std::optional<Reply> Output::ask(RequestKind kind, int status,
                                 const std::vector<FileIdentity>& inputs, int& fd) {
  fd = -1;
  Request request = {};
  request.kind = kind;
  request.status = status;
  for (const FileIdentity& input : inputs) {
    const FileIdentity* const end = request.inputs + request.count;
    if (request.count < kMaxInputs &&
        std::find(static_cast<const FileIdentity*>(request.inputs), end, input) == end) {
      request.inputs[request.count++] = input;
    }
  }
  const std::size_t size = request_size(request.count);
  // The owner in this process answers by the same table, in the same order.
  if (local_ != nullptr) return local_->answer(request, size, fd);

  Reply reply = {};
  if (!send_message(socket_, &request, size, -1)) return std::nullopt;
  const Message message = receive_message(socket_, &reply, sizeof reply);
  const bool carries = reply.verdict == Verdict::kNewFile || reply.verdict == Verdict::kOpened;
  if (message.size != static_cast<long long>(sizeof reply) || message.cut || message.foreign ||
      message.descriptors > 1 || reply.answers != kind || (!carries && message.fd >= 0)) {
    if (message.fd >= 0) close(message.fd);
    return std::nullopt;
  }
  reply.reason[sizeof reply.reason - 1] = '\0';
  // The kernel drops a descriptor sent along when this process has no free one to put it in.
  if (carries && message.fd < 0) {
    reply.verdict = Verdict::kCannotCreate;
    std::snprintf(reply.reason, sizeof reply.reason, "%s", std::strerror(EMFILE));
  }
  fd = message.fd;
  return reply;
}

RunEnding Output::cannot_create(const char* reason) const {
  std::fprintf(stderr, "chromaloom: %s: %s\n", output_name_, reason);
  return {kExitFailure, kCannotCreateLine};
}

Output::Opened Output::open(const std::vector<FileIdentity>& inputs) {
  int fd = -1;
  std::optional<Reply> reply = ask(RequestKind::kPrepare, 0, inputs, fd);
  if (reply && reply->verdict == Verdict::kInPlace) {
    reply = ask(RequestKind::kOpenInPlace, 0, inputs, fd);
  }
  if (!reply) return {-1, cannot_create(std::strerror(local_ != nullptr ? EPERM : EPIPE))};
  switch (reply->verdict) {
    case Verdict::kNewFile:
    case Verdict::kOpened:
      return {fd, {}};
    case Verdict::kIsAnInput:
      return {-1, {kExitFailure, kOutputIsAnInputLine}};
    case Verdict::kInUse:
      std::fprintf(stderr, "chromaloom: %s: %s\n", output_name_, reply->reason);
      return {-1, {kExitOutputInUse, kOutputInUseLine}};
    default:
      return {-1, cannot_create(reply->reason)};
  }
}

RunEnding Output::commit(int status, const std::vector<FileIdentity>& inputs) {
  // Where the output is made here, the ending signals are held from before the put: once the
  // picture is in place the run has replaced the output, and they stay held to its end.
  std::optional<EndingsHeld> held;
  if (local_ != nullptr) held.emplace();
  int fd = -1;
  const std::optional<Reply> reply = ask(RequestKind::kCommit, status, inputs, fd);
  if (fd >= 0) close(fd);
  if (held && reply && reply->verdict == Verdict::kPut) held->keep();
  if (!reply) {
    std::fprintf(stderr, "chromaloom: %s: %s\n", output_name_,
                 std::strerror(local_ != nullptr ? EPERM : EPIPE));
    return {kExitFailure};
  }
  switch (reply->verdict) {
    case Verdict::kPut:
      return {status};
    case Verdict::kIsAnInput:
      return {kExitFailure, kOutputIsAnInputLine};
    case Verdict::kInUse:
      std::fprintf(stderr, "chromaloom: %s: %s\n", output_name_, reply->reason);
      return {kExitOutputInUse, kOutputInUseLine};
    default:
      std::fprintf(stderr, "chromaloom: %s: %s\n", output_name_, reply->reason);
      return {kExitFailure};
  }
}

}  // namespace chromaloom
