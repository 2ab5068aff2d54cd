// Small hostile files that unpack or declare far more than memory holds: a worksheet file whose
// recipe is a deflate bomb, one whose entry declares a huge unpacked size, and a tiny Parquet
// file (alone, and as a worksheet's data) whose footer declares billions of rows. Each is read
// in a child process whose address space is limited: the reader refuses with a clear message,
// never crashes. A file named with placeholders ("%1") is read as the file it names.
#include "zelvorantcore/base/core_def.h"
#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>
#include <new>

#include <sys/resource.h>

namespace {

constexpr qint64 CHILD_MEMORY = qint64(1536) << 20;

// Thrift's compact protocol, as Parquet footers and page headers are written.
class Compact
{
public:
    enum Type { I32 = 5, I64 = 6, BINARY = 8, LIST = 9, STRUCT = 12 };

    QByteArray bytes;

    void field(int id, Type type)
    {
        const int delta = id - _last.back();
        if (delta > 0 && delta <= 15) {
            bytes.append(char((delta << 4) | type));
        } else {
            bytes.append(char(type));
            varint(zigzag(id));
        }
        _last.back() = id;
    }
    void i64(int id, qint64 v)
    {
        field(id, I64);
        varint(zigzag(v));
    }
    void i32(int id, qint32 v)
    {
        field(id, I32);
        varint(zigzag(v));
    }
    void binary(int id, const QByteArray &v)
    {
        field(id, BINARY);
        raw_binary(v);
    }
    void raw_binary(const QByteArray &v)
    {
        varint(quint64(v.size()));
        bytes.append(v);
    }
    void list(int id, Type element, int size)
    {
        field(id, LIST);
        if (size < 15) {
            bytes.append(char((size << 4) | element));
        } else {
            bytes.append(char(0xF0 | element));
            varint(quint64(size));
        }
    }
    void raw_i32(qint32 v) { varint(zigzag(v)); }
    // A struct as a field, or as a list element (id 0).
    void begin(int id = 0)
    {
        if (id)
            field(id, STRUCT);
        _last.push_back(0);
    }
    void end()
    {
        bytes.append(char(0));
        _last.pop_back();
    }

private:
    static quint64 zigzag(qint64 v) { return (quint64(v) << 1) ^ quint64(v >> 63); }
    void varint(quint64 v)
    {
        while (v >= 0x80) {
            bytes.append(char(v | 0x80));
            v >>= 7;
        }
        bytes.append(char(v));
    }
    std::vector<int> _last{0};
};

// A Parquet file of one required BIGINT column "x" that says it holds `rows` rows, in one row
// group of one data page of eight plain values.
QByteArray parquet_declaring(qint64 rows)
{
    QByteArray values(8 * 8, '\0');
    Compact page;
    page.begin();
    page.i32(1, 0); // DATA_PAGE
    page.i32(2, qint32(values.size()));
    page.i32(3, qint32(values.size()));
    page.begin(5);
    page.i32(1, qint32(std::min<qint64>(rows, 0x7fffffff)));
    page.i32(2, 0); // PLAIN
    page.i32(3, 3); // RLE levels
    page.i32(4, 3);
    page.end();
    page.end();
    const QByteArray chunk = page.bytes + values;

    Compact meta;
    meta.begin();
    meta.i32(1, 1);
    meta.list(2, Compact::STRUCT, 2);
    meta.begin();
    meta.binary(4, "schema");
    meta.i32(5, 1);
    meta.end();
    meta.begin();
    meta.i32(1, 2); // INT64
    meta.i32(3, 0); // REQUIRED
    meta.binary(4, "x");
    meta.end();
    meta.i64(3, rows);
    meta.list(4, Compact::STRUCT, 1);
    meta.begin();
    meta.list(1, Compact::STRUCT, 1);
    meta.begin();
    meta.i64(2, 4);
    meta.begin(3);
    meta.i32(1, 2);
    meta.list(2, Compact::I32, 1);
    meta.raw_i32(0);
    meta.list(3, Compact::BINARY, 1);
    meta.raw_binary("x");
    meta.i32(4, 0); // UNCOMPRESSED
    meta.i64(5, rows);
    meta.i64(6, chunk.size());
    meta.i64(7, chunk.size());
    meta.i64(9, 4);
    meta.end();
    meta.end();
    meta.i64(2, chunk.size());
    meta.i64(3, rows);
    meta.end();
    meta.end();

    QByteArray file = "PAR1" + chunk + meta.bytes;
    const quint32 length = quint32(meta.bytes.size());
    file.append(reinterpret_cast<const char *>(&length), 4);
    return file + "PAR1";
}

QByteArray manifest(qint64 rows)
{
    return QJsonDocument(QJsonObject{{"format", "zelvorant-worksheet"},
                                     {"format_version", 1},
                                     {"has_data", rows > 0},
                                     {"row_count", double(rows)},
                                     {"column_count", rows > 0 ? 1 : 0},
                                     {"entries", QJsonArray{"manifest.json", "recipe.json"}}})
        .toJson();
}

void write_zip(const QString &path, const QList<std::pair<QString, QByteArray>> &entries)
{
    ZipWriter zip(path);
    for (const auto &[name, bytes] : entries)
        zip.add(name, bytes);
    zip.close();
}

// Sets the unpacked size an archive's entry declares, in its local and central headers.
bool declare_unpacked_size(const QString &path, const QByteArray &entry, quint32 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    int patched = 0;
    for (const auto &[signature, name_at, size_at] : {std::tuple{QByteArray("PK\x03\x04", 4), 30, 22},
                                                      std::tuple{QByteArray("PK\x01\x02", 4), 46, 24}}) {
        for (qsizetype at = bytes.indexOf(signature); at >= 0; at = bytes.indexOf(signature, at + 1)) {
            if (bytes.mid(at + name_at, entry.size()) != entry)
                continue;
            std::memcpy(bytes.data() + at + size_at, &size, 4);
            ++patched;
        }
    }
    file.seek(0);
    return patched == 2 && file.write(bytes) == bytes.size();
}

} // namespace

// The child (the test program run with "--read-hostile-file <kind> <path>"): reads the file as
// the client opens it and says what came of it.
int read_hostile_file_in_child(const QString &kind, const QString &path)
{
    try {
        if (kind == QLatin1String("worksheet")) {
            const WorksheetFile file = read_worksheet_file(path, true);
            std::printf("read %lld rows\n", file.ws && file.ws->df.get() ? qlonglong(file.ws->df.get()->row_count()) : -1LL);
        } else {
            const DataFrame::Ptr df = read_parquet_file(path);
            std::printf("read %lld rows\n", qlonglong(df->row_count()));
        }
    } catch (const ZLVError &e) {
        std::printf("refused: %s\n", qPrintable(e.message()));
    }
    return 0;
}

class TstWorkerAttacksFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void a_hostile_file_is_refused_in_bounded_memory_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QVERIFY(_dir.isValid());
        const QString ws = QLatin1String(CoreDef::APP_FILE_TYPE);

        // 200 MB of JSON in about 200 KB: parsed, it takes gigabytes.
        QByteArray bomb = "{\"steps\": [";
        bomb.append(QByteArray(200 << 20, '0').replace("00", "0,"));
        bomb.append("0]}");
        write_zip(_dir.filePath("bomb" + ws), {{"manifest.json", manifest(0)}, {"recipe.json", bomb}});
        QTest::newRow("recipe bomb") << "worksheet" << "bomb" + ws << "its entry \"recipe.json\" takes at least";

        write_zip(_dir.filePath("declared" + ws), {{"manifest.json", manifest(0)}, {"recipe.json", "{}"}});
        QVERIFY(declare_unpacked_size(_dir.filePath("declared" + ws), "recipe.json", 250u << 20));
        QTest::newRow("entry declaring a huge size") << "worksheet" << "declared" + ws << "its entry \"recipe.json\" takes at least";

        const QByteArray parquet = parquet_declaring(qint64(1) << 36);
        QFile file(_dir.filePath("rows.parquet"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(parquet) == parquet.size());
        file.close();
        QTest::newRow("parquet declaring billions of rows") << "parquet" << "rows.parquet"
                                                            << "its 68719476736 rows and 1 columns take at least";
        // The manifest says little; the Parquet footer tells.
        write_zip(_dir.filePath("rows" + ws),
                  {{"manifest.json", manifest(8)}, {"recipe.json", "{}"}, {"data.parquet", parquet}});
        QTest::newRow("worksheet whose data declares billions of rows")
            << "worksheet" << "rows" + ws << "its data of 68719476736 rows and 1 columns takes at least";
        write_zip(_dir.filePath("manifest" + ws),
                  {{"manifest.json", manifest(qint64(1) << 40)}, {"recipe.json", "{}"}, {"data.parquet", parquet}});
        QTest::newRow("manifest declaring a trillion rows")
            << "worksheet" << "manifest" + ws << "its data of 1099511627776 rows and 1 columns takes at least";
    }
    void a_hostile_file_is_refused_in_bounded_memory()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QVERIFY(QFileInfo(_dir.filePath(name)).size() < 512 * 1024);
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--read-hostile-file"), kind, _dir.filePath(name)});
        child.setChildProcessModifier([] {
            const struct rlimit limit{rlim_t(CHILD_MEMORY), rlim_t(CHILD_MEMORY)};
            ::setrlimit(RLIMIT_AS, &limit);
        });
        child.start();
        QVERIFY(child.waitForStarted());
        // Generous: the machine is busy.
        QVERIFY(child.waitForFinished(600000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const QString err = QString::fromUtf8(child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(QStringLiteral("crashed (%1): %2 %3").arg(QString::number(child.exitCode()), out, err.right(2000))));
        QVERIFY2(out.startsWith(QLatin1String("refused: ")) && out.contains(expected), qPrintable(out));
        QVERIFY2(out.contains(QLatin1String("of memory, but only")), qPrintable(out));
    }

    // Placeholders in a file's name stay the name: a sample of the first rows reads that file.
    void a_name_holding_placeholders_is_read_as_it_is_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("csv") << ".csv" << QByteArray("k,v\n1,a\n2,b\n3,c\n");
        QTest::newRow("json") << ".json" << QByteArray("[{\"k\": 1, \"v\": \"a\"}, {\"k\": 2, \"v\": \"b\"}, {\"k\": 3, \"v\": \"c\"}]");
    }
    void a_name_holding_placeholders_is_read_as_it_is()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("%1 and %2") + suffix);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        file.close();
        LocalReadOptions options;
        options.sampling_technique = QStringLiteral("Top");
        options.rows = 2;
        try {
            const DataFrame::Ptr df = read_local_file(path, options);
            QCOMPARE(df->row_count(), 2);
            QCOMPARE(df->column_names().mid(0, 2), (QStringList{QStringLiteral("k"), QStringLiteral("v")}));
        } catch (const ZLVError &e) {
            QFAIL(qPrintable(e.message()));
        }
    }
};

int run_tst_worker_attacks_files(int argc, char **argv)
{
    TstWorkerAttacksFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_worker_attacks_files.moc"
