// The launcher's command line and the letters that wrap the application's parameters.
#include "socksifier/launcher/launcher_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Checks how the launcher takes its command line apart: two options with their values, then the
// application, then parameters of which the first carries an extra leading character and the last
// an extra trailing one. The first table tests the removal of those characters alone, the second
// the whole parser, whose parameters come out already stripped. Both are tables of rows run by one
// parameterised test each.
struct StripCase {
    const char* name;
    Strings given;
    Strings expected;
};

void PrintTo(const StripCase& row, std::ostream* out) {
    *out << row.name;
}

class StripWrapperLettersTest : public ::testing::TestWithParam<StripCase> {};

// The expected list is as long as the given one in each row: stripping shortens arguments but
// never drops one, even if nothing is left of it.
TEST_P(StripWrapperLettersTest, Strips) {
    EXPECT_EQ(vss::StripWrapperLetters(GetParam().given), GetParam().expected);
}

// The leading character goes from the first argument and the trailing one from the last, whatever
// they are. A single argument is both first and last, so t-newt loses both ends and becomes -new,
// and tt becomes an empty argument. Arguments in between stay as they are, including tbt, which
// looks wrapped.
INSTANTIATE_TEST_SUITE_P(
    Parameters, StripWrapperLettersTest,
    ::testing::Values(StripCase{"None", {}, {}}, StripCase{"OneWrapped", {"t-newt"}, {"-new"}},
                      StripCase{"FirstAndLast", {"t-new", "http://x/t"}, {"-new", "http://x/"}},
                      StripCase{"MiddleUntouched", {"ta", "tbt", "ct"}, {"a", "tbt", "c"}},
                      StripCase{"AnyFirstAndLastCharacter", {"xa", "bx"}, {"a", "b"}},
                      // Empty arguments at either end keep their place.
                      StripCase{"EmptyFirstAndLast", {"t", "-v", "t"}, {"", "-v", ""}},
                      StripCase{"TrailingEmpty", {"tx", "t"}, {"x", ""}},
                      StripCase{"OneEmpty", {"tt"}, {""}},
                      StripCase{"EmptyInTheMiddleStays", {"ta", "", "bt"}, {"a", "", "b"}},
                      StripCase{"Utf8Untouched", {"t\xc3\xa9t"}, {"\xc3\xa9"}}),
    [](const ::testing::TestParamInfo<StripCase>& row) { return std::string(row.param.name); });

struct ArgsCase {
    const char* name;
    Strings arguments;
    // When false, the members below are not compared and stay empty in the table.
    bool valid;
    std::string config;
    std::string hook;
    std::string application;
    Strings parameters;
};

void PrintTo(const ArgsCase& row, std::ostream* out) {
    *out << row.name;
}

class ParseLauncherArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseLauncherArgsTest, Parses) {
    const ArgsCase& row = GetParam();
    vss::LauncherArgs args;
    std::string error;
    // An assertion rather than an expectation, since the results below mean nothing if the
    // parser's verdict is already wrong.
    ASSERT_EQ(vss::ParseLauncherArgs(row.arguments, args, error), row.valid) << error;
    // A refused command line needs only a message; what the parser left in args is not specified
    // here.
    if (!row.valid) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(args.config, row.config);
    EXPECT_EQ(args.hook, row.hook);
    EXPECT_EQ(args.application, row.application);
    EXPECT_EQ(args.parameters, row.parameters);
}

// The options may come in either order, but both are needed, once each and with a non-empty value.
// Option reading ends at the application: in OptionLikeParameters, t-f and -ut come after it, so
// they are stripped to -f and -u and handed on instead of being taken as repeated options. In
// OptionWithoutValue, -f is the last word and has nothing to take.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseLauncherArgsTest,
    ::testing::Values(
        ArgsCase{"AsTheRunnerWritesIt",
                 {"-f", "/d/123", "-u", "/d/hooks.dll", "/usr/bin/app", "t-new", "http://x/t"},
                 true,
                 "/d/123",
                 "/d/hooks.dll",
                 "/usr/bin/app",
                 {"-new", "http://x/"}},
        ArgsCase{"NoParameters", {"-f", "c", "-u", "h", "app"}, true, "c", "h", "app", {}},
        ArgsCase{"OptionsSwapped",
                 {"-u", "h", "-f", "c", "a b", "tp q t"},
                 true,
                 "c",
                 "h",
                 "a b",
                 {"p q "}},
        ArgsCase{"OptionLikeParameters",
                 {"-f", "c", "-u", "h", "app", "t-f", "-ut"},
                 true,
                 "c",
                 "h",
                 "app",
                 {"-f", "-u"}},
        ArgsCase{"NoConfig", {"-u", "h", "app"}, false, "", "", "", {}},
        ArgsCase{"NoHook", {"-f", "c", "app"}, false, "", "", "", {}},
        ArgsCase{"NoApplication", {"-f", "c", "-u", "h"}, false, "", "", "", {}},
        ArgsCase{"EmptyApplication", {"-f", "c", "-u", "h", ""}, false, "", "", "", {}},
        ArgsCase{"OptionWithoutValue", {"-u", "h", "-f"}, false, "", "", "", {}},
        ArgsCase{"EmptyValue", {"-f", "", "-u", "h", "app"}, false, "", "", "", {}},
        ArgsCase{"TwiceTheSame", {"-f", "c", "-f", "d", "-u", "h", "app"}, false, "", "", "", {}},
        ArgsCase{"Nothing", {}, false, "", "", "", {}}),
    [](const ::testing::TestParamInfo<ArgsCase>& row) { return std::string(row.param.name); });

}  // namespace
