#pragma once

#include <windows.h>

#include <mutex>

namespace chromaloom {

// How a run ended by Ctrl-C, Ctrl-Break or its console closed ends: as Windows ends a console
// program that does not handle them.
inline constexpr UINT kConsoleEndingStatus = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

// Taken by EndingsHeld, and by every handler of console events before it acts: a console event
// lands between two steps of the output's life, never inside one.
std::recursive_mutex& console_events_lock();

}  // namespace chromaloom
