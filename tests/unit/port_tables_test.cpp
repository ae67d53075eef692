#include "serial/port_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

namespace km36 {
namespace {

class PortTablesTest : public ::testing::Test {
protected:
  void SetUp() override { InitPortTables(); }
};

// The library's 20 rates and their codes, written out here so that a wrong
// entry in the program's table cannot agree with itself.
struct RatePair {
  int32_t rate;
  int16_t code;
};
constexpr RatePair kRatePairs[] = {
    {50, 0},      {75, 1},      {110, 2},     {134, 3},      {150, 4},      {300, 5},      {600, 6},
    {1200, 7},    {1800, 8},    {2400, 9},    {4800, 10},    {7200, 11},    {9600, 12},    {19200, 13},
    {38400, 14},  {57600, 15},  {115200, 16}, {230400, 17},  {460800, 18},  {921600, 19},
};

TEST_F(PortTablesTest, EachRateHasItsTextAndCodeAtItsPosition) {
  const PortTables& t = Global();
  ASSERT_EQ(std::size(kRatePairs), t.BaudTextTable.size());
  for (std::size_t i = 0; i < std::size(kRatePairs); ++i) {
    const RatePair& p = kRatePairs[i];
    EXPECT_EQ(t.BaudTextTable[i], std::to_string(p.rate)) << "position " << i;
    EXPECT_EQ(t.BaudCodeTable[i], p.code) << "position " << i;
    EXPECT_EQ(GetBaudCode(p.rate), p.code) << p.rate;
  }
}

TEST_F(PortTablesTest, OtherRatesAreNotInTheTable) {
  for (int32_t rate : {43000, 56000, 0, -9600, 14400, 9601, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(GetBaudCode(rate), -1) << rate;
  }
}

// A second fill would write the same values again, so the tables are marked
// first: the mark survives only if the second call leaves them alone. The
// tables are not const objects; the mark is taken off again at the end.
TEST_F(PortTablesTest, SecondInitLeavesTheTablesAlone) {
  PortTables& tables = const_cast<PortTables&>(Global());
  const PortTables filled = tables;
  struct Restore {
    PortTables& tables;
    const PortTables& filled;
    ~Restore() { tables = filled; }
  } restore{tables, filled};
  tables.BaudTextTable[12] = "marked";
  tables.BaudCodeTable[12] = 99;
  tables.ParityTextTable[1] = "marked";
  tables.ParityCodeTable[1] = 99;
  tables.DataBitsTextTable[3] = "marked";
  tables.DataBitsCodeTable[3] = 99;
  tables.StopBitsTextTable[1] = "marked";
  tables.StopBitsCodeTable[1] = 99;
  PortTables marked = tables;

  InitPortTables();

  const PortTables& after = Global();
  EXPECT_TRUE(after.TablesReady);
  EXPECT_EQ(after.BaudTextTable, marked.BaudTextTable);
  EXPECT_EQ(after.BaudCodeTable, marked.BaudCodeTable);
  EXPECT_EQ(after.ParityTextTable, marked.ParityTextTable);
  EXPECT_EQ(after.ParityCodeTable, marked.ParityCodeTable);
  EXPECT_EQ(after.DataBitsTextTable, marked.DataBitsTextTable);
  EXPECT_EQ(after.DataBitsCodeTable, marked.DataBitsCodeTable);
  EXPECT_EQ(after.StopBitsTextTable, marked.StopBitsTextTable);
  EXPECT_EQ(after.StopBitsCodeTable, marked.StopBitsCodeTable);
}

TEST_F(PortTablesTest, LineModeCodesCombineWithoutOverlap) {
  const PortTables& t = Global();
  EXPECT_EQ(t.ParityTextTable[1], "Even");
  EXPECT_EQ(t.DataBitsTextTable[2], "7");
  EXPECT_EQ(t.StopBitsTextTable[1], "2");
  EXPECT_EQ(t.ParityCodeTable[1] | t.DataBitsCodeTable[2] | t.StopBitsCodeTable[1], 30);
  EXPECT_EQ(t.ParityCodeTable[0] | t.DataBitsCodeTable[3] | t.StopBitsCodeTable[0], 3);
  for (int16_t p : t.ParityCodeTable) {
    for (int16_t d : t.DataBitsCodeTable) {
      for (int16_t s : t.StopBitsCodeTable) {
        EXPECT_EQ(p & d, 0);
        EXPECT_EQ(p & s, 0);
        EXPECT_EQ(d & s, 0);
      }
    }
  }
}

}  // namespace
}  // namespace km36
