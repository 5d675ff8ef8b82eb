/*
 * Runs FillTemplate over a table of texts, values and expected results, naming the row's text when
 * one differs.
 */
#include "shell/text_template.h"

#include <gtest/gtest.h>

namespace {

// The first %s takes the value and %% becomes %, so "100%% sure %s" with x gives "100% sure x".
// Conversions inside the value are copied as they are.
TEST(TextTemplateTest, FillsTheOneConversionAndNothingElse) {
    const struct {
        const char* text;
        const char* value;
        const char* expected;
    } cases[] = {
        {"GET /showip.php?sk=%s HTTP/1.0", "abc", "GET /showip.php?sk=abc HTTP/1.0"},
        {"http://check/list.html%s", "?cc='US','DE'", "http://check/list.html?cc='US','DE'"},
        {"no conversion", "x", "no conversion"},
        {"100%% sure %s", "x", "100% sure x"},
        {"%%s stays, %s filled", "x", "%s stays, x filled"},
        {"%s and %s", "x", "x and %s"},
        {"%d %n %x %", "x", "%d %n %x %"},
        {"value %s", "%s%n%%", "value %s%n%%"},
        {"", "x", ""},
    };
    for (const auto& row : cases)
        EXPECT_EQ(FillTemplate(row.text, row.value), row.expected) << row.text;
}

}  // namespace
