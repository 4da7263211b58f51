#pragma once

#include <windows.h>

#include <string>

namespace chromaloom {

// Names as the program receives them (the C runtime's arguments: the ANSI code page) turned into
// the UTF-16 names Windows' own calls take, and back.
inline std::wstring wide_name(const std::string& name) {
  const int length = MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length - 1), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, &wide[0], length);
  return wide;
}

// Empty where the name has a character the ANSI code page cannot write (the C runtime, and so
// CFITSIO, could not open it by that name).
inline std::string narrow_name(const wchar_t* wide) {
  BOOL lossy = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, &lossy);
  if (length <= 1 || lossy) return {};
  std::string name(static_cast<std::size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, -1, &name[0], length, nullptr, nullptr);
  return name;
}

}  // namespace chromaloom
