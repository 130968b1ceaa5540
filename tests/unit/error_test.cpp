/*
 * A report is the bare message without causes, an indented block for one cause and a numbered list
 * for several, with further lines aligned under their cause.
 */
#include <gtest/gtest.h>

#include "error.h"

using lumenfeed::Error;

TEST(ErrorReport, LaysOutCausesLikeTheFatalBox) {
    struct Case {
        Error error;
        std::string text;
    } cases[] = {
        {Error("Failed to get parent directory"), "Failed to get parent directory"},
        {Error("top", {"only cause\nsecond line"}), "top\n\nCaused by:\n    only cause\n    second line"},
        {Error("top", {"a", "b\nc"}), "top\n\nCaused by:\n    0: a\n    1: b\n       c"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.text) << c.error.message;
}
