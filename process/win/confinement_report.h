#pragma once

namespace chromaloom {

// Windows confines the working process step by step, each step a call that may fail (a Windows
// too old for it, or one that enforces none of it, as wine): a step that fails is left out and
// the run goes on. With CHROMALOOM_REPORT_CONFINEMENT=1 in the environment each step is said on
// standard error, "chromaloom: confinement: STEP: applied" or "...: failed (error N)".
void report_confinement(const char* step, bool applied);

}  // namespace chromaloom
