/*
 * Parses minisign's two text formats into fixed-size arrays and checks signatures over bytes held
 * in memory. Both parsers work alike: size limit, lines, strict base64 of an exact length,
 * algorithm letters, then copies from fixed offsets, with the first failure returned as a phrase
 * that the caller sets into its own message. The exact length is what makes the later copies stay
 * in range. Verification takes only parsed values and does not compare key numbers, which is left
 * to its caller.
 */
#include "station/minisign.h"

#include <QList>

#include <sodium.h>

#include <optional>

namespace orvi::station::minisign {

namespace {

constexpr char UNTRUSTED_PREFIX[] = "untrusted comment: ";
constexpr char TRUSTED_PREFIX[] = "trusted comment: ";

// The first `count` lines of `file`, each without its line end ("\n", or "\r\n" as an editor on
// Windows may leave); the last may lack one. Nothing when there are fewer, or when a carriage
// return stands inside one of them (minisign refuses that too).
std::optional<QList<QByteArray>> first_lines(const QByteArray& file, qsizetype count) {
    // A final line end yields one more, empty part, so "a\n" counts as two lines here and its
    // empty second line is refused later by `decode`. Lines past `count` are dropped unread.
    QList<QByteArray> lines = file.split('\n');
    if (lines.size() < count) {
        return std::nullopt;
    }
    lines.resize(count);
    for (QByteArray& line : lines) {
        if (line.endsWith('\r')) {
            // Takes off one carriage return only; a line ending in two still holds one and is
            // refused below.
            line.chop(1);
        }
        if (line.contains('\r')) {
            return std::nullopt;
        }
    }
    return lines;
}

// `text` as base64 that decodes to exactly `size` bytes, or nothing.
std::optional<QByteArray> decode(const QByteArray& text, qsizetype size) {
    // Without the abort flag Qt skips characters that are not base64, and damaged text could still
    // decode.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size) {
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

// Does no range check: `from` must hold at least `at` + N bytes, which callers ensure by decoding
// to an exact size first.
template <std::size_t N> void copy_into(std::array<std::uint8_t, N>& to, const QByteArray& from, qsizetype at) {
    for (std::size_t i = 0; i < N; ++i) {
        to[i] = static_cast<std::uint8_t>(from[at + qsizetype(i)]);
    }
}

const unsigned char* bytes_of(const QByteArray& bytes) { return reinterpret_cast<const unsigned char*>(bytes.constData()); }

void start_sodium() {
    // Idempotent and thread-safe; it fails only when the system has no source of randomness,
    // which verification does not use, but libsodium wants it called first all the same.
    static const bool started = sodium_init() >= 0;
    if (!started) {
        qFatal("libsodium could not start");
    }
}

} // namespace

QString key_id(const KeyNumber& number) {
    QString id;
    // Walks from the last byte to the first, since the number is little-endian: bytes 01 02 03 04
    // 05 06 07 08 give "0807060504030201". The width of 2 keeps leading zeros.
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
        id += QStringLiteral("%1").arg(*it, 2, 16, QLatin1Char('0'));
    }
    return id.toUpper();
}

std::variant<PublicKey, QString> parse_public_key(const QByteArray& file) {
    if (file.size() > MAX_PUBLIC_KEY_FILE_BYTES) {
        return QStringLiteral("it is too large to be a minisign public key");
    }
    const auto lines = first_lines(file, 2);
    if (!lines) {
        return QStringLiteral("it is not a minisign public key: a comment line, then the key");
    }
    // The 42 bytes are the letters at 0, the key number at 2 and the key at 10 to 41, the offsets
    // copied from below.
    const auto decoded = decode(lines->at(1).trimmed(), 2 + 8 + 32);
    if (!decoded) {
        return QStringLiteral("its second line is not a minisign public key (base64 of 42 bytes)");
    }
    if (!decoded->startsWith("Ed")) {
        return QStringLiteral("its key is not an Ed25519 key (\"Ed\"), the only kind minisign makes");
    }
    PublicKey key;
    copy_into(key.number, *decoded, 2);
    copy_into(key.key, *decoded, 10);
    return key;
}

std::variant<Signature, QString> parse_signature(const QByteArray& file) {
    if (file.size() > MAX_SIGNATURE_FILE_BYTES) {
        return QStringLiteral("it is too large to be a minisign signature");
    }
    const auto lines = first_lines(file, 4);
    if (!lines) {
        return QStringLiteral("it is not a whole minisign signature: four lines, as minisign writes them");
    }
    if (!lines->at(0).startsWith(UNTRUSTED_PREFIX)) {
        return QStringLiteral("its first line does not start with \"%1\"").arg(QLatin1String(UNTRUSTED_PREFIX));
    }
    const auto decoded = decode(lines->at(1), 2 + 8 + 64);
    if (!decoded) {
        return QStringLiteral("its second line is not a minisign signature (base64 of 74 bytes)");
    }
    Signature signature;
    // The comparison is case-sensitive, and the second letter alone decides whether `verify`
    // hashes the message first.
    if (decoded->startsWith("ED")) {
        signature.prehashed = true;
    } else if (decoded->startsWith("Ed")) {
        signature.prehashed = false;
    } else {
        return QStringLiteral("its algorithm is neither \"ED\" nor \"Ed\" (Ed25519), the only ones minisign makes");
    }
    copy_into(signature.number, *decoded, 2);
    copy_into(signature.signature, *decoded, 10);
    if (!lines->at(2).startsWith(TRUSTED_PREFIX)) {
        return QStringLiteral("its third line does not start with \"%1\"").arg(QLatin1String(TRUSTED_PREFIX));
    }
    // sizeof counts the closing null, so 18 - 1 skips the 17 characters of the prefix. The rest is
    // kept byte for byte, because the global signature covers it: trimming it would make a good
    // signature fail.
    signature.trusted_comment = lines->at(2).mid(qsizetype(sizeof TRUSTED_PREFIX) - 1);
    const auto global = decode(lines->at(3), 64);
    if (!global) {
        return QStringLiteral("its fourth line is not a minisign global signature (base64 of 64 bytes)");
    }
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

Check verify(const Signature& signature, const PublicKey& key, const QByteArray& message) {
    start_sodium();
    QByteArray signed_bytes = message;
    // The signature is then over the 64-byte unkeyed hash, not the message, so the hash takes the
    // message's place in the check below.
    if (signature.prehashed) {
        signed_bytes = QByteArray(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
        crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), crypto_generichash_BYTES_MAX,
                           bytes_of(message), static_cast<unsigned long long>(message.size()), nullptr, 0);
    }
    const bool message_verified =
        crypto_sign_verify_detached(signature.signature.data(), bytes_of(signed_bytes),
                                    static_cast<unsigned long long>(signed_bytes.size()), key.key.data()) == 0;

    // Rebuilds what the global signature was made over: the 64 raw signature bytes, then the
    // comment without its prefix.
    QByteArray commented(reinterpret_cast<const char*>(signature.signature.data()), qsizetype(signature.signature.size()));
    commented += signature.trusted_comment;
    const bool comment_verified =
        crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(commented),
                                    static_cast<unsigned long long>(commented.size()), key.key.data()) == 0;
    // Tested first, because the message's result means something only once the signature is known
    // to be this key's. An edited job leaves the global signature valid and gives MessageChanged;
    // an edited comment gives BadSignature even though the message verifies.
    if (!comment_verified) {
        return Check::BadSignature;
    }
    return message_verified ? Check::Verified : Check::MessageChanged;
}

} // namespace orvi::station::minisign
