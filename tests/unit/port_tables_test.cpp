#include "serial/port_tables.h"

#include <gtest/gtest.h>

namespace km36 {
namespace {

class PortTablesTest : public ::testing::Test {
protected:
  void SetUp() override { InitPortTables(); }
};

TEST_F(PortTablesTest, RatesOfTheTableGiveTheirCode) {
  const struct {
    int32_t rate, code;
  } cases[] = {{50, 0}, {134, 3}, {300, 5}, {7200, 11}, {9600, 12}, {57600, 15}, {115200, 16}, {921600, 19}};
  for (const auto& c : cases) EXPECT_EQ(GetBaudCode(c.rate), c.code) << c.rate;
}

TEST_F(PortTablesTest, OtherRatesAreNotInTheTable) {
  for (int32_t rate : {43000, 56000, 0, -9600, 14400, 9601, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(GetBaudCode(rate), -1) << rate;
  }
}

TEST_F(PortTablesTest, EveryPositionsCodeIsThePositionItself) {
  const PortTables& t = Global();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(GetBaudCode(std::stoi(t.BaudTextTable[i])), i);
}

TEST_F(PortTablesTest, SecondInitLeavesTheTablesAlone) {
  const PortTables before = Global();
  InitPortTables();
  const PortTables& after = Global();
  EXPECT_TRUE(after.TablesReady);
  EXPECT_EQ(after.BaudTextTable, before.BaudTextTable);
  EXPECT_EQ(after.BaudCodeTable, before.BaudCodeTable);
  EXPECT_EQ(after.ParityCodeTable, before.ParityCodeTable);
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
