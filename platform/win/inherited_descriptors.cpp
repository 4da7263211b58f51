#include "core/inherited_descriptors.h"

namespace chromaloom {

// Windows has no names that stand for a process's descriptors (/proc/self/fd/N, /dev/fd/N): no
// name can lead to a file the program opened itself.
void note_inherited_descriptors() {}

bool names_a_descriptor_not_inherited(const std::string&) { return false; }

}  // namespace chromaloom
