#pragma once

#include <string>

namespace chromaloom {

// Notes the descriptors this process was started with. Call first thing in main(), before the
// program opens anything: a name such as /proc/self/fd/N, /dev/fd/N or /dev/stdin means the
// descriptor the caller handed over, never one the program opened itself.
void note_inherited_descriptors();

// Whether the path leads, through /proc's links to descriptors (/proc/self/fd/N, /dev/fd/N,
// /dev/stdin, a link to one of them), to a descriptor of this process that it was not started
// with: one it opened itself, or none at all yet.
bool names_a_descriptor_not_inherited(const std::string& path);

}  // namespace chromaloom
