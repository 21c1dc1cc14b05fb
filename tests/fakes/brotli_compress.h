#pragma once
// Compresses test pages the way the build compresses the embedded web assets,
// with the brotli program.
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tessaroune::fakes {

inline std::string brotli_compress(const std::string& data) {
  platform::ProcessSpec spec;
  spec.program = "brotli";
  spec.args = {"-c", "-q", "5", "-"};
  spec.stdin_data = data;
  auto done = platform::run_process(spec);
  EXPECT_TRUE(done && done->success());
  return done ? done->stdout_text : std::string();
}

}  // namespace tessaroune::fakes
