#pragma once
// A table of (input, expected output) cases run through one text step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vocalet::testing {

struct TextCase {
    std::string input;
    std::string expected;
};

template <class Step>
void expectTable(Step step, const std::vector<TextCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(step(c.input), c.expected) << "input: \"" << c.input << "\"";
}

}  // namespace vocalet::testing
