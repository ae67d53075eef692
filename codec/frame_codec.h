#pragma once
// Modbus RTU frames as bytes and as hex text, the CRC-16 that closes every
// frame, and the comma-list reader. Stateless; no failure leaves these as
// undefined behaviour: readers report malformed text as an empty optional.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace km36 {

// One frame in line order: station address first, the CRC last, low byte first.
using FrameBytes = std::vector<uint8_t>;

// CRC-16 of the first n bytes (initial 0xFFFF, reflected polynomial 0xA001, no
// final xor). n of 0 or less covers nothing; n beyond the frame covers the
// frame. `low` and `high` may be elements of `frame` beyond the covered bytes.
void GetFrameCRC(std::span<const uint8_t> frame, int16_t n, uint8_t& low, uint8_t& high);

// True when the last two of the first n bytes hold the CRC of those before
// them, low byte first. Fewer than 3 bytes never pass.
bool CheckFrameCRC(std::span<const uint8_t> frame, int16_t n);

// "00 0A FF": two upper-case digits a byte, one space between; empty for none.
std::string GetHexText(std::span<const uint8_t> frame);

// Reads hex text back into bytes: spaces at both ends are dropped, the rest is
// split at every delimiter, and each piece must be 1 or more hex digits of a
// value up to 0xFF. Anything else (an empty piece, a non-hex piece, a value
// above 0xFF, nothing left after trimming, an empty delimiter) fails whole.
std::optional<FrameBytes> GetBytesFromHexText(std::string_view text, std::string_view delimiter);

// Reads a decimal number typed by a person: blanks before and after, an
// optional sign, digits with an optional fraction (a point as separator).
// Nothing else is a number.
std::optional<double> ParseDecimal(std::string_view text);

// The nearest whole number, an exact half going to the even neighbour.
double RoundHalfEven(double value);

// A decimal number rounded half to even into the signed 32-bit range.
std::optional<int32_t> ParseWholeNumber(std::string_view text);

// "300,600" -> {300, 600}: split at every comma (an empty piece fails), each
// piece read by ParseWholeNumber.
std::optional<std::vector<int32_t>> initArr_Long(std::string_view sArr);

}  // namespace km36
