// The write buttons under any text typed into their boxes: an offset box and
// its "设置", all four offsets at once, the station address. A text is either
// refused with the message naming it and nothing sent, or exactly one request
// goes out carrying the number typed: tenths for an offset, the whole number
// for the address, rounded half to even. The number is worked out here in
// decimal digits, apart from the console's reader, and the request bytes and
// their CRC are built here too.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/window/frmMain.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"

namespace km36 {
namespace {

constexpr int32_t kPort = 1;

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "write box: %s for \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
  __builtin_trap();
}

uint16_t Crc16(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return static_cast<uint16_t>(crc);
}

std::vector<uint8_t> WithCrc(std::vector<uint8_t> f) {
  const uint16_t crc = Crc16(f);
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// A typed number read as decimal digits: blanks (space, tab) around it, a
// sign, digits with at most one point and at least one digit.
struct Decimal {
  bool negative = false;
  std::string digits;  // without the point
  std::size_t pointAt = 0;  // digits before the point
};

std::optional<Decimal> ReadDecimal(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  Decimal d;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    d.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  bool point = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      d.digits += c;
    } else if (c == '.' && !point) {
      point = true;
      d.pointAt = d.digits.size();
    } else {
      return std::nullopt;
    }
  }
  if (d.digits.empty()) return std::nullopt;
  if (!point) d.pointAt = d.digits.size();
  return d;
}

// The value times 10^shift rounded half to even, when it is within
// +-1,000,000 (anything beyond is out of every range here).
struct Rounded {
  int64_t value;
  // Sixteen or more significant digits: past what a double holds, so the
  // console's binary reading may land one unit away.
  bool nearDoubleLimit;
};

std::optional<Rounded> RoundShifted(const Decimal& d, std::size_t shift) {
  const std::size_t point = d.pointAt + shift;
  std::string whole = d.digits.substr(0, std::min(point, d.digits.size()));
  while (whole.size() < point) whole += '0';
  const std::string fraction = point < d.digits.size() ? d.digits.substr(point) : "";
  const auto nonZero = whole.find_first_not_of('0');
  if (nonZero != std::string::npos && whole.size() - nonZero > 7) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : whole) magnitude = magnitude * 10 + (c - '0');

  // Compare the fraction with one half.
  int cmp = 0;
  if (!fraction.empty()) {
    if (fraction[0] > '5') cmp = 1;
    else if (fraction[0] < '5') cmp = -1;
    else cmp = fraction.find_first_not_of('0', 1) == std::string::npos ? 0 : 1;
  } else {
    cmp = -1;
  }
  if (cmp > 0 || (cmp == 0 && magnitude % 2 == 1)) ++magnitude;
  const auto firstSignificant = d.digits.find_first_not_of('0');
  const std::size_t significant = firstSignificant == std::string::npos ? 0 : d.digits.size() - firstSignificant;
  return Rounded{d.negative ? -magnitude : magnitude, significant > 15};
}

class Harness {
public:
  Harness() : line_(clock_), window_({line_, clock_, clock_, clock_, settings_, messages_}) {
    line_.AddPort(kPort);
    window_.Load();
    window_.Combt.SetListIndex(5);
    window_.cmdOpenPort.Press();
    if (!window_.oComm->PortOpen()) Fail("the port did not open", "");
  }

  // Presses `button` and returns what went out, or the message shown.
  void Press(Button& button, std::vector<uint8_t>& sent, std::vector<std::string>& shown) {
    const std::size_t before = line_.record(kPort).written.size();
    messages_.shown.clear();
    button.Press();
    clock_.RunForMs(1);
    const auto& written = line_.record(kPort).written;
    sent.assign(written.begin() + static_cast<std::ptrdiff_t>(before), written.end());
    shown.clear();
    for (const auto& m : messages_.shown) shown.push_back(m.text);
  }

  frmMain& window() { return window_; }

private:
  sim::VirtualClock clock_;
  sim::SimSerialLibrary line_;
  sim::MemorySettingsStore settings_;
  sim::RecordingMessageBoxes messages_;
  frmMain window_;
};

// Checks one refusal or one request with the values expected within `lo`..`hi`.
void Expect(std::string_view what, const std::vector<std::optional<Rounded>>& values,
            const std::vector<std::string>& texts, int64_t lo, int64_t hi, const std::vector<uint8_t>& head,
            const std::vector<uint8_t>& sent, const std::vector<std::string>& shown) {
  // The first box that holds no usable number is named; nothing goes out.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    const std::string message = "输入值无效: “" + texts[i] + "”";
    // At the limit of a double a number a unit from either end of the range
    // may fairly go either way.
    const bool either = v && v->nearDoubleLimit && (v->value == lo - 1 || v->value == lo || v->value == hi ||
                                                    v->value == hi + 1);
    if (either) {
      if (sent.empty() && shown.size() == 1 && shown[0] == message) return;
      continue;
    }
    if (v && v->value >= lo && v->value <= hi) continue;
    if (!sent.empty()) Fail("a request went out for a bad number", texts[i]);
    if (shown.size() != 1 || shown[0] != message) Fail("no message naming the text", texts[i]);
    return;
  }
  if (!shown.empty()) Fail("a message for good numbers", texts.front());
  if (sent.size() != head.size() + 2 * values.size() + 2) Fail("a request of the wrong length", texts.front());
  const std::vector<uint8_t> body(sent.begin(), sent.end() - 2);
  if (WithCrc(body) != sent) Fail("a request without its CRC", texts.front());
  if (!std::equal(head.begin(), head.end(), sent.begin())) Fail("a request to the wrong place", what);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto word = static_cast<uint16_t>((sent[head.size() + 2 * i] << 8) | sent[head.size() + 2 * i + 1]);
    const int64_t got = lo < 0 ? int64_t{static_cast<int16_t>(word)} : int64_t{word};
    const int64_t want = values[i]->value;
    const bool near = values[i]->nearDoubleLimit;
    if (got != want && !(near && (got == want - 1 || got == want + 1))) {
      Fail("the number sent is not the one typed", texts[i]);
    }
  }
}

}  // namespace
}  // namespace km36

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace km36;
  FuzzedDataProvider in(data, size);
  Harness h;
  frmMain& w = h.window();
  std::array<TextBox*, 4> offsets = {&w.just1, &w.just2, &w.just3, &w.just4};
  std::array<Button*, 4> setButtons = {&w.Command3, &w.Command13, &w.Command15, &w.Command17};
  std::vector<uint8_t> sent;
  std::vector<std::string> shown;

  for (int round = 0; round < 4 && in.remaining_bytes() > 0; ++round) {
    const int which = in.ConsumeIntegralInRange(0, 5);
    if (which < 4) {
      const auto i = static_cast<std::size_t>(which);
      const std::string text = in.ConsumeRandomLengthString(40);
      offsets[i]->SetText(text);
      h.Press(*setButtons[i], sent, shown);
      const auto d = ReadDecimal(text);
      const std::vector<std::optional<Rounded>> values = {d ? RoundShifted(*d, 1) : std::nullopt};
      Expect("offset", values, {text}, -32768, 32767, {0x00, 0x06, 0x01, static_cast<uint8_t>(0xF5 + i)}, sent, shown);
    } else if (which == 4) {
      std::vector<std::string> texts;
      std::vector<std::optional<Rounded>> values;
      for (TextBox* box : offsets) {
        texts.push_back(in.ConsumeRandomLengthString(24));
        box->SetText(texts.back());
        const auto d = ReadDecimal(texts.back());
        values.push_back(d ? RoundShifted(*d, 1) : std::nullopt);
      }
      h.Press(w.Command19, sent, shown);
      Expect("all offsets", values, texts, -32768, 32767, {0x00, 0x10, 0x01, 0xF5, 0x00, 0x04, 0x08}, sent, shown);
    } else {
      const std::string text = in.ConsumeRandomLengthString(40);
      w.fhGPRSaddr.SetText(text);
      h.Press(w.Command21, sent, shown);
      const auto d = ReadDecimal(text);
      const std::vector<std::optional<Rounded>> values = {d ? RoundShifted(*d, 0) : std::nullopt};
      Expect("address", values, {text}, 0, 65535, {0x00, 0x06, 0x00, 0x01}, sent, shown);
    }
  }
  return 0;
}
