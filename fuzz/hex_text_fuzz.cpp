// The hex text reader takes any text without failing badly, and what it
// reads back writes out as the canonical text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the delimiter's length, so odd delimiters get tried.
  const size_t delimiterLength = data[0] % 3;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view delimiter = delimiterLength == 0 ? std::string_view(" ") : rest.substr(0, delimiterLength);
  const std::string_view text = rest.substr(std::min(rest.size(), delimiterLength));

  const auto bytes = km36::GetBytesFromHexText(text, delimiter);
  if (bytes) {
    if (bytes->empty()) __builtin_trap();
    const std::string canonical = km36::GetHexText(*bytes);
    const auto again = km36::GetBytesFromHexText(canonical, " ");
    if (!again || *again != *bytes) __builtin_trap();
    uint8_t low = 0, high = 0;
    km36::GetFrameCRC(*bytes, static_cast<int16_t>(std::min<size_t>(bytes->size(), 32767)), low, high);
    km36::FrameBytes framed = *bytes;
    framed.push_back(low);
    framed.push_back(high);
    if (framed.size() <= 32767 && framed.size() >= 3 &&
        !km36::CheckFrameCRC(framed, static_cast<int16_t>(framed.size()))) {
      __builtin_trap();
    }
  }
  return 0;
}
