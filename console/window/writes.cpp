// The write buttons: the four offsets one at a time or all at once, the
// station address, the baud index, and "Reset", which only clears the boxes.
// A write whose box holds no usable number sends nothing and says so.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console/window/frmMain.h"

namespace km36 {
namespace {

constexpr uint16_t kMaxStationAddress = 65535;

std::string HexByte(uint32_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(byte >> 4) & 0x0F], kDigits[byte & 0x0F]};
}

// A 16-bit register value as request text: high byte, a space, low byte.
std::string ValueBytes(uint16_t value) { return HexByte(value >> 8u) + " " + HexByte(value & 0xFFu); }

// An offset box in tenths of a degree: the typed number times ten, a half
// going to the even neighbour; none when that is no signed 16-bit value.
std::optional<int16_t> OffsetTenths(const std::string& text) {
  const auto number = ParseDecimal(text);
  if (!number) return std::nullopt;
  const double tenths = RoundHalfEven(*number * 10);  // an overflow to infinity fails the range test
  if (!(tenths >= -32768 && tenths <= 32767)) return std::nullopt;
  return static_cast<int16_t>(tenths);
}

struct OffsetWrite {
  Button frmMain::*button;
  TextBox frmMain::*box;
  const char* prefix;  // the request up to its value
};

const std::array<OffsetWrite, 4> kOffsetWrites = {{
    {&frmMain::Command3, &frmMain::just1, "00 06 01 F5 "},
    {&frmMain::Command13, &frmMain::just2, "00 06 01 F6 "},
    {&frmMain::Command15, &frmMain::just3, "00 06 01 F7 "},
    {&frmMain::Command17, &frmMain::just4, "00 06 01 F8 "},
}};

}  // namespace

void frmMain::WireWrites() {
  for (const OffsetWrite& write : kOffsetWrites) {
    connections_.push_back(
        (this->*write.button).Click.Connect([this, &write] { SendOffsetWrite(this->*write.box, write.prefix); }));
  }
  connections_.push_back(Command19.Click.Connect([this] { OnWriteAllOffsetsClick(); }));
  connections_.push_back(Command21.Click.Connect([this] { OnWriteStationAddressClick(); }));
  connections_.push_back(Command6.Click.Connect([this] { OnWriteBaudIndexClick(); }));
  connections_.push_back(Command24.Click.Connect([this] { OnResetOffsetsClick(); }));
}

// Names the text as typed; the quotes show an empty box or a lone space too.
void frmMain::ShowBadNumber(const TextBox& box) {
  platform_.messages.Show("输入值无效: “" + box.Text() + "”", "", MessageBoxes::Icon::Information);
}

void frmMain::SendOffsetWrite(TextBox& box, const char* prefix) {
  const auto tenths = OffsetTenths(box.Text());
  if (!tenths) {
    ShowBadNumber(box);
    return;
  }
  PendingRequest = NoDecode;  // the answer to a write is only shown
  SendCommand(prefix + ValueBytes(static_cast<uint16_t>(*tenths)));
}

void frmMain::OnWriteAllOffsetsClick() {
  std::string request = "00 10 01 F5 00 04 08";
  for (TextBox* box : {&just1, &just2, &just3, &just4}) {
    const auto tenths = OffsetTenths(box->Text());
    if (!tenths) {
      ShowBadNumber(*box);  // the first bad box; nothing goes out
      return;
    }
    request += " " + ValueBytes(static_cast<uint16_t>(*tenths));
  }
  PendingRequest = NoDecode;
  SendCommand(request);
}

void frmMain::OnWriteStationAddressClick() {
  // Only what fits the 16-bit register: anything else would reach the module
  // as an address the user did not type.
  const auto address = ParseWholeNumber(fhGPRSaddr.Text());
  if (!address || *address < 0 || *address > kMaxStationAddress) {
    ShowBadNumber(fhGPRSaddr);
    return;
  }
  PendingRequest = NoDecode;
  SendCommand("00 06 00 01 " + ValueBytes(static_cast<uint16_t>(*address)));
}

void frmMain::OnWriteBaudIndexClick() {
  if (bt.ListIndex() < 0) {
    platform_.messages.Show("请先选择\r\n", "", MessageBoxes::Icon::None);
    return;
  }
  PendingRequest = NoDecode;
  SendCommand("00 06 00 03 00 " + HexByte(static_cast<uint32_t>(bt.ListIndex())));
}

void frmMain::OnResetOffsetsClick() {
  for (TextBox* box : {&just1, &just2, &just3, &just4}) box->SetText("0");
}

}  // namespace km36
