// The bridge's shortest decimals against std::to_chars's: every 8 bytes of the input are a
// double, tried with the doubles right beside it, where the rounding interval changes shape.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "protocol/json/value_text.h"
#include "support/float_text_reference.h"

namespace {

void check(double value) {
  if (!std::isfinite(value)) return;
  const std::string ours = quorvin::float_text(value);
  const std::string theirs = quorvin::testing_support::reference_float_text(value);
  quorvin::fuzzing::require(ours == theirs, "float_text gives std::to_chars's digits", ours + " instead of " + theirs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
    std::uint64_t bits;
    std::memcpy(&bits, data + at, sizeof bits);
    const double value = std::bit_cast<double>(bits);
    check(value);
    check(std::nextafter(value, 0.0));
    check(std::nextafter(value, HUGE_VAL));
  }
  return 0;
}
