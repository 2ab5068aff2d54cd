#include "worker_s3.h"

#include "s3_signature.h"
#include "worker_data.h"

#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/base/origin_redirects.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

constexpr int TRANSFER_TIMEOUT_MSEC = 120000;
// What the network stack holds of a reply before it is read.
constexpr qint64 READ_BUFFER_BYTES = 1 << 20;

QByteArray sha256_hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray file_sha256_hex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("The Cloud Worker cannot read %1: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// Percent-encoding as the signature asks: everything but the unreserved characters (and "/" in
// paths).
QByteArray uri_encode(const QString &text, bool keep_slash)
{
    return QUrl::toPercentEncoding(text, keep_slash ? QByteArray("/") : QByteArray(), QByteArray());
}

// The request path of a bucket's key: exactly "/<bucket>/<key>", each part encoded on its own.
// Qt resolves "." and ".." parts of a URL's path, encoded ones too, which would send the request
// to another bucket: such parts are refused.
QByteArray object_path(const QString &bucket, const QString &key)
{
    const auto is_dots = [](const QString &part) { return part == QLatin1String(".") || part == QLatin1String(".."); };
    if (is_dots(bucket))
        throw UserError(QStringLiteral("The bucket name \"%1\" cannot be used.").arg(bucket));
    QByteArray path = "/" + uri_encode(bucket, false);
    if (key.isNull())
        return path;
    QByteArrayList parts;
    for (const QString &part : key.split(QLatin1Char('/'))) {
        if (is_dots(part))
            throw UserError(QStringLiteral("The key \"%1\" cannot be used: a key may not hold \".\" or \"..\" "
                                           "between slashes.").arg(key));
        parts << uri_encode(part, false);
    }
    return path + "/" + parts.join('/');
}

// The data files of a folder listing: the endings the worker reads.
bool is_data_key(const QString &key)
{
    return local_file_type(key) != LocalFileType::Unknown && local_file_type(key) != LocalFileType::Worksheet;
}

QString s3_error_text(const QByteArray &body)
{
    QXmlStreamReader xml(body);
    QString code;
    QString message;
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("Code"))
            code = xml.readElementText();
        else if (xml.name() == QLatin1String("Message"))
            message = xml.readElementText();
    }
    if (message.isEmpty())
        return code;
    return code.isEmpty() ? message : code + QStringLiteral(": ") + message;
}

} // namespace

S3Client::S3Client(const S3ConnConf &conf)
    : _region(conf.aws_region.trimmed().isEmpty() ? QStringLiteral("us-east-1") : conf.aws_region.trimmed()),
      _bucket(conf.s3_bucket.trimmed()),
      _access_key(conf.aws_access_key_id.trimmed()),
      _secret_key(conf.aws_secret_access_key),
      _session_token(conf.aws_session_token)
{
    if (const OPResult valid = conf.validate(); !valid.success)
        throw UserError(valid.msg);
    if (!conf.s3_endpoint_url.trimmed().isEmpty()) {
        const QUrl url(conf.s3_endpoint_url.trimmed());
        _endpoint = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                        .toString(QUrl::FullyEncoded);
        _path_style = true;
    } else {
        _endpoint = QStringLiteral("https://s3.%1.amazonaws.com").arg(_region);
        _path_style = true;
    }
}

QByteArray S3Client::Reply::header(const QByteArray &name) const
{
    for (const auto &[given, value] : headers) {
        if (given.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

S3Client::Reply S3Client::_send(const QByteArray &method, const QString &key,
                                const QList<std::pair<QString, QString>> &query, const QString &body_path,
                                const QByteArray &body, const QString &out_path,
                                const QList<std::pair<QByteArray, QByteArray>> &extra, const QList<int> &accepted,
                                const std::optional<Span> &span) const
{
    const QByteArray path = object_path(_bucket, key);
    QList<std::pair<QByteArray, QByteArray>> encoded_query;
    for (const auto &[name, value] : query)
        encoded_query.append({uri_encode(name, false), uri_encode(value, false)});
    std::sort(encoded_query.begin(), encoded_query.end());
    QByteArrayList query_parts;
    for (const auto &[name, value] : encoded_query)
        query_parts << name + "=" + value;
    const QByteArray canonical_query = query_parts.join('&');

    QUrl url(_endpoint);
    const QByteArray host = url.port() > 0 ? url.host().toUtf8() + ":" + QByteArray::number(url.port())
                                           : url.host().toUtf8();
    const QUrl target = QUrl::fromEncoded(_endpoint.toUtf8() + path + (canonical_query.isEmpty() ? QByteArray() : "?" + canonical_query),
                                          QUrl::StrictMode);
    // What Qt sends must be the path signed and meant, never one it resolved to elsewhere.
    if (target.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded).toUtf8() != path)
        throw UserError(QStringLiteral("The key \"%1\" of bucket \"%2\" cannot be sent as it is.").arg(key, _bucket));

    const QByteArray payload_hash = body_path.isEmpty() ? sha256_hex(body) : file_sha256_hex(body_path);
    const QByteArray amz_date = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();

    QNetworkRequest request(target);
    request.setTransferTimeout(TRANSFER_TIMEOUT_MSEC);
    QList<std::pair<QByteArray, QByteArray>> headers{{"host", host},
                                                     {"x-amz-content-sha256", payload_hash},
                                                     {"x-amz-date", amz_date}};
    if (!_session_token.isEmpty())
        headers.append({"x-amz-security-token", _session_token.toUtf8()});
    for (const auto &[name, value] : headers) {
        if (name != "host")
            request.setRawHeader(name, value);
    }
    for (const auto &[name, value] : extra)
        request.setRawHeader(name, value);
    // Without keys the request goes unsigned (public buckets).
    if (!_access_key.isEmpty())
        request.setRawHeader("Authorization", s3_authorization({method, path, canonical_query, headers, payload_hash,
                                                                _access_key, _secret_key, _region, amz_date}));

    QNetworkAccessManager network;
    QFile upload;
    QNetworkReply *reply = nullptr;
    if (!body_path.isEmpty()) {
        upload.setFileName(body_path);
        if (!upload.open(QIODevice::ReadOnly))
            throw UserError(QStringLiteral("The Cloud Worker cannot read the file to upload: %1").arg(upload.errorString()));
        request.setHeader(QNetworkRequest::ContentLengthHeader, upload.size());
        reply = origin_redirects::send(network, request, method, &upload);
    } else if (!body.isEmpty() || method == "PUT" || method == "POST") {
        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
        reply = origin_redirects::send(network, request, method, body);
    } else {
        reply = origin_redirects::send(network, request, method, static_cast<QIODevice *>(nullptr));
    }
    std::unique_ptr<QNetworkReply> owner(reply);

    // The body is read as it arrives, never held whole by the network stack: a download goes
    // into a temporary name beside its target, a range keeps its bytes only, anything else a
    // bounded amount.
    reply->setReadBufferSize(READ_BUFFER_BYTES);
    std::unique_ptr<QSaveFile> out;
    if (!out_path.isEmpty()) {
        out = std::make_unique<QSaveFile>(out_path);
        if (!out->open(QIODevice::WriteOnly))
            throw UserError(QStringLiteral("The Cloud Worker cannot write: %1").arg(out->errorString()));
    }
    Reply result;
    bool write_failed = false;
    bool too_long = false;
    qint64 received = 0; // bytes of the body so far
    const auto take = [&] {
        const QByteArray chunk = reply->read(READ_BUFFER_BYTES);
        if (chunk.isEmpty() || result.cut)
            return;
        // The status and headers as they came: a reply stopped here keeps none.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (received == 0) {
            result.status = status;
            result.headers = reply->rawHeaderPairs();
        }
        const bool ok = status >= 200 && status < 300;
        const qint64 at = received;
        received += chunk.size();
        if (out && ok) {
            write_failed = write_failed || out->write(chunk) != chunk.size();
            return;
        }
        qint64 from = 0;
        qint64 to = MAX_BODY_BYTES;
        if (span && ok) {
            // A server that ignores the range sends the object from its start.
            from = status == 206 ? 0 : span->offset;
            to = from + span->size;
        } else if (!ok) {
            // An error's text is at its start.
            to = 64 * 1024;
        }
        const qint64 keep_from = std::max(at, from);
        const qint64 keep_to = std::min(received, to);
        if (keep_to > keep_from)
            result.body.append(chunk.constData() + (keep_from - at), keep_to - keep_from);
        if (received >= to) {
            too_long = ok && !span && received > to;
            result.cut = true;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        while (reply->bytesAvailable() > 0 && !result.cut)
            take();
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    while (reply->bytesAvailable() > 0 && !result.cut)
        take();

    if (!result.cut) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.headers = reply->rawHeaderPairs();
    }
    const bool ok = result.status >= 200 && result.status < 300;
    const QString where = key.isEmpty() ? QStringLiteral("bucket \"%1\"").arg(_bucket)
                                        : QStringLiteral("\"%1\" in bucket \"%2\"").arg(key, _bucket);
    // The signature and the session token go to the named server only.
    if (const QString refused = origin_redirects::refusal(*reply); !refused.isEmpty())
        throw UserError(QStringLiteral("The request for %1 was stopped: %2").arg(where, refused));
    if (result.status == 0)
        throw UserError(QStringLiteral("The S3 server could not be reached for %1: %2").arg(where, reply->errorString()));
    if (too_long)
        throw UserError(QStringLiteral("The S3 server sent more than %1 MB for %2.").arg(MAX_BODY_BYTES >> 20).arg(where));
    if (!ok && accepted.contains(result.status))
        return result;
    if (!ok) {
        QString text = s3_error_text(result.body);
        // A HEAD's refusal has no body: the status's own words say why.
        if (text.isEmpty())
            text = result.status == 403 ? QStringLiteral("AccessDenied: access denied")
                                        : reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        throw UserError(QStringLiteral("S3 refused the request for %1 (HTTP %2)%3")
                            .arg(where, QString::number(result.status), text.isEmpty() ? QString() : QStringLiteral(": ") + text));
    }
    // A body that ends before its announced length, the connection dropped on the way, is not
    // the object: a download would keep its first part as if it were all of it.
    if (ok && !result.cut && method != "HEAD") {
        bool known = false;
        qint64 expected = reply->rawHeader("Content-Length").toLongLong(&known);
        // A range holds no more than the object has after its start: some servers announce a
        // byte for the range of an empty object ("bytes 0-0/0") and send none.
        const QByteArray range = reply->rawHeader("Content-Range");
        if (result.status == 206 && range.startsWith("bytes ") && range.contains('/')) {
            const QList<QByteArray> span_total = range.mid(6).split('/');
            const QList<QByteArray> first_last = span_total.value(0).split('-');
            bool first_ok = false, last_ok = false, total_ok = false;
            const qint64 first = first_last.value(0).toLongLong(&first_ok), last = first_last.value(1).toLongLong(&last_ok);
            const qint64 total = span_total.value(1).toLongLong(&total_ok);
            if (first_ok && last_ok && total_ok) {
                expected = std::max<qint64>(0, std::min(last, total - 1) - first + 1);
                known = true;
            }
        }
        known = known && reply->rawHeader("Content-Encoding").isEmpty(); // unpacked on the way otherwise
        const bool short_body = known && received < expected;
        if (short_body || (reply->error() != QNetworkReply::NoError && !known)) {
            const QString reason = short_body ? QStringLiteral("%1 of %2 bytes came").arg(received).arg(expected) : reply->errorString();
            throw UserError(QStringLiteral("The S3 server's answer for %1 broke off (%2); nothing of it was kept.").arg(where, reason));
        }
    }
    if (out) {
        if (write_failed || !out->commit())
            throw UserError(QStringLiteral("The Cloud Worker could not store %1: %2").arg(where, out->errorString()));
    }
    return result;
}

S3Client::Listing S3Client::list(const QString &prefix, const QString &delimiter, int max_keys,
                                 const std::optional<QString> &continuation_token) const
{
    QList<std::pair<QString, QString>> query{{QStringLiteral("list-type"), QStringLiteral("2")},
                                             {QStringLiteral("max-keys"), QString::number(std::clamp(max_keys, 1, 1000))},
                                             {QStringLiteral("prefix"), prefix}};
    if (!delimiter.isEmpty())
        query.append({QStringLiteral("delimiter"), delimiter});
    if (continuation_token && !continuation_token->isEmpty())
        query.append({QStringLiteral("continuation-token"), *continuation_token});
    const Reply reply = _send("GET", QString(), query);

    Listing listing;
    QXmlStreamReader xml(reply.body);
    bool truncated = false;
    QString next;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("ListBucketResult"))
        throw UserError(QStringLiteral("The S3 server sent a listing that cannot be read."));
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("Contents")) {
            Object object;
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("Key"))
                    object.key = xml.readElementText();
                else if (xml.name() == QLatin1String("Size"))
                    object.size = xml.readElementText().toLongLong();
                else if (xml.name() == QLatin1String("LastModified"))
                    object.last_modified = xml.readElementText();
                else
                    xml.skipCurrentElement();
            }
            listing.objects << object;
        } else if (xml.name() == QLatin1String("CommonPrefixes")) {
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("Prefix"))
                    listing.prefixes << xml.readElementText();
                else
                    xml.skipCurrentElement();
            }
        } else if (xml.name() == QLatin1String("IsTruncated")) {
            truncated = xml.readElementText() == QLatin1String("true");
        } else if (xml.name() == QLatin1String("NextContinuationToken")) {
            next = xml.readElementText();
        } else {
            xml.skipCurrentElement();
        }
    }
    if (xml.hasError())
        throw UserError(QStringLiteral("The S3 server sent a listing that cannot be read: %1").arg(xml.errorString()));
    if (truncated && !next.isEmpty())
        listing.next_token = next;
    return listing;
}

QList<S3Client::Object> S3Client::list_all(const QString &prefix) const
{
    QList<Object> all;
    std::optional<QString> token;
    do {
        Listing page = list(prefix, QString(), 1000, token);
        all << page.objects;
        token = page.next_token;
    } while (token);
    return all;
}

void S3Client::get_to_file(const QString &key, const QString &path) const
{
    _send("GET", key, {}, {}, {}, path);
}

void S3Client::put_file(const QString &key, const QString &path) const
{
    _send("PUT", key, {}, path);
}

void S3Client::put_bytes(const QString &key, const QByteArray &bytes) const
{
    _send("PUT", key, {}, {}, bytes);
}

void S3Client::remove(const QString &key) const
{
    _send("DELETE", key, {});
}

// An entity tag as it is compared: without its quotes.
static QString plain_etag(const QByteArray &etag)
{
    return QString::fromLatin1(etag).remove(QLatin1Char('"'));
}

// The text of the first element `name` of an XML answer.
static QString xml_element(const QByteArray &body, const QString &name)
{
    QXmlStreamReader xml(body);
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == name)
            return xml.readElementText();
    }
    return {};
}

std::optional<S3Client::Head> S3Client::head(const QString &key) const
{
    const Reply reply = _send("HEAD", key, {}, {}, {}, {}, {}, {404});
    if (reply.status == 404)
        return std::nullopt;
    Head head;
    head.size = reply.header("Content-Length").toLongLong();
    const QDateTime modified = QDateTime::fromString(QString::fromLatin1(reply.header("Last-Modified")), Qt::RFC2822Date);
    head.last_modified = modified.isValid() ? modified.toUTC().toString(Qt::ISODate) : QString();
    head.etag = plain_etag(reply.header("ETag"));
    return head;
}

S3Client::Range S3Client::get_range(const QString &key, qint64 offset, qint64 size, const QString &etag) const
{
    // Never the whole object: at most what a range may hold.
    const Span span{offset, std::clamp<qint64>(size, 1, MAX_RANGE_BYTES)};
    QList<std::pair<QByteArray, QByteArray>> extra{
        {"Range", "bytes=" + QByteArray::number(offset) + "-" + QByteArray::number(offset + span.size - 1)}};
    if (!etag.isEmpty())
        extra.append({"If-Match", "\"" + etag.toLatin1() + "\""});
    // An empty object has no range to give: 416, and it is asked for without one, read as far
    // as the range would go all the same.
    Reply reply = _send("GET", key, {}, {}, {}, {}, extra, {416}, span);
    if (reply.status == 416 && offset == 0)
        reply = _send("GET", key, {}, {}, {}, {}, {}, {}, span);
    else if (reply.status == 416)
        throw UserError(QStringLiteral("\"%1\" in bucket \"%2\" is shorter than it was when the transfer began.")
                            .arg(key, _bucket));
    Range range;
    range.bytes = reply.body;
    range.etag = plain_etag(reply.header("ETag"));
    // "bytes 0-1023/4096": the whole size follows the slash. A whole object (200) says its size
    // in its length, or by its end when it was read to the end.
    const QByteArray content_range = reply.header("Content-Range");
    const qsizetype slash = content_range.lastIndexOf('/');
    bool known = true;
    if (reply.status == 206)
        range.total_size = slash >= 0 ? content_range.mid(slash + 1).toLongLong(&known) : -1;
    else if (!reply.header("Content-Length").isEmpty())
        range.total_size = reply.header("Content-Length").toLongLong(&known);
    else if (!reply.cut && reply.status == 200)
        range.total_size = offset + reply.body.size();
    else
        known = false;
    if (!known || range.total_size < 0 || range.total_size < offset + range.bytes.size())
        throw UserError(QStringLiteral("The S3 server did not say the size of \"%1\" in bucket \"%2\".").arg(key, _bucket));
    if (!etag.isEmpty() && !range.etag.isEmpty() && range.etag != etag)
        throw UserError(QStringLiteral("\"%1\" in bucket \"%2\" was written while it was read; nothing was kept.")
                            .arg(key, _bucket));
    return range;
}

QString S3Client::start_multipart(const QString &key) const
{
    const Reply reply = _send("POST", key, {{QStringLiteral("uploads"), QString()}});
    const QString upload_id = xml_element(reply.body, QStringLiteral("UploadId"));
    if (upload_id.isEmpty())
        throw UserError(QStringLiteral("The S3 server opened no upload for \"%1\" in bucket \"%2\".").arg(key, _bucket));
    return upload_id;
}

QString S3Client::put_part(const QString &key, const QString &upload_id, int part_number, const QByteArray &bytes) const
{
    const Reply reply = _send("PUT", key, {{QStringLiteral("partNumber"), QString::number(part_number)},
                                           {QStringLiteral("uploadId"), upload_id}},
                              {}, bytes);
    const QString etag = plain_etag(reply.header("ETag"));
    if (etag.isEmpty())
        throw UserError(QStringLiteral("The S3 server did not confirm part %1 of \"%2\" in bucket \"%3\".")
                            .arg(QString::number(part_number), key, _bucket));
    return etag;
}

void S3Client::complete_multipart(const QString &key, const QString &upload_id, const QStringList &part_etags) const
{
    QByteArray body = "<CompleteMultipartUpload>";
    for (qsizetype i = 0; i < part_etags.size(); ++i)
        body += "<Part><PartNumber>" + QByteArray::number(i + 1) + "</PartNumber><ETag>\""
                + part_etags[i].toHtmlEscaped().toUtf8() + "\"</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    const Reply reply = _send("POST", key, {{QStringLiteral("uploadId"), upload_id}}, {}, body);
    // The service may refuse inside a success: the answer then is an error document.
    if (reply.body.contains("<Error>")) {
        const QString text = s3_error_text(reply.body);
        throw UserError(QStringLiteral("S3 refused to complete \"%1\" in bucket \"%2\": %3").arg(key, _bucket, text));
    }
}

void S3Client::abort_multipart(const QString &key, const QString &upload_id) const
{
    _send("DELETE", key, {{QStringLiteral("uploadId"), upload_id}});
}

// --- the worker's requests -------------------------------------------------------------------------

namespace worker_s3 {

namespace {

// --- open multipart uploads, recorded --------------------------------------------------------------

struct LeftUpload
{
    QString record_path;
    QString key;
    QString upload_id;
    std::shared_ptr<S3ConnConf> conf; // without its secrets
};

struct UploadRecords
{
    QMutex mutex;
    QString folder;
    // Left by killed workers, waiting for a request that brings their bucket's keys.
    QList<LeftUpload> waiting;
};

UploadRecords &upload_records()
{
    static UploadRecords records;
    return records;
}

// One upload's record: the upload id's digest names it, the process that opened it leads.
QString record_name(const QString &upload_id)
{
    return QStringLiteral("%1-%2.json")
        .arg(QCoreApplication::applicationPid())
        .arg(QString::fromLatin1(QCryptographicHash::hash(upload_id.toUtf8(), QCryptographicHash::Sha256).toHex().left(32)));
}

// The server and account an upload lives on: what a request's connection must share with it.
QStringList bucket_identity(const S3ConnConf &conf)
{
    return {conf.s3_endpoint_url.trimmed(), conf.aws_region.trimmed(), conf.s3_bucket.trimmed(),
            conf.aws_access_key_id.trimmed()};
}

void record_upload(const S3ConnConf &conf, const QString &key, const QString &upload_id)
{
    UploadRecords &records = upload_records();
    QMutexLocker lock(&records.mutex);
    if (records.folder.isEmpty() || !QDir().mkpath(records.folder))
        return;
    QJsonObject record{{QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())},
                       {QStringLiteral("key"), key},
                       {QStringLiteral("upload_id"), upload_id},
                       {QStringLiteral("conn_conf"), conf.to_json(false)}};
    QSaveFile file(QDir(records.folder).filePath(record_name(upload_id)));
    if (file.open(QIODevice::WriteOnly)) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
        file.commit();
    }
}

void forget_upload(const QString &upload_id)
{
    UploadRecords &records = upload_records();
    QMutexLocker lock(&records.mutex);
    if (!records.folder.isEmpty())
        QFile::remove(QDir(records.folder).filePath(record_name(upload_id)));
}

// Aborts a left upload with `conf`'s keys; its record goes unless the server refused.
void abort_left(const LeftUpload &left, const S3ConnConf &conf)
{
    bool gone = true;
    try {
        S3Client(conf).abort_multipart(left.key, left.upload_id);
    } catch (const UserError &e) {
        // Unknown to the server: completed or aborted already.
        gone = e.message().contains(QLatin1String("(HTTP 404)"));
    }
    if (gone)
        QFile::remove(left.record_path);
}

// A request's connection with its keys: the uploads left open on its bucket are aborted first.
void abort_left_uploads_of(const S3ConnConf &conf)
{
    UploadRecords &records = upload_records();
    QList<LeftUpload> due;
    {
        QMutexLocker lock(&records.mutex);
        if (records.waiting.isEmpty())
            return;
        const QStringList identity = bucket_identity(conf);
        records.waiting.removeIf([&](const LeftUpload &left) {
            if (bucket_identity(*left.conf) != identity)
                return false;
            due << left;
            return true;
        });
    }
    for (const LeftUpload &left : std::as_const(due))
        abort_left(left, conf);
}

QString last_part(const QString &key)
{
    return key.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty);
}

// The data keys a configuration names: its keys, with each folder ("a/") standing for the data
// files under it.
QList<S3Client::Object> data_objects(const S3Client &client, const S3ConnConf &conf)
{
    QList<S3Client::Object> objects;
    for (const QString &key : conf.s3_keys) {
        if (key.isEmpty() || key.endsWith(QLatin1Char('/'))) {
            for (const S3Client::Object &object : client.list_all(key)) {
                if (is_data_key(object.key))
                    objects << object;
            }
        } else {
            objects << S3Client::Object{key, 0, {}};
        }
    }
    if (objects.isEmpty())
        throw UserError(conf.s3_keys.isEmpty() ? QStringLiteral("Please choose a key of the bucket.")
                                               : QStringLiteral("\"%1\" holds no data files the Cloud Worker reads.")
                                                     .arg(conf.s3_keys.join(QStringLiteral(", "))));
    for (const S3Client::Object &object : std::as_const(objects)) {
        if (!is_data_key(object.key))
            throw UserError(QStringLiteral("\"%1\" is not a file the Cloud Worker reads (CSV, Excel, JSON, Parquet or CSV parts).")
                                .arg(object.key));
    }
    return objects;
}

} // namespace

QStringList fetch(const S3ConnConf &conf, const QString &scratch)
{
    const S3Client client(conf);
    QStringList paths;
    int n = 0;
    for (const S3Client::Object &object : data_objects(client, conf)) {
        // Numbered names keep two keys of one name apart; the ending keeps the format.
        const QString path = QDir(scratch).filePath(QStringLiteral("%1-%2").arg(++n).arg(last_part(object.key)));
        client.get_to_file(object.key, path);
        paths << path;
    }
    return paths;
}

QJsonObject list(const S3ConnConf &conf, const GetObjectStorageMetaRequest &request)
{
    abort_left_uploads_of(conf);
    const S3Client client(conf);
    const QString &prefix = request.prefix;
    const S3Client::Listing listing =
        client.list(prefix, QStringLiteral("/"), std::max(1, request.max_size), request.starting_token);
    GetObjectStorageMetaPageResponse answer;
    answer.op_result = OPResult::ok();
    for (const QString &folder : listing.prefixes) {
        ObjectStorageMeta meta;
        meta.name = last_part(folder);
        meta.key = folder;
        meta.prefix = prefix;
        meta.is_folder = true;
        answer.meta_list << meta;
    }
    for (const S3Client::Object &object : listing.objects) {
        // The marker object of the listed folder itself, and of folders listed already.
        if (object.key == prefix || listing.prefixes.contains(object.key))
            continue;
        ObjectStorageMeta meta;
        meta.name = last_part(object.key);
        meta.key = object.key;
        meta.prefix = prefix;
        meta.is_folder = object.key.endsWith(QLatin1Char('/'));
        meta.size = object.size;
        meta.last_modified = object.last_modified;
        answer.meta_list << meta;
    }
    answer.next_token = listing.next_token;
    return answer.to_json();
}

QJsonObject create_folder(const S3ConnConf &conf, const CreateFolderRequest &request)
{
    QString key = request.full_path.trimmed();
    if (key.isEmpty() || key == QLatin1String("/"))
        return worker_data::result_answer(OPResult::fail(QStringLiteral("Please enter the folder's name.")));
    if (!key.endsWith(QLatin1Char('/')))
        key += QLatin1Char('/');
    // A bucket has no folders: an empty object named like one stands for it.
    S3Client(conf).put_bytes(key, {});
    return worker_data::result_answer(OPResult::ok(QStringLiteral("Folder created.")));
}

QJsonObject delete_keys(const S3ConnConf &conf, const DeleteKeysRequest &request)
{
    const S3Client client(conf);
    for (const QString &key : request.keys) {
        if (key.isEmpty())
            return worker_data::result_answer(OPResult::fail(QStringLiteral("The whole bucket cannot be deleted.")));
        if (key.endsWith(QLatin1Char('/'))) {
            const QList<S3Client::Object> inside = client.list_all(key);
            const bool only_marker = inside.isEmpty() || (inside.size() == 1 && inside.first().key == key);
            if (!request.delete_sub_keys && !only_marker)
                return worker_data::result_answer(OPResult::fail(QStringLiteral("The folder \"%1\" is not empty.").arg(key)));
            for (const S3Client::Object &object : inside)
                client.remove(object.key);
        } else {
            client.remove(key);
        }
    }
    return worker_data::result_answer(OPResult::ok(QStringLiteral("Deleted.")));
}

namespace {

// Line ends a text piece holds: at least this many beyond the rows shown, so that the reader
// types its columns from as many records as it would in the whole object.
constexpr qint64 TYPED_RECORDS = 20480;
constexpr qint64 FIRST_PIECE_BYTES = 1 << 20;
// The largest first piece of a key held in memory; beyond it the key is read through a file.
constexpr qint64 MAX_PIECE_BYTES = S3Client::MAX_RANGE_BYTES;

struct KeyHead
{
    DataFrame::Ptr df;
    FileReadStats stats;
    qint64 object_size = 0;
    bool whole = true;
};

// The first `rows` rows of a data key, read from as few of its bytes as they need: a CSV key's
// first bytes up to a line end (more while the piece holds too few records), any other key
// whole. The piece lands in `path`.
KeyHead read_head(const S3Client &client, const QString &key, const QString &path, const LocalReadOptions &options,
               qint64 rows)
{
    LocalReadOptions top = options;
    top.sampling_technique = QStringLiteral("Top");
    KeyHead head;
    // The whole key, through a file.
    const auto read_whole = [&] {
        client.get_to_file(key, path);
        head.object_size = QFileInfo(path).size();
        head.whole = true;
        top.rows = rows;
        head.df = read_local_file(path, top, &head.stats);
        return head;
    };
    if (local_file_type(key) != LocalFileType::Csv)
        return read_whole();
    QByteArray bytes;
    QString etag;
    qint64 want = FIRST_PIECE_BYTES;
    while (true) {
        const S3Client::Range range = client.get_range(key, bytes.size(), want - bytes.size(), etag);
        bytes += range.bytes;
        etag = range.etag;
        head.object_size = range.total_size;
        head.whole = bytes.size() >= head.object_size || range.bytes.isEmpty();
        const bool wide = bytes.startsWith("\xff\xfe") || bytes.startsWith("\xfe\xff");
        const qint64 lines = bytes.count('\n');
        const qint64 needed = std::max(rows, TYPED_RECORDS) + 1;
        // Text of two bytes a character is read whole: a cut there splits a character.
        if (!head.whole && wide)
            return read_whole();
        if (!head.whole && lines < needed) {
            // As many bytes as the lines so far say the records need, and a quarter more.
            want = lines > 0 ? std::max(want * 2, qint64(double(bytes.size()) * double(needed) / double(lines) * 1.25))
                             : want * 4;
            // Pieces that large are not held in memory.
            if (want > MAX_PIECE_BYTES)
                return read_whole();
            continue;
        }
        QFile file(path);
        const qsizetype end = head.whole ? bytes.size() : bytes.lastIndexOf('\n') + 1;
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes.constData(), end) != end)
            throw UserError(QStringLiteral("The Cloud Worker has no room for the preview."));
        file.close();
        // A cut piece ends in a record that may be cut inside a quoted value: one more row is read
        // than is shown, so that no shown row is the cut one.
        top.rows = head.whole ? rows : rows + 1;
        try {
            head.df = read_local_file(path, top, &head.stats);
            if (head.whole || head.df->row_count() > rows) {
                if (!head.whole)
                    head.df = head.df->head(rows);
                return head;
            }
        } catch (const UserError &) {
            if (head.whole)
                throw;
        }
        want = std::max<qint64>(want * 4, bytes.size() + 1);
        if (want > MAX_PIECE_BYTES)
            return read_whole();
    }
}

} // namespace

QJsonObject preview(const S3ConnConf &conf)
{
    QTemporaryDir scratch(QDir(worker_data::scratch_folder()).filePath(QStringLiteral("s3-XXXXXX")));
    if (!scratch.isValid())
        return worker_data::result_answer(OPResult::fail(QStringLiteral("The Cloud Worker has no room for the preview.")));
    FileReadStats stats;
    const LocalReadOptions options = worker_data::read_options(conf, /*preview=*/true);
    const bool top = options.sampling_technique.compare(QLatin1String("top"), Qt::CaseInsensitive) == 0 && options.rows
                     && *options.rows > 0;
    if (!top) {
        // Rows from anywhere in the data: every key is read.
        const DataFrame::Ptr df = worker_data::read_files(fetch(conf, scratch.path()), conf, /*preview=*/true, &stats);
        return worker_data::preview_answer(*df, stats);
    }
    // The first rows: the first keys' first bytes; the other keys are counted by their size.
    const S3Client client(conf);
    const qint64 wanted = *options.rows;
    std::vector<DataFrame::Ptr> parts;
    qint64 rows = 0;
    qint64 read_rows = 0;  // rows counted or estimated in the keys read
    qint64 read_bytes = 0; // their size
    qint64 unread_bytes = 0;
    stats.total_rows_exact = true;
    int n = 0;
    for (const S3Client::Object &object : data_objects(client, conf)) {
        if (rows >= wanted) {
            const qint64 size = object.size > 0 ? object.size : client.head(object.key).value_or(S3Client::Head{}).size;
            unread_bytes += size;
            stats.total_size_in_bytes += size;
            stats.total_rows_exact = false;
            continue;
        }
        const QString path = QDir(scratch.path()).filePath(QStringLiteral("%1-%2").arg(++n).arg(last_part(object.key)));
        KeyHead head = read_head(client, object.key, path, options, wanted - rows);
        rows += head.df->row_count();
        parts.push_back(head.df);
        stats.total_size_in_bytes += head.object_size;
        read_bytes += head.object_size;
        qint64 counted = head.stats.total_rows;
        bool exact = head.stats.total_rows_exact;
        if (!head.whole) {
            // Rows of the piece, scaled to the whole key.
            const qint64 piece = QFileInfo(path).size();
            counted = counted < 0 || piece <= 0 ? -1 : qint64(double(counted) * double(head.object_size) / double(piece));
            exact = false;
        }
        if (counted < 0) {
            read_rows = -1;
            stats.total_rows_exact = false;
        } else if (read_rows >= 0) {
            read_rows += counted;
        }
        stats.total_rows_exact = stats.total_rows_exact && exact;
    }
    if (read_rows >= 0)
        stats.total_rows = read_bytes > 0 && unread_bytes > 0
                               ? read_rows + qint64(double(read_rows) * double(unread_bytes) / double(read_bytes))
                               : read_rows;
    const DataFrame::Ptr df = parts.size() == 1 ? parts.front() : concat_rows(parts);
    stats.sample_rows = df->row_count();
    return worker_data::preview_answer(*df, stats);
}

QJsonObject export_frame(const DataFrame &df, const S3ConnConf &conf)
{
    if (conf.s3_keys.size() != 1 || conf.s3_keys.first().trimmed().isEmpty() || conf.s3_keys.first().endsWith(QLatin1Char('/')))
        return worker_data::result_answer(OPResult::fail(QStringLiteral("Please name one key to write the data to.")));
    const QString key = conf.s3_keys.first();
    const S3Client client(conf);
    QTemporaryDir scratch(QDir(worker_data::scratch_folder()).filePath(QStringLiteral("s3-XXXXXX")));
    if (!scratch.isValid())
        return worker_data::result_answer(OPResult::fail(QStringLiteral("The Cloud Worker has no room for the export.")));
    // The key's ending picks the format, as for a file.
    const QString path = QDir(scratch.path()).filePath(last_part(key));
    ::export_frame(df, path);
    client.put_file(key, path);
    return worker_data::result_answer(OPResult::ok(QStringLiteral("Data exported to s3://%1/%2").arg(conf.s3_bucket, key)));
}

// A key a transfer writes: one whole key of the bucket, never a folder's marker or the top.
static QString target_key(const QString &key)
{
    if (key.isEmpty() || key.startsWith(QLatin1Char('/')) || key.endsWith(QLatin1Char('/')))
        throw UserError(QStringLiteral("\"%1\" cannot be written as a key of the bucket.").arg(key));
    return key;
}

QJsonObject file_status(const S3ConnConf &conf, const GetFileStatusRequest &request)
{
    abort_left_uploads_of(conf);
    const S3Client client(conf);
    GetFileStatusResponse answer;
    answer.op_result = OPResult::ok();
    QString key = request.path;
    while (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    if (!key.isEmpty()) {
        if (const std::optional<S3Client::Head> head = client.head(key)) {
            answer.exists = true;
            answer.size = head->size;
            answer.modified = head->last_modified;
            return answer.to_json();
        }
    }
    // A folder is the keys below it; the listing also tells a missing bucket from a missing key.
    const QString prefix = key.isEmpty() ? QString() : key + QLatin1Char('/');
    const S3Client::Listing below = client.list(prefix, QStringLiteral("/"), 1);
    answer.exists = key.isEmpty() || !below.objects.isEmpty() || !below.prefixes.isEmpty();
    answer.is_dir = answer.exists;
    if (!answer.exists)
        answer.op_result = OPResult::fail(QStringLiteral("There is no key \"%1\" in bucket \"%2\".").arg(key, client.bucket()));
    return answer.to_json();
}

QJsonObject read_range(const S3ConnConf &conf, const S3ReadRangeRequest &request, QByteArray *data)
{
    if (!data)
        return worker_data::result_answer(OPResult::fail(QStringLiteral("This connection cannot carry a file's data.")));
    if (request.offset < 0)
        return worker_data::result_answer(OPResult::fail(QStringLiteral("The read asked for bytes before the object.")));
    const S3Client client(conf);
    // A read of no size, as one of more, gets what a part holds: never the whole object.
    const qint64 size = request.size <= 0 ? MAX_PART_BYTES : std::min(request.size, MAX_PART_BYTES);
    const S3Client::Range range = client.get_range(request.key, request.offset, size, request.etag);
    S3ReadRangeResponse answer;
    answer.op_result = OPResult::ok();
    answer.total_size = range.total_size;
    answer.etag = range.etag;
    answer.chunk = range.bytes;
    *data = answer.data();
    return answer.to_json();
}

QString part_too_large_text()
{
    return QStringLiteral("A part of an upload to a bucket holds at most %1 MB.").arg(MAX_PART_BYTES >> 20);
}

QJsonObject write_part(const S3ConnConf &conf, const S3WritePartRequest &request)
{
    abort_left_uploads_of(conf);
    const S3Client client(conf);
    const QString key = target_key(request.key);
    if (request.chunk.size() > MAX_PART_BYTES)
        return worker_data::result_answer(OPResult::fail(part_too_large_text()));
    S3WritePartResponse answer;
    answer.op_result = OPResult::ok();
    if (request.upload_id.isEmpty()) {
        client.put_bytes(key, request.chunk);
        return answer.to_json();
    }
    if (request.part_number < 1 || request.part_number > 10000)
        return worker_data::result_answer(OPResult::fail(QStringLiteral("A part's number lies between 1 and 10000.")));
    answer.etag = client.put_part(key, request.upload_id, int(request.part_number), request.chunk);
    return answer.to_json();
}

QJsonObject multipart(const S3ConnConf &conf, const S3MultipartRequest &request)
{
    abort_left_uploads_of(conf);
    const S3Client client(conf);
    const QString key = target_key(request.key);
    S3MultipartResponse answer;
    answer.op_result = OPResult::ok();
    if (request.action == S3MultipartRequest::START) {
        answer.upload_id = client.start_multipart(key);
        record_upload(conf, key, answer.upload_id);
    } else if (request.action == S3MultipartRequest::COMPLETE) {
        client.complete_multipart(key, request.upload_id, request.part_etags);
        forget_upload(request.upload_id);
    } else if (request.action == S3MultipartRequest::ABORT) {
        client.abort_multipart(key, request.upload_id);
        forget_upload(request.upload_id);
    } else
        return worker_data::result_answer(OPResult::fail(QStringLiteral("\"%1\" is no step of an upload.").arg(request.action)));
    return answer.to_json();
}

void set_upload_records_folder(const QString &folder)
{
    UploadRecords &records = upload_records();
    QMutexLocker lock(&records.mutex);
    records.folder = folder;
}

void abort_left_uploads()
{
    QString folder;
    {
        UploadRecords &records = upload_records();
        QMutexLocker lock(&records.mutex);
        folder = records.folder;
    }
    if (folder.isEmpty())
        return;
    const QFileInfoList entries = QDir(folder).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        QFile file(entry.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject record = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        const qint64 pid = record.value(QStringLiteral("pid")).toInteger();
        // A live worker's upload goes on.
        if (pid == QCoreApplication::applicationPid() || OSHelper::is_process_running(pid))
            continue;
        LeftUpload left{entry.absoluteFilePath(), record.value(QStringLiteral("key")).toString(),
                        record.value(QStringLiteral("upload_id")).toString(),
                        S3ConnConf::from_json(record.value(QStringLiteral("conn_conf")).toObject())};
        if (!left.conf || left.key.isEmpty() || left.upload_id.isEmpty()) {
            QFile::remove(left.record_path);
            continue;
        }
        if (const auto stored = std::dynamic_pointer_cast<S3ConnConf>(worker_data::stored_secrets_of(*left.conf))) {
            abort_left(left, *stored);
            continue;
        }
        UploadRecords &records = upload_records();
        QMutexLocker lock(&records.mutex);
        records.waiting << left;
    }
}

} // namespace worker_s3
