// The fault seam of the file helpers, for tests: the Nth open, write, sync or rename from now on
// fails as a full or broken disk would, or the process "dies" there (that step and every later
// one fails, so that nothing is cleaned up). Counting is process-wide and thread-safe; a plan
// stays until cleared.
//
//   faults::inject({.step = faults::Step::sync, .nth = 2, .failure = faults::Failure::eio});
//   auto r = store->append(...);   // the second fsync fails with EIO
//   faults::clear();
#pragma once

#include <cstdint>

namespace linkhost::files::faults {

// The kinds of steps the seam counts. `open` includes creating a temporary file; `write`
// includes the cut of a file back to a size; `sync` covers files and directories; `rename`
// covers rename and link.
enum class Step { open, write, sync, rename };
inline constexpr Step all_steps[] = {Step::open, Step::write, Step::sync, Step::rename};

enum class Failure {
  enospc,       // the step fails with ENOSPC
  eio,          // the step fails with EIO
  short_write,  // a write stores about half its bytes, then fails with ENOSPC (other steps: ENOSPC)
  crash,        // the step and every later one fail with EIO, as if the process had died there
};

struct Plan {
  Step step = Step::write;
  std::uint64_t nth = 1;  // counted from 1 since the plan was injected
  Failure failure = Failure::eio;
};

// Arms `plan` and starts counting every kind of step from zero.
void inject(const Plan& plan);

// Disarms the seam and starts counting from zero.
void clear();

// How many steps of `step` ran (or were failed) since the last inject or clear.
std::uint64_t count(Step step);

}  // namespace linkhost::files::faults
