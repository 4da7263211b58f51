/*
 * Runs the job in this process alone, with the output owned here; the status `run` returns is
 * turned into the run's ending by the owner and passed to end_run.
 */
#include "process/run_here.h"

#include <utility>

#include "core/run_ending.h"
#include "output/output_owner.h"
#include "output/output_target.h"

namespace chromaloom {

int run_here(const char* output_name, std::vector<FileIdentity> inputs,
             const std::function<int(Output&)>& run) {
  remove_new_file_on_signals();
  OutputOwner owner(output_name, std::move(inputs));
  Output output(owner);
  const int status = run(output);
  return end_run(owner.ending(status));
}

}  // namespace chromaloom
