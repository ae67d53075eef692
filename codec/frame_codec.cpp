/*
 * Converts frames to and from spaced hex text, computes and checks their closing CRC, and reads
 * typed decimal text into whole numbers or comma lists of them. Leading clamps the byte count that
 * GetFrameCRC covers. CheckFrameCRC recomputes the CRC over all but the last two covered bytes and
 * compares it with them. Hex pieces go through ReadHexByte, and list pieces go through
 * ParseWholeNumber, which uses ParseDecimal and then RoundHalfEven. Nothing here keeps state
 * between calls.
 */
#include "codec/frame_codec.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace km36 {
namespace {

// Bitwise, least significant bit first: each byte is xored into the register's low end, then eight
// right shifts xor in 0xA001 whenever a 1 bit fell out; an empty span returns the start value
// 0xFFFF unchanged.
uint16_t Crc16(std::span<const uint8_t> bytes) {
  uint16_t reg = 0xFFFF;
  for (uint8_t b : bytes) {
    reg ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      const bool lsb = (reg & 1u) != 0;
      reg = static_cast<uint16_t>(reg >> 1);
      if (lsb) reg ^= 0xA001;
    }
  }
  return reg;
}

// Clamps n to the span: n of 0 or less gives an empty span, and 5 bytes with n = 8 give all 5.
std::span<const uint8_t> Leading(std::span<const uint8_t> frame, int16_t n) {
  if (n <= 0) return {};
  return frame.first(std::min(frame.size(), static_cast<std::size_t>(n)));
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::optional<uint8_t> ReadHexByte(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    if (!IsHexDigit(c)) return std::nullopt;
    // Or-ing 0x20 lowers 'A'..'F' onto 'a'..'f', so 'B' gives 'b' - 'a' + 10 = 11.
    const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = value * 16 + digit;
    if (value > 0xFF) return std::nullopt;  // leading zeros are fine, large values are not
  }
  return static_cast<uint8_t>(value);
}

}  // namespace

void GetFrameCRC(std::span<const uint8_t> frame, int16_t n, uint8_t& low, uint8_t& high) {
  const uint16_t crc = Crc16(Leading(frame, n));
  // Written after the computation: the outputs may alias bytes of `frame`.
  low = static_cast<uint8_t>(crc & 0xFF);
  high = static_cast<uint8_t>(crc >> 8);
}

bool CheckFrameCRC(std::span<const uint8_t> frame, int16_t n) {
  if (n < 3) return false;
  const auto covered = Leading(frame, n);
  // n alone is not enough, since the frame may be shorter than n: a 2-byte frame with n = 10
  // covers only 2 bytes and fails here.
  if (covered.size() < 3) return false;
  uint8_t low = 0;
  uint8_t high = 0;
  GetFrameCRC(covered, static_cast<int16_t>(covered.size() - 2), low, high);
  // The low byte of the CRC comes first on the line.
  return low == covered[covered.size() - 2] && high == covered[covered.size() - 1];
}

std::string GetHexText(std::span<const uint8_t> frame) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (frame.empty()) return text;
  // Two digits per byte plus one space between bytes, so 3 bytes take 3*3-1 = 8 characters; the
  // empty check above keeps size*3-1 from wrapping.
  text.reserve(frame.size() * 3 - 1);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i != 0) text.push_back(' ');
    text.push_back(kDigits[frame[i] >> 4]);
    text.push_back(kDigits[frame[i] & 0x0F]);
  }
  return text;
}

std::optional<FrameBytes> GetBytesFromHexText(std::string_view text, std::string_view delimiter) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos || delimiter.empty()) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);

  FrameBytes bytes;
  for (;;) {
    const auto cut = text.find(delimiter);
    // With no delimiter left, cut is npos and substr takes the rest; a doubled or trailing
    // delimiter leaves an empty piece, which ReadHexByte rejects.
    const auto value = ReadHexByte(text.substr(0, cut));
    if (!value) return std::nullopt;
    bytes.push_back(*value);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + delimiter.size());
  }
  return bytes;
}

std::optional<double> ParseDecimal(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  bool negative = false;
  // The sign is taken off here because from_chars refuses a leading '+'; a '-' is applied to the
  // result, so "-0" gives -0.0.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Only digits with at most one point, and at least one digit: from_chars
  // alone would also take exponents, "inf" and "nan".
  int digits = 0;
  int points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '.') ++points;
    else return std::nullopt;
  }
  if (digits == 0 || points > 1) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

double RoundHalfEven(double value) {
  const double floor = std::floor(value);
  const double diff = value - floor;
  if (diff < 0.5) return floor;
  if (diff > 0.5) return floor + 1;
  // Exact halves go to the even neighbour: 2.5 has floor 2 and gives 2, 3.5 gives 4, and -2.5 has
  // floor -3, which is odd, so it gives -2.
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

std::optional<int32_t> ParseWholeNumber(std::string_view text) {
  const auto value = ParseDecimal(text);
  if (!value) return std::nullopt;
  const double rounded = RoundHalfEven(*value);
  // The range is checked after rounding, so 2147483647.4 gives 2147483647, while 2147483647.5
  // rounds to 2147483648 and fails.
  if (rounded < double(std::numeric_limits<int32_t>::min()) ||
      rounded > double(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int32_t>(rounded);
}

std::optional<std::vector<int32_t>> initArr_Long(std::string_view sArr) {
  std::vector<int32_t> numbers;
  for (;;) {
    const auto cut = sArr.find(',');
    const auto number = ParseWholeNumber(sArr.substr(0, cut));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (cut == std::string_view::npos) break;
    sArr.remove_prefix(cut + 1);
  }
  return numbers;
}

}  // namespace km36
