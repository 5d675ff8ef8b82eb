#include "judging/answer_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace judging {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// A PEM Ed25519 key is about 120 bytes; anything far larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Errors that OpenSSL queues stay in the thread's queue; libcurl on the same thread would read
// them as its own, so every path out of here leaves the queue empty.
struct ErrorQueueClearer {
    ~ErrorQueueClearer() { ERR_clear_error(); }
};

template <std::size_t N>
constexpr std::size_t EncodedSize() {
    return 4 * ((N + 2) / 3);
}

template <std::size_t N>
std::string EncodeBase64(const std::array<unsigned char, N>& bytes) {
    std::array<unsigned char, EncodedSize<N>() + 1> text{};  // EVP_EncodeBlock adds a NUL
    const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(N));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(length));
}

// The N bytes that `text` spells, only when `text` is their one canonical spelling.
// EVP_DecodeBlock alone is lenient: it skips leading blanks, reads '=' as a zero digit
// anywhere and ignores the unused bits of the last digit, so several texts would decode to
// one signature. Encoding the result again and comparing closes all of that.
template <std::size_t N>
bool DecodeBase64Exactly(std::string_view text, std::array<unsigned char, N>& bytes) {
    constexpr std::size_t kTextSize = EncodedSize<N>();
    if (text.size() != kTextSize)
        return false;
    std::array<unsigned char, kTextSize / 4 * 3> decoded{};
    const int length =
        EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(kTextSize));
    if (length != static_cast<int>(decoded.size()))
        return false;
    std::memcpy(bytes.data(), decoded.data(), N);
    std::array<unsigned char, kTextSize + 1> again{};
    EVP_EncodeBlock(again.data(), bytes.data(), static_cast<int>(N));
    return std::memcmp(again.data(), text.data(), kTextSize) == 0;
}

std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A key file holds the secret: wipe every copy we make of its bytes.
class CSecretBuffer {
public:
    CSecretBuffer() = default;
    CSecretBuffer(const CSecretBuffer&) = delete;
    CSecretBuffer& operator=(const CSecretBuffer&) = delete;
    ~CSecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    std::array<char, kMaxKeyFileBytes + 1>& bytes() { return bytes_; }

private:
    std::array<char, kMaxKeyFileBytes + 1> bytes_{};
};

// A pass phrase prompt would wait on the terminal of a server nobody watches: refuse it, and
// remember that a pass phrase was asked for so that the error can say so.
int RefusePassPhrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

std::string Describe(const std::string& path, const std::string& reason) {
    return "key file " + path + ": " + reason;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string PublicKeyOf(EVP_PKEY* key) {
    std::array<unsigned char, kPublicKeyBytes> raw{};
    std::size_t length = raw.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 ||
        length != raw.size())
        return {};
    return EncodeBase64(raw);
}

}  // namespace

void CSigningKey::Free::operator()(evp_pkey_st* key) const {
    EVP_PKEY_free(key);
}

CSigningKey::~CSigningKey() = default;

std::optional<CSigningKey> LoadSigningKey(const std::string& path, std::string& error) {
    const ErrorQueueClearer clearer;
    // O_NONBLOCK: a FIFO planted at the path must not hold the start; fstat refuses it below.
    const platform::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        error = Describe(path, errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = Describe(path, std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        error = Describe(path, "is not a regular file");
        return std::nullopt;
    }
    if (status.st_uid != ::geteuid()) {
        error = Describe(path, "belongs to another user");
        return std::nullopt;
    }
    if ((status.st_mode & 077) != 0) {
        error = Describe(path, "group or others may read or change it (chmod 600 it)");
        return std::nullopt;
    }

    CSecretBuffer buffer;
    std::size_t size = 0;
    while (size < buffer.bytes().size()) {
        const ssize_t got =
            ::read(fd.get(), buffer.bytes().data() + size, buffer.bytes().size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = Describe(path, std::strerror(errno));
            return std::nullopt;
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    if (size > kMaxKeyFileBytes) {
        error = Describe(path, "is too large to be a key");
        return std::nullopt;
    }

    const UniqueBio bio(BIO_new_mem_buf(buffer.bytes().data(), static_cast<int>(size)));
    if (!bio) {
        error = Describe(path, "out of memory");
        return std::nullopt;
    }
    bool passPhraseAsked = false;
    UniquePkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassPhrase, &passPhraseAsked));
    if (!key) {
        error = Describe(path, passPhraseAsked ? "is encrypted; the judge needs it unencrypted"
                                               : "holds no PEM private key");
        return std::nullopt;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        error = Describe(path, std::string("holds a ") + EVP_PKEY_get0_type_name(key.get()) +
                                   " key, not an Ed25519 key");
        return std::nullopt;
    }
    return CSigningKey(key.release());
}

bool CreateSigningKey(const std::string& path, std::string& publicKeyBase64, std::string& error) {
    const ErrorQueueClearer clearer;
    const UniquePkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // The secure-memory BIO wipes its buffer when it is freed.
    const UniqueBio pem(BIO_new(BIO_s_secmem()));
    if (!key || !pem ||
        PEM_write_bio_PKCS8PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) != 1) {
        error = Describe(path, "OpenSSL could not make an Ed25519 key");
        return false;
    }
    const std::string publicKey = PublicKeyOf(key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem.get(), &data);
    if (publicKey.empty() || size <= 0) {
        error = Describe(path, "OpenSSL could not make an Ed25519 key");
        return false;
    }

    // O_EXCL: an existing key stays as it is, and a link planted at the path is not followed.
    platform::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
        error = Describe(
            path, errno == EEXIST ? "already exists; it is never replaced" : std::strerror(errno));
        return false;
    }
    // The umask may have taken bits away; the owner must still be able to read it.
    int failure = 0;
    if (::fchmod(fd.get(), 0600) != 0 ||
        !WriteAll(fd.get(), data, static_cast<std::size_t>(size)) || ::fsync(fd.get()) != 0)
        failure = errno;
    if (::close(fd.release()) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        // The file is ours (O_EXCL), and half a key must not be taken for one later.
        ::unlink(path.c_str());
        error = Describe(path, std::strerror(failure));
        return false;
    }
    publicKeyBase64 = publicKey;
    return true;
}

std::string PublicKeyBase64(const CSigningKey& key) {
    const ErrorQueueClearer clearer;
    return PublicKeyOf(key.key_.get());
}

std::string SignAnswer(const CSigningKey& key, std::string_view message) {
    const ErrorQueueClearer clearer;
    const UniqueMdCtx context(EVP_MD_CTX_new());
    std::array<unsigned char, kSignatureBytes> signature{};
    std::size_t length = signature.size();
    static const unsigned char kNothing = 0;
    const auto* bytes =
        message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
    // Ed25519 hashes the message itself: no digest is named.
    if (!key.key_ || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, bytes, message.size()) != 1 ||
        length != signature.size())
        return {};
    return EncodeBase64(signature);
}

bool VerifyAnswer(std::string_view publicKeyBase64, std::string_view message,
                  std::string_view signatureBase64) noexcept {
    const ErrorQueueClearer clearer;
    std::array<unsigned char, kPublicKeyBytes> publicKey{};
    std::array<unsigned char, kSignatureBytes> signature{};
    if (!DecodeBase64Exactly(TrimBlanks(publicKeyBase64), publicKey) ||
        !DecodeBase64Exactly(signatureBase64, signature))
        return false;
    const UniquePkey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    const UniqueMdCtx context(EVP_MD_CTX_new());
    static const unsigned char kNothing = 0;
    const auto* bytes =
        message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes,
                            message.size()) == 1;
}

bool IsPublicKeyText(std::string_view text) {
    const ErrorQueueClearer clearer;
    std::array<unsigned char, kPublicKeyBytes> publicKey{};
    return DecodeBase64Exactly(TrimBlanks(text), publicKey);
}

}  // namespace judging
