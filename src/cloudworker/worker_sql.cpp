/*
 * Opens a relational database through Qt's SQL drivers for the length of one call, then reads rows
 * into a frame, writes a frame to a new table, or lists schemas and tables. read, write and tables
 * put a Connection on the stack, which picks the driver by kind, fills in the configuration's
 * fields and opens; preview gets there through read. Query rows are gathered as variants first,
 * because a column's type is settled from its values before the frame is built. Queries on a
 * connection must end before the Connection does, which the order of declaration provides.
 */
#include "worker_sql.h"

#include "zelvorantcore/sheets/ws.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <vector>

#include <sqlite3.h>

namespace worker_sql {

// The name does more than pick a plugin: Connection, sql_type and tables compare it to choose
// options, column types and the way of listing. MSSQL and CUSTOM_DB share QODBC, so code that must
// tell them apart looks at the kind instead. An empty name makes the Connection constructor throw
// MissingDriver.
QString driver_name(ZLVConn kind)
{
    switch (kind) {
    case ZLVConn::SQLITE:
        return QStringLiteral("QSQLITE");
    case ZLVConn::POSTGRESQL:
    case ZLVConn::COCKROACHDB:
    case ZLVConn::REDSHIFT:
        // These speak PostgreSQL's protocol.
        return QStringLiteral("QPSQL");
    case ZLVConn::MYSQL:
        return QStringLiteral("QMYSQL");
    case ZLVConn::MSSQL:
    case ZLVConn::CUSTOM_DB:
        return QStringLiteral("QODBC");
    case ZLVConn::ORACLE:
        return QStringLiteral("QOCI");
    case ZLVConn::DB2:
        return QStringLiteral("QDB2");
    default:
        return {};
    }
}

namespace {

// A value inside braces of an ODBC connection string, where "}" is doubled.
QString odbc_value(const QString &value)
{
    // Braces keep separators inside the value: the password a;b}c becomes {a;b}}c}, which ODBC
    // reads back as a;b}c.
    return QLatin1Char('{') + QString(value).replace(QLatin1Char('}'), QStringLiteral("}}")) + QLatin1Char('}');
}

// One connection for one request, on the calling thread; gone with the object.
class Connection
{
public:
    // Keeps a reference to conf, not a copy, so the configuration must outlive the object. The
    // name gets a fresh UUID because Qt keeps connections in a list shared by the whole process,
    // and adding one under a name in use would replace the earlier connection.
    Connection(const RelationalConnConf &conf, const worker_data::PathResolver &resolve)
        : _name(QStringLiteral("zlv-sql-") + QUuid::createUuid().toString(QUuid::WithoutBraces)), _conf(conf),
          _resolve(resolve)
    {
        const QString driver = driver_name(conf.conn_type);
        if (driver.isEmpty() || !QSqlDatabase::isDriverAvailable(driver))
            throw worker_data::MissingDriver(conf.conn_type, driver);
        _db = QSqlDatabase::addDatabase(driver, _name);
        const QString host = conf.field_text(QStringLiteral("host")).trimmed();
        const QString port = conf.field_text(QStringLiteral("port")).trimmed();
        const QString database = conf.field_text(QStringLiteral("database")).trimmed();
        const QString user = conf.field_text(QStringLiteral("user"));
        const QString password = conf.field_text(QStringLiteral("password"));
        if (const auto [field, error] = conf.validate_fields(); !error.isEmpty())
            throw UserError(conf.validate().msg);
        switch (conf.conn_type) {
        case ZLVConn::SQLITE: {
            // The file lies in the worker's files; a missing one is not made empty.
            const QString path = resolve(database);
            if (!QFileInfo(path).isFile())
                throw UserError(QStringLiteral("The database file \"%1\" does not exist on the Cloud Worker.").arg(database));
            _db.setDatabaseName(path);
            break;
        }
        case ZLVConn::MSSQL:
            // SQL Server's drivers expect host and port joined by a comma: host db1 with port 1433
            // gives SERVER={db1,1433}, an empty port SERVER={db1}. The one call of arg with all
            // five values fills the places in a single pass, so a %1 inside a password is not
            // taken for a place to fill.
            _db.setDatabaseName(QStringLiteral("DRIVER=%1;SERVER=%2;DATABASE=%3;UID=%4;PWD=%5")
                                    .arg(odbc_value(conf.field_text(QStringLiteral("odbc_driver"))),
                                         odbc_value(port.isEmpty() ? host : host + QLatin1Char(',') + port),
                                         odbc_value(database), odbc_value(user), odbc_value(password)));
            break;
        case ZLVConn::CUSTOM_DB:
            // The string goes to ODBC unchanged; the host, port, database, user and password read
            // above play no part for this kind.
            _db.setDatabaseName(conf.field_text(QStringLiteral("connection_string")));
            break;
        default: {
            _db.setHostName(host);
            if (!port.isEmpty())
                _db.setPort(port.toInt());
            _db.setDatabaseName(database);
            _db.setUserName(user);
            _db.setPassword(password);
            QStringList options;
            if (driver == QLatin1String("QPSQL")) {
                // In seconds, as is the MySQL option below; it bounds the wait for a server that
                // does not answer.
                options << QStringLiteral("connect_timeout=10");
                const QString ssl = conf.field_text(QStringLiteral("sslmode")).trimmed();
                static const QStringList modes{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
                // Options are joined with semicolons, so free text holding one would add options
                // of its own; comparing with the fixed list rules that out. The match is exact, so
                // "Require" is refused, while a blank field leaves the mode to the client library.
                if (!ssl.isEmpty() && !modes.contains(ssl))
                    throw UserError(QStringLiteral("SSL mode: \"%1\" is not one of %2.").arg(ssl, modes.join(QStringLiteral(", "))));
                if (!ssl.isEmpty())
                    options << QStringLiteral("sslmode=") + ssl;
            } else if (driver == QLatin1String("QMYSQL")) {
                options << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=10");
            }
            _db.setConnectOptions(options.join(QLatin1Char(';')));
        }
        }
        if (!_db.open()) {
            // ODBC is there, but not the database's own driver.
            if (driver == QLatin1String("QODBC") && _db.lastError().text().contains(QLatin1String("Can't open lib")))
                throw worker_data::MissingDriver(conf.conn_type, conf.field_text(QStringLiteral("odbc_driver")));
            throw worker_data::failure(QStringLiteral("The Cloud Worker could not connect to the %1 database.")
                                           .arg(zlv_conn_display_name(conf.conn_type)),
                                       clean(_db.lastError().text()));
        }
        // SQLite's native handle exists only once the database is open, so the authorizer cannot
        // be set earlier, and it must be in place before the first query.
        if (conf.conn_type == ZLVConn::SQLITE)
            confine_attachments();
    }
    // Qt wants no QSqlDatabase copy or query left on a connection when removeDatabase is called.
    // Hence the order: close, let go of the handle by assigning an empty one, then remove by name.
    ~Connection()
    {
        _db.close();
        _db = QSqlDatabase();
        QSqlDatabase::removeDatabase(_name);
    }
    // A copy would remove the same named connection twice, and SQLite's authorizer holds a pointer
    // to this very object.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    QSqlDatabase &db() { return _db; }
    // A driver's text without the connection's secrets, should a driver ever repeat them.
    QString clean(QString text) const
    {
        // The driver only says "not authorized"; the refusal says why.
        if (!_refused.isEmpty())
            return _refused;
        // Values of one or two characters are not replaced: with the password "a", the word
        // "database" would turn into "d***t***b***se".
        for (auto it = _conf.fields.constBegin(); it != _conf.fields.constEnd(); ++it) {
            const QString value = it.value().toString();
            if (_conf.is_secret_field(it.key()) && value.size() >= 3)
                text.replace(value, QStringLiteral("***"));
        }
        return text.trimmed();
    }

private:
    // A query may attach another database file (ATTACH, and VACUUM INTO, which attaches the
    // copy it writes): only files inside the home, as every other path of a request.
    void confine_attachments()
    {
        // The driver hands over its sqlite3 pointer inside a QVariant. The type name is compared
        // first because the cast reads raw memory and would misread a handle of another type.
        // Without the pointer no authorizer can be set, so the connection is refused.
        const QVariant handle = _db.driver()->handle();
        sqlite3 *sqlite = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                              ? *static_cast<sqlite3 *const *>(handle.constData())
                              : nullptr;
        if (!sqlite)
            throw UserError(QStringLiteral("The SQLite database cannot be opened safely on this Cloud Worker."));
        sqlite3_set_authorizer(sqlite, &Connection::authorize, this);
    }

    // SQLite calls this while it compiles a statement. It is static because a C callback has no
    // object of its own; the Connection comes back through the first argument. A denial makes the
    // statement fail, and _refused then stays set, so clean returns it from there on.
    static int authorize(void *self, int action, const char *file, const char *, const char *, const char *)
    {
        if (action != SQLITE_ATTACH)
            return SQLITE_OK;
        auto *connection = static_cast<Connection *>(self);
        const QString name = QString::fromUtf8(file ? file : "");
        if (connection->may_attach(name))
            return SQLITE_OK;
        connection->_refused =
            QStringLiteral("The database file \"%1\" is outside the Cloud Worker's home; it is not attached.").arg(name);
        return SQLITE_DENY;
    }

    bool may_attach(const QString &name) const
    {
        // No name is a temporary database, ":memory:" one in memory: neither is a file of the
        // computer. A URI may name any file, with options: refused.
        if (name.isEmpty() || name == QLatin1String(":memory:"))
            return true;
        if (name.startsWith(QLatin1String("file:"), Qt::CaseInsensitive))
            return false;
        // The path is made absolute and cleaned before it is compared, so that ".." steps are
        // worked out first: with the home /home/w, /home/w/../x.db becomes /home/x.db and fails
        // the prefix test.
        try {
            // SQLite opens a relative name from the worker's working folder.
            const QString real = QDir::cleanPath(QDir::current().absoluteFilePath(name));
            const QString home = _resolve(QString());
            if (!real.startsWith(home + QLatin1Char('/')))
                return false;
            // Called for its exceptions, as the result is dropped: /home/w/data/x.db goes in as
            // data/x.db, and a throw counts as a refusal.
            _resolve(real.mid(home.size() + 1));
            return true;
        } catch (const ZLVError &) {
            // The exception must end here, since the caller above authorize is SQLite's C code.
            return false;
        }
    }

    QString _name;
    const RelationalConnConf &_conf;
    const worker_data::PathResolver _resolve;
    QSqlDatabase _db;
    // Why the last statement was refused; set on the query's thread.
    QString _refused;
};

// Settles a column's type from the values read. Nulls do not count, and a column without any value
// is Object. 1 and 2 give Int64, 1 and 2.5 give Float64, 1 and "x" give Object. Booleans mixed
// with numbers are Object too, while dates and date-times together are DateTime.
DType column_type(const std::vector<QVariantList> &rows, int col)
{
    bool any = false, all_int = true, all_number = true, all_bool = true, all_time = true;
    for (const QVariantList &row : rows) {
        const QVariant &v = row[col];
        if (v.isNull())
            continue;
        any = true;
        const int id = v.typeId();
        const bool is_int = id == QMetaType::Int || id == QMetaType::LongLong || id == QMetaType::UInt
                            || id == QMetaType::ULongLong || id == QMetaType::Short || id == QMetaType::UShort
                            || id == QMetaType::Char || id == QMetaType::SChar || id == QMetaType::UChar;
        all_int = all_int && is_int;
        all_number = all_number && (is_int || id == QMetaType::Double || id == QMetaType::Float);
        all_bool = all_bool && id == QMetaType::Bool;
        all_time = all_time && (id == QMetaType::QDateTime || id == QMetaType::QDate);
    }
    if (!any)
        return DType::Object;
    if (all_bool)
        return DType::Bool;
    // Integers pass the number test as well, so they are asked about first; as Float64 they would
    // lose exactness above 2^53.
    if (all_int)
        return DType::Int64;
    if (all_number)
        return DType::Float64;
    if (all_time)
        return DType::DateTime;
    return DType::Object;
}

// Works in two passes: the first settles each column's name and type from all the rows, the second
// appends the cells by that type. Index c means the same column in record, types, builder and
// rows, so each row must hold as many values as the record has fields, as read makes them.
DataFrame::Ptr to_frame(const QSqlRecord &record, const std::vector<QVariantList> &rows)
{
    DataFrameBuilder builder;
    QStringList names;
    std::vector<DType> types;
    for (int c = 0; c < record.count(); ++c) {
        QString name = record.fieldName(c);
        if (name.isEmpty())
            name = QStringLiteral("column_%1").arg(c + 1);
        // Two result columns of one name (a join's "id"s) stay apart.
        for (int n = 2; names.contains(name); ++n)
            name = record.fieldName(c) + QStringLiteral("_%1").arg(n);
        // A third "id" becomes "id_3", because "id_2" is taken by then.
        names << name;
        types.push_back(column_type(rows, c));
        builder.add_column(name, types.back());
    }
    builder.reserve(qsizetype(rows.size()));
    for (const QVariantList &row : rows) {
        for (int c = 0; c < record.count(); ++c) {
            const QVariant &v = row[c];
            if (v.isNull()) {
                // A missing cell must still take its place, or later values of the column would
                // move up a row.
                builder.append_null(c);
                continue;
            }
            switch (types[size_t(c)]) {
            case DType::Bool:
                builder.append_bool(c, v.toBool());
                break;
            case DType::Int64:
                builder.append_int(c, v.toLongLong());
                break;
            case DType::Float64:
                builder.append_double(c, v.toDouble());
                break;
            case DType::DateTime: {
                // A plain date becomes midnight UTC, so the worker's own time zone cannot move it
                // to another day.
                const QDateTime t = v.typeId() == QMetaType::QDate ? v.toDate().startOfDay(Qt::UTC) : v.toDateTime();
                // Qt counts milliseconds, the frame microseconds: one second after the epoch is
                // 1000 from Qt and 1000000 here.
                builder.append_datetime(c, t.toMSecsSinceEpoch() * 1000);
                break;
            }
            default:
                builder.append_string(c, v.typeId() == QMetaType::QByteArray ? QString::fromUtf8(v.toByteArray()) : v.toString());
            }
        }
    }
    return builder.build();
}

// The one statement of a query text without what closes it (a semicolon, blanks, comments);
// empty for a text of several statements. Quotes and comments are skipped as SQL reads them.
QString single_statement(const QString &sql)
{
    // The place of the first semicolon outside quotes and comments. In "SELECT 1; -- done" last
    // ends at 7 and end at 8, and the comment moves neither, so "SELECT 1" remains. In "SELECT 1;
    // SELECT 2" the second S arrives with end already set, and the result is empty.
    qsizetype end = -1;
    qsizetype last = -1; // the last character of the statement
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql[i];
        if (c == QLatin1Char('-') && sql.mid(i, 2) == QLatin1String("--")) {
            const qsizetype eol = sql.indexOf(QLatin1Char('\n'), i);
            i = eol < 0 ? sql.size() : eol;
            continue;
        }
        if (c == QLatin1Char('/') && sql.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype close = sql.indexOf(QLatin1String("*/"), i + 2);
            // close is the place of the star, so one more reaches the slash and the loop's step
            // leaves the comment. One left open runs to the end of the text.
            i = close < 0 ? sql.size() : close + 1;
            continue;
        }
        if (c.isSpace())
            continue;
        if (end >= 0)
            return {}; // something after the first statement
        if (c == QLatin1Char(';')) {
            end = i;
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`')) {
            // A doubled quote stays inside; the loop's step passes the closing one.
            qsizetype j = i + 1;
            // For 'it''s' with the opening quote at 0, j meets the quote at 3, sees its twin at 4,
            // and the two increments carry it to 5. The quote at 6 has no twin, so the loop stops
            // there.
            while (j < sql.size() && (sql[j] != c || (j + 1 < sql.size() && sql[j + 1] == c && ++j)))
                ++j;
            i = j;
        }
        last = i;
    }
    // A text of nothing but blanks, comments or a semicolon is empty here as well; read then sends
    // the query as it was written.
    return last < 0 ? QString() : sql.left(last + 1);
}

// The first word of a statement, after its leading comments.
QString first_word(const QString &statement)
{
    static const QRegularExpression leading(QStringLiteral("^(\\s+|--[^\\n]*|/\\*.*?\\*/)*"),
                                            QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression word(QStringLiteral("^[A-Za-z]+"));
    const QString rest = statement.mid(leading.match(statement).capturedLength());
    return word.match(rest).captured(0).toLower();
}

// An identifier in the driver's quotes, with those quotes doubled inside it. (The drivers' own
// escapeIdentifier passes a name through unchanged when it starts or ends with a quote.)
QString quoted(QSqlDriver *driver, const QString &name)
{
    // A one-letter name is quoted to learn the driver's quote: three characters back mean one
    // quote on either side, and otherwise the double quote of standard SQL is used. With MySQL's
    // backtick, a`b becomes `a``b`.
    const QString sample = driver->escapeIdentifier(QStringLiteral("a"), QSqlDriver::TableName);
    const QChar quote = sample.size() == 3 ? sample.front() : QLatin1Char('"');
    return quote + QString(name).replace(quote, QString(2, quote)) + quote;
}

// The target table as the statement names it: "schema.table" names a table of a schema (SQLite
// has none), each part quoted.
QString quoted_table(Connection &connection, const RelationalConnConf &conf)
{
    const QString table = conf.target_table_name.trimmed();
    QSqlDriver *driver = connection.db().driver();
    // The split is at the first dot: sales.orders.old is the table orders.old in the schema sales.
    // In SQLite the whole text is one name.
    const qsizetype dot = conf.conn_type == ZLVConn::SQLITE ? -1 : table.indexOf(QLatin1Char('.'));
    if (dot > 0)
        return quoted(driver, table.left(dot)) + QLatin1Char('.') + quoted(driver, table.mid(dot + 1));
    return quoted(driver, table);
}

QString table_statement(Connection &connection, const RelationalConnConf &conf)
{
    if (conf.target_table_name.trimmed().isEmpty())
        throw UserError(QStringLiteral("Please enter a query."));
    return QStringLiteral("SELECT * FROM ") + quoted_table(connection, conf);
}

// The column type a frame's column gets in a new table, by driver.
QString sql_type(const QString &driver, DType type)
{
    const bool mysql = driver == QLatin1String("QMYSQL");
    const bool sqlite = driver == QLatin1String("QSQLITE");
    const bool odbc = driver == QLatin1String("QODBC");
    switch (type) {
    case DType::Bool:
        return sqlite ? QStringLiteral("INTEGER") : odbc ? QStringLiteral("BIT") : QStringLiteral("BOOLEAN");
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64:
        // Integer widths are not kept apart: an Int8 column gets the same type as an Int64 one.
        return sqlite ? QStringLiteral("INTEGER") : QStringLiteral("BIGINT");
    case DType::Float32:
    case DType::Float64:
        return sqlite ? QStringLiteral("REAL") : mysql ? QStringLiteral("DOUBLE") : odbc ? QStringLiteral("FLOAT")
                                                                                          : QStringLiteral("DOUBLE PRECISION");
    case DType::DateTime:
        // A plain MySQL DATETIME drops fractions of a second; the 6 asks for six digits of them.
        return sqlite ? QStringLiteral("TEXT") : mysql ? QStringLiteral("DATETIME(6)") : odbc ? QStringLiteral("DATETIME2")
                                                                                                : QStringLiteral("TIMESTAMP");
    case DType::Object:
        break;
    }
    return mysql ? QStringLiteral("LONGTEXT") : odbc ? QStringLiteral("NVARCHAR(MAX)") : QStringLiteral("TEXT");
}

// A missing cell bound with its column's type, so that every driver takes it.
QVariant null_of(DType type)
{
    switch (type) {
    case DType::Bool:
        return QVariant(QMetaType::fromType<bool>());
    case DType::Float32:
    case DType::Float64:
        return QVariant(QMetaType::fromType<double>());
    case DType::DateTime:
        return QVariant(QMetaType::fromType<QDateTime>());
    case DType::Object:
        return QVariant(QMetaType::fromType<QString>());
    default:
        // What remains are the integer types, bound as 64-bit to match the column sql_type gives
        // them.
        return QVariant(QMetaType::fromType<qlonglong>());
    }
}

} // namespace

DataFrame::Ptr read(const RelationalConnConf &conf, const LocalReadOptions &options, const worker_data::PathResolver &resolve,
                    FileReadStats *stats)
{
    Connection connection(conf, resolve);
    // One statement runs without what closes it (some drivers take a closing comment for a
    // second statement); several go to the driver as they are.
    const QString single = single_statement(conf.sql_query);
    const QString sql = conf.sql_query.trimmed().isEmpty() ? table_statement(connection, conf)
                                                            : single.isEmpty() ? conf.sql_query : single;
    QSqlQuery query(connection.db());
    // Must come before exec. The rows are passed through once, so the driver need not keep those
    // already read.
    query.setForwardOnly(true);
    if (!query.exec(sql))
        throw worker_data::failure(QStringLiteral("The query failed."), connection.clean(query.lastError().text()));
    const bool top = options.sampling_technique.compare(QLatin1String("top"), Qt::CaseInsensitive) == 0;
    // -1 means no limit. Techniques other than "top" need all the rows to choose from, so the
    // whole result is read into memory and sampled at the end.
    const qint64 limit = top && options.rows && *options.rows >= 0 ? *options.rows : -1;
    std::vector<QVariantList> rows;
    const QSqlRecord record = query.record();
    const int columns = record.count();
    bool more = false;
    while (query.next()) {
        // Tested after next(), so one row beyond the limit is fetched and dropped. With a limit of
        // 100, a 101st row proves that there is more, while a result of exactly 100 rows ends the
        // loop by itself and its total is exact.
        if (limit >= 0 && qint64(rows.size()) >= limit) {
            more = true;
            break;
        }
        if (options.cancel && *options.cancel)
            throw UserError(QStringLiteral("The query was stopped."));
        QVariantList row;
        row.reserve(columns);
        for (int c = 0; c < columns; ++c)
            row << query.value(c);
        rows.push_back(std::move(row));
    }
    // next() returns false at the end and on a failure alike; without this test a broken
    // connection would pass for a short result.
    if (query.lastError().isValid())
        throw worker_data::failure(QStringLiteral("The query failed."), connection.clean(query.lastError().text()));
    // Lets go of the result before the count below, since some drivers allow one open result per
    // connection.
    query.finish();
    DataFrame::Ptr df = to_frame(record, rows);
    if (stats) {
        stats->sample_rows = df->row_count();
        // -1 is an unknown total. It stays when the count below is not tried or fails, and the
        // rows are returned all the same.
        stats->total_rows = more ? -1 : df->row_count();
        stats->total_rows_exact = !more;
        if (more) {
            // The count of a single SELECT around it; other statements keep an unknown total.
            const QString statement = single_statement(sql);
            const QString word = first_word(statement);
            QSqlQuery count(connection.db());
            // Counting makes the database run the statement a second time, so the first word must
            // be select or with. A text of several statements has an empty word here and is not
            // run again.
            if ((word == QLatin1String("select") || word == QLatin1String("with"))
                && count.exec(QStringLiteral("SELECT COUNT(*) FROM (\n%1\n) zlv_count").arg(statement)) && count.next()) {
                stats->total_rows = count.value(0).toLongLong();
                stats->total_rows_exact = true;
            }
        }
    }
    if (!top)
        df = apply_sampling(df, options.sampling_technique, options.rows);
    return df;
}

QJsonObject write(const DataFrame &df, const RelationalConnConf &conf, const worker_data::PathResolver &resolve)
{
    // A missing name and an existing table come back as an answer, failures of the database as
    // exceptions; a caller must expect both.
    if (conf.target_table_name.trimmed().isEmpty())
        return worker_data::result_answer(OPResult::fail(QStringLiteral("Please enter the name of the table to write to.")));
    Connection connection(conf, resolve);
    QSqlDatabase &db = connection.db();
    const QString driver = driver_name(conf.conn_type);
    const QString table = quoted_table(connection, conf);
    // The probe asks for no rows, so its success means just that the table exists. An error is
    // taken for a missing table, and any other cause is left to CREATE TABLE to report. It runs
    // ahead of the transaction because PostgreSQL refuses further statements in a transaction once
    // one has failed.
    QSqlQuery query(db);
    // What exists stays as it is.
    if (query.exec(QStringLiteral("SELECT 1 FROM %1 WHERE 1 = 0").arg(table)))
        return worker_data::result_answer(OPResult::fail(
            QStringLiteral("The table \"%1\" exists already; please choose another name.").arg(conf.target_table_name.trimmed())));
    QStringList columns;
    QStringList definitions;
    for (int c = 0; c < df.column_count(); ++c) {
        columns << quoted(db.driver(), df.column(c).name());
        definitions << columns.back() + QLatin1Char(' ') + sql_type(driver, df.column(c).dtype());
    }
    if (!query.exec(QStringLiteral("CREATE TABLE %1 (%2)").arg(table, definitions.join(QStringLiteral(", ")))))
        throw worker_data::failure(QStringLiteral("The table could not be made."), connection.clean(query.lastError().text()));
    QString error;
    // CREATE TABLE has run before this, so a rollback takes back the rows but not the table; the
    // DROP at the end is there for that.
    db.transaction();
    QSqlQuery insert(db);
    const QString marks = QStringList(columns.size(), QStringLiteral("?")).join(QStringLiteral(", "));
    if (!insert.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, columns.join(QStringLiteral(", ")), marks))) {
        error = insert.lastError().text();
    } else {
        // execBatch takes one list per question mark and builds row n from the nth entry of each,
        // so the lists must be equally long and follow the column order. A frame of 2 columns and
        // 3 rows binds two lists of 3 values.
        for (int c = 0; c < df.column_count(); ++c) {
            const Column &column = df.column(c);
            QVariantList values;
            values.reserve(df.row_count());
            for (qsizetype row = 0; row < df.row_count(); ++row) {
                const QVariant value = column.value(row);
                values << (value.isValid() ? value : null_of(column.dtype()));
            }
            insert.addBindValue(values);
        }
        if (!insert.execBatch())
            error = insert.lastError().text();
    }
    if (error.isEmpty() && db.commit())
        return worker_data::result_answer(OPResult::ok(
            QStringLiteral("%1 rows written to the table %2.").arg(df.row_count()).arg(conf.target_table_name.trimmed())));
    // No error so far means that the insert went through and the commit failed, so the connection
    // has the text. It is read before the rollback, which could replace it.
    if (error.isEmpty())
        error = db.lastError().text();
    // Nothing half-written stays behind.
    db.rollback();
    // Comes after the rollback, as PostgreSQL would refuse it inside a failed transaction. CREATE
    // TABLE succeeded above, so the table dropped is the one this call made.
    query.exec(QStringLiteral("DROP TABLE %1").arg(table));
    throw worker_data::failure(QStringLiteral("The data could not be written to the table."), connection.clean(error));
}

QJsonObject preview(const RelationalConnConf &conf, const worker_data::PathResolver &resolve)
{
    FileReadStats stats;
    // The stats go along with the frame because its rows alone cannot tell whether the query had
    // more.
    const DataFrame::Ptr df = read(conf, worker_data::read_options(conf, true), resolve, &stats);
    return worker_data::preview_answer(*df, stats);
}

QJsonObject tables(const RelationalConnConf &conf, const GetDBTablesRequest &request,
                   const worker_data::PathResolver &resolve)
{
    Connection connection(conf, resolve);
    const QString schema = request.schema.value_or(QString());
    GetDBTablesResponse answer;
    QStringList &schemas = answer.schema_list;
    auto add = [&](const QString &table_schema, const QString &name, bool is_view) {
        answer.table_list << DBTableMeta{table_schema, name, is_view};
        if (!table_schema.isEmpty() && !schemas.contains(table_schema))
            schemas << table_schema;
    };
    const QString driver = driver_name(conf.conn_type);
    if (driver == QLatin1String("QPSQL") || driver == QLatin1String("QMYSQL")) {
        QString sql = QStringLiteral("SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE ");
        // A schema is a database in MySQL, so without a requested one the listing keeps to the
        // current database; PostgreSQL lists its schemas except two system ones.
        if (driver == QLatin1String("QMYSQL"))
            sql += schema.isEmpty() ? QStringLiteral("table_schema = DATABASE()") : QStringLiteral("table_schema = ?");
        else
            sql += schema.isEmpty() ? QStringLiteral("table_schema NOT IN ('pg_catalog', 'information_schema')")
                                    : QStringLiteral("table_schema = ?");
        sql += QStringLiteral(" ORDER BY table_schema, table_name");
        QSqlQuery query(connection.db());
        query.setForwardOnly(true);
        if (!query.prepare(sql))
            throw worker_data::failure(QStringLiteral("The tables could not be listed."), connection.clean(query.lastError().text()));
        // Follows the same condition that put the question mark into the text; values and marks
        // must agree in number.
        if (!schema.isEmpty())
            query.addBindValue(schema);
        if (!query.exec())
            throw worker_data::failure(QStringLiteral("The tables could not be listed."), connection.clean(query.lastError().text()));
        while (query.next())
            add(query.value(0).toString(), query.value(1).toString(),
                query.value(2).toString().contains(QLatin1String("VIEW"), Qt::CaseInsensitive));
        // Schemas without tables are listed too.
        if (driver == QLatin1String("QPSQL") && schema.isEmpty()) {
            // A failure of this query is passed over: the tables found are still answered, without
            // the empty schemas.
            QSqlQuery names(connection.db());
            if (names.exec(QStringLiteral("SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN "
                                          "('pg_catalog', 'information_schema', 'pg_toast') ORDER BY schema_name"))) {
                while (names.next()) {
                    if (!schemas.contains(names.value(0).toString()))
                        schemas << names.value(0).toString();
                }
            }
        }
    } else {
        // Qt gives names without a separate schema, so schema_list stays empty on this path. Views
        // are asked for on their own because a name does not show its kind.
        for (const QString &name : connection.db().tables(QSql::Tables))
            add(QString(), name, false);
        for (const QString &name : connection.db().tables(QSql::Views))
            add(QString(), name, true);
    }
    // Schemas without tables were appended last: public, sales, audit becomes audit, public,
    // sales.
    schemas.sort();
    answer.op_result = OPResult::ok();
    return answer.to_json();
}

} // namespace worker_sql
