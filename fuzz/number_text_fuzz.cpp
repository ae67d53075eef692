// The readers of typed numbers and of comma lists take any text: a number
// they accept is finite and in range, and rounding keeps it within a half.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto value = km36::ParseDecimal(text)) {
    if (!std::isfinite(*value)) __builtin_trap();
    const double rounded = km36::RoundHalfEven(*value);
    if (std::fabs(rounded - *value) > 0.5) __builtin_trap();
  }
  if (const auto whole = km36::ParseWholeNumber(text)) {
    (void)*whole;
  }
  if (const auto list = km36::initArr_Long(text)) {
    size_t commas = 0;
    for (char c : text) commas += c == ',' ? 1 : 0;
    if (list->size() != commas + 1) __builtin_trap();
  }
  return 0;
}
