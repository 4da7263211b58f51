#include "output/output_owner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/endings_held.h"
#include "platform/file_facts.h"

namespace chromaloom {

// Every request there is, with the state it may come in and its handler: each comes at most once,
// in this order, and any other request breaks the rules.
const OutputOwner::Step OutputOwner::kSteps[] = {
    {RequestKind::kPrepare, State::kStart, &OutputOwner::prepare},
    {RequestKind::kOpenInPlace, State::kInPlace, &OutputOwner::open_in_place},
    {RequestKind::kCommit, State::kNewFile, &OutputOwner::put_in_place},
    {RequestKind::kCommit, State::kOpenedInPlace, &OutputOwner::record_in_place},
};

namespace {

Reply reply_of(RequestKind kind, Verdict verdict, const std::string& reason = "") {
  Reply reply = {};
  reply.answers = kind;
  reply.verdict = verdict;
  std::snprintf(reply.reason, sizeof reply.reason, "%s", reason.c_str());
  return reply;
}

}  // namespace

OutputOwner::OutputOwner(const char* output_name, std::vector<FileIdentity> inputs)
    : output_name_(output_name), inputs_(std::move(inputs)) {}

OutputOwner::Served OutputOwner::serve(int socket, int pidfd,
                                       const volatile sig_atomic_t& ended_by) {
  for (;;) {
    if (!wait_for_message(socket, pidfd)) return Served::kEnded;
    Request request = {};
    const Message message = receive_message(socket, &request, sizeof request);
    if (message.fd >= 0) close(message.fd);
    if (message.size <= 0) return Served::kEnded;
    std::string why;
    if (message.descriptors != 0) {
      why = "a request came with " + std::to_string(message.descriptors) + " descriptors";
    } else if (message.cut || message.foreign) {
      why = "a request came with more than a request";
    }
    // An ending signal received before the answer ends the run by it: nothing more is done.
    const EndingsHeld held;
    if (ended_by != 0) return Served::kEnded;
    int fd = -1;
    const std::optional<Reply> reply =
        why.empty() ? answer(request, static_cast<std::size_t>(message.size), fd) : refuse(why);
    if (!reply) {
      std::fprintf(stderr, "chromaloom: the reading process broke the rules: %s\n",
                   broken_.c_str());
      return Served::kBroken;
    }
    const bool sent = send_message(socket, &*reply, sizeof *reply, fd);
    // The working process has its own copy now (or none, if it is gone).
    if (fd >= 0) close(fd);
    if (!sent) return Served::kEnded;
  }
}

std::optional<Reply> OutputOwner::refuse(const std::string& why) {
  if (state_ != State::kPut) state_ = State::kClosed;
  broken_ = why;
  return std::nullopt;
}

std::optional<Reply> OutputOwner::answer(const Request& request, std::size_t size, int& fd) {
  fd = -1;
  if (size < request_size(0) || request.count > kMaxInputs || size != request_size(request.count)) {
    return refuse("a request of " + std::to_string(size) + " bytes");
  }
  if (request.unused != 0 || (request.kind != RequestKind::kCommit && request.status != 0)) {
    return refuse("a request with fields its kind does not have");
  }
  const Step* const step = std::find_if(std::begin(kSteps), std::end(kSteps), [&](const Step& s) {
    return s.kind == request.kind && s.from == state_;
  });
  if (step == std::end(kSteps)) {
    return refuse("request " + std::to_string(static_cast<std::uint32_t>(request.kind)) +
                  " where it may not come");
  }
  // Only ever more inputs: the owner's own are never taken away.
  inputs_.insert(inputs_.end(), request.inputs, request.inputs + request.count);
  return (this->*(step->handle))(request, fd);
}

bool OutputOwner::is_input(const FileIdentity& file) const {
  return std::find(inputs_.begin(), inputs_.end(), file) != inputs_.end();
}

Reply OutputOwner::prepare(const Request& request, int& fd) {
  state_ = State::kClosed;
  const std::optional<FileFacts> existing = facts_of_path(output_name_);
  if (existing && is_input(existing->identity)) {
    return reply_of(request.kind, Verdict::kIsAnInput);
  }
  switch (target_.prepare(output_name_)) {
    case OutputTarget::Plan::kNewFile:
      state_ = State::kNewFile;
      fd = target_.take_new_file();
      return reply_of(request.kind, Verdict::kNewFile);
    case OutputTarget::Plan::kInPlace:
      state_ = State::kInPlace;
      return reply_of(request.kind, Verdict::kInPlace);
    case OutputTarget::Plan::kInUse:
      return reply_of(request.kind, Verdict::kInUse, target_.reason());
    case OutputTarget::Plan::kCannotCreate:
      break;
  }
  return reply_of(request.kind, Verdict::kCannotCreate, target_.reason());
}

Reply OutputOwner::open_in_place(const Request& request, int& fd) {
  state_ = State::kClosed;
  const int opened = target_.open_in_place();
  if (opened < 0) return reply_of(request.kind, Verdict::kCannotCreate, target_.reason());
  // The open file itself is checked: a link to an input may have been planted after the name was.
  const std::optional<FileFacts> file = facts_of_open_file(opened);
  if (!file || is_input(file->identity)) {
    close(opened);
    return reply_of(request.kind, Verdict::kIsAnInput);
  }
  state_ = State::kOpenedInPlace;
  fd = opened;
  return reply_of(request.kind, Verdict::kOpened);
}

Reply OutputOwner::put_in_place(const Request& request, int&) {
  state_ = State::kClosed;
  switch (target_.put_in_place([this](const FileIdentity& file) { return is_input(file); })) {
    case OutputTarget::Placed::kDone:
      state_ = State::kPut;
      committed_status_ = request.status;
      return reply_of(request.kind, Verdict::kPut);
    case OutputTarget::Placed::kDisplacedAnInput:
      return reply_of(request.kind, Verdict::kIsAnInput);
    case OutputTarget::Placed::kInUse:
      return reply_of(request.kind, Verdict::kInUse, target_.reason());
    case OutputTarget::Placed::kFailed:
      break;
  }
  return reply_of(request.kind, Verdict::kFailed, target_.reason());
}

// Written in place, the picture is where it goes already: its end is recorded with its status.
Reply OutputOwner::record_in_place(const Request& request, int&) {
  state_ = State::kPut;
  committed_status_ = request.status;
  return reply_of(request.kind, Verdict::kPut);
}

std::optional<int> OutputOwner::committed_status() const {
  if (state_ != State::kPut) return std::nullopt;
  return committed_status_;
}

RunEnding OutputOwner::ending(int status) const {
  if (const std::optional<int> committed = committed_status()) return {*committed};
  // Success without the picture in place: the working process claims what did not happen.
  if (status == 0) {
    std::fprintf(stderr, "chromaloom: the reading process ended without the picture in place\n");
    return {kExitBrokenRules, kBrokenRulesLine};
  }
  return {status};
}

}  // namespace chromaloom
