// Every registered command against its row of the command table, and the
// table's own shape.

#include "commands/commands.h"
#include "ipc/command_table.h"
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ipc = velmor::ipc;

namespace {

// The loop gathers names and tallies that are then compared with fixed totals, so adding, removing
// or moving a row means changing the numbers here as well.
TEST(CommandTable, HoldsEveryCommandOnceInRegistrationOrder) {
  const auto& rows = ipc::command_table();
  ASSERT_EQ(rows.size(), 270u);
  std::set<std::string_view> names;
  std::map<int, int> per_owner;
  int inline_count = 0, not_called = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ipc::CommandRow& row = rows[i];
    // Positions count from 1: index 0 must carry 1 and the last row, index 269, must carry 270.
    EXPECT_EQ(row.position, static_cast<int>(i) + 1);
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    ++per_owner[row.owner];
    if (row.mode == ipc::CommandMode::Inline) {
      ++inline_count;
      EXPECT_EQ(row.owner, 1) << row.name;
    }
    if (!row.called_by_ui) ++not_called;
    for (const ipc::ParamRow& p : row.params) EXPECT_FALSE(p.key.empty()) << row.name;
  }
  EXPECT_EQ(inline_count, 10);
  EXPECT_EQ(not_called, 99);
  // These sixteen counts add up to the 270 rows asserted above. The maps are compared whole, so a
  // row whose owner is not listed, such as 4 or 7, fails too.
  const std::map<int, int> expected = {{1, 12},  {2, 22},  {3, 21},  {5, 16},  {6, 14},  {8, 6},
                                       {9, 6},   {10, 48}, {12, 11}, {13, 8},  {14, 28}, {15, 23},
                                       {16, 24}, {18, 9},  {19, 11}, {20, 11}};
  EXPECT_EQ(per_owner, expected);
  EXPECT_EQ(ipc::find_command_row("cancel_chat")->params.size(), 2u);
  EXPECT_EQ(ipc::find_command_row("Cancel_chat"), nullptr);
}

// Checks one direction only: a registered command needs a row, but a row without a registered
// command passes, because positions have to rise and not to be consecutive (1, 2, 5 is accepted).
TEST(CommandTable, EveryRegisteredCommandMatchesItsRow) {
  ipc::CommandRegistry registry;
  velmor::commands::register_all_commands(registry);
  ASSERT_FALSE(registry.commands().empty());
  int last_position = 0;
  for (const ipc::CommandEntry& entry : registry.commands()) {
    const ipc::CommandRow* row = ipc::find_command_row(entry.name);
    ASSERT_NE(row, nullptr) << entry.name << " is not in the command table";
    EXPECT_EQ(entry.mode, row->mode) << entry.name;
    // Stops the test on a mismatch, since the loop below indexes the row's parameters with the
    // entry's count.
    ASSERT_EQ(entry.params.size(), row->params.size()) << entry.name;
    for (std::size_t i = 0; i < entry.params.size(); ++i) {
      EXPECT_EQ(entry.params[i].key, row->params[i].key) << entry.name << " parameter " << i;
      EXPECT_EQ(entry.params[i].type, row->params[i].type) << entry.name << " parameter " << i;
    }
    // Strictly greater, so a name registered twice in a row fails as well.
    EXPECT_GT(row->position, last_position) << entry.name << " is registered out of order";
    last_position = row->position;
  }
  // Once answered "not found": its body sits with the first-run commands.
  EXPECT_NE(registry.find("check_mobilenet_model_exists"), nullptr);
}

}  // namespace
