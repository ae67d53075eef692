#pragma once
// The serial library's codes for line rates and line modes, paired with the
// settings a person reads. Filled once by the first port object and never
// changed afterwards.

#include <array>
#include <cstdint>
#include <string>

namespace km36 {

struct PortTables {
  std::array<std::string, 20> BaudTextTable;
  std::array<int16_t, 20> BaudCodeTable{};
  std::array<std::string, 5> ParityTextTable;
  std::array<int16_t, 5> ParityCodeTable{};
  std::array<std::string, 4> DataBitsTextTable;
  std::array<int16_t, 4> DataBitsCodeTable{};
  std::array<std::string, 2> StopBitsTextTable;
  std::array<int16_t, 2> StopBitsCodeTable{};
  bool TablesReady = false;
};

// The program-wide tables.
const PortTables& Global();

// Fills the tables once; later calls leave them as they are.
void InitPortTables();

// The library's rate code for a rate in bits per second, or -1 when the rate
// is not in the table. Exact match only.
int32_t GetBaudCode(int32_t rate);

// The line-mode codes follow the UART line control register: word length in
// bits 0-1, two stop bits in bit 2, parity enable, even and stick in bits 3-5.
namespace linemode {
inline constexpr int32_t kWordLengthMask = 0x03;
inline constexpr int32_t kTwoStopBits = 0x04;
inline constexpr int32_t kParityEnable = 0x08;
inline constexpr int32_t kEvenParity = 0x10;
inline constexpr int32_t kStickParity = 0x20;
}  // namespace linemode

// Flow-control bits given to the library.
namespace flowbits {
inline constexpr int32_t kCts = 0x01;
inline constexpr int32_t kRts = 0x02;
inline constexpr int32_t kTxXonXoff = 0x04;
inline constexpr int32_t kRxXonXoff = 0x08;
}  // namespace flowbits

}  // namespace km36
