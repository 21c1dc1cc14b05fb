#pragma once
// Blocking file work of the services, run on the runtime's blocking pool.

#include <exception>
#include <memory>
#include <utility>

#include "support/error.h"
#include "support/runtime.h"

namespace tessaroune::services {

// Runs `work` on the runtime's blocking pool and waits for it (inline without a
// runtime). A failure of the pool task itself reads "background task failed".
template <class T, class F>
support::Result<T> run_blocking(const std::shared_ptr<support::Runtime>& runtime, F work) {
  if (!runtime) return work();
  try {
    return runtime->spawn_blocking(std::move(work)).get();
  } catch (const std::exception&) {
    return support::Error("background task failed");
  }
}

}  // namespace tessaroune::services
