#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <variant>

// minisign's files, read as the minisign tool writes them, and its signatures checked with
// libsodium. Only the reading of the files' lines and base64 is ours; every check of a signature
// is libsodium's (crypto_sign_verify_detached, and crypto_generichash for the BLAKE2b-512 of a
// prehashed signature). Pure: bytes in, values out; callable from any thread.
//
// A public key file (`minisign -G`): an untrusted comment line, then base64 of "Ed", the 8-byte
// key number and the 32-byte Ed25519 public key.
// A signature file (`minisign -S`): an untrusted comment line; base64 of "ED" (the signature is
// of the file's BLAKE2b-512, minisign's default) or "Ed" (of the file itself, the legacy form),
// the signer's key number and the 64-byte signature; a "trusted comment: " line; base64 of the
// 64-byte global signature of the signature followed by the trusted comment.
namespace orvi::station::minisign {

using KeyNumber = std::array<std::uint8_t, 8>;

// A key's id as minisign shows it: the key number read as a little-endian 64-bit number, in 16
// upper-case hex digits.
QString key_id(const KeyNumber& number);

struct PublicKey {
    KeyNumber number{};
    std::array<std::uint8_t, 32> key{};
    QString id() const { return key_id(number); }
};

struct Signature {
    bool prehashed = true; // "ED": of the BLAKE2b-512 of the file; "Ed": of the file itself
    KeyNumber number{};
    std::array<std::uint8_t, 64> signature{};
    QByteArray trusted_comment; // after "trusted comment: ", as signed
    std::array<std::uint8_t, 64> global_signature{};
    QString id() const { return key_id(number); }
};

// Larger files than these are not minisign's (its own limits on a comment's length).
inline constexpr qsizetype MAX_PUBLIC_KEY_FILE_BYTES = 4096;
inline constexpr qsizetype MAX_SIGNATURE_FILE_BYTES = 16384;

// The key a public key file holds, or the line that says what is wrong with it.
std::variant<PublicKey, QString> parse_public_key(const QByteArray& file);
// The signature a signature file holds, or the line that says what is wrong with it.
std::variant<Signature, QString> parse_signature(const QByteArray& file);

// What libsodium says of `signature` over `message` with `key`; the caller has matched the key
// numbers. Both the signature of the message and the global signature (of the signature and its
// trusted comment) are checked.
enum class Check {
    Verified,       // both verify
    MessageChanged, // the global signature verifies, the message's does not: the message is not what was signed
    BadSignature,   // the global signature does not verify: the signature or its trusted comment was altered,
                    // or it was not made with this key
};
Check verify(const Signature& signature, const PublicKey& key, const QByteArray& message);

} // namespace orvi::station::minisign
