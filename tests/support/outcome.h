// A call of the core library made in a child process (RunInChild), for the
// tests that need one: a call that could block, under a watchdog, or a call
// made without root's rights over files.
#pragma once

#include <functional>

#include "process.h"
#include "vand/error.h"

namespace qorstat_test {

// How the call in the child ended (or 128 + the signal that ended it).
enum Outcome : int {
  kThrewError = 0,              // it threw vand_error::Error
  kSucceeded = 1,               // it returned
  kOtherFailure = 2,            // it threw something else
  kNoDrop = kCannotDropRights,  // the child could not give up root's rights
};

// Runs `body` in a child with RunInChild's watchdog and returns its Outcome.
// With `unprivileged`, the child runs without root's rights over files, so
// that permission bits apply to it.
inline int OutcomeInChild(const std::function<void()>& body, bool unprivileged = false) {
  return RunInChild(
      [&] {
        try {
          body();
          return static_cast<int>(kSucceeded);
        } catch (const vand_error::Error&) {
          return static_cast<int>(kThrewError);
        } catch (...) {
          return static_cast<int>(kOtherFailure);
        }
      },
      unprivileged);
}

}  // namespace qorstat_test
