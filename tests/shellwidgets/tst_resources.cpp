// Every picture a form names, and every resource path a C++ source names, is in the compiled
// resource tree and can be read: forms and sources are read from the source tree and the resource
// lists parsed here on their own, not through rcc.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QXmlStreamReader>

namespace {

QString source_dir()
{
    return qEnvironmentVariable("ZLV_TEST_SOURCE_DIR");
}

QStringList files_under(const QString &folder, const QString &pattern)
{
    QStringList found;
    QDirIterator it(folder, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    // QDirIterator promises no order; sorting keeps the order of the rows the same from run to
    // run.
    found.sort();
    return found;
}

// The resource paths a .qrc provides: ":" + prefix + (alias or file).
QSet<QString> provided_by(const QString &qrc_path)
{
    QSet<QString> provided;
    QFile file(qrc_path);
    // An unreadable list provides nothing, so the paths that depend on it show up as failing rows.
    if (!file.open(QIODevice::ReadOnly))
        return provided;
    QXmlStreamReader xml(&file);
    QString prefix;
    // atEnd is also true after an XML error, so a malformed list ends the loop and keeps what was
    // read up to there.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("qresource")) {
            prefix = xml.attributes().value(QLatin1String("prefix")).toString();
        } else if (xml.name() == QLatin1String("file")) {
            // The alias is fetched first, because readElementText moves the reader on to the end
            // tag, where the attributes are gone.
            const QString alias = xml.attributes().value(QLatin1String("alias")).toString();
            const QString name = xml.readElementText().trimmed();
            QString path = prefix;
            // Prefix "/rc" with file "img/error.png" gives ":/rc/img/error.png"; a prefix of "/"
            // gets no second slash, and a missing one becomes "/".
            if (!path.endsWith(QLatin1Char('/')))
                path += QLatin1Char('/');
            provided.insert(QLatin1Char(':') + path + (alias.isEmpty() ? name : alias));
        }
    }
    return provided;
}

// ":/..." names in a form; "https://" addresses are not resource paths.
QStringList named_in(const QString &ui_path)
{
    QFile file(ui_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A letter before the colon rules a match out, which drops "https:/". The match stops at a
    // quote, blank, angle bracket or closing parenthesis, so "url(:/a/b.png)" yields ":/a/b.png".
    static const QRegularExpression resource(QStringLiteral("(?<![A-Za-z]):/[A-Za-z0-9_][^<>\"'\\s\\)]*"));
    QStringList names;
    auto it = resource.globalMatch(QString::fromUtf8(file.readAll()));
    while (it.hasNext())
        names << it.next().captured(0);
    names.removeDuplicates();
    return names;
}

// ":/..." string literals in a C++ source.
QStringList literals_in(const QString &source_path)
{
    QFile file(source_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The path must fill the literal from quote to quote, and the capture leaves the quotes out.
    // Literals with a blank or a backslash are passed over.
    static const QRegularExpression literal(QStringLiteral("\"(:/[^\"\\\\\\s]+)\""));
    QStringList paths;
    auto it = literal.globalMatch(QString::fromUtf8(file.readAll()));
    while (it.hasNext())
        paths << it.next().captured(1);
    paths.removeDuplicates();
    return paths;
}

QSet<QString> provided_under(const QString &src)
{
    QSet<QString> provided;
    for (const QString &qrc : files_under(src, QStringLiteral("*.qrc")))
        provided += provided_by(qrc);
    return provided;
}

// A provided picture reads as an image of a usable size; any other file at least opens.
void verify_readable(const QString &path, bool provided)
{
    // Asked first, so an unlisted path is reported as such and not as a read error. A failed check
    // returns from this helper only; both callers call it last, so nothing runs on after a
    // failure.
    QVERIFY2(provided, qPrintable(path + QStringLiteral(" is in no .qrc file")));
    if (path.endsWith(QLatin1String(".png")) || path.endsWith(QLatin1String(".svg"))) {
        QImageReader reader(path);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(path + QStringLiteral(": ") + reader.errorString()));
        QVERIFY(image.width() >= 16 && image.height() >= 16);
    } else {
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path + QStringLiteral(": ") + file.errorString()));
        QVERIFY(file.size() > 0);
    }
}

} // namespace

// The core's resources are linked in with the base layer.
static void init_core_resources()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, so this function stands outside the
    // anonymous one above.
    Q_INIT_RESOURCE(pyrunner);
}

class TstResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        Q_INIT_RESOURCE(mainframe);
        init_core_resources();
    }

    void form_pictures_are_provided_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("provided");
        const QString src = source_dir() + QStringLiteral("/src");
        // With the variable unset the path becomes "/src"; stopping here says so, where an empty
        // tree would otherwise give no rows to test.
        QVERIFY2(QDir(src).exists(), qPrintable(QStringLiteral("No source tree at ") + src));
        const QSet<QString> provided = provided_under(src);
        // A path known to be listed shows that the .qrc files were found and parsed before the
        // rows are built on them.
        QVERIFY(provided.contains(QStringLiteral(":/rc/img/zelvorant.png")));
        const QStringList forms = files_under(src, QStringLiteral("*.ui"));
        QVERIFY(!forms.isEmpty());
        for (const QString &form : forms) {
            const QString shown = QDir(src).relativeFilePath(form);
            // A path that is not provided still gets its row, with false in the second column, so
            // it fails under its own name and the others are still tested.
            for (const QString &path : named_in(form))
                QTest::newRow(qPrintable(shown + QStringLiteral(": ") + path)) << path << provided.contains(path);
        }
    }
    void form_pictures_are_provided()
    {
        QFETCH(QString, path);
        QFETCH(bool, provided);
        verify_readable(path, provided);
    }

    // One row per path, named after the first source that writes it.
    void source_resources_are_provided_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("provided");
        const QString src = source_dir() + QStringLiteral("/src");
        QVERIFY2(QDir(src).exists(), qPrintable(QStringLiteral("No source tree at ") + src));
        const QSet<QString> provided = provided_under(src);
        QStringList sources = files_under(src, QStringLiteral("*.cpp")) + files_under(src, QStringLiteral("*.h"));
        // Two sorted lists joined are not sorted as a whole; sorting again decides which source
        // counts as the first.
        sources.sort();
        QSet<QString> seen;
        for (const QString &source : std::as_const(sources)) {
            const QString shown = QDir(src).relativeFilePath(source);
            for (const QString &path : literals_in(source)) {
                if (seen.contains(path))
                    continue;
                seen.insert(path);
                QTest::newRow(qPrintable(path + QStringLiteral(" (") + shown + QStringLiteral(")")))
                    << path << provided.contains(path);
            }
        }
        // Can be asked only after the loop, and guards against a pattern that no longer finds any
        // literal.
        QVERIFY(seen.contains(QStringLiteral(":/rc/img/error.png")));
    }
    void source_resources_are_provided()
    {
        QFETCH(QString, path);
        QFETCH(bool, provided);
        verify_readable(path, provided);
    }
};

int main(int argc, char *argv[])
{
    // The application object comes first: it removes the options it knows from argc and argv, and
    // the test runner gets the rest.
    QGuiApplication app(argc, argv);
    TstResources test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_resources.moc"
