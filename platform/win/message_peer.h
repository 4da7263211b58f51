#pragma once

#include <windows.h>

namespace chromaloom {

// On the owner's side of the link: the working process, into which a descriptor sent along a
// message is duplicated. Set once, before the first message; until then this process is the
// working process, and a handle arriving with a message is its own.
void send_descriptors_into(HANDLE process);

}  // namespace chromaloom
