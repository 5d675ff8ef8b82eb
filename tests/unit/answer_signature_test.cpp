// Ed25519 answer signatures: the known answer of RFC 8032, what verification refuses, and how
// key files are read and made.
#include "judging/answer_signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/planted_path.h"
#include "tests/support/temp_home.h"

namespace {

using judging::CreateSigningKey;
using judging::IsPublicKeyText;
using judging::LoadSigningKey;
using judging::PublicKeyBase64;
using judging::SignAnswer;
using judging::VerifyAnswer;

// RFC 8032 section 7.1, TEST 2: the secret key 4ccd089b...a6fb as PKCS#8 PEM (as `openssl
// genpkey` writes it), its public key, and its signature of the one-byte message "r".
constexpr char kRfcKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kRfcPublicKey[] = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
constexpr char kRfcMessage[] = "r";
constexpr char kRfcSignature[] =
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";
// The public key of RFC 8032 TEST 1: a real key, but not the one that signed.
constexpr char kOtherPublicKey[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

std::string WriteKeyFile(const std::string& path, const std::string& contents, mode_t mode) {
    test::WriteFile(path, contents);
    ::chmod(path.c_str(), mode);
    return path;
}

// ---------------------------------------------------------------------------------------------
// Signing and verifying

TEST(AnswerSignatureTest, SignsAsRfc8032Says) {
    test::TempHome home;
    std::string error;
    const auto key =
        LoadSigningKey(WriteKeyFile(home.root() + "/rfc.pem", kRfcKeyPem, 0600), error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(PublicKeyBase64(*key), kRfcPublicKey);
    EXPECT_EQ(SignAnswer(*key, kRfcMessage), kRfcSignature);
    EXPECT_TRUE(VerifyAnswer(kRfcPublicKey, kRfcMessage, kRfcSignature));
}

TEST(AnswerSignatureTest, AMadeKeySignsWhatItsPrintedKeyVerifies) {
    test::TempHome home;
    std::string first;
    std::string second;
    std::string error;
    ASSERT_TRUE(CreateSigningKey(home.root() + "/first.pem", first, error)) << error;
    ASSERT_TRUE(CreateSigningKey(home.root() + "/second.pem", second, error)) << error;
    EXPECT_EQ(first.size(), 44u);
    EXPECT_TRUE(IsPublicKeyText(first));
    EXPECT_NE(first, second);

    struct stat status {};
    ASSERT_EQ(::stat((home.root() + "/first.pem").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const auto key = LoadSigningKey(home.root() + "/first.pem", error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(PublicKeyBase64(*key), first);
    const std::string line = "5EC7A1D3:1:127.0.1.11:DE:Germany:tok-42:elite:";
    const std::string signature = SignAnswer(*key, line);
    EXPECT_EQ(signature.size(), 88u);
    EXPECT_TRUE(VerifyAnswer(first, line, signature));
    EXPECT_FALSE(VerifyAnswer(second, line, signature));
}

// Every field of an answer line is covered: a proxy that changes any of them, or moves the
// end of the line, has no signature to show for it.
TEST(AnswerSignatureTest, AnyChangeToTheSignedLineIsRefused) {
    test::TempHome home;
    std::string publicKey;
    std::string error;
    ASSERT_TRUE(CreateSigningKey(home.root() + "/judge.pem", publicKey, error)) << error;
    const auto key = LoadSigningKey(home.root() + "/judge.pem", error);
    ASSERT_TRUE(key) << error;
    const std::string line = "5EC7A1D3:1:127.0.1.11:DE:Germany:tok-42:elite:";
    const std::string signature = SignAnswer(*key, line);
    ASSERT_TRUE(VerifyAnswer(publicKey, line, signature));

    const char* forged[] = {
        "5EC7A1D4:1:127.0.1.11:DE:Germany:tok-42:elite:",      // GUID
        "5EC7A1D3:0:127.0.1.11:DE:Germany:tok-42:elite:",      // status
        "5EC7A1D3:1:127.0.1.12:DE:Germany:tok-42:elite:",      // address
        "5EC7A1D3:1:127.0.1.11:FR:Germany:tok-42:elite:",      // country
        "5EC7A1D3:1:127.0.1.11:DE:France:tok-42:elite:",       // name
        "5EC7A1D3:1:127.0.1.11:DE:Germany:tok-43:elite:",      // token
        "5EC7A1D3:1:127.0.1.11:DE:Germany:tok-42:anonymous:",  // level
        "5EC7A1D3:1:127.0.1.11:DE:Germany:tok-42:elite",       // the closing colon
        "5EC7A1D3:1:127.0.1.11:DE:Germany:tok-42:elite:\r\n",
        " 5EC7A1D3:1:127.0.1.11:DE:Germany:tok-42:elite:",
        "",
    };
    for (const char* message : forged)
        EXPECT_FALSE(VerifyAnswer(publicKey, message, signature)) << '"' << message << '"';
}

struct VerifyRow {
    const char* name;
    std::string publicKey;
    std::string message;
    std::string signature;
    bool valid;
};

std::ostream& operator<<(std::ostream& out, const VerifyRow& row) {
    return out << row.name;
}

class VerifyAnswerTest : public ::testing::TestWithParam<VerifyRow> {};

TEST_P(VerifyAnswerTest, AcceptsOnlyTheExactSignatureByThePinnedKey) {
    const VerifyRow& row = GetParam();
    EXPECT_EQ(VerifyAnswer(row.publicKey, row.message, row.signature), row.valid);
}

std::string Replaced(std::string text, std::size_t at, char c) {
    text[at] = c;
    return text;
}

const std::string kKey = kRfcPublicKey;
const std::string kSig = kRfcSignature;

// Several rows spell the right bytes in a way a lenient base64 reader takes: '=' read as a
// zero digit, unused bits of the last digit set. Each must fail, or one signature would have
// many spellings.
INSTANTIATE_TEST_SUITE_P(
    Rows, VerifyAnswerTest,
    ::testing::Values(
        VerifyRow{"Valid", kKey, "r", kSig, true},
        VerifyRow{"KeyWithBlanksAround", " \t" + kKey + "\r\n", "r", kSig, true},
        VerifyRow{"OtherMessage", kKey, "R", kSig, false},
        VerifyRow{"LongerMessage", kKey, "r\n", kSig, false},
        VerifyRow{"EmptyMessage", kKey, "", kSig, false},
        VerifyRow{"OtherKey", kOtherPublicKey, "r", kSig, false},
        VerifyRow{"KeyOneDigitChanged", Replaced(kKey, 10, 'W'), "r", kSig, false},
        VerifyRow{"ZeroKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "r", kSig, false},
        VerifyRow{"KeyUnusedBitsSet", Replaced(kKey, 42, 'x'), "r", kSig, false},
        VerifyRow{"KeyPaddingForZeroDigit", Replaced(kKey, 2, '='), "r", kSig, false},
        VerifyRow{"KeyWithoutPadding", kKey.substr(0, 43), "r", kSig, false},
        VerifyRow{"KeyTruncated", kKey.substr(0, 40), "r", kSig, false},
        VerifyRow{"KeyOf33Bytes", kKey.substr(0, 40) + "AAAA", "r", kSig, false},
        VerifyRow{"KeyUrlSafeAlphabet", Replaced(kKey, 5, '-'), "r", kSig, false},
        VerifyRow{"KeyBlankInside", kKey.substr(0, 20) + " " + kKey.substr(20), "r", kSig, false},
        VerifyRow{"EmptyKey", "", "r", kSig, false},
        VerifyRow{"SignatureBitFlipped", kKey, "r", Replaced(kSig, 20, 'Y'), false},
        VerifyRow{"SignatureUnusedBitsSet", kKey, "r", Replaced(kSig, 85, 'B'), false},
        VerifyRow{"SignaturePaddingForZeroDigit", kKey, "r", Replaced(kSig, 84, '='), false},
        VerifyRow{"SignatureWithoutPadding", kKey, "r", kSig.substr(0, 86), false},
        VerifyRow{"SignatureHalfPadded", kKey, "r", kSig.substr(0, 87), false},
        VerifyRow{"SignatureOverPadded", kKey, "r", kSig + "=", false},
        VerifyRow{"SignatureTruncated", kKey, "r", kSig.substr(0, 84), false},
        VerifyRow{"SignatureUrlSafeAlphabet", kKey, "r", Replaced(kSig, 30, '-'), false},
        VerifyRow{"SignatureWithBlankBefore", kKey, "r", " " + kSig, false},
        VerifyRow{"SignatureWithNewlineAfter", kKey, "r", kSig + "\n", false},
        VerifyRow{"SignatureNotBase64", kKey, "r", std::string(88, '*'), false},
        VerifyRow{"SignatureAllZero", kKey, "r", std::string(86, 'A') + "==", false},
        VerifyRow{"SignatureIsTheKey", kKey, "r", kKey, false},
        VerifyRow{"EmptySignature", kKey, "r", "", false},
        VerifyRow{"NulInsideSignature", kKey, "r", Replaced(kSig, 40, '\0'), false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AnswerSignatureTest, PublicKeyTextIsCanonicalBase64Of32Bytes) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {kKey, true},
        {"  " + kKey + "\n", true},
        {kOtherPublicKey, true},
        {Replaced(kKey, 42, 'x'), false},  // unused bits set
        {Replaced(kKey, 2, '='), false},   // '=' for a zero digit
        {Replaced(kKey, 5, '-'), false},   // URL-safe alphabet
        {kKey.substr(0, 43), false},
        {kKey + "=", false},
        {kKey.substr(0, 40) + "AAAA", false},  // 33 bytes
        {kSig, false},
        {"", false},
        {"   ", false},
    };
    for (const auto& row : cases)
        EXPECT_EQ(IsPublicKeyText(row.text), row.valid) << '"' << row.text << '"';
}

// ---------------------------------------------------------------------------------------------
// Key files

// Other keys than the judge's kind, and forms it cannot use, made with `openssl genpkey` and
// `openssl pkey`.
constexpr char kEncryptedKeyPem[] =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgE0x3vzsoLYgICCAAw\n"
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEPLiot82+quit1JyDvVcDMwEQJXC\n"
    "VnzwuE3veeTQx1dkjWNDeaWA5M+4PmCOOTC7GdSrIYXMr6WqoLxpbUO6AAXXsUjn\n"
    "pl+MMr8PVP1xKuqaSKo=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";
constexpr char kEd448KeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MEcCAQAwBQYDK2VxBDsEOcc8rFUDlNhU0qWnQOG1Qv81jp1IDdsBEri+4cV74OwU\n"
    "x0IeV82fUA4OjF3PJ9RjWEBABY0lJ7PZDg==\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kX25519KeyPem[] =  // RFC 8410 section 10.3
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VuBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kRfcPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n"
    "-----END PUBLIC KEY-----\n";

struct KeyFileRow {
    const char* name;
    std::string contents;
    mode_t mode;
    const char* reason;  // nullptr: the key loads
};

std::ostream& operator<<(std::ostream& out, const KeyFileRow& row) {
    return out << row.name;
}

class KeyFileContentsTest : public ::testing::TestWithParam<KeyFileRow> {};

TEST_P(KeyFileContentsTest, LoadsOnlyAPrivateUnencryptedEd25519Key) {
    const KeyFileRow& row = GetParam();
    test::TempHome home;
    const std::string path = WriteKeyFile(home.root() + "/judge.pem", row.contents, row.mode);
    std::string error;
    const auto key = LoadSigningKey(path, error);
    if (row.reason == nullptr) {
        ASSERT_TRUE(key) << error;
        EXPECT_EQ(PublicKeyBase64(*key), kRfcPublicKey);
    } else {
        EXPECT_FALSE(key);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeyFileContentsTest,
    ::testing::Values(
        KeyFileRow{"Owner", kRfcKeyPem, 0600, nullptr},
        KeyFileRow{"OwnerReadOnly", kRfcKeyPem, 0400, nullptr},
        KeyFileRow{"CrLfLines",
                   "-----BEGIN PRIVATE KEY-----\r\n"
                   "MC4CAQAwBQYDK2VwBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7\r\n"
                   "-----END PRIVATE KEY-----\r\n",
                   0600, nullptr},
        KeyFileRow{"GroupMayRead", kRfcKeyPem, 0640, "group or others"},
        KeyFileRow{"OthersMayRead", kRfcKeyPem, 0604, "group or others"},
        KeyFileRow{"GroupMayWrite", kRfcKeyPem, 0620, "group or others"},
        KeyFileRow{"OthersMayWrite", kRfcKeyPem, 0602, "group or others"},
        KeyFileRow{"Empty", "", 0600, "no PEM private key"},
        KeyFileRow{"NotPem", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\n",
                   0600, "no PEM private key"},
        KeyFileRow{"PublicKeyOnly", kRfcPublicKeyPem, 0600, "no PEM private key"},
        KeyFileRow{"Encrypted", kEncryptedKeyPem, 0600, "encrypted"},
        KeyFileRow{"Ed448", kEd448KeyPem, 0600, "not an Ed25519 key"},
        KeyFileRow{"X25519", kX25519KeyPem, 0600, "not an Ed25519 key"},
        KeyFileRow{"TooLarge", kRfcKeyPem + std::string(20000, '\n'), 0600, "too large"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(KeyFileTest, RefusesWhatIsNotARegularFileOfItsOwn) {
    test::TempHome home;
    const std::string good = WriteKeyFile(home.root() + "/good.pem", kRfcKeyPem, 0600);
    const std::string link = home.root() + "/link.pem";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    // Nobody writes to the FIFO: a reader that waited for one would never return.
    const std::string fifo = home.root() + "/fifo.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = home.root() + "/missing.pem";
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {link, "symbolic link"},
        {fifo, "not a regular file"},
        {home.root(), "not a regular file"},
        {missing, "No such file"},
    };
    for (const auto& row : cases) {
        std::string error;
        EXPECT_FALSE(LoadSigningKey(row.path, error)) << row.path;
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
}

TEST(KeyFileTest, RefusesAKeyOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    test::TempHome home;
    const std::string path = WriteKeyFile(home.root() + "/judge.pem", kRfcKeyPem, 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_FALSE(LoadSigningKey(path, error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST(KeyFileTest, ANewKeyNeverReplacesAFile) {
    test::TempHome home;
    const std::string path = WriteKeyFile(home.root() + "/judge.pem", kRfcKeyPem, 0600);
    std::string publicKey = "unchanged";
    std::string error;
    EXPECT_FALSE(CreateSigningKey(path, publicKey, error));
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    EXPECT_EQ(publicKey, "unchanged");
    EXPECT_EQ(test::ReadFile(path), kRfcKeyPem);

    EXPECT_FALSE(CreateSigningKey(home.root() + "/no-such-dir/judge.pem", publicKey, error));
    EXPECT_NE(error.find("no-such-dir"), std::string::npos) << error;
}

class KeyCreationPlantTest : public ::testing::TestWithParam<test::Plant> {};

TEST_P(KeyCreationPlantTest, WritesNothingThroughWhatOthersPlanted) {
    test::TempHome home;
    const std::string path = home.root() + "/judge.pem";
    test::PlantedPath plant(GetParam(), path, home.root() + "/victim");
    if (!plant.planted())
        GTEST_SKIP() << "cannot plant " << test::PlantName(GetParam()) << " here";
    std::string publicKey;
    std::string error;
    EXPECT_FALSE(CreateSigningKey(path, publicKey, error));
    EXPECT_TRUE(publicKey.empty());
    EXPECT_TRUE(plant.Untouched());
}

INSTANTIATE_TEST_SUITE_P(Plants, KeyCreationPlantTest, ::testing::ValuesIn(test::kAllPlants),
                         [](const auto& row) { return test::PlantName(row.param); });

}  // namespace
