#pragma once

// AWS signature version 4 for S3 requests: the Authorization header of a request, from its parts.

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

struct S3SignatureInput
{
    QByteArray method;
    // The path, already percent-encoded ("/bucket/key").
    QByteArray path;
    // The query as name=value pairs, already percent-encoded, sorted, joined by "&".
    QByteArray canonical_query;
    // Every signed header, names in lower case ("host" among them).
    QList<std::pair<QByteArray, QByteArray>> headers;
    // SHA-256 of the body, hex.
    QByteArray payload_hash;
    QString access_key;
    QString secret_key;
    QString region;
    // "yyyyMMddTHHmmssZ", as the x-amz-date header holds it.
    QByteArray amz_date;
};

QByteArray s3_authorization(S3SignatureInput input);
