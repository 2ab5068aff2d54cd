#pragma once

// Object storage as a Cloud Worker reaches it: a small S3 client (requests signed with the
// connection's keys, AWS signature version 4) and the worker's requests on buckets.

#include "zelvorantcore/sheets/api_base.h"
#include "zelvorantcore/protocol/api_def.h"
#include "zelvorantcore/protocol/api_def_data.h"
#include "zelvorantcore/engine/frame/dataframe.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class S3Client
{
public:
    // Throws UserError for a configuration that names no bucket or a bad endpoint.
    explicit S3Client(const S3ConnConf &conf);

    struct Object
    {
        QString key;
        qint64 size = 0;
        QString last_modified;
    };
    struct Listing
    {
        QList<Object> objects;
        // Folders: the common prefixes below the listed one, each ending in "/".
        QStringList prefixes;
        std::optional<QString> next_token;
    };

    // One page of the keys under `prefix`; with `delimiter` "/" the keys below a folder come back
    // as its prefix.
    Listing list(const QString &prefix, const QString &delimiter, int max_keys,
                 const std::optional<QString> &continuation_token = {}) const;
    // Every key under `prefix`, all pages.
    QList<Object> list_all(const QString &prefix) const;
    // Writes the object to `path` (a temporary name, renamed when complete).
    void get_to_file(const QString &key, const QString &path) const;
    void put_file(const QString &key, const QString &path) const;
    void put_bytes(const QString &key, const QByteArray &bytes) const;
    void remove(const QString &key) const;

    // A key's object; none when there is no such key (the bucket exists).
    struct Head
    {
        qint64 size = 0;
        QString last_modified;
        QString etag;
    };
    std::optional<Head> head(const QString &key) const;
    // Bytes of a key from `offset`, at most `size` (1 to MAX_RANGE_BYTES; an empty object, which
    // has no range, comes as none); with `etag` only of that very object. A server that ignores
    // the range is read only as far as the range goes.
    static constexpr qint64 MAX_RANGE_BYTES = qint64(64) << 20;
    struct Range
    {
        QByteArray bytes;
        qint64 total_size = 0;
        QString etag;
    };
    Range get_range(const QString &key, qint64 offset, qint64 size, const QString &etag = {}) const;
    // A multipart upload: no object stands under the key until it is completed.
    QString start_multipart(const QString &key) const;
    // The part's entity tag.
    QString put_part(const QString &key, const QString &upload_id, int part_number, const QByteArray &bytes) const;
    void complete_multipart(const QString &key, const QString &upload_id, const QStringList &part_etags) const;
    void abort_multipart(const QString &key, const QString &upload_id) const;
    const QString &bucket() const { return _bucket; }

    // Errors name the bucket and key, never the keys of the connection. Throws UserError.
    struct Reply
    {
        int status = 0;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        // The read stopped before the body's end (a range read that has its bytes).
        bool cut = false;
        QByteArray header(const QByteArray &name) const;
    };
    // The most of a reply's body held in memory beside a range: a listing page, an upload's
    // answer, an error's text.
    static constexpr qint64 MAX_BODY_BYTES = qint64(16) << 20;

private:
    // The part of a reply's body a range read keeps: from `offset` of a whole object (a 200
    // answer), from its start in a range (206), `size` bytes at most; the read ends there.
    struct Span
    {
        qint64 offset = 0;
        qint64 size = 0;
    };
    // Headers of `extra` go unsigned; a status of `accepted` comes back instead of an error. A
    // reply's body is read as it arrives: into `out_path` on success, else into memory, where it
    // may take at most MAX_BODY_BYTES (or what `span` keeps).
    Reply _send(const QByteArray &method, const QString &key, const QList<std::pair<QString, QString>> &query,
                const QString &body_path = {}, const QByteArray &body = {}, const QString &out_path = {},
                const QList<std::pair<QByteArray, QByteArray>> &extra = {}, const QList<int> &accepted = {},
                const std::optional<Span> &span = {}) const;

    QString _endpoint; // scheme://host[:port], no path
    bool _path_style = true;
    QString _region;
    QString _bucket;
    QString _access_key;
    QString _secret_key;
    QString _session_token;
};

namespace worker_s3 {

// The worker's requests on a bucket; each returns the answer {"op_result": ..., fields}.
QJsonObject list(const S3ConnConf &conf, const GetObjectStorageMetaRequest &request);
QJsonObject create_folder(const S3ConnConf &conf, const CreateFolderRequest &request);
QJsonObject delete_keys(const S3ConnConf &conf, const DeleteKeysRequest &request);
QJsonObject preview(const S3ConnConf &conf);
// Writes a frame to the configuration's key, in the format its ending names.
QJsonObject export_frame(const DataFrame &df, const S3ConnConf &conf);
// The configuration's keys (a folder: its data files) fetched into a folder under `scratch`,
// as local files to read; the caller removes the folder.
QStringList fetch(const S3ConnConf &conf, const QString &scratch);

// A transfer's requests on one key (GET_FILE_STATUS with a bucket, S3_READ_RANGE, S3_WRITE_PART,
// S3_MULTIPART). The bytes of a read go to `data`.
QJsonObject file_status(const S3ConnConf &conf, const GetFileStatusRequest &request);
QJsonObject read_range(const S3ConnConf &conf, const S3ReadRangeRequest &request, QByteArray *data);
// The most one part (or a whole small object) of an upload may carry, and a range read return.
constexpr qint64 MAX_PART_BYTES = qint64(16) << 20;
QString part_too_large_text();
QJsonObject write_part(const S3ConnConf &conf, const S3WritePartRequest &request);
QJsonObject multipart(const S3ConnConf &conf, const S3MultipartRequest &request);

// Open multipart uploads are recorded in `folder` (the worker's own, beside its token; no secret
// is written) from their start to their end, so that a worker started after one that was killed
// aborts those it left open. Empty: nothing is recorded.
void set_upload_records_folder(const QString &folder);
// Once, at start: takes up the records of worker processes no longer running. An upload whose
// connection is stored on this computer is aborted at once with its keys; the others at the
// first request of this worker that names their bucket with its keys. A record goes once its
// upload is aborted or unknown to the server; one the server refused to abort waits for the
// next start.
void abort_left_uploads();

} // namespace worker_s3
