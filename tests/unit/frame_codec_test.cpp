/*
 * Checks the frame codec: a CRC-16/MODBUS over the first n bytes of a frame, given back as a low
 * and a high byte, and the frame check built on it. It also checks hex text turned into bytes and
 * back, comma lists of numbers rounded half-to-even into int32, and the decimal reader beneath
 * them. Fixtures are written as hex text through a helper.
 */
#include "codec/frame_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace km36 {
namespace {

// value() throws on malformed text, so a mistyped fixture fails its test instead of giving an
// empty frame.
FrameBytes Hex(const char* text) { return GetBytesFromHexText(text, " ").value(); }

// Known answers: the catalogued check value of CRC-16/MODBUS ("123456789" ->
// 0x4B37) and frames of the module's own protocol.
TEST(FrameCodec, CrcKnownAnswers) {
  struct Case {
    FrameBytes bytes;
    int16_t n;
    uint8_t low, high;
  };
  const FrameBytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // A count of zero or less covers no byte and gives FF FF, the CRC's start value. A count past
  // the end covers the whole frame, so 100 on six bytes gives the same 05 D3 as 6.
  const Case cases[] = {
      {Hex("00 03 00 28 00 01"), 6, 0x05, 0xD3},
      {Hex("00 03 00 00 00 05"), 6, 0x84, 0x18},
      {digits, 9, 0x37, 0x4B},
      {Hex("00"), 1, 0xBF, 0x40},
      {Hex("12 34"), 0, 0xFF, 0xFF},
      {Hex("12 34"), -5, 0xFF, 0xFF},
      {Hex("00 03 00 28 00 01"), 100, 0x05, 0xD3},  // a count past the end covers the frame
  };
  for (const auto& c : cases) {
    uint8_t low = 0, high = 0;
    GetFrameCRC(c.bytes, c.n, low, high);
    EXPECT_EQ(low, c.low) << GetHexText(c.bytes) << " n=" << c.n;
    EXPECT_EQ(high, c.high) << GetHexText(c.bytes) << " n=" << c.n;
  }
}

TEST(FrameCodec, CrcMayBeWrittenIntoTheFrameItCovers) {
  FrameBytes frame = Hex("00 03 00 28 00 01");
  frame.resize(8);
  // The CRC covers bytes 0..5 and is written into bytes 6 and 7 through the references. The resize
  // to 8 makes room for it.
  GetFrameCRC(frame, 6, frame[6], frame[7]);
  EXPECT_EQ(GetHexText(frame), "00 03 00 28 00 01 05 D3");
}

TEST(FrameCodec, CheckFrameCrc) {
  struct Case {
    const char* hex;
    int16_t n;
    bool ok;
  };
  // The last two of the first n bytes must be the CRC of the bytes before them, low byte first.
  // "00 BF 40" passes because 00 alone gives BF 40, while counts below 3 fail.
  const Case cases[] = {
      {"00 03 00 28 00 01 05 D3", 8, true},
      {"00 03 02 00 FD 44 05", 7, true},
      {"00 03 00 28 00 01 D3 05", 8, false},  // CRC bytes swapped
      {"00 BF 40", 3, true},                  // the shortest frame that is tested
      {"BF 40", 2, false},
      {"00 03 00 28 00 01 05 D3", 2, false},
      {"00 03 00 28 00 01 05 D3", 0, false},
      {"00 03 00 28 00 01 05 D3", -1, false},
      {"00 03 00 28 00 01 05 D3 77", 8, true},   // only the first n bytes count
      {"00 BF 40", 50, true},                    // a count past the end tests the frame
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFrameCRC(Hex(c.hex), c.n), c.ok) << c.hex << " n=" << c.n;
  }
  // An empty frame fails whatever count is given.
  EXPECT_FALSE(CheckFrameCRC(FrameBytes{}, 3));
}

TEST(FrameCodec, HexTextOfBytes) {
  EXPECT_EQ(GetHexText(FrameBytes{0x00, 0x0A, 0xFF}), "00 0A FF");
  EXPECT_EQ(GetHexText(FrameBytes{0x7F}), "7F");
  EXPECT_EQ(GetHexText(FrameBytes{}), "");
}

TEST(FrameCodec, BytesFromHexTextAcceptsWhatPeopleWrite) {
  struct Case {
    const char* text;
    FrameBytes bytes;
  };
  // Leading and trailing spaces are trimmed and lower case is accepted. "000A" is one byte because
  // the piece's value fits in a byte, and a single digit is enough.
  const Case cases[] = {
      {"00 03 00 28 00 01", {0x00, 0x03, 0x00, 0x28, 0x00, 0x01}},
      {"  0a ff ", {0x0A, 0xFF}},
      {"000A", {0x0A}},
      {"f", {0x0F}},
  };
  for (const auto& c : cases) {
    auto bytes = GetBytesFromHexText(c.text, " ");
    ASSERT_TRUE(bytes.has_value()) << c.text;
    EXPECT_EQ(*bytes, c.bytes) << c.text;
  }
}

TEST(FrameCodec, BytesFromHexTextFailsWholeOnMalformedText) {
  // Only spaces are trimmed; other white space is part of a piece.
  for (const char* text : {"00  03", "100", "0G", "", "   ", "\t00", "00\n", "-1", "+1", "0x10"}) {
    EXPECT_FALSE(GetBytesFromHexText(text, " ").has_value()) << "'" << text << "'";
  }
  // An empty separator makes the whole text fail.
  EXPECT_FALSE(GetBytesFromHexText("00 01", "").has_value());
  EXPECT_EQ(GetBytesFromHexText("00,01", ",").value(), (FrameBytes{0x00, 0x01}));
}

TEST(FrameCodec, HexTextRoundTripsEveryByte) {
  FrameBytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(GetBytesFromHexText(GetHexText(all), " ").value(), all);
}

TEST(FrameCodec, CommaListOfNumbers) {
  EXPECT_EQ(initArr_Long("300,600").value(), (std::vector<int32_t>{300, 600}));
  EXPECT_EQ(initArr_Long("300, 600").value(), (std::vector<int32_t>{300, 600}));
  // Decimals are rounded half-to-even: 2.5 gives 2, 3.5 gives 4 and -1.5 gives -2.
  EXPECT_EQ(initArr_Long(" 2.5 ,3.5,-1.5,7").value(), (std::vector<int32_t>{2, 4, -2, 7}));
  const auto rates = initArr_Long("300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200").value();
  ASSERT_EQ(rates.size(), 11u);
  EXPECT_EQ(rates[8], 56000);
  EXPECT_EQ(initArr_Long("2147483647,-2147483648").value(),
            (std::vector<int32_t>{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
}

TEST(FrameCodec, CommaListFailsOnAnyBadPiece) {
  // One bad piece fails the list: an empty piece, an exponent, a value outside int32, nan or inf,
  // two points, or a space inside a number.
  for (const char* text : {"300,,600", "", ",", "300,", "abc", "1e3", "2147483648", "-2147483649", "nan", "inf", "1.2.3", "--1", "1 2"}) {
    EXPECT_FALSE(initArr_Long(text).has_value()) << "'" << text << "'";
  }
}

TEST(FrameCodec, RoundHalfEven) {
  struct Case {
    double in, out;
  };
  // Halves go to the even neighbour. -0.5 gives -0, which compares equal to 0.
  const Case cases[] = {{2.5, 2}, {7.5, 8}, {12.5, 12}, {-2.5, -2}, {-7.5, -8}, {0.4999, 0}, {-0.5, -0}, {1.5, 2}, {3.2, 3}, {-3.7, -4}};
  for (const auto& c : cases) EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
}

TEST(FrameCodec, DecimalReaderTakesOnlyPlainNumbers) {
  EXPECT_EQ(ParseDecimal(" -1.5 ").value(), -1.5);
  EXPECT_EQ(ParseDecimal("+.5").value(), 0.5);
  EXPECT_EQ(ParseDecimal("5.").value(), 5.0);
  // Only plain decimals with an optional sign are read. Non-ASCII digits, commas, hex, exponents
  // and words are refused.
  for (const char* text : {"", " ", ".", "-", "1,5", "0x1", "1e2", "١", "12abc", "Infinity"}) {
    EXPECT_FALSE(ParseDecimal(text).has_value()) << "'" << text << "'";
  }
  EXPECT_FALSE(ParseDecimal(std::string(400, '9')).has_value());  // beyond a double
}

}  // namespace
}  // namespace km36
