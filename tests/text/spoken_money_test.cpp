/*
 * Tests the currency step on its own, with amounts already in digits, as table rows of input and
 * expected text.
 */
#include <gtest/gtest.h>

#include "spoken_test_table.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {
namespace {

using vocalet::testing::expectTable;

// Small units become two decimals, so 5 cents gives ".05". 125 cents do not fit and stay in words,
// as do cents after rupees, whose small unit is paise. A bare "pounds" is left alone because it
// may be a weight.
TEST(SpokenMoney, WritesCurrencySymbols) {
    expectTable(convertCurrency, {
        {"5 dollars and 25 cents", "$5.25"},
        {"5 dollars and 5 cents", "$5.05"},
        {"100 rupees and 50 paise", "₹100.50"},
        {"5 dollars and 125 cents", "$5 and 125 cents"},
        {"5 euros and 50 cents", "€5.50"},
        {"5 rupees and 50 cents", "₹5 and 50 cents"},
        {"5 dollars", "$5"},
        // A symbol already written is not doubled.
        {"$5 dollars", "$5"},
        {"$5 dollars and 25 cents", "$5.25"},
        {"€10 euros", "€10"},
        {"£3 british pounds", "£3"},
        {"2.50 Euros", "€2.50"},
        {"3 british pounds", "£3"},
        {"5 pounds sterling", "£5"},
        {"5 pounds", "5 pounds"},
        {"1000 yen.", "¥1000."},
        {"25 cents", "25 cents"},
        {"50 paise", "50 paise"},
        {"5 bucks", "5 bucks"},
        {"10 Dollars", "$10"},
        {"10 DOLLARS", "$10"},
        {"it was 10 dollars, not 20 euros", "it was $10, not €20"},
        {"5 dollarsworth", "5 dollarsworth"},
    });
}

}  // namespace
}  // namespace vocalet::spoken
