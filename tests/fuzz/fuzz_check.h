#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvin::fuzzing {

// A broken property ends the run the way a crash does, so libFuzzer keeps the input as an
// artifact; the text says which property it was.
[[noreturn]] inline void property_failed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\n*** property failed: %.*s\n*** %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) property_failed(what, detail);
}

}  // namespace quorvin::fuzzing
