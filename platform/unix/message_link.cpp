#include "platform/message_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace chromaloom {

namespace {

// Room for more descriptors than any message may carry, so that a message carrying too many is
// seen as such (and every one of them closed) rather than cut short by the kernel.
constexpr std::size_t kDescriptorRoom = 16;

}  // namespace

bool send_message(int link, const void* bytes, std::size_t size, int fd) {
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
    sent = sendmsg(link, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

Message receive_message(int link, void* bytes, std::size_t room) {
  iovec part = {bytes, room};
  msghdr header = {};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom)] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  Message message;
  do {
    message.size = recvmsg(link, &header, MSG_CMSG_CLOEXEC);
  } while (message.size < 0 && errno == EINTR);
  if (message.size < 0) return message;
  message.cut = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* part_header = CMSG_FIRSTHDR(&header); part_header != nullptr;
       part_header = CMSG_NXTHDR(&header, part_header)) {
    if (part_header->cmsg_level != SOL_SOCKET || part_header->cmsg_type != SCM_RIGHTS) {
      message.foreign = true;
      continue;
    }
    // Every descriptor of every part: two parts of one each, or one part of two, alike.
    const std::size_t count = (part_header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(part_header) + i * sizeof(int), sizeof received);
      if (message.fd < 0) {
        message.fd = received;
      } else {
        close(received);
      }
      ++message.descriptors;
    }
  }
  return message;
}

bool wait_for_message(int link, int process_watch) {
  for (;;) {
    // A working process that has ended may have left its end of the socket open in another
    // process of its making: its end is seen on the process itself as well.
    pollfd watched[2] = {{link, POLLIN, 0}, {process_watch, POLLIN, 0}};
    if (poll(watched, process_watch >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (watched[0].revents != 0) return true;
    if (watched[1].revents != 0) return false;
  }
}

}  // namespace chromaloom
