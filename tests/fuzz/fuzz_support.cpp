/*
 * Gives each input a place on disk: readers that take a path get a file in one temporary folder
 * shared by the whole process. The start-up hook at the end must run first, as it sets up Qt and
 * stops the run if the folder cannot be made. Every write under a name replaces the earlier file,
 * so a returned path holds its content only until the next call with that name.
 */
#include "fuzz_support.h"

#include "zelvorantcore/base/zip_util.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace fuzz {

namespace {

QTemporaryDir &scratch()
{
    static QTemporaryDir dir;
    return dir;
}

} // namespace

void init()
{
    // Static because QCoreApplication keeps references to argc and argv, which must live as long
    // as the application object.
    static int argc = 1;
    static char name[] = "zlv-fuzz";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        static QCoreApplication app(argc, argv);
    if (!scratch().isValid())
        qFatal("fuzz: no scratch folder");
}

QString write_input(const QString &file_name, const uint8_t *data, size_t size)
{
    const QString path = scratch().filePath(file_name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("fuzz: cannot write %s", qPrintable(path));
    file.write(reinterpret_cast<const char *>(data), qint64(size));
    return path;
}

QString write_zip_input(const QString &file_name, const uint8_t *data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    if (input.startsWith("PK"))
        return write_input(file_name, data, size);
    const QString path = scratch().filePath(file_name);
    QFile::remove(path);
    ZipWriter zip(path);
    // Text ahead of the first marker line goes into no entry; with no marker at all the loop is
    // skipped.
    qsizetype at = input.startsWith("@@ ") ? 0 : input.indexOf("\n@@ ");
    if (at > 0)
        ++at;
    while (at >= 0) {
        const qsizetype name_end = input.indexOf('\n', at);
        if (name_end < 0)
            break;
        const QString name = QString::fromUtf8(input.mid(at + 3, name_end - at - 3)).trimmed();
        qsizetype next = input.indexOf("\n@@ ", name_end);
        // For "@@ a\nX\n@@ b\nY", name_end is 4 and next is 6, so entry a gets the one byte "X";
        // b, being last, runs to the end.
        const QByteArray content = input.mid(name_end + 1, next < 0 ? -1 : next - name_end - 1);
        if (!name.isEmpty())
            zip.add(name, content);
        at = next < 0 ? -1 : next + 1;
    }
    zip.close();
    return path;
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::init();
    return 0;
}
