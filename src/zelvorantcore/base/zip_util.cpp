/*
 * Reads and writes zip archives through QuaZip and turns its error codes into ZLVError. Reading an
 * entry first selects it on the reader's one QuaZip object; read() and extract() both take their
 * data from stream(), which hands out pieces and checks the entry at its end. ZipWriter sends its
 * output through WholeWriteFile, so fail() can name the system's reason. A writer needs close() at
 * the end, since that is where a late failure is reported.
 */
#include "zip_util.h"
#include "core_def.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <limits>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

ZipReader::ZipReader() = default;
ZipReader::~ZipReader()
{
    if (_zip && _zip->isOpen())
        _zip->close();
}

bool ZipReader::open(const QString &path)
{
    _zip = std::make_unique<QuaZip>(path);
    _zip->setUtf8Enabled(true);
    if (!_zip->open(QuaZip::mdUnzip))
        return false;
    // Listed once here, so names() and has() answer from memory; a directory that cannot be read
    // through makes open() return false.
    _names = _zip->getFileNameList();
    return _zip->getZipError() == UNZ_OK;
}

namespace {

[[noreturn]] void too_large(const QString &name)
{
    throw ZLVError(QStringLiteral("The archive entry \"%1\" is too large.").arg(name));
}

} // namespace

qint64 ZipReader::unpacked_size(const QString &name)
{
    QuaZipFileInfo64 info;
    if (!_zip || !_zip->setCurrentFile(name, QuaZip::csSensitive) || !_zip->getCurrentFileInfo(&info))
        throw ZLVError(QStringLiteral("The archive has no entry \"%1\".").arg(name));
    // Sizes are unsigned in the archive. Cast unclamped, a declared 2^63 would turn into a
    // negative number and pass a "larger than max_bytes" check; clamped, it becomes the largest
    // qint64.
    return qint64(std::min<quint64>(info.uncompressedSize, quint64(std::numeric_limits<qint64>::max())));
}

QByteArray ZipReader::read(const QString &name, qint64 max_bytes)
{
    if (unpacked_size(name) > max_bytes)
        too_large(name);
    QByteArray out;
    stream(name, [&](const char *data, qint64 size) {
        // The declared size checked above is only the archive's claim, so the real bytes are
        // counted too, before they are stored: with max_bytes 100 and 80 bytes held, a piece of 30
        // makes 110 and throws.
        if (out.size() + size > max_bytes)
            too_large(name);
        out.append(data, size);
    });
    return out;
}

void ZipReader::stream(const QString &name, const std::function<void(const char *, qint64)> &sink)
{
    if (!_zip || !_zip->setCurrentFile(name, QuaZip::csSensitive))
        throw ZLVError(QStringLiteral("The archive has no entry \"%1\".").arg(name));
    QuaZipFile file(_zip.get());
    if (!file.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("The archive entry \"%1\" cannot be read.").arg(name));
    // One 64 KiB buffer serves each piece, so the pointer given to sink holds its data only during
    // that call. An empty entry never calls sink.
    QByteArray buf(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buf.data(), buf.size());
        if (n < 0)
            throw ZLVError(QStringLiteral("The archive entry \"%1\" is damaged.").arg(name));
        if (n == 0)
            break;
        sink(buf.constData(), n);
    }
    file.close();
    // A CRC mismatch surfaces on close.
    if (file.getZipError() != UNZ_OK)
        throw ZLVError(QStringLiteral("The archive entry \"%1\" is damaged.").arg(name));
}

std::unique_ptr<QIODevice> ZipReader::open_entry(const QString &name)
{
    if (!_zip || !_zip->setCurrentFile(name, QuaZip::csSensitive))
        throw ZLVError(QStringLiteral("The archive has no entry \"%1\".").arg(name));
    auto file = std::make_unique<QuaZipFile>(_zip.get());
    if (!file->open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("The archive entry \"%1\" cannot be read.").arg(name));
    return file;
}

void ZipReader::close_entry(QIODevice &entry, const QString &name)
{
    auto *file = qobject_cast<QuaZipFile *>(&entry);
    // Read before close(), which sets the error anew and would hide an earlier failed read. A
    // device that is not a QuaZipFile is just closed, without a check.
    const bool read_failed = file && file->getZipError() != UNZ_OK;
    entry.close();
    if (read_failed || (file && file->getZipError() != UNZ_OK))
        throw ZLVError(QStringLiteral("The archive entry \"%1\" is damaged.").arg(name));
}

void ZipReader::extract(const QString &name, const QString &target_path, qint64 max_bytes,
                        const std::function<void(qint64)> &on_piece)
{
    if (max_bytes >= 0 && unpacked_size(name) > max_bytes)
        too_large(name);
    // The target changes only at commit(). A throw before it, from the checksum test at the end of
    // stream() or from on_piece, destroys `out` uncommitted, and the temporary file is dropped.
    QSaveFile out(target_path);
    const auto write_failed = [&] {
        return ZLVError(QStringLiteral("Could not write \"%1\": %2").arg(target_path, out.errorString()));
    };
    if (!out.open(QIODevice::WriteOnly))
        throw write_failed();
    qint64 written = 0;
    stream(name, [&](const char *data, qint64 size) {
        written += size;
        if (max_bytes >= 0 && written > max_bytes)
            too_large(name);
        if (on_piece)
            on_piece(size);
        if (out.write(data, size) != size)
            throw write_failed();
    });
    if (!out.commit())
        throw write_failed();
}

qint64 WholeWriteFile::writeData(const char *data, qint64 len)
{
    qint64 done = 0;
    // A short write is followed by another for the rest: with len 10 and 6 taken, the next call
    // offers 4. Zero counts as failure as well, or the loop could run forever.
    while (done < len) {
        const qint64 n = QFile::writeData(data + done, len - done);
        if (n <= 0)
            return -1;
        done += n;
    }
    return done;
}

ZipWriter::ZipWriter(const QString &path, const QString &shown_path)
    : _file(path), _path(shown_path.isEmpty() ? path : shown_path)
{
    if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw ZLVError(QStringLiteral("Could not create \"%1\": %2").arg(_path, _file.errorString()));
    _zip = std::make_unique<QuaZip>(&_file);
    _zip->setUtf8Enabled(true);
    // The file stays open after the archive is finished, so its last error can be read.
    _zip->setAutoClose(false);
    if (!_zip->open(QuaZip::mdCreate))
        fail({});
}

ZipWriter::~ZipWriter()
{
    if (_zip && _zip->isOpen())
        _zip->close();
}

void ZipWriter::fail(const QString &name)
{
    // The file's own error says more than a zip error code, so it ends the message when there is
    // one. An empty name stands for the archive as a whole.
    const QString reason = _file.error() != QFileDevice::NoError ? _file.errorString() : QString();
    QString msg = name.isEmpty() ? QStringLiteral("Could not write \"%1\"").arg(_path)
                                 : QStringLiteral("Could not write \"%1\" into \"%2\"").arg(name, _path);
    throw ZLVError(reason.isEmpty() ? msg + QLatin1Char('.') : msg + QStringLiteral(": ") + reason);
}

void ZipWriter::add(const QString &name, const QByteArray &bytes)
{
    QuaZipFile file(_zip.get());
    if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)))
        fail(name);
    if (file.write(bytes) != bytes.size())
        fail(name);
    // Closing flushes what the compressor still holds, so an error can first appear here.
    file.close();
    if (file.getZipError() != ZIP_OK)
        fail(name);
}

void ZipWriter::add_file(const QString &name, const QString &source_path)
{
    QFile in(source_path);
    if (!in.open(QIODevice::ReadOnly))
        throw ZLVError(QStringLiteral("Could not read \"%1\": %2").arg(source_path, in.errorString()));
    QuaZipFile file(_zip.get());
    // Parquet data is compressed already; storing it saves time for the same size.
    if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name, source_path), nullptr, 0, 0, 0))
        fail(name);
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buf.data(), buf.size());
        if (n < 0)
            throw ZLVError(QStringLiteral("Could not read \"%1\": %2").arg(source_path, in.errorString()));
        if (n == 0)
            break;
        if (file.write(buf.constData(), n) != n)
            fail(name);
    }
    file.close();
    if (file.getZipError() != ZIP_OK)
        fail(name);
}

void ZipWriter::close()
{
    // Writes the directory that ends the archive, which needs _file still open.
    _zip->close();
    if (_zip->getZipError() != ZIP_OK || _file.error() != QFileDevice::NoError)
        fail({});
    _file.close();
    if (_file.error() != QFileDevice::NoError)
        fail({});
}
