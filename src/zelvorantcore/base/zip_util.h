#pragma once

// Zip archives through QuaZip, for workbooks and worksheet files. Core library sources only.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <QFile>

class QIODevice;
class QuaZip;

// A file whose failed writes carry the system's reason ("No space left on device"). A write
// that the system cuts short sets no error; writing the rest again fails with one. Open it
// unbuffered, so every write goes through this check.
class WholeWriteFile : public QFile
{
public:
    using QFile::QFile;

protected:
    qint64 writeData(const char *data, qint64 len) override;
};

// Reads entries of a zip archive. Entry names are matched exactly.
class ZipReader
{
public:
    ZipReader();
    ~ZipReader();
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    // False when the file is not a zip archive or cannot be read.
    bool open(const QString &path);
    QStringList names() const { return _names; }
    bool has(const QString &name) const { return _names.contains(name); }
    // The size an entry declares it unpacks to; throws ZLVError when it is missing.
    qint64 unpacked_size(const QString &name);
    // Reads a whole entry; throws ZLVError when it is missing, damaged or larger than max_bytes.
    QByteArray read(const QString &name, qint64 max_bytes = qint64(512) << 20);
    // Copies an entry into a file through a temporary file beside it, so a failure leaves the
    // target as it was; throws ZLVError on failure, and when the entry declares or unpacks to
    // more than max_bytes (negative for no limit). `on_piece`, when given, is told the size of
    // each piece before it is written, and may throw to stop there.
    void extract(const QString &name, const QString &target_path, qint64 max_bytes = -1,
                 const std::function<void(qint64)> &on_piece = {});
    // Calls `sink` with successive pieces of an entry; throws ZLVError on failure.
    void stream(const QString &name, const std::function<void(const char *, qint64)> &sink);
    // An entry opened for reading in pieces (for XML readers); throws ZLVError when missing.
    // Only one entry may be open at a time, and the reader must outlive it.
    std::unique_ptr<QIODevice> open_entry(const QString &name);
    // Closes an entry from open_entry; throws ZLVError when a read of it failed or, once it was
    // read to its end, when its data does not match its checksum.
    void close_entry(QIODevice &entry, const QString &name);
    QuaZip *zip() const { return _zip.get(); }

private:
    std::unique_ptr<QuaZip> _zip;
    QStringList _names;
};

// Writes a new zip archive entry by entry; close() finishes it. Throws ZLVError on failure.
class ZipWriter
{
public:
    // Messages name the archive as `shown_path` when given (the target a temporary file becomes).
    explicit ZipWriter(const QString &path, const QString &shown_path = {});
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    void add(const QString &name, const QByteArray &bytes);
    void add_file(const QString &name, const QString &source_path);
    void close();

private:
    [[noreturn]] void fail(const QString &name);
    WholeWriteFile _file;
    std::unique_ptr<QuaZip> _zip;
    QString _path;
};
