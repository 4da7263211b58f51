#pragma once

#include <cstdint>

namespace chromaloom {

// A line of a system-call allow-list: a call by its name, why it is needed, and the rules its
// arguments must pass (every one), or the error it fails with instead of being made.

// One argument of a call compared: (argument & mask) == value, or with kThisProcess, the argument
// is this process's own id.
struct ArgumentRule {
  unsigned argument;
  enum Comparison { kMaskedEquals, kThisProcess } comparison;
  std::uint64_t mask;
  std::uint64_t value;
};

// Where the argument equals `value`.
constexpr ArgumentRule equals(unsigned argument, std::uint64_t value) {
  return {argument, ArgumentRule::kMaskedEquals, ~std::uint64_t{0}, value};
}
// Where none of `bits` is set in the argument.
constexpr ArgumentRule none_of(unsigned argument, std::uint64_t bits) {
  return {argument, ArgumentRule::kMaskedEquals, bits, 0};
}
// Where all of `bits` are set in the argument.
constexpr ArgumentRule all_of(unsigned argument, std::uint64_t bits) {
  return {argument, ArgumentRule::kMaskedEquals, bits, bits};
}
// Where the argument is this process.
constexpr ArgumentRule this_process(unsigned argument) {
  return {argument, ArgumentRule::kThisProcess, 0, 0};
}

struct AllowedCall {
  const char* name;
  const char* why;
  unsigned rule_count = 0;
  ArgumentRule rules[2] = {};
  int error = 0;  // where not 0, the call fails with this error instead of being made
};

}  // namespace chromaloom
