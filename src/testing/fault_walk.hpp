// For tests: a walk over every fault point of an operation. For each kind of step and each
// failure given, the 1st, 2nd, ... step of that kind fails, until a run takes fewer steps of that
// kind than the one set to fail: then every step of that kind has been tried.
//
//   files::faults::Walk walk({Failure::enospc, Failure::eio, Failure::short_write});
//   while (walk.next()) {
//     SCOPED_TRACE(walk.name());
//     walk.arm();
//     auto r = store->append(...);
//     if (!walk.fired()) { EXPECT_TRUE(r); continue; }  // past the last step of this kind
//     ...the fault is reported and undone...
//   }
//   EXPECT_GT(walk.points(), 5u);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "base/file_faults.hpp"

namespace linkhost::files::faults {

inline std::string to_string(Step step) {
  switch (step) {
    case Step::open:
      return "open";
    case Step::write:
      return "write";
    case Step::sync:
      return "sync";
    case Step::rename:
      return "rename";
  }
  return "?";
}

inline std::string to_string(Failure failure) {
  switch (failure) {
    case Failure::enospc:
      return "enospc";
    case Failure::eio:
      return "eio";
    case Failure::short_write:
      return "short write";
    case Failure::crash:
      return "crash";
  }
  return "?";
}

class Walk {
 public:
  explicit Walk(std::initializer_list<Failure> failures) : failures_(failures) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() { clear(); }  // a failed assertion leaves the seam disarmed too

  // Moves to the next fault point; false once all have been walked. Each point needs one
  // arm() and one fired() call, around one run of the operation.
  bool next() {
    if (points_ > 0) {
      if (kind_done_) {
        nth_ = 1;
        if (++failure_ == failures_.size()) {
          failure_ = 0;
          ++step_;
        }
      } else {
        ++nth_;
      }
    }
    kind_done_ = false;
    if (step_ >= std::size(all_steps) || failures_.empty()) return false;
    ++points_;
    return true;
  }

  Step step() const { return all_steps[step_]; }
  Failure failure() const { return failures_[failure_]; }
  std::uint64_t nth() const { return nth_; }
  // The points begun so far; during a point, a number that no earlier point had.
  std::size_t points() const { return points_; }
  std::string name() const {
    return to_string(step()) + " #" + std::to_string(nth_) + " fails (" + to_string(failure()) +
           ")";
  }

  // Arms the seam for this point; counting starts from zero.
  void arm() const { inject({.step = step(), .nth = nth_, .failure = failure()}); }

  // Disarms the seam; whether the step set to fail was reached. When it was not, this kind of
  // step is done and next() moves on to the next kind.
  bool fired() {
    const bool hit = count(step()) >= nth_;
    clear();
    kind_done_ = !hit;
    return hit;
  }

 private:
  std::vector<Failure> failures_;
  std::size_t step_ = 0;
  std::size_t failure_ = 0;
  std::uint64_t nth_ = 1;
  std::size_t points_ = 0;
  bool kind_done_ = false;
};

}  // namespace linkhost::files::faults
