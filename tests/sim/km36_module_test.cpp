// The module model on its own: what it answers, when, and how its faults
// bend that. Times are microseconds; the expected ones are worked out by hand
// from 10 bits a byte, so that a slip in the model's own arithmetic shows.

#include "sim/km36_module.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "codec/frame_codec.h"

namespace km36::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Transmissions = std::vector<Km36Module::Transmission>;

// Parses space-separated hex text and takes the parse result with value(), so every literal in
// these tests must be well-formed hex.
Bytes Hex(std::string_view text) { return GetBytesFromHexText(text, " ").value(); }

// Appends a two-byte CRC over the given bytes, so requests and replies can be written without
// their checksums.
Bytes WithCrc(std::string_view text) {
  Bytes frame = Hex(text);
  // The length is taken before the resize, so the CRC covers only the payload and not the two
  // placeholder bytes.
  const auto n = static_cast<int16_t>(frame.size());
  // Makes room for the two CRC bytes, which GetFrameCRC then writes through its last two
  // arguments.
  frame.resize(frame.size() + 2);
  GetFrameCRC(frame, n, frame[frame.size() - 2], frame[frame.size() - 1]);
  return frame;
}

// Plays `frame` to the module back to back at `rate` from `startUs`; returns
// the time its last byte has fully arrived.
uint64_t Play(Km36Module& module, const Bytes& frame, int32_t rate, uint64_t startUs) {
  // Each byte is delivered at the moment it has fully arrived. At 9600 the first byte lands at
  // 1042 us, the second at 2084 us and the third at 3125 us, so the timing matches what WireTimeUs
  // gives for the whole frame.
  for (std::size_t i = 0; i < frame.size(); ++i) module.Receive(frame[i], rate, startUs + WireTimeUs(i + 1, rate));
  // An 8-byte request at 9600 ends at 8334 us. That is the figure the timing tests below start
  // from.
  return startUs + WireTimeUs(frame.size(), rate);
}

// Concatenates the bytes of every transmission and drops their times and rates. Tests that only
// care about content use it.
Bytes Joined(const Transmissions& sent) {
  Bytes all;
  for (const auto& t : sent) all.insert(all.end(), t.bytes.begin(), t.bytes.end());
  return all;
}

// Everything the module sends in answer to `frame`, played from time 0.
Transmissions Ask(Km36Module& module, const Bytes& frame, int32_t rate = 9600) {
  // Polling two seconds past the end covers the decision, the turnaround and the reply at every
  // rate these tests use. The slowest case, 300 bit/s, needs well under half a second.
  const uint64_t end = Play(module, frame, rate, 0);
  return module.Poll(end + 2'000'000);
}

// The expected value is ceil(10 * bytes * 1e6 / rate). The three-byte case at 9600 gives 3125
// rather than 3 * 1042, which shows the rounding is done once on the total and not per byte.
TEST(WireTime, CountsTenBitsAByteRoundedUpToTheMicrosecond) {
  EXPECT_EQ(WireTimeUs(1, 9600), 1042u);  // 1041.67
  EXPECT_EQ(WireTimeUs(2, 9600), 2084u);  // 2083.33
  EXPECT_EQ(WireTimeUs(3, 9600), 3125u);
  EXPECT_EQ(WireTimeUs(1, 300), 33334u);
  EXPECT_EQ(WireTimeUs(3, 300), 100000u);
  EXPECT_EQ(WireTimeUs(15, 115200), 1303u);  // 1302.08
  EXPECT_EQ(WireTimeUs(5, 0), 0u);           // no rate, no time, no division by zero
}

// The gap is ceil(35e6 / rate), raised to at least 1750. At 19200 that is 1822.9, rounded up to
// 1823, which is still above the floor. At 38400 it is 911.5, so the floor wins.
TEST(FrameGap, IsThreeAndAHalfCharactersWithAFloorOf1750Us) {
  EXPECT_EQ(Km36Module::FrameGapUs(9600), 3646u);  // 3645.83
  EXPECT_EQ(Km36Module::FrameGapUs(300), 116667u);
  EXPECT_EQ(Km36Module::FrameGapUs(19200), 1823u);
  EXPECT_EQ(Km36Module::FrameGapUs(38400), 1750u);
  EXPECT_EQ(Km36Module::FrameGapUs(115200), 1750u);
}

// Readings chosen so that the answers can be checked against frames worked
// out independently of this code (the console's own decoding examples).
class ModuleReads : public ::testing::Test {
protected:
  // Gives the four channels distinct temperatures and offsets, one of each in error or at the
  // negative extreme. Because the values differ, a reply with the wrong register order or the
  // wrong sign handling cannot match.
  void SetUp() override {
    for (int ch = 1; ch <= 4; ++ch) {
      // The temporary array is indexed by ch - 1, so channels 1 to 4 take elements 0 to 3.
      module.SetTemperature(ch, std::array<int16_t, 4>{253, 250, Km36Module::kChannelError, -5}[ch - 1]);
      module.SetOffset(ch, std::array<int16_t, 4>{5, -5, 0, -2048}[ch - 1]);
    }
    // SetRegister returns false when it refuses a value, so the setup is asserted rather than
    // assumed.
    ASSERT_TRUE(module.SetRegister(Km36Module::kStationAddressRegister, 258));
    // Baud index 11 puts the module on 115200, which is why the reads below are played at that
    // rate.
    ASSERT_TRUE(module.SetRegister(Km36Module::kBaudIndexRegister, 11));
  }
  Km36Module module;
};

TEST_F(ModuleReads, AnswerEachReadWithTheRegistersAndTheirCrc) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // Temperatures sit from 0x0028 and offsets from 0x01F5, four registers each. 0x0001 holds the
  // station address (258 is 01 02) and 0x0003 holds the baud index (11 is 00 0B). Negative values
  // appear in two's complement, for example -5 as FF FB.
  const Case cases[] = {
      {"00 03 00 28 00 01 05 D3", "00 03 02 00 FD 44 05"},
      {"00 03 00 28 00 04 C5 D0", "00 03 08 00 FD 00 FA F8 00 FF FB 54 E3"},
      {"00 03 01 F5 00 04 54 16", "00 03 08 00 05 FF FB 00 00 F8 00 76 30"},
      {"00 03 01 F8 00 01 05 D6", "00 03 02 F8 00 C6 44"},
      {"00 03 00 01 00 01 D4 1B", "00 03 02 01 02 05 D5"},
      {"00 03 00 03 00 01 75 DB", "00 03 02 00 0B C4 43"},
  };
  uint64_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Each request starts 200 ms after the previous one ended. That is well clear of the earlier
    // answer, so every exchange is judged on its own.
    const uint64_t end = Play(module, Hex(c.request), 115200, t);
    const Transmissions sent = module.Poll(end + 100'000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, Hex(c.reply));
    EXPECT_EQ(sent[0].rate, 115200);
    t = end + 200'000;
  }
}

TEST_F(ModuleReads, AnswerTheProbeWithTheWholeBlock) {
  // This is a read of all five probe registers from 0x0000. Its second and fourth words must be
  // the station address and baud index set in SetUp.
  const Transmissions sent = Ask(module, Hex("00 03 00 00 00 05 84 18"), 115200);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, WithCrc("00 03 0A 00 36 01 02 01 00 00 0B 00 04"));
}

// The decision time is the last byte's arrival, plus one more character time, plus the frame gap.
// At 9600 that is 8334 + 1042 + 3646 = 13022 us, and the answer then starts after the default 5000
// us turnaround.
TEST(ModuleTiming, AnswerStartsTheTurnaroundAfterTheGapThatEndsTheRequest) {
  struct Case {
    uint16_t baudIndex;
    int32_t rate;
    uint64_t decisionUs;  // last byte in, plus one character, plus the gap
  };
  const Case cases[] = {
      {5, 9600, 8334 + 1042 + 3646},
      {0, 300, 266667 + 33334 + 116667},
      {7, 38400, 2084 + 261 + 1750},  // the gap's floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Km36Module module(Km36Module::Config{.baudIndex = c.baudIndex});
    ASSERT_EQ(module.LineRate(), c.rate);
    Play(module, WithCrc("00 03 00 28 00 01"), c.rate, 0);
    // The deadline is announced before any Poll, so a driver knows when to call back.
    EXPECT_EQ(module.NextDeadlineUs(), c.decisionUs);
    // One microsecond early, nothing is due yet.
    EXPECT_TRUE(module.Poll(c.decisionUs - 1).empty());
    const Transmissions sent = module.Poll(c.decisionUs);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].startUs, c.decisionUs + 5000);
    // Once the answer is handed out, nothing more is scheduled.
    EXPECT_EQ(module.NextDeadlineUs(), std::nullopt);
  }
}

TEST(ModuleTiming, TurnaroundCanBeSet) {
  Km36Module module;
  module.SetTurnaroundUs(20000);
  const Transmissions sent = Ask(module, WithCrc("00 03 00 28 00 01"));
  ASSERT_EQ(sent.size(), 1u);
  // 13022 is the same 9600 decision time as above. The set turnaround replaces the 5000 us
  // default.
  EXPECT_EQ(sent[0].startUs, 13022u + 20000);
}

// A request ends at the first idle stretch of a full gap; a shorter pause
// keeps the bytes in one request.
TEST(ModuleTiming, ASilenceOfTheGapSplitsARequestAndAShorterOneDoesNot) {
  struct Case {
    int32_t rate;
    uint16_t baudIndex;
    uint64_t pauseUs;
    bool answered;
  };
  const Case cases[] = {
      {9600, 5, 3645, true},     {9600, 5, 3646, false},
      {115200, 11, 1749, true},  {115200, 11, 1750, false},
  };
  // The eight-byte request is cut into a four-byte head and a four-byte tail. The tail's first
  // byte starts exactly pauseUs after the head's last byte ends.
  const Bytes request = WithCrc("00 03 00 28 00 01");
  const Bytes head(request.begin(), request.begin() + 4);
  const Bytes tail(request.begin() + 4, request.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " bit/s, pause " << c.pauseUs);
    Km36Module module(Km36Module::Config{.baudIndex = c.baudIndex});
    const uint64_t headEnd = Play(module, head, c.rate, 0);
    const uint64_t end = Play(module, tail, c.rate, headEnd + c.pauseUs);
    const Transmissions sent = module.Poll(end + 100'000);
    EXPECT_EQ(sent.size(), c.answered ? 1u : 0u);
    // When split, both halves are long enough to be checked, and each fails its CRC. That makes
    // two bad-CRC counts and no reply.
    EXPECT_EQ(module.counters().badCrc, c.answered ? 0u : 2u);
  }
}

TEST(ModuleWrites, WriteSingleEchoesTheRequestAndStoresTheValue) {
  Km36Module module;
  // This writes -15 (FF F1) to channel 1's offset. A single write is answered with an exact copy
  // of the request.
  const Bytes request = Hex("00 06 01 F5 FF F1 19 A1");
  EXPECT_EQ(Joined(Ask(module, request)), request);
  EXPECT_EQ(module.Offset(1), -15);

  Km36Module again;
  // Writing 300 (01 2C) to the station address register.
  EXPECT_EQ(Joined(Ask(again, WithCrc("00 06 00 01 01 2C"))), WithCrc("00 06 00 01 01 2C"));
  EXPECT_EQ(again.StationAddress(), 300);
  // What was written is what a read gives back.
  const uint64_t end = Play(again, WithCrc("00 03 00 01 00 01"), 9600, 3'000'000);
  EXPECT_EQ(Joined(again.Poll(end + 100'000)), WithCrc("00 03 02 01 2C"));
}

TEST(ModuleWrites, WriteMultipleAnswersStartAndCountAndStoresEveryValue) {
  Km36Module module;
  // This writes four offsets from 0x01F5, with byte count 8: 10, -10, 5 and 127. The reply carries
  // only the start address and the register count.
  const Transmissions sent = Ask(module, Hex("00 10 01 F5 00 04 08 00 0A FF F6 00 05 00 7F 1D 0D"));
  EXPECT_EQ(Joined(sent), WithCrc("00 10 01 F5 00 04"));
  EXPECT_EQ(module.Offset(1), 10);
  EXPECT_EQ(module.Offset(2), -10);
  EXPECT_EQ(module.Offset(3), 5);
  EXPECT_EQ(module.Offset(4), 127);
}

TEST(ModuleWrites, ExceptionsRefuseWhatLiesOutsideTheMapAndChangeNothing) {
  struct Case {
    const char* request;  // without its CRC
    const char* reply;    // without its CRC
  };
  // Exception codes follow Modbus: 01 for an unsupported function, 02 for a bad address and 03 for
  // a bad value or length. The function code in the reply has its top bit set.
  const Case cases[] = {
      {"00 03 00 05 00 01", "00 83 02"},  // just past the probe block
      {"00 03 00 28 00 05", "00 83 02"},  // runs past the last temperature
      {"00 03 01 F4 00 01", "00 83 02"},
      {"00 03 FF FF 00 02", "00 83 02"},  // would wrap past 0xFFFF
      {"00 03 00 28 00 00", "00 83 03"},  // no registers
      {"00 03 00 00 00 7E", "00 83 03"},  // more than an answer holds
      {"00 03 00 28 00 01 00", "00 83 03"},  // one byte too many
      {"00 06 00 28 01 00", "00 86 02"},  // temperatures are read only
      {"00 06 00 00 01 00", "00 86 02"},  // so is the rest of the probe block
      {"00 06 00 05 01 00", "00 86 02"},
      {"00 06 00 03 00 0C", "00 86 03"},  // no baud index 12
      {"00 10 01 F5 00 05 0A 00 01 00 01 00 01 00 01 00 01", "00 90 02"},
      {"00 10 00 01 00 03 06 00 09 00 09 00 09", "00 90 02"},  // 0x0002 cannot be written
      {"00 10 01 F5 00 04 06 00 01 00 01 00 01", "00 90 03"},  // byte count does not fit
      {"00 04 00 28 00 01", "00 84 01"},
      {"00 2B 0E 01 00", "00 AB 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Km36Module module;
    // A copy taken before the request lets the check below compare every writable register against
    // its earlier value.
    const Km36Module before = module;
    EXPECT_EQ(Joined(Ask(module, WithCrc(c.request))), WithCrc(c.reply));
    // These are all the writable registers named in these tests. A refused multiple write must
    // leave even its valid addresses, such as 0x0001, untouched.
    for (uint16_t reg : std::array<uint16_t, 6>{0x0001, 0x0003, 0x01F5, 0x01F6, 0x01F7, 0x01F8}) {
      EXPECT_EQ(module.Register(reg), before.Register(reg)) << "register " << reg;
    }
    // A refused baud write must not move the line rate either.
    EXPECT_EQ(module.LineRate(), 9600);
  }
}

TEST(ModuleWrites, AnExceptionFrameMatchesAKnownOne) {
  Km36Module module;
  // The reply is checked against literal bytes rather than WithCrc, so the CRC routine is not
  // being checked only against itself.
  EXPECT_EQ(Joined(Ask(module, WithCrc("00 03 00 05 00 01"))), Hex("00 83 02 91 31"));
}

TEST(ModuleListening, IgnoresWhatItCannotTakeAsARequestForIt) {
  struct Case {
    const char* what;
    Bytes frame;
    int32_t rate;
    uint32_t Km36Module::Counters::*counter;
  };
  // Each case names, through a member pointer, the single counter that must end at 1. Bytes sent
  // at half or double the module's rate count as garbled, not as a bad CRC.
  const Case cases[] = {
      {"CRC bytes swapped", Hex("00 03 00 28 00 01 D3 05"), 9600, &Km36Module::Counters::badCrc},
      {"sent at 19200", WithCrc("00 03 00 28 00 01"), 19200, &Km36Module::Counters::garbled},
      {"sent at 4800", WithCrc("00 03 00 28 00 01"), 4800, &Km36Module::Counters::garbled},
      {"another station", WithCrc("05 03 00 28 00 01"), 9600, &Km36Module::Counters::otherStation},
      {"three bytes", Hex("00 BF 40"), 9600, &Km36Module::Counters::tooShort},
      {"longer than any frame", Bytes(300, 0x00), 9600, &Km36Module::Counters::garbled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Km36Module module;
    EXPECT_TRUE(Ask(module, c.frame, c.rate).empty());
    EXPECT_EQ(module.counters().*c.counter, 1u);
    EXPECT_EQ(module.counters().answered, 0u);
  }
}

TEST(ModuleListening, AByteAtAnotherRateSpoilsTheRequestItFallsInto) {
  Km36Module module;
  const Bytes request = WithCrc("00 03 00 28 00 01");
  for (std::size_t i = 0; i < request.size(); ++i) {
    module.Receive(request[i], 9600, WireTimeUs(i + 1, 9600));
    // A stray byte at 2400 arrives 500 us after the fourth byte. It lands inside the request, and
    // the whole request is then counted once as garbled.
    if (i == 3) module.Receive(0x55, 2400, WireTimeUs(i + 1, 9600) + 500);
  }
  EXPECT_TRUE(module.Poll(1'000'000).empty());
  EXPECT_EQ(module.counters().garbled, 1u);
}

TEST(ModuleListening, AnswersStationZeroAndItsOwnAddress) {
  Km36Module module(Km36Module::Config{.stationAddress = 7});
  // A module with a nonzero address answers its own address, and the reply carries that address
  // back.
  EXPECT_EQ(Joined(Ask(module, WithCrc("07 03 00 01 00 01"))), WithCrc("07 03 02 00 07"));

  // An address no station can have: only station 0 is answered.
  Km36Module odd(Km36Module::Config{.stationAddress = 300});
  EXPECT_EQ(Joined(Ask(odd, WithCrc("00 03 00 01 00 01"))), WithCrc("00 03 02 01 2C"));
  Km36Module odd2(Km36Module::Config{.stationAddress = 300});
  // 0x2C is the low byte of 300, and it gets no answer. So the address is not cut to one byte
  // before it is compared.
  EXPECT_TRUE(Ask(odd2, WithCrc("2C 03 00 01 00 01")).empty());
}

TEST(ModuleRate, MovesToTheWrittenRateOnceItsAnswerHasGoneOut) {
  Km36Module module;
  const Bytes write = WithCrc("00 06 00 03 00 07");  // 38400
  const uint64_t end = Play(module, write, 9600, 0);
  // Decision = end of request + one character + gap at 9600. The write's echo reply is then 8
  // bytes, or 8334 us, after the 5000 us turnaround.
  const uint64_t decision = end + 1042 + 3646;
  const Transmissions sent = module.Poll(decision);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, write);
  EXPECT_EQ(sent[0].rate, 9600);  // the answer still at the old rate
  const uint64_t answerEnd = sent[0].EndUs();
  EXPECT_EQ(answerEnd, decision + 5000 + 8334);

  // The stored baud index changes at once, but the line keeps 9600 until the reply has finished
  // going out.
  EXPECT_EQ(module.BaudIndex(), 7);
  EXPECT_EQ(module.LineRate(), 9600);
  // The end of the reply becomes the next deadline, so a Poll at that moment performs the switch.
  EXPECT_EQ(module.NextDeadlineUs(), answerEnd);
  module.Poll(answerEnd - 1);
  EXPECT_EQ(module.LineRate(), 9600);
  module.Poll(answerEnd);
  EXPECT_EQ(module.LineRate(), 38400);

  // The old rate is now noise to it; the new one is understood.
  const Bytes read = WithCrc("00 03 00 03 00 01");
  // At the old rate the request is taken as garbled and gets no answer. At 38400 it is answered
  // with the new index, 7.
  uint64_t t = Play(module, read, 9600, answerEnd + 10'000);
  EXPECT_TRUE(module.Poll(t + 200'000).empty());
  t = Play(module, read, 38400, t + 300'000);
  const Transmissions answer = module.Poll(t + 100'000);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].bytes, WithCrc("00 03 02 00 07"));
  EXPECT_EQ(answer[0].rate, 38400);
}

TEST(ModuleRate, WritingTheBaudIndexDirectlyMovesAtOnce) {
  Km36Module module;
  // With no reply pending, a direct register write changes the line rate immediately.
  EXPECT_TRUE(module.SetRegister(Km36Module::kBaudIndexRegister, 0));
  EXPECT_EQ(module.LineRate(), 300);
  EXPECT_FALSE(module.SetRegister(Km36Module::kBaudIndexRegister, 12));
  EXPECT_EQ(module.LineRate(), 300);
  // 0x0100 is not in the register map, so the write is refused.
  EXPECT_FALSE(module.SetRegister(0x0100, 1));
}

// --- Faults ---

class ModuleFaults : public ::testing::Test {
protected:
  // At 9600 the request below has fully arrived at 8334 us, and the module
  // decides on it one character and one gap later.
  static constexpr uint64_t kDecision = 8334 + 1042 + 3646;
  // The answer's start is 13022 + 5000 = 18022 us with the default turnaround.
  static constexpr uint64_t kReplyStart = kDecision + 5000;
  const Bytes request = WithCrc("00 03 00 28 00 01");
  // The channel 1 reading, 253, with its CRC, is seven bytes in all.
  const Bytes reply = WithCrc("00 03 02 00 FD");
  Km36Module module;
};

TEST_F(ModuleFaults, NoiseGoesOutWhereTheAnswerWouldStartThenAGapThenTheAnswer) {
  // The fixed bytes come first and the random ones follow, five bytes in all.
  module.faults().noiseBeforeReply = {0xAA, 0x55};
  module.faults().randomNoiseBeforeReply = 3;
  module.faults().noiseGapUs = 20000;
  const Transmissions sent = Ask(module, request);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].startUs, kReplyStart);
  ASSERT_EQ(sent[0].bytes.size(), 5u);
  EXPECT_EQ(sent[0].bytes[0], 0xAA);
  EXPECT_EQ(sent[0].bytes[1], 0x55);
  // Five noise bytes at 9600 take 5209 us. The answer starts that long plus the 20 ms noise gap
  // after the noise began.
  EXPECT_EQ(sent[1].startUs, kReplyStart + WireTimeUs(5, 9600) + 20000);
  EXPECT_EQ(sent[1].bytes, reply);
}

TEST_F(ModuleFaults, RandomBytesRepeatForTheSameSeed) {
  auto noise = [this](uint32_t seed) {
    // Each call builds a fresh module, so the random bytes depend only on the seed.
    Km36Module m(Km36Module::Config{.seed = seed});
    m.faults().randomNoiseBeforeReply = 16;
    return Ask(m, request).at(0).bytes;
  };
  EXPECT_EQ(noise(1), noise(1));
  EXPECT_NE(noise(1), noise(2));
  EXPECT_EQ(noise(1).size(), 16u);
}

TEST_F(ModuleFaults, EchoSendsTheRequestBackAtOnceAndTheAnswerAfterIt) {
  module.faults().echoRequest = true;
  const Transmissions sent = Ask(module, request);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, request);
  // The echo skips the turnaround and goes out at the decision time itself.
  EXPECT_EQ(sent[0].startUs, kDecision);
  // The echo (8334 us) outlasts the turnaround (5000 us).
  EXPECT_EQ(sent[1].startUs, kDecision + 8334);
  EXPECT_EQ(sent[1].bytes, reply);
}

TEST_F(ModuleFaults, SplitSendsTheAnswerInTwoPiecesWithAGap) {
  module.faults().splitReplyAfter = 3;
  module.faults().splitGapUs = 150'000;
  const Transmissions sent = Ask(module, request);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].startUs, kReplyStart);
  EXPECT_EQ(sent[0].bytes, Bytes(reply.begin(), reply.begin() + 3));
  // Three bytes at 9600 take 3125 us, and the second piece waits the split gap after that.
  EXPECT_EQ(sent[1].startUs, kReplyStart + 3125 + 150'000);
  EXPECT_EQ(sent[1].bytes, Bytes(reply.begin() + 3, reply.end()));
}

TEST_F(ModuleFaults, ALateAnswerComesTheExtraDelayLater) {
  module.faults().extraDelayUs = 400'000;
  const Transmissions sent = Ask(module, request);
  ASSERT_EQ(sent.size(), 1u);
  // The extra delay adds to the normal start time rather than replacing it.
  EXPECT_EQ(sent[0].startUs, kReplyStart + 400'000);
  EXPECT_EQ(sent[0].bytes, reply);
}

TEST_F(ModuleFaults, TruncationKeepsTheFirstBytesOnly) {
  module.faults().truncateReplyTo = 4;
  // Four of the seven reply bytes go out, so the CRC is cut off along with the rest.
  EXPECT_EQ(Joined(Ask(module, request)), Bytes(reply.begin(), reply.begin() + 4));
}

TEST_F(ModuleFaults, AForcedExceptionRefusesEvenAGoodWrite) {
  module.faults().exceptionCode = 0x04;
  EXPECT_EQ(Joined(Ask(module, WithCrc("00 06 01 F5 00 05"))), WithCrc("00 86 04"));
  // The forced exception replaces the echo, and the write is not applied: the offset keeps its
  // default of 0.
  EXPECT_EQ(module.Offset(1), 0);
}

TEST_F(ModuleFaults, NoReplyStillCarriesTheRequestOut) {
  module.faults().noReply = true;
  // The write is carried out and counted as answered, even though nothing goes on the line.
  EXPECT_TRUE(Ask(module, WithCrc("00 06 01 F5 00 05")).empty());
  EXPECT_EQ(module.Offset(1), 5);
  EXPECT_EQ(module.counters().answered, 1u);
}

TEST_F(ModuleFaults, FloodSendsItsBytesBackToBackWhenDueAndWakesTheDriver) {
  int wakes = 0;
  module.SetWakeHandler([&] { ++wakes; });
  // Scheduling a flood calls the wake handler at once, so a driver learns of the new deadline
  // without polling.
  module.FloodAt(50'000, 1000);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(module.NextDeadlineUs(), 50'000u);
  EXPECT_TRUE(module.Poll(49'999).empty());
  const Transmissions sent = module.Poll(50'000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].startUs, 50'000u);
  EXPECT_EQ(sent[0].bytes.size(), 1000u);
  // 1000 bytes at 9600 take ceil(10,000 bits / 9600 s) = 1,041,667 us.
  EXPECT_EQ(sent[0].EndUs(), 50'000u + 1'041'667);
}

TEST_F(ModuleFaults, GivenNoiseWaitsForTheTransmitterToBeFree) {
  // Noise planned to start while the answer is on the line follows it.
  module.SendNoiseAt(kReplyStart + 1000, Bytes{0x01, 0x02});
  const Transmissions sent = Ask(module, request);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, reply);
  EXPECT_EQ(sent[1].bytes, (Bytes{0x01, 0x02}));
  EXPECT_EQ(sent[1].startUs, sent[0].EndUs());
}

}  // namespace
}  // namespace km36::sim
