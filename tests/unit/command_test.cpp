/*
 * Pins the size, byte values and log names of the commands, so that reordering the enumerators or
 * renaming one in the log fails here.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "command.h"

using lumenfeed::Command;

TEST(Command, IsOneByteWithItsFixedValuesAndLogNames) {
    // Checked when compiling; the table below is checked at run time.
    static_assert(sizeof(Command) == 1);
    struct Case {
        Command command;
        std::uint8_t value;
        const char* name;
    } cases[] = {
        {Command::Scan, 0, "Scan"},
        {Command::Cancel, 1, "Cancel"},
        {Command::ScanWindowClosed, 2, "ScanWindowClosed"},
        {Command::Close, 3, "Close"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint8_t>(c.command), c.value) << c.name;
        EXPECT_EQ(lumenfeed::command_name(c.command), c.name);
    }
}
