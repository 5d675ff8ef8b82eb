#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// OpenSSL's key type, kept out of this header so that users need no OpenSSL headers.
struct evp_pkey_st;

namespace judging {

// Ed25519 signatures over the judge's answer line. The judge holds the private key; a client
// pins the public key, so a proxy that reads the check's token from plain HTTP still cannot
// write an answer line the client accepts. No secret is shared: the client holds nothing that
// would let anyone sign.
//
// Keys and signatures travel as standard base64 with padding (RFC 4648 section 4): a public
// key is 32 raw bytes (44 characters), a signature 64 raw bytes (88 characters). Only the one
// canonical spelling of each is accepted.
//
// Threading: the free functions keep no state of their own; a CSigningKey is only read after
// it is made, so one key may sign on several threads at once.

// An Ed25519 private key. Move-only; a moved-from key holds nothing and must not sign.
class CSigningKey {
public:
    CSigningKey(CSigningKey&&) noexcept = default;
    CSigningKey& operator=(CSigningKey&&) noexcept = default;
    ~CSigningKey();

private:
    struct Free {
        void operator()(evp_pkey_st* key) const;
    };
    explicit CSigningKey(evp_pkey_st* key) : key_(key) {}

    std::unique_ptr<evp_pkey_st, Free> key_;

    friend std::optional<CSigningKey> LoadSigningKey(const std::string&, std::string&);
    friend std::string PublicKeyBase64(const CSigningKey&);
    friend std::string SignAnswer(const CSigningKey&, std::string_view);
};

// Reads an unencrypted PEM (PKCS#8, "BEGIN PRIVATE KEY") Ed25519 private key from `path`.
// Refuses, with a line in `error` that names the file and the reason: a symbolic link, a file
// that is not a regular file, one owned by another user, one that group or others may read or
// write (the key would no longer be the judge's alone), an encrypted key (a server cannot
// answer a pass phrase prompt), and a key of another type.
std::optional<CSigningKey> LoadSigningKey(const std::string& path, std::string& error);

// Makes a new key and writes it to `path` in the form LoadSigningKey reads, created with mode
// 0600. Never replaces or follows an existing file or link there. On success
// `publicKeyBase64` gets the public key; on failure `error` says why and no file is left.
bool CreateSigningKey(const std::string& path, std::string& publicKeyBase64, std::string& error);

// The public key of `key`, 44 characters of base64.
std::string PublicKeyBase64(const CSigningKey& key);

// The signature of exactly the bytes of `message`, 88 characters of base64. Empty only when
// OpenSSL fails, which a loaded key does not make it do.
std::string SignAnswer(const CSigningKey& key, std::string_view message);

// True only when `signatureBase64` is a valid signature of exactly `message` by the key
// `publicKeyBase64`. Blanks (spaces, tabs, CR, LF) around the key are ignored, as a key
// pasted into a setting may carry them; the signature must be exact. Anything malformed is
// false; never throws.
bool VerifyAnswer(std::string_view publicKeyBase64, std::string_view message,
                  std::string_view signatureBase64) noexcept;

// True when `text`, blanks around it ignored as VerifyAnswer does, is the canonical base64
// of 32 bytes, the form of a public key. Says nothing about whether anyone holds its private
// key.
bool IsPublicKeyText(std::string_view text);

}  // namespace judging
