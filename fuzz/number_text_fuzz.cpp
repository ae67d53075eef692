// The readers of typed numbers and of comma lists take any text: a number
// they accept is finite and in range, rounding keeps it within a half, and a
// whole number is the rounded decimal reading, whose own text reads back as
// the same number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "codec/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = km36::ParseDecimal(text);
  const auto whole = km36::ParseWholeNumber(text);
  if (value) {
    if (!std::isfinite(*value)) __builtin_trap();
    const double rounded = km36::RoundHalfEven(*value);
    if (std::fabs(rounded - *value) > 0.5) __builtin_trap();
    const bool inRange = rounded >= double(std::numeric_limits<int32_t>::min()) &&
                         rounded <= double(std::numeric_limits<int32_t>::max());
    if (whole.has_value() != inRange) __builtin_trap();
    if (whole && static_cast<double>(*whole) != rounded) __builtin_trap();
  } else if (whole) {
    __builtin_trap();  // a whole number must be a decimal number first
  }
  if (whole && km36::ParseWholeNumber(std::to_string(*whole)) != whole) __builtin_trap();
  if (const auto list = km36::initArr_Long(text)) {
    size_t commas = 0;
    for (char c : text) commas += c == ',' ? 1 : 0;
    if (list->size() != commas + 1) __builtin_trap();
  }
  return 0;
}
