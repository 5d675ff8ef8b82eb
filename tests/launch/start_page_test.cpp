// The browser's first page: a placeholder host gives way to a judge's page that shows the
// visitor's address, or to no page at all.
#include "launch/start_page.h"

#include <gtest/gtest.h>

namespace {

// Checks in tables how the first page is chosen, from the host test up to the finished parameters.
// A host is judged to be a placeholder or not, a judge's page is picked from a list with one URL
// to a line, and the stored parameters then have a placeholder page replaced by that judge's page.
// If no judge fits, the page is dropped.
TEST(StartPageTest, PlaceholderHosts) {
    // Case and a final dot do not matter, but whole labels do: "myexample.com" merely ends in the
    // same letters, and "example.com.evil" lies under another domain.
    const struct {
        const char* host;
        bool placeholder;
    } rows[] = {
        {"check.veilstrand.example", true},
        {"EXAMPLE", true},
        {"a.invalid", true},
        {"x.test", true},
        {"localhost", true},
        {"www.example.com", true},
        {"example.org", true},
        {"example.net.", true},
        {"httpbin.org", false},
        {"myexample.com", false},
        {"example.com.evil", false},
        {"testing.org", false},
        {"203.0.113.7", false},
        {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsPlaceholderHost(row.host), row.placeholder) << row.host;
}

TEST(StartPageTest, JudgePageIsTheFirstHttpsJudgeWithoutItsToken) {
    // An https judge wins over an http one listed earlier. The %s is cut out and the rest stays,
    // so "sk=%s" becomes "sk=". Comments, blank lines, other schemes, placeholder hosts and lines
    // with two tokens are passed over, and an empty result means that no judge is left.
    const struct {
        const char* name;
        const char* urls;
        const char* page;
    } rows[] = {
        {"https first though listed later",
         "http://azenv.net/?sk=%s\nhttps://httpbin.org/get?show_env=1&sk=%s\n",
         "https://httpbin.org/get?show_env=1&sk="},
        {"plain http when there is no https", "# own\n\nhttp://azenv.net/?sk=%s\n",
         "http://azenv.net/?sk="},
        {"placeholders and non-web lines skipped",
         "https://judge.example/get?sk=%s\nftp://x.org/\nhttps://[2001:db8::1]:8443/ip\n",
         "https://[2001:db8::1]:8443/ip"},
        {"a line with two tokens is not a judge", "https://a.org/%s/%s\nhttps://api.ipify.org/",
         "https://api.ipify.org/"},
        {"CR LF lines", "https://api.ipify.org/\r\n", "https://api.ipify.org/"},
        {"none fits", "https://judge.example/?sk=%s\n# https://a.org/\n", ""},
        {"empty", "", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(JudgeStartPage(row.urls), row.page) << row.name;
}

TEST(StartPageTest, ParametersReplaceOnlyPlaceholderPages) {
    const std::string judges = "https://httpbin.org/get?show_env=1&sk=%s\n";
    const struct {
        const char* name;
        const char* stored;
        std::string judges;
        const char* launched;
    } rows[] = {
        {"shipped default", "http://check.veilstrand.example/ip_check.php", judges,
         "https://httpbin.org/get?show_env=1&sk="},
        {"other switches kept", "--incognito http://start.example/ \"a b\"", judges,
         "--incognito https://httpbin.org/get?show_env=1&sk= \"a b\""},
        {"no judge fits: no page at all", "http://check.veilstrand.example/ip_check.php",
         "https://judge.example/?sk=%s\n", ""},
        {"no judge fits, switches kept", "--incognito HTTP://START.EXAMPLE/", "", "--incognito"},
        {"the user's own page kept as written", "  https://duckduckgo.com/  ", judges,
         "  https://duckduckgo.com/  "},
        {"user info does not hide the host", "http://example.com@evil.org/", judges,
         "http://example.com@evil.org/"},
        {"empty", "", judges, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(StartPageParameters(row.stored, row.judges), row.launched) << row.name;
}

}  // namespace
