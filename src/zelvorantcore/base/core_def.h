#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

// Failures inside an operation travel as exceptions of this family.
class ZLVError : public std::runtime_error
{
public:
    explicit ZLVError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// An input error that has already been shown to the user.
class UserError : public ZLVError
{
public:
    using ZLVError::ZLVError;
};

// A lock could not be taken within its time limit.
class TimeoutError : public ZLVError
{
public:
    using ZLVError::ZLVError;
};

// The text of an exception in flight, or of one passed in; empty when there is none.
QString exception_text(std::exception_ptr exc = std::current_exception());

// What the calling thread does once an error escaped one of its events and was reported there
// (its event loop goes on): a thread whose objects could be left half-way sets it, so that the
// same event does not fail again and again. Empty clears it.
void set_escaped_error_recovery(std::function<void(std::exception_ptr)> recovery);
// Runs the calling thread's recovery, if any; it never throws.
void recover_from_escaped_error(std::exception_ptr exc) noexcept;

// Secrets: one rule decides what is secret for everything that shows or stores settings and
// messages (log lines, error boxes, the summary of a worksheet file's configuration, stored
// connection settings).
//
// A setting whose name says it holds a secret: password, passwd, pwd, secret, token, api key,
// private key, credential or signature, in any letter case and as part of a longer name.
bool is_secret_key(const QString &key);
// A setting that names an account (an access key, a key id): shown only in part.
bool is_account_key(const QString &key);
// A setting's value as it may be shown: "***" for a secret (an empty one stays empty), the
// first and last four characters of an account key, and any other value with its credentials
// masked.
QString mask_setting_value(const QString &key, const QString &value);
// The text with its credentials replaced by "***": the password of scheme://user:password@host,
// values of secret settings (key=value, key: value, "key": "value"), Authorization headers and
// --password options. Account keys show only their ends.
QString mask_credentials(const QString &text);
// The text without the password of any scheme://user:password@host in it, for storing.
QString strip_url_credentials(const QString &text);

// The outcome of anything that talks to the data engine or a Cloud Worker.
class OPResult
{
public:
    struct Args
    {
        std::optional<bool> success;
        std::optional<bool> error;
        QString msg;
        QString details;
        // Attach the exception currently being handled.
        bool exc_info = false;
        // Put the exception's text in the details only, keeping msg as given.
        bool exc_msg_in_details_only = false;
        int error_code = 0;
    };

    OPResult() = default;
    OPResult(const Args &args); // NOLINT: built from keyword-like initialisers

    static OPResult ok(const QString &msg = {}, const QString &details = {});
    static OPResult fail(const QString &msg, const QString &details = {}, int error_code = 0);
    // A failure that carries the exception currently being handled.
    static OPResult from_exception(const QString &msg = {}, bool exc_msg_in_details_only = false);

    static OPResult from_json(const QJsonObject &json);
    static OPResult from_json(const QByteArray &json);
    QJsonObject to_json() const;

    // "success", "error" or "unknown".
    QString status() const;
    // msg and details joined for display.
    QString full_text() const;

    bool success = false;
    bool error = false;
    QString msg;
    QString details;
    QStringList msgs;
    int error_code = 0;
};

// Kinds of data source. Member names are the stored form of a connection's kind.
enum class ZLVConn {
    LOCAL_FILE,
    NODE_FILE,
    S3,
    IN_MEMORY,
    SQLITE,
    POSTGRESQL,
    MYSQL,
    SNOWFLAKE,
    COCKROACHDB,
    TRINO,
    MSSQL,
    CLOUDERA,
    DYNAMODB,
    ELASTICSEARCH,
    OPENSEARCH,
    ATHENA,
    HIVE,
    CUSTOM_DB,
    REDSHIFT,
    ORACLE,
    DB2,
    TERADATA,
    HANA,
};

// The member's name, e.g. "LOCAL_FILE".
QString zlv_conn_name(ZLVConn kind);
// The kind stored under a member name (case-insensitive); none for an unknown name.
std::optional<ZLVConn> zlv_conn_from_value(const QString &value);
// True for the SQL database kinds.
bool zlv_conn_is_relational(ZLVConn kind);
// True for kinds whose database driver a Cloud Worker may have to install first.
bool zlv_conn_is_extension(ZLVConn kind);
QList<ZLVConn> zlv_conn_all();

// Data engines a worksheet can run with.
enum class ZLVEng { AUTO, PANDAS, DASK, RAPIDS, RAPIDS_DASK, SPARK };

// The member's name, e.g. "RAPIDS_DASK".
QString zlv_eng_name(ZLVEng eng);
// The text shown to users, e.g. "RAPIDS+DASK".
QString zlv_eng_text(ZLVEng eng);
// The engine stored under a member name or display text (case-insensitive); none when unknown.
std::optional<ZLVEng> zlv_eng_from_value(const QString &value);
QList<ZLVEng> zlv_eng_all();

// Constants of the data engine. Paths depend on the user's home and are read at call time.
struct CoreDef
{
    // Debug switch: failures are passed on with extra output instead of being absorbed.
    static inline bool DEBUG = false;

    static constexpr const char *APP_FILE_TYPE = ".zlv";
    static constexpr int MAX_EXCEL_ROWS = 1048575;
    static constexpr const char *NODE_HOME_PATH = "/home/ubuntu/";

    // The configuration folder ".zelvorant" in the user's home.
    static QString CONFIG_DIR();
    // Creates the configuration folder readable by its owner only (and makes an existing one
    // so); false when it cannot be created.
    static bool make_config_dir();
    // The user's working folder "zelvorant" in the home; the first folder file dialogs show.
    static QString WORKING_DIR();
    // Where unsaved worksheets keep their autosaves.
    static QString AUTOSAVE_PATH();
    // Scratch space of the engine: spill files and temporary data. A folder of this process that
    // only its user may enter, made on first use; throws ZLVError when none can be made.
    static QString TEMP_FOLDER();
    // Where this process's Unix sockets go: a path short enough for any socket name of up to
    // SOCKET_NAME_MAX bytes, closed to other users. The temporary folder when its path is
    // short, otherwise a folder of this process under the user's runtime folder or /tmp.
    static QString SOCKET_FOLDER();
    static constexpr int SOCKET_NAME_MAX = 24;
};

// Addresses of the product's documentation, tutorial, web site and download page. The _DEV
// addresses serve the documentation from a server on this machine.
struct ZLVDocsPageUrl
{
    static inline const QString HOME = QStringLiteral("https://zelvorant.ai/");
    static inline const QString DOWNLOAD = QStringLiteral("https://zelvorant.ai/download/");
    static inline const QString DOCS = QStringLiteral("https://docs.zelvorant.ai/");
    static inline const QString DOCS_DEV = QStringLiteral("http://localhost:8000/");
    static inline const QString TUTORIAL = QStringLiteral("https://docs.zelvorant.ai/tutorial/");
    static inline const QString TUTORIAL_DEV = QStringLiteral("http://localhost:8000/tutorial/");
    static inline const QString CONTAINER_SETUP_GUIDE = DOCS + QStringLiteral("setup/local-container");
    // Forms link to documentation pages as DOCS_LINK_SCHEME + path; resolve_docs_links makes
    // them addresses under DOCS, so that the documentation host is named in one place.
    static inline const QString DOCS_LINK_SCHEME = QStringLiteral("zlvdocs:");
    static QString resolve_docs_links(QString text) { return text.replace(DOCS_LINK_SCHEME, DOCS); }
    // The tutorial opens in the system web browser instead of a page of the client.
    static inline bool DISPLAY_TUTORIAL_IN_BROWSER = false;
};
