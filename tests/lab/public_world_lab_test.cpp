// The public-judge world of the lab: its stand-ins must behave as the real kinds do, seen with
// curl directly and through real proxies whose connections leave from addresses of their own.
// httpbin reports the exit in "origin" (or a forwarded client address), shows an HTTP proxy's
// Via only with show_env=1, and over HTTPS verifies only with the lab's test CA; the CGI dump
// and the bare echo report the exit; the garbage and silent judges give nothing to read.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/lab_peers.h"
#include "tests/support/scripted_peer.h"

namespace {

using test::Httpbin;
using test::PublicJudge;
using test::PublicJudgeKind;

// Sends one curl request per test row to a lab judge, directly or through a proxy, and checks that
// the reply and the judge's access log name the address the connection came from. A Client stands
// for the route: it starts the proxy if one is needed, and tells both its own address and the one
// the judge must see. Addresses are picked at run time, so the httpbin rows hold placeholders that
// Fill replaces once the Client exists. Replies are parsed into maps and looked up with Find,
// which keeps a missing entry apart from an empty one.
constexpr std::size_t npos = std::string::npos;
// Goes out as the sk parameter. Where a judge echoes the query, finding it again shows that the
// query crossed the route unchanged.
constexpr char kToken[] = "9f2c41d7e08b5a36";

// The way a request goes to the judge. curl binds its own side to an address of its own, so
// that the judge's view of the client cannot be confused with anything else on 127.0.0.1.
enum class Route { kDirect, kMicrosocks, kTinyproxy };

// Owns the proxy of its route, so the proxy lives as long as the Client and must outlast the
// requests sent through it.
class Client {
public:
    // The options matter on the tinyproxy route only; the other routes ignore them.
    explicit Client(Route route, const test::TinyproxyOptions& tinyproxy = {})
        : address_(test::RandomLoopbackAddress()) {
        if (route == Route::kMicrosocks)
            socks_ = std::make_unique<test::Microsocks>(test::RandomLoopbackAddress());
        if (route == Route::kTinyproxy)
            http_ = std::make_unique<test::Tinyproxy>(test::RandomLoopbackAddress(), tinyproxy);
    }

    const std::string& address() const { return address_; }
    // The address the judge must see: the proxy's outgoing side, or the client's own.
    std::string exit() const {
        // On the direct route both pointers are null and this equals address(), so {client} and
        // {exit} then stand for the same text.
        return socks_ ? socks_->outgoing() : http_ ? http_->outgoing() : address_;
    }

    test::CurlResult Get(const std::string& url, std::vector<std::string> more = {}) const {
        // Binds curl's own end of its first connection. Through a proxy that is the connection to
        // the proxy, so this is the client address the proxy itself sees and may pass on.
        std::vector<std::string> arguments = {"--interface", address_};
        if (socks_)
            arguments.insert(arguments.end(), {"--socks5", socks_->endpoint().text()});
        if (http_)
            arguments.insert(arguments.end(), {"--proxy", "http://" + http_->endpoint().text()});
        arguments.insert(arguments.end(), more.begin(), more.end());
        arguments.push_back(url);
        // A failed transfer is handed back and not reported here, because some rows expect curl to
        // fail.
        return test::RunCurl(arguments);
    }

    // Empty on the direct route, so failure messages can append it without asking for the route.
    std::string ProxyOutput() const {
        return socks_ ? socks_->Output() : http_ ? http_->Output() : std::string();
    }

private:
    std::string address_;
    // At most one of the two is set, and which one it is records the route; no copy of the Route
    // is kept.
    std::unique_ptr<test::Microsocks> socks_;
    std::unique_ptr<test::Tinyproxy> http_;
};

// "{client}" and "{exit}" in `text` replaced by the client's addresses.
std::string Fill(std::string text, const Client& client) {
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{client}", client.address()},
          {"{exit}", client.exit()}}) {
        for (std::size_t at; (at = text.find(name)) != npos;)
            text.replace(at, name.size(), value);
    }
    return text;
}

struct HttpbinReply {
    // False when the body is not a JSON object; the other fields are then empty, so check this one
    // first.
    bool json = false;
    std::string origin;
    std::map<std::string, std::string> headers;  // names in lower case
    std::map<std::string, std::string> args;
};

// Never fails: Qt turns unparsable text into a null document, whose object is empty and whose
// values read as empty strings.
HttpbinReply ParseHttpbin(const std::string& body) {
    HttpbinReply reply;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    reply.json = document.isObject();
    const QJsonObject object = document.object();
    reply.origin = object.value("origin").toString().toStdString();
    const QJsonObject headers = object.value("headers").toObject();
    // Header names ignore case and a proxy may respell them, so "Via" is stored as "via". Names
    // that differ only in case would fall together, the later one winning.
    for (auto it = headers.begin(); it != headers.end(); ++it)
        reply.headers[it.key().toLower().toStdString()] = it.value().toString().toStdString();
    const QJsonObject args = object.value("args").toObject();
    // A value that is not a string, such as a list, is stored as an empty string.
    for (auto it = args.begin(); it != args.end(); ++it)
        reply.args[it.key().toStdString()] = it.value().toString().toStdString();
    return reply;
}

// Exact, case-sensitive lookup. An absent key gives an empty optional, which compares unequal to
// any string, so EXPECT_EQ on the result fails cleanly and needs no check for presence first.
std::optional<std::string> Find(const std::map<std::string, std::string>& map,
                                const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional(found->second);
}

// --- httpbin over HTTP -------------------------------------------------------------------

struct HttpbinCase {
    const char* name;
    Route route;
    test::TinyproxyOptions tinyproxy;
    std::vector<std::string> curlArguments;  // {client}, {exit} filled in
    // Path and query together, starting with a slash.
    std::string query;
    std::string origin;                                 // {client} or {exit}
    std::map<std::string, std::string> headersContain;  // lower-case name → part of the value
    // Must be in lower case like the parsed names: "Via" here would never be found, and the check
    // would pass whatever httpbin sent.
    std::vector<std::string> headersAbsent;
};

// GoogleTest finds this overload by argument type and names the row in its output; without it, the
// row would be shown as raw bytes.
void PrintTo(const HttpbinCase& row, std::ostream* out) {
    *out << row.name;
}

class HttpbinLabTest : public ::testing::TestWithParam<HttpbinCase> {};

TEST_P(HttpbinLabTest, ReportsTheAddressItSawAndTheHeadersAProxyAdded) {
    const HttpbinCase& row = GetParam();
    const Client client(row.route, row.tinyproxy);
    const Httpbin httpbin;
    // Filled here and not in the table, since the addresses are known only once the Client is
    // built.
    std::vector<std::string> more;
    for (const std::string& argument : row.curlArguments)
        more.push_back(Fill(argument, client));

    const test::CurlResult result = client.Get(httpbin.Url(row.query), more);
    ASSERT_TRUE(result.ok) << result.error << "\nproxy output:\n"
                           << client.ProxyOutput() << "\nhttpbin output:\n"
                           << httpbin.Output();
    ASSERT_EQ(result.httpCode, 200) << result.body;
    const HttpbinReply reply = ParseHttpbin(result.body);
    ASSERT_TRUE(reply.json) << result.body;
    // This can differ from the peer in the access log: when X-Forwarded-For is passed on, origin
    // is the client while the log still shows the proxy's exit.
    EXPECT_EQ(reply.origin, Fill(row.origin, client)) << result.body;
    EXPECT_EQ(Find(reply.args, "sk"), kToken) << result.body;
    // Only a part is compared, because a Via value also carries the protocol version and the name
    // of the proxy.
    for (const auto& [name, part] : row.headersContain) {
        const std::optional<std::string> value = Find(reply.headers, name);
        ASSERT_TRUE(value) << name << " missing: " << result.body;
        EXPECT_NE(value->find(Fill(part, client)), npos) << name << ": " << *value;
    }
    for (const std::string& name : row.headersAbsent)
        EXPECT_FALSE(Find(reply.headers, name)) << name << " present: " << result.body;
    // The TCP peer, whatever the request says.
    EXPECT_TRUE(httpbin.AccessLogHas(client.exit() + " - - [")) << httpbin.AccessLog();
}

// Also appended straight after the port in the HTTPS test, so it has to begin with a slash.
const std::string kShowEnv = std::string("/get?show_env=1&sk=") + kToken;

// No name generator is given, so tests are numbered by their place in the list. That lets row
// names hold spaces and colons, but moving a row changes its test's number.
INSTANTIATE_TEST_SUITE_P(
    Routes, HttpbinLabTest,
    ::testing::Values(
        HttpbinCase{
            "direct", Route::kDirect, {}, {}, kShowEnv, "{client}", {}, {"via", "x-forwarded-for"}},
        HttpbinCase{"microsocks: the exit, no proxy header",
                    Route::kMicrosocks,
                    {},
                    {},
                    kShowEnv,
                    "{exit}",
                    {},
                    {"via", "x-forwarded-for"}},
        HttpbinCase{"tinyproxy: the exit and its Via",
                    Route::kTinyproxy,
                    {},
                    {},
                    kShowEnv,
                    "{exit}",
                    {{"via", "tinyproxy"}},
                    {"x-forwarded-for"}},
        // Without show_env httpbin hides proxy headers: an anonymous proxy would pass as elite.
        HttpbinCase{"tinyproxy without show_env: Via hidden",
                    Route::kTinyproxy,
                    {},
                    {},
                    std::string("/get?sk=") + kToken,
                    "{exit}",
                    {},
                    {"via"}},
        // A transparent proxy: the client's address arrives as X-Forwarded-For, and httpbin
        // puts it in origin.
        HttpbinCase{"tinyproxy passing X-Forwarded-For: origin is the client",
                    Route::kTinyproxy,
                    {},
                    {"--header", "X-Forwarded-For: {client}"},
                    kShowEnv,
                    "{client}",
                    {{"x-forwarded-for", "{client}"}, {"via", "tinyproxy"}},
                    {}},
        HttpbinCase{"tinyproxy naming its client in X-Tinyproxy",
                    Route::kTinyproxy,
                    {.xTinyproxy = true},
                    {},
                    kShowEnv,
                    "{exit}",
                    {{"x-tinyproxy", "{client}"}},
                    {}}));

// --- httpbin over HTTPS ------------------------------------------------------------------

struct HttpsCase {
    const char* name;
    Route route;
    bool trustTestCa;
    const char* host;  // the URL's host: "{address}" or a name that curl maps to the address
    // False means that curl must refuse the judge over its certificate.
    bool verifies;
};

void PrintTo(const HttpsCase& row, std::ostream* out) {
    *out << row.name;
}

class HttpsJudgeLabTest : public ::testing::TestWithParam<HttpsCase> {};

TEST_P(HttpsJudgeLabTest, VerifiesOnlyWithTheTestCa) {
    const HttpsCase& row = GetParam();
    const Client client(row.route);
    const Httpbin httpbin(Httpbin::Scheme::kHttps);
    // The trusting rows hand this path to curl; an empty one would make them fail for a reason
    // that has nothing to do with verification.
    ASSERT_FALSE(httpbin.caFile().empty());
    const std::string address = httpbin.endpoint().address;
    const std::string port = std::to_string(httpbin.endpoint().port);
    // The std::string makes this a comparison of text; two plain char pointers would compare
    // addresses.
    const std::string host = std::string(row.host) == "{address}" ? address : row.host;
    std::vector<std::string> more = {"--resolve", host + ":" + port + ":" + address};
    if (row.trustTestCa)
        more.insert(more.end(), {"--cacert", httpbin.caFile()});

    const test::CurlResult result = client.Get("https://" + host + ":" + port + kShowEnv, more);
    if (!row.verifies) {
        EXPECT_FALSE(result.ok) << result.body;
        // Any broken connection would also make the transfer fail; the word in the message ties
        // the failure to verification.
        EXPECT_NE(result.error.find("certificate"), npos) << result.error;
        return;
    }
    ASSERT_TRUE(result.ok) << result.error << "\nproxy output:\n"
                           << client.ProxyOutput() << "\nhttpbin output:\n"
                           << httpbin.Output();
    const HttpbinReply reply = ParseHttpbin(result.body);
    ASSERT_TRUE(reply.json) << result.body;
    // Holds on all routes here, since nothing on the way can put an X-Forwarded-For into the
    // encrypted request.
    EXPECT_EQ(reply.origin, client.exit()) << result.body;
    EXPECT_EQ(Find(reply.args, "sk"), kToken) << result.body;
    // Inside TLS an HTTP proxy only relays bytes: it can add no header.
    EXPECT_FALSE(Find(reply.headers, "via")) << result.body;
}

// The two refused rows differ in one thing each from a row that passes: the first lacks the CA,
// the second has it but asks for a name outside the certificate.
INSTANTIATE_TEST_SUITE_P(
    Routes, HttpsJudgeLabTest,
    ::testing::Values(
        HttpsCase{"by address with the test CA", Route::kDirect, true, "{address}", true},
        HttpsCase{"by name with the test CA", Route::kDirect, true, Httpbin::kHttpsName, true},
        HttpsCase{"by address with the system store", Route::kDirect, false, "{address}", false},
        HttpsCase{"a name the certificate does not hold", Route::kDirect, true, "other.lab", false},
        HttpsCase{"through microsocks", Route::kMicrosocks, true, Httpbin::kHttpsName, true},
        // By address: an HTTP proxy resolves a name itself, and nobody may ask a resolver.
        HttpsCase{"through tinyproxy's tunnel", Route::kTinyproxy, true, "{address}", true}));

// --- the other kinds ---------------------------------------------------------------------

// NAME = value lines of an azenv page.
std::map<std::string, std::string> CgiVariables(const std::string& page) {
    std::map<std::string, std::string> variables;
    std::size_t start = 0;
    while (start < page.size()) {
        std::size_t end = page.find('\n', start);
        // A last line without a newline still counts; start then moves past the end of the page
        // and the loop stops.
        if (end == npos)
            end = page.size();
        const std::string line = page.substr(start, end - start);
        const std::size_t equals = line.find(" = ");
        // A separator at 0 would leave an empty name, which the letter check below would let
        // through.
        if (equals != npos && equals > 0) {
            const std::string name = line.substr(0, equals);
            bool isName = true;
            // Only capitals and underscores make a name, which keeps markup and prose with an
            // equals sign out of the map. The cast is needed because isupper is undefined for
            // negative char values.
            for (const char c : name)
                isName = isName && (std::isupper(static_cast<unsigned char>(c)) || c == '_');
            if (isName)
                variables[name] = line.substr(equals + 3);
        }
        start = end + 1;
    }
    return variables;
}

struct KindCase {
    const char* name;
    PublicJudgeKind kind;
    Route route;
};

void PrintTo(const KindCase& row, std::ostream* out) {
    *out << row.name;
}

class PublicJudgeLabTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(PublicJudgeLabTest, AnswersAsItsKindAndLogsTheExit) {
    const KindCase& row = GetParam();
    const Client client(row.route);
    const PublicJudge judge(row.kind);
    // The same target goes to every kind, so the rows differ only in the judge's answer and the
    // route.
    const std::string target = std::string("/azenv.php?sk=") + kToken;
    // A silent judge would hold curl to its overall bound.
    const test::CurlResult result = client.Get(
        judge.Url(target), {"--max-time", row.kind == PublicJudgeKind::kSilent ? "3" : "20"});

    // There is no default case: a kind added to the enum without a case here would have only its
    // log line checked.
    switch (row.kind) {
        case PublicJudgeKind::kCgiDump: {
            ASSERT_TRUE(result.ok) << result.error << client.ProxyOutput() << judge.Output();
            EXPECT_EQ(result.httpCode, 200);
            EXPECT_NE(result.body.find("<title>AZ Environment variables"), npos) << result.body;
            const auto variables = CgiVariables(result.body);
            EXPECT_EQ(Find(variables, "REMOTE_ADDR"), client.exit()) << result.body;
            EXPECT_EQ(Find(variables, "QUERY_STRING"), std::string("sk=") + kToken);
            // curl gives an HTTP proxy the absolute URL, so on that route this also shows that the
            // judge received the plain path.
            EXPECT_EQ(Find(variables, "REQUEST_URI"), target);
            EXPECT_EQ(Find(variables, "REQUEST_METHOD"), "GET");
            // The port is part of the value, as curl adds it to Host whenever it is not the
            // scheme's default.
            EXPECT_EQ(Find(variables, "HTTP_HOST"), judge.endpoint().text());
            if (row.route == Route::kTinyproxy) {
                // CGI passes a request header as HTTP_ plus its name in capitals, so Via arrives
                // as HTTP_VIA.
                const auto via = Find(variables, "HTTP_VIA");
                ASSERT_TRUE(via) << result.body;
                EXPECT_NE(via->find("tinyproxy"), npos) << *via;
            } else {
                EXPECT_FALSE(Find(variables, "HTTP_VIA")) << result.body;
            }
            break;
        }
        case PublicJudgeKind::kBareAddress:
            ASSERT_TRUE(result.ok) << result.error << client.ProxyOutput() << judge.Output();
            EXPECT_EQ(result.httpCode, 200);
            EXPECT_EQ(result.body, client.exit() + "\n");
            break;
        case PublicJudgeKind::kGarbage:
            ASSERT_TRUE(result.ok) << result.error << client.ProxyOutput() << judge.Output();
            EXPECT_EQ(result.httpCode, 200);
            EXPECT_FALSE(result.body.empty());
            // No digit, so nothing in it reads as an address or as the token.
            for (const char c : result.body)
                ASSERT_FALSE(std::isdigit(static_cast<unsigned char>(c))) << result.body;
            break;
        // curl gives up after the 3 seconds set above, having received no byte of a body.
        case PublicJudgeKind::kSilent:
            EXPECT_FALSE(result.ok) << result.body;
            EXPECT_TRUE(result.body.empty()) << result.body;
            break;
    }
    const std::string log = judge.AccessLog();
    // The silent judge logs the connection with "-" in place of a request line. This check matters
    // most there: curl would fail just the same if the proxy had never reached the judge. For the
    // others the minor HTTP version is left open, as a proxy may send its own.
    const std::string expected = row.kind == PublicJudgeKind::kSilent
                                     ? client.exit() + " \"-\" accepted"
                                     : client.exit() + " \"GET " + target + " HTTP/1.";
    EXPECT_NE(log.find(expected), npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PublicJudgeLabTest,
    ::testing::Values(
        KindCase{"CGI dump through microsocks", PublicJudgeKind::kCgiDump, Route::kMicrosocks},
        KindCase{"CGI dump through tinyproxy", PublicJudgeKind::kCgiDump, Route::kTinyproxy},
        KindCase{"bare address direct", PublicJudgeKind::kBareAddress, Route::kDirect},
        KindCase{"bare address through microsocks", PublicJudgeKind::kBareAddress,
                 Route::kMicrosocks},
        KindCase{"garbage through microsocks", PublicJudgeKind::kGarbage, Route::kMicrosocks},
        KindCase{"silent through microsocks", PublicJudgeKind::kSilent, Route::kMicrosocks}));

}  // namespace
