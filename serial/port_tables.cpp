/*
 * Keeps the program-wide rate and line-mode tables in one function-local static, filled once by
 * InitPortTables, read through Global, and searched by GetBaudCode.
 */
#include "serial/port_tables.h"

#include <charconv>

namespace km36 {
namespace {

PortTables& Tables() {
  static PortTables tables;
  return tables;
}

}  // namespace

const PortTables& Global() { return Tables(); }

void InitPortTables() {
  PortTables& t = Tables();
  if (t.TablesReady) return;
  t.BaudTextTable = {"50",   "75",   "110",  "134",   "150",   "300",   "600",
                     "1200", "1800", "2400", "4800",  "7200",  "9600",  "19200",
                     "38400", "57600", "115200", "230400", "460800", "921600"};
  t.ParityTextTable = {"None", "Even", "Odd", "Mark", "Space"};
  t.DataBitsTextTable = {"5", "6", "7", "8"};
  t.StopBitsTextTable = {"1", "2"};
  // The library's rate code of each position is the position itself.
  for (std::size_t i = 0; i < t.BaudCodeTable.size(); ++i) t.BaudCodeTable[i] = static_cast<int16_t>(i);
  // Codes use the header's line-mode bits: Even is 24 (parity enable plus even), Mark 40 (enable
  // plus stick), Space 56 (all three).
  t.ParityCodeTable = {0, 24, 8, 40, 56};
  t.DataBitsCodeTable = {0, 1, 2, 3};
  t.StopBitsCodeTable = {0, 4};
  t.TablesReady = true;
}

int32_t GetBaudCode(int32_t rate) {
  const PortTables& t = Tables();
  for (std::size_t i = 0; i < t.BaudTextTable.size(); ++i) {
    const std::string& text = t.BaudTextTable[i];
    int32_t listed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), listed);
    // The whole text must parse: 9600 matches position 12 and yields code 12; before
    // InitPortTables every text is empty, so -1 results.
    if (ec == std::errc() && end == text.data() + text.size() && listed == rate) {
      return t.BaudCodeTable[i];
    }
  }
  return -1;
}

}  // namespace km36
