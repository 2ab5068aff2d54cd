/*
 * Builds the Authorization value of an S3 request by hashing its canonical form and signing that
 * with a key derived from the secret, day and region.
 */
#include "s3_signature.h"

#include <QByteArrayList>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <algorithm>

static QByteArray hmac(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray s3_authorization(S3SignatureInput input)
{
    // Names must stand in sorted order in both the canonical headers and the signed list. The
    // input is a copy, so the caller's list keeps its order.
    std::sort(input.headers.begin(), input.headers.end());
    QByteArray canonical_headers;
    QByteArrayList names;
    for (const auto &[name, value] : input.headers) {
        canonical_headers += name + ":" + value.trimmed() + "\n";
        names << name;
    }
    const QByteArray signed_headers = names.join(';');
    const QByteArray canonical_request = input.method + "\n" + input.path + "\n" + input.canonical_query + "\n"
                                         + canonical_headers + "\n" + signed_headers + "\n" + input.payload_hash;
    // "20240102T030405Z" gives "20240102".
    const QByteArray day = input.amz_date.left(8);
    const QByteArray region = input.region.toUtf8();
    const QByteArray scope = day + "/" + region + "/s3/aws4_request";
    const QByteArray string_to_sign = "AWS4-HMAC-SHA256\n" + input.amz_date + "\n" + scope + "\n"
                                      + QCryptographicHash::hash(canonical_request, QCryptographicHash::Sha256).toHex();
    // Each HMAC result, as raw bytes, is the key of the next; hex comes only with the final
    // signature.
    QByteArray key = hmac("AWS4" + input.secret_key.toUtf8(), day);
    key = hmac(key, region);
    key = hmac(key, "s3");
    key = hmac(key, "aws4_request");
    return "AWS4-HMAC-SHA256 Credential=" + input.access_key.toUtf8() + "/" + scope + ",SignedHeaders=" + signed_headers
           + ",Signature=" + hmac(key, string_to_sign).toHex();
}
