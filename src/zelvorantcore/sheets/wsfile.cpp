#include "wsfile.h"
#include "zelvorantcore/base/confined_file.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/base/zip_util.h"
#include "zelvorantcore/engine/frame/dataframe_p.h"
#include "zelvorantcore/engine/readers/duck.h"
#include "zelvorantcore/engine/readers/parquet_read.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QXmlStreamReader>

#include <QMutex>

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>

namespace {

const QString FORMAT_NAME = QStringLiteral("zelvorant-worksheet");
constexpr int FORMAT_VERSION = 1;
const QString MANIFEST = QStringLiteral("manifest.json");
const QString RECIPE = QStringLiteral("recipe.json");
const QString DATA = QStringLiteral("data.parquet");
const QString ORIGINAL_DATA = QStringLiteral("original_data.parquet");
const QString CONFIG = QStringLiteral("configuration.ini");

QString file_label(const QString &path)
{
    return QFileInfo(path).fileName();
}

// A scratch file in the engine's temporary folder, removed when it goes out of scope. Making
// one also removes those that killed processes left.
class ScratchFile
{
public:
    explicit ScratchFile(const QString &suffix)
    {
        remove_stale_engine_files();
        _path = engine_scratch_path(suffix);
    }
    ~ScratchFile() { QFile::remove(_path); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    const QString &path() const { return _path; }

private:
    QString _path;
};

// Writes the frame with DuckDB's COPY; `select_list` picks and shapes the columns.
void copy_frame_to(const DataFrame &df, const QString &path, const QString &format_options, bool with_labels,
                   const QString &select_list = QStringLiteral("*"))
{
    if (df.column_count() == 0)
        throw ZLVError(QStringLiteral("There is no data to write."));
    DuckConnection con;
    const qint64 handle = FrameViews::register_frame(
        std::shared_ptr<const DataFrame>(std::shared_ptr<const DataFrame>(), &df), with_labels && df.has_row_labels());
    try {
        con.execute(QStringLiteral("COPY (SELECT %1 FROM %2) TO %3 (%4)")
                        .arg(select_list, FrameViews::scan_expression(handle),
                             sql_literal(QDir::toNativeSeparators(path)), format_options));
    } catch (...) {
        FrameViews::unregister_frame(handle);
        throw;
    }
    FrameViews::unregister_frame(handle);
}

// Parquet holds nested columns as the text the frame shows; the manifest names them.
DataFrame::Ptr read_parquet_frame(const QString &path, const QStringList &nested_columns,
                                  const std::function<void(qint64)> &on_bytes = {})
{
    DuckConnection con;
    // The engine counts what it holds ahead of the reader by a text's reference, not by the text:
    // a long text in every row would pile up there before the reader could count it.
    con.execute(QStringLiteral("SET streaming_buffer_size = '64KB'"));
    MaterializeOptions options;
    options.nested_columns = nested_columns;
    options.on_bytes = on_bytes;
    return duck_materialize(con, QStringLiteral("SELECT * FROM read_parquet(%1)").arg(duck_file_literal(path)), {},
                            options);
}

QJsonArray nested_column_names(const DataFrame &df)
{
    QJsonArray names;
    for (const Column &col : df.columns()) {
        if (col.is_nested())
            names.append(col.name());
    }
    return names;
}

QJsonValue step_json(const StepPtr &step)
{
    return step ? QJsonValue(step->to_json()) : QJsonValue();
}

StepPtr step_from(const QJsonValue &json)
{
    if (!json.isObject())
        return {};
    return std::make_shared<Step>(Step::from_json(json.toObject(), CodeTrust::UNTRUSTED));
}

QString data_size_text(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

// What opening a worksheet file may unpack and decode: a multiple of its size on disk, at least
// a floor that small honest files fit in, at most a ceiling. A few kilobytes of zip, JSON or
// Parquet can stand for gigabytes; such a file is refused as its pieces are decoded, long
// before it takes this computer's memory.
constexpr qint64 UNPACK_RATIO = 1000;
constexpr qint64 UNPACK_FLOOR = qint64(256) << 20;
constexpr qint64 UNPACK_CEILING = qint64(16) << 30;

class UnpackBudget
{
public:
    UnpackBudget(const QString &path, qint64 file_size)
        : _path(path), _file_size(file_size),
          _limit(std::clamp(file_size > UNPACK_CEILING / UNPACK_RATIO ? UNPACK_CEILING : file_size * UNPACK_RATIO,
                            UNPACK_FLOOR, UNPACK_CEILING))
    {
    }

    qint64 left() const { return _limit - _used; }
    // Counts `bytes` more, refusing the file once they pass the limit.
    void take(qint64 bytes)
    {
        if (bytes > left())
            refuse();
        _used += bytes;
    }
    [[noreturn]] void refuse() const
    {
        throw UserError(QStringLiteral("The worksheet file \"%1\" cannot be opened: it unpacks to more than %2, the most "
                                       "a worksheet file of %3 may take (%4 times its size, and never more than %5). "
                                       "A file that unpacks this far may have been made to exhaust the memory of "
                                       "whoever opens it.")
                            .arg(QFileInfo(_path).fileName(), data_size_text(_limit), data_size_text(_file_size),
                                 QString::number(UNPACK_RATIO), data_size_text(UNPACK_CEILING)));
    }

private:
    const QString _path;
    const qint64 _file_size;
    const qint64 _limit;
    qint64 _used = 0;
};

// Unpacks a data entry into a scratch file. The entry may take the free space of the temporary
// folder less a margin, so a file that claims or unpacks to more stops before the disk is full.
void unpack_data(ZipReader &zip, const QString &entry, const QString &target, const QString &path,
                 UnpackBudget &budget)
{
    const QString folder = QFileInfo(target).absolutePath();
    const QStorageInfo storage(folder);
    const qint64 free = storage.isValid() ? storage.bytesAvailable() : -1;
    const qint64 limit = free < 0 ? -1 : free - std::min<qint64>(free / 10, qint64(1) << 30);
    const qint64 size = zip.unpacked_size(entry);
    if (limit >= 0 && size > limit) {
        const QLocale c = QLocale::c();
        throw UserError(QStringLiteral("The worksheet file \"%1\" cannot be opened: its data takes %2 unpacked, "
                                       "but only %3 are free in the temporary folder \"%4\".")
                            .arg(file_label(path), c.formattedDataSize(size, 1, QLocale::DataSizeTraditionalFormat),
                                 c.formattedDataSize(free, 1, QLocale::DataSizeTraditionalFormat),
                                 QDir::toNativeSeparators(folder)));
    }
    if (size > budget.left())
        budget.refuse();
    zip.extract(entry, target, limit, [&budget](qint64 piece) { budget.take(piece); });
}

// Parsed JSON takes many times the bytes of its text: up to about 80 for nested one-value
// arrays ("[[0]]"), and the records made from it take more.
constexpr qint64 JSON_MEMORY_FACTOR = 128;

// Refuses, before it is decoded, what this process has not the memory for: `what` takes at
// least `needed` bytes.
void check_memory(const QString &path, const QString &what, qint64 needed)
{
    const qint64 available = OSHelper::available_memory();
    if (available >= 0 && needed > available)
        throw UserError(QStringLiteral("The worksheet file \"%1\" cannot be opened: %2 takes at least %3 of memory, "
                                       "but only %4 are available.")
                            .arg(file_label(path), what, data_size_text(needed), data_size_text(available)));
}

QString shape_text(qint64 rows, qint64 columns)
{
    return QStringLiteral("its data of %1 rows and %2 columns").arg(QString::number(rows), QString::number(columns));
}

// Reads a JSON entry, once its unpacked size is known to fit in memory. What its parse will
// take is counted as its text comes, whatever the entry declared.
QByteArray read_json_entry(ZipReader &zip, const QString &entry, qint64 max_bytes, const QString &path,
                           UnpackBudget &budget)
{
    const qint64 size = zip.unpacked_size(entry);
    const qint64 parsed = size > std::numeric_limits<qint64>::max() / JSON_MEMORY_FACTOR ? std::numeric_limits<qint64>::max()
                                                                                         : size * JSON_MEMORY_FACTOR;
    check_memory(path, QStringLiteral("its entry \"%1\"").arg(entry), parsed);
    if (size > max_bytes)
        throw ZLVError(QStringLiteral("The archive entry \"%1\" is too large.").arg(entry));
    if (parsed > budget.left())
        budget.refuse();
    QByteArray out;
    zip.stream(entry, [&](const char *data, qint64 piece) {
        if (out.size() + piece > max_bytes)
            throw ZLVError(QStringLiteral("The archive entry \"%1\" is too large.").arg(entry));
        budget.take(piece * JSON_MEMORY_FACTOR);
        out.append(data, piece);
    });
    return out;
}

[[noreturn]] void damaged(const QString &path, const QString &details = {})
{
    QString msg = QStringLiteral("The worksheet file \"%1\" is damaged and cannot be opened.").arg(file_label(path));
    if (!details.isEmpty())
        msg += QStringLiteral("\n\n") + details;
    throw UserError(msg);
}

// libxlsxwriter, loaded on first use in a link namespace of its own. It writes through the
// system's minizip, whose function names QuaZip's bundled copy also exports, and minizip calls its
// own functions by name: in the process's namespace those calls land in QuaZip's copy (which takes
// the file name for a QIODevice) once anything else, such as the web engine, has loaded minizip
// there. Only a namespace of its own keeps the writer and its minizip together.
struct XlsxApi
{
    decltype(&::workbook_new_opt) workbook_new_opt = nullptr;
    decltype(&::workbook_add_worksheet) workbook_add_worksheet = nullptr;
    decltype(&::workbook_add_format) workbook_add_format = nullptr;
    decltype(&::workbook_close) workbook_close = nullptr;
    decltype(&::format_set_bold) format_set_bold = nullptr;
    decltype(&::format_set_num_format) format_set_num_format = nullptr;
    decltype(&::worksheet_write_string) worksheet_write_string = nullptr;
    decltype(&::worksheet_write_number) worksheet_write_number = nullptr;
    decltype(&::worksheet_write_boolean) worksheet_write_boolean = nullptr;
    decltype(&::lxw_strerror) lxw_strerror = nullptr;
    // The writer's errno: its namespace has its own C library.
    int *(*errno_location)() = nullptr;
    // That library sets up its character tables only for the thread that loaded it.
    void (*ctype_init)() = nullptr;
    QString error;

    int &writer_errno() const { return errno_location ? *errno_location() : errno; }
};

const XlsxApi &xlsx_api()
{
    static const XlsxApi api = [] {
        XlsxApi a;
        void *handle = nullptr;
        QString load_error;
        for (const char *name : {"libxlsxwriter.so.4", "libxlsxwriter.so"}) {
            handle = dlmopen(LM_ID_NEWLM, name, RTLD_NOW | RTLD_LOCAL);
            if (handle)
                break;
            if (load_error.isEmpty())
                load_error = QString::fromLocal8Bit(dlerror());
        }
        if (!handle) {
            a.error = load_error;
            return a;
        }
        auto get = [&](auto &fn, const char *symbol) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, symbol));
            if (!fn && a.error.isEmpty())
                a.error = QStringLiteral("%1 is missing from libxlsxwriter").arg(QLatin1String(symbol));
        };
        get(a.workbook_new_opt, "workbook_new_opt");
        get(a.workbook_add_worksheet, "workbook_add_worksheet");
        get(a.workbook_add_format, "workbook_add_format");
        get(a.workbook_close, "workbook_close");
        get(a.format_set_bold, "format_set_bold");
        get(a.format_set_num_format, "format_set_num_format");
        get(a.worksheet_write_string, "worksheet_write_string");
        get(a.worksheet_write_number, "worksheet_write_number");
        get(a.worksheet_write_boolean, "worksheet_write_boolean");
        get(a.lxw_strerror, "lxw_strerror");
        a.errno_location = reinterpret_cast<int *(*)()>(dlsym(handle, "__errno_location"));
        a.ctype_init = reinterpret_cast<void (*)()>(dlsym(handle, "__ctype_init"));
        return a;
    }();
    return api;
}

// Excel's serial number of a datetime; none outside the days Excel shows, from its day 0
// (1899-12-31, whose serials below 1 are times of day) to 9999-12-31. Serials count days from
// 1899-12-30, and Excel's phantom 29 February 1900 puts the days before March 1900 one lower.
std::optional<double> excel_serial(qint64 micros)
{
    double days = double(micros) / (86400.0 * 1e6) + 25569.0;
    if (days < 61)
        days -= 1;
    if (days < 0 || days >= 2958466.0)
        return std::nullopt;
    return days;
}

// The cells of a written workbook's sheet; none when its XML is cut short or damaged. The
// library stages the sheet in temporary files whose writes it never checks, so a full disk there
// leaves a workbook it calls complete with rows missing or broken.
// The cells of the workbook's first `sheets` sheets; none when one of them is not whole.
std::optional<qint64> xlsx_sheet_cell_count(const QString &path, int sheets)
{
    try {
        ZipReader zip;
        if (!zip.open(path))
            return std::nullopt;
        qint64 cells = 0;
        for (int sheet = 1; sheet <= sheets; ++sheet) {
            QXmlStreamReader xml;
            bool whole = false;
            const auto read = [&] {
                while (!xml.atEnd()) {
                    const QXmlStreamReader::TokenType token = xml.readNext();
                    if (token == QXmlStreamReader::StartElement && xml.name() == QLatin1String("c"))
                        ++cells;
                    else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("worksheet"))
                        whole = true;
                }
            };
            zip.stream(QStringLiteral("xl/worksheets/sheet%1.xml").arg(sheet), [&](const char *data, qint64 size) {
                xml.addData(QByteArray(data, size));
                read();
            });
            if (!whole || (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError))
                return std::nullopt;
        }
        return cells;
    } catch (const ZLVError &) {
        return std::nullopt;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

const QRegularExpression &atomic_write_temp_pattern()
{
    // One naming for every writer beside its target: a later write clears what any killed one left.
    return confined_temp_pattern();
}

AtomicFileTarget::AtomicFileTarget(const QString &target) : _target(target)
{
    // Through a symbolic link, the file it points to is replaced and the link stays; never
    // through one another user planted in a shared folder.
    if (const QString refused = OSHelper::refused_link_text(target); !refused.isEmpty())
        throw ZLVError(refused);
    _info = QFileInfo(target);
    for (int hops = 0; _info.isSymLink(); ++hops) {
        if (hops == 40)
            throw ZLVError(QStringLiteral("\"%1\" is a chain of links too long to follow.").arg(QDir::toNativeSeparators(target)));
        _info = QFileInfo(_info.symLinkTarget());
    }
    const QDir dir = _info.absoluteDir();
    if (!dir.exists())
        throw ZLVError(QStringLiteral("The folder \"%1\" does not exist.").arg(QDir::toNativeSeparators(dir.path())));
    if (_info.isDir())
        throw ZLVError(QStringLiteral("\"%1\" is a folder.").arg(QDir::toNativeSeparators(target)));
    if (_info.exists() && !_info.isFile())
        throw ZLVError(QStringLiteral("\"%1\" is not a regular file.").arg(QDir::toNativeSeparators(target)));
    // Temporary files carry this process's id, so a later save tells those of a killed save from
    // those of one still running.
    OSHelper::remove_stale_temp_entries(dir.path(), atomic_write_temp_pattern());
    QTemporaryFile reserve(dir.filePath(QStringLiteral(".%1.zlv%2-XXXXXX.tmp")
                                            .arg(_info.fileName(), QString::number(QCoreApplication::applicationPid()))));
    reserve.setAutoRemove(false);
    if (!reserve.open())
        throw ZLVError(QStringLiteral("Cannot write into the folder \"%1\": %2")
                           .arg(QDir::toNativeSeparators(dir.path()), reserve.errorString()));
    _temp = reserve.fileName();
    // The writer makes the file anew, with the mode it gives it.
    QFile::remove(_temp);
}

AtomicFileTarget::~AtomicFileTarget()
{
    if (!_committed)
        QFile::remove(_temp);
}

void AtomicFileTarget::commit()
{
    // A replaced file keeps its mode; a new one gets the one its writer gave it.
    if (_info.exists() && !QFile::setPermissions(_temp, QFile::permissions(_info.absoluteFilePath())))
        throw ZLVError(QStringLiteral("Could not keep the permissions of \"%1\".").arg(QDir::toNativeSeparators(_target)));
    // Paths from UTF-8: a wide string would go through the C++ locale, which holds no
    // character outside ASCII.
    const auto fs_path = [](const QString &p) {
        const QByteArray utf8 = p.toUtf8();
        return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t *>(utf8.constData()), size_t(utf8.size())));
    };
    std::error_code ec;
    std::filesystem::rename(fs_path(_temp), fs_path(_info.absoluteFilePath()), ec);
    if (ec)
        throw ZLVError(QStringLiteral("Could not replace \"%1\": %2")
                           .arg(QDir::toNativeSeparators(_target), QString::fromStdString(ec.message())));
    _committed = true;
}

void write_file_atomically(const QString &target, const std::function<void(const QString &)> &write)
{
    AtomicFileTarget file(target);
    write(file.temp_path());
    file.commit();
}

void write_worksheet_file(const QString &path, const Worksheet &ws, const WorksheetFileOptions &options)
{
    register_api_base_step_codecs();
    const DataFrame::Ptr df = ws.df;
    const DataFrame::Ptr original = ws.original_df;

    QJsonArray view;
    for (const ColViewStat &s : ws.col_view_stat_list)
        view.append(s.to_json());
    QJsonArray activity;
    for (const ActivityEntry &e : ws.activity_list)
        activity.append(e.to_json());
    QJsonObject recipe;
    recipe.insert(QStringLiteral("steps"), steps_to_json(ws.step_list));
    recipe.insert(QStringLiteral("load_step_conn_conf"),
                  ws.load_step_conn_conf ? QJsonValue(ws.load_step_conn_conf->to_json(false)) : QJsonValue());
    recipe.insert(QStringLiteral("sampling_settings"),
                  ws.sampling_settings ? QJsonValue(ws.sampling_settings->to_json()) : QJsonValue());
    recipe.insert(QStringLiteral("col_view_stat_list"), view);
    recipe.insert(QStringLiteral("export_data_step"), step_json(ws.export_data_step));
    recipe.insert(QStringLiteral("build_model_step"), step_json(ws.build_model_step));
    recipe.insert(QStringLiteral("activity_list"), activity);

    const bool with_data = options.include_data && df && df->column_count() > 0;
    const bool with_original = with_data && original && original != df && original->column_count() > 0;
    QJsonArray entries{MANIFEST, RECIPE};
    if (with_data)
        entries.append(DATA);
    if (with_original)
        entries.append(ORIGINAL_DATA);
    if (options.config_ini)
        entries.append(CONFIG);
    QJsonObject manifest;
    manifest.insert(QStringLiteral("format"), FORMAT_NAME);
    manifest.insert(QStringLiteral("format_version"), FORMAT_VERSION);
    manifest.insert(QStringLiteral("app_version"), QCoreApplication::applicationVersion());
    manifest.insert(QStringLiteral("saved_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    manifest.insert(QStringLiteral("saved_by"), core_conf_glbl().current_username());
    manifest.insert(QStringLiteral("ws_uuid"), ws.ws_uuid);
    manifest.insert(QStringLiteral("tab_name"), options.tab_name);
    manifest.insert(QStringLiteral("has_data"), with_data);
    manifest.insert(QStringLiteral("row_count"), double(df ? df->row_count() : 0));
    manifest.insert(QStringLiteral("column_count"), df ? df->column_count() : 0);
    manifest.insert(QStringLiteral("entries"), entries);
    if (!options.autosave_of.isEmpty())
        manifest.insert(QStringLiteral("autosave_of"), options.autosave_of);
    if (with_data) {
        QJsonObject nested{{DATA, nested_column_names(*df)}};
        if (with_original)
            nested.insert(ORIGINAL_DATA, nested_column_names(*original));
        manifest.insert(QStringLiteral("nested_columns"), nested);
    }

    std::optional<ScratchFile> data_file;
    std::optional<ScratchFile> original_file;
    if (with_data) {
        data_file.emplace(QStringLiteral(".parquet"));
        copy_frame_to(*df, data_file->path(), QStringLiteral("FORMAT PARQUET, COMPRESSION ZSTD"), true);
    }
    if (with_original) {
        original_file.emplace(QStringLiteral(".parquet"));
        copy_frame_to(*original, original_file->path(), QStringLiteral("FORMAT PARQUET, COMPRESSION ZSTD"), true);
    }
    write_file_atomically(path, [&](const QString &temp) {
        // Made here and never through a link placed at its name; the copy of a file it replaces
        // is its user's alone until renamed, when it takes that file's mode.
        const int fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              QFileInfo::exists(path) ? 0600 : 0666);
        if (fd < 0)
            throw ZLVError(QStringLiteral("Could not create \"%1\": %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        ::close(fd);
        ZipWriter zip(temp, path);
        zip.add(MANIFEST, QJsonDocument(manifest).toJson(QJsonDocument::Indented));
        zip.add(RECIPE, QJsonDocument(recipe).toJson(QJsonDocument::Indented));
        if (data_file)
            zip.add_file(DATA, data_file->path());
        if (original_file)
            zip.add_file(ORIGINAL_DATA, original_file->path());
        if (options.config_ini)
            zip.add(CONFIG, options.config_ini->toUtf8());
        zip.close();
    });
}

WorksheetFile read_worksheet_file(const QString &path, bool read_data)
{
    register_api_base_step_codecs();
    const QFileInfo info(path);
    if (!info.exists())
        throw UserError(QStringLiteral("The file \"%1\" does not exist.").arg(path));
    if (info.size() == 0)
        throw UserError(QStringLiteral("The worksheet file \"%1\" is empty.").arg(file_label(path)));
    ZipReader zip;
    if (!zip.open(path))
        throw UserError(QStringLiteral("\"%1\" is not a worksheet file, or it is damaged.").arg(file_label(path)));
    if (!zip.has(MANIFEST) || !zip.has(RECIPE))
        throw UserError(QStringLiteral("\"%1\" is not a worksheet file.").arg(file_label(path)));

    WorksheetFile out;
    UnpackBudget budget(path, info.size());
    try {
        QJsonParseError err;
        const QJsonDocument manifest =
            QJsonDocument::fromJson(read_json_entry(zip, MANIFEST, 16 << 20, path, budget), &err);
        if (err.error != QJsonParseError::NoError || !manifest.isObject())
            damaged(path, err.errorString());
        out.manifest = manifest.object();
        if (out.manifest.value(QStringLiteral("format")).toString() != FORMAT_NAME)
            throw UserError(QStringLiteral("\"%1\" is not a worksheet file.").arg(file_label(path)));
        out.tab_name = out.manifest.value(QStringLiteral("tab_name")).toString();

        // What the manifest says the data holds is checked before anything else is unpacked.
        const qint64 declared_rows = qint64(out.manifest.value(QStringLiteral("row_count")).toDouble());
        const qint64 declared_columns = qint64(out.manifest.value(QStringLiteral("column_count")).toDouble());
        if (read_data && zip.has(DATA) && declared_rows > 0 && declared_columns > 0) {
            constexpr qint64 MOST = qint64(1) << 60;
            const qint64 declared = declared_rows > MOST / 8 / declared_columns ? MOST : declared_rows * declared_columns * 8;
            check_memory(path, shape_text(declared_rows, declared_columns), declared);
            if (declared > budget.left())
                budget.refuse();
        }

        const QJsonDocument recipe_doc =
            QJsonDocument::fromJson(read_json_entry(zip, RECIPE, qint64(256) << 20, path, budget), &err);
        if (err.error != QJsonParseError::NoError || !recipe_doc.isObject())
            damaged(path, err.errorString());
        const QJsonObject recipe = recipe_doc.object();

        auto ws = std::make_shared<Worksheet>();
        const QString uuid = out.manifest.value(QStringLiteral("ws_uuid")).toString();
        if (!uuid.isEmpty())
            ws->ws_uuid = uuid;
        ws->step_list = steps_from_json(recipe.value(QStringLiteral("steps")).toArray(), CodeTrust::UNTRUSTED);
        const QJsonValue load_conf = recipe.value(QStringLiteral("load_step_conn_conf"));
        if (load_conf.isObject())
            ws->load_step_conn_conf = ConnConfFactory::from_json(load_conf.toObject());
        const QJsonValue sampling = recipe.value(QStringLiteral("sampling_settings"));
        if (sampling.isObject())
            ws->sampling_settings = SamplingSettings::from_json(sampling.toObject());
        for (const QJsonValue &v : recipe.value(QStringLiteral("col_view_stat_list")).toArray())
            ws->col_view_stat_list.push_back(ColViewStat::from_json(v.toObject()));
        ws->export_data_step = step_from(recipe.value(QStringLiteral("export_data_step")));
        ws->build_model_step = step_from(recipe.value(QStringLiteral("build_model_step")));
        for (const QJsonValue &v : recipe.value(QStringLiteral("activity_list")).toArray())
            ws->activity_list.push_back(ActivityEntry::from_json(v.toObject()));

        if (zip.has(CONFIG)) {
            const QByteArray ini = zip.read(CONFIG, 16 << 20);
            // Its bytes, and the text made of them.
            budget.take(ini.size() * 3);
            out.config_ini = QString::fromUtf8(ini);
        }

        out.has_data = zip.has(DATA);
        if (read_data && out.has_data) {
            const QJsonObject nested = out.manifest.value(QStringLiteral("nested_columns")).toObject();
            const auto nested_in = [&](const QString &entry) {
                QStringList names;
                for (const QJsonValue &v : nested.value(entry).toArray())
                    names << v.toString();
                return names;
            };
            ScratchFile data(QStringLiteral(".parquet"));
            unpack_data(zip, DATA, data.path(), path, budget);
            std::optional<ScratchFile> original;
            if (zip.has(ORIGINAL_DATA)) {
                original.emplace(QStringLiteral(".parquet"));
                unpack_data(zip, ORIGINAL_DATA, original->path(), path, budget);
            }
            // Both frames are held at once; a few bytes of Parquet may declare billions of rows.
            ParquetExtent extent = parquet_extent(data.path());
            if (original) {
                const ParquetExtent more = parquet_extent(original->path());
                extent.rows = std::max(extent.rows, more.rows);
                extent.columns = std::max(extent.columns, more.columns);
                extent.frame_bytes = std::min(qint64(1) << 61, extent.frame_bytes + more.frame_bytes);
            }
            check_memory(path, shape_text(extent.rows, extent.columns), extent.frame_bytes);
            if (extent.frame_bytes > budget.left())
                budget.refuse();
            try {
                parquet_check_values(data.path());
                if (original)
                    parquet_check_values(original->path());
            } catch (const UserError &e) {
                throw UserError(QStringLiteral("The worksheet file \"%1\" cannot be opened: its %2.").arg(file_label(path), e.message()));
            }
            // The footer's sizes may lie (a dictionary of one long text stands for it in every
            // row): what the frames really take is counted as they are built.
            const auto count = [&budget](qint64 bytes) { budget.take(bytes); };
            ws->df = read_parquet_frame(data.path(), nested_in(DATA), count);
            ws->original_df = original ? read_parquet_frame(original->path(), nested_in(ORIGINAL_DATA), count) : ws->df.get();
        }
        out.ws = std::move(ws);
    } catch (const UserError &) {
        throw;
    } catch (const ZLVError &e) {
        // The engine reports its failed allocations as errors of its own.
        if (e.message().contains(QLatin1String("Out of Memory Error")))
            throw UserError(QStringLiteral("The worksheet file \"%1\" cannot be opened: there is not enough memory for it.")
                                .arg(file_label(path)));
        damaged(path, e.message());
    } catch (const std::bad_alloc &) {
        throw UserError(QStringLiteral("The worksheet file \"%1\" cannot be opened: there is not enough memory for it.")
                            .arg(file_label(path)));
    }
    return out;
}

QJsonObject read_worksheet_file_manifest(const QString &path)
{
    ZipReader zip;
    if (!zip.open(path) || !zip.has(MANIFEST))
        throw UserError(QStringLiteral("\"%1\" is not a worksheet file, or it is damaged.").arg(file_label(path)));
    QJsonParseError err;
    QJsonDocument manifest;
    try {
        manifest = QJsonDocument::fromJson(zip.read(MANIFEST, 16 << 20), &err);
    } catch (const ZLVError &e) {
        damaged(path, e.message());
    }
    if (err.error != QJsonParseError::NoError || !manifest.isObject()
        || manifest.object().value(QStringLiteral("format")).toString() != FORMAT_NAME)
        throw UserError(QStringLiteral("\"%1\" is not a worksheet file.").arg(file_label(path)));
    return manifest.object();
}

QString worksheet_of_autosave(const QString &autosave_path)
{
    try {
        const QString named = read_worksheet_file_manifest(autosave_path).value(QStringLiteral("autosave_of")).toString();
        if (!named.isEmpty())
            return QFileInfo(named).absoluteFilePath();
    } catch (const std::exception &) {
        return {};
    }
    const QFileInfo info(autosave_path);
    const QString type = QString::fromLatin1(CoreDef::APP_FILE_TYPE);
    QString name = info.fileName();
    if (!name.startsWith(QLatin1Char('.')) || !name.endsWith(type))
        return {};
    name = name.mid(1).chopped(type.size());
    static const QRegularExpression key(
        QStringLiteral("\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-[0-9]+$"));
    if (const QRegularExpressionMatch match = key.match(name); match.hasMatch())
        name.truncate(match.capturedStart());
    const QString user = QLatin1Char('.') + core_conf_glbl().current_username();
    if (!name.endsWith(user) || name.size() == user.size())
        return {};
    const QString stem = name.chopped(user.size());
    // The stem lost one trailing file type exactly; a name that ends otherwise kept its own.
    for (const QString &candidate : {stem + type, stem}) {
        const QFileInfo file(info.dir().filePath(candidate));
        if (file.isFile() && candidate.endsWith(type, Qt::CaseInsensitive) && file != info)
            return file.absoluteFilePath();
    }
    return {};
}

std::optional<QString> read_worksheet_file_config(const QString &path)
{
    ZipReader zip;
    if (!zip.open(path) || !zip.has(MANIFEST))
        throw UserError(QStringLiteral("\"%1\" is not a worksheet file, or it is damaged.").arg(file_label(path)));
    if (!zip.has(CONFIG))
        return std::nullopt;
    try {
        return QString::fromUtf8(zip.read(CONFIG, 16 << 20));
    } catch (const ZLVError &e) {
        damaged(path, e.message());
    }
}

// ---------------------------------------------------------------------------------------------
// Exports

std::optional<ExportFormat> export_format_for(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("csv"))
        return ExportFormat::Csv;
    if (suffix == QLatin1String("xlsx"))
        return ExportFormat::Excel;
    if (suffix == QLatin1String("json"))
        return ExportFormat::Json;
    if (suffix == QLatin1String("parquet"))
        return ExportFormat::Parquet;
    return std::nullopt;
}

void export_frame(const DataFrame &df, const QString &path)
{
    const auto format = export_format_for(path);
    if (!format)
        throw ZLVError(QStringLiteral("Exporting to file type not implemented: ") + path);
    switch (*format) {
    case ExportFormat::Csv:
        export_csv(df, path);
        break;
    case ExportFormat::Excel:
        export_xlsx(df, path);
        break;
    case ExportFormat::Json:
        export_json(df, path);
        break;
    case ExportFormat::Parquet:
        export_data_parquet(df, path);
        break;
    }
}

void export_csv(const DataFrame &df, const QString &path)
{
    write_file_atomically(path, [&](const QString &temp) {
        WholeWriteFile out(temp);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            throw ZLVError(QStringLiteral("Could not write \"%1\": %2").arg(path, out.errorString()));
        try {
            df.write_delimited(out);
        } catch (const ZLVError &) {
            throw ZLVError(QStringLiteral("Could not write \"%1\": %2").arg(path, out.errorString()));
        }
        out.close();
        if (out.error() != QFileDevice::NoError)
            throw ZLVError(QStringLiteral("Could not write \"%1\": %2").arg(path, out.errorString()));
    });
}

void export_json(const DataFrame &df, const QString &path)
{
    if (df.column_count() == 0) {
        write_file_atomically(path, [](const QString &temp) {
            WholeWriteFile out(temp);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || out.write("[]\n") != 3)
                throw ZLVError(out.errorString());
        });
        return;
    }
    // Infinity and NaN are not JSON: such values are written as null. Dates and times are the
    // texts the grid and the CSV export give them: a column of midnights holds dates alone.
    QStringList select;
    for (const Column &col : df.columns()) {
        const QString id = sql_identifier(col.name());
        if (dtype_is_float(col.dtype()))
            select << QStringLiteral("CASE WHEN isfinite(%1) THEN %1 END AS %1").arg(id);
        else if (col.dtype() == DType::DateTime && all_midnight(col))
            select << QStringLiteral("strftime(%1, '%Y-%m-%d') AS %1").arg(id);
        else if (col.dtype() == DType::DateTime)
            select << QStringLiteral("CASE WHEN microsecond(%1) % 1000000 = 0 THEN strftime(%1, '%Y-%m-%d %H:%M:%S') "
                                     "ELSE strftime(%1, '%Y-%m-%d %H:%M:%S.%f') END AS %1")
                          .arg(id);
        else
            select << id;
    }
    write_file_atomically(path, [&](const QString &temp) {
        copy_frame_to(df, temp, QStringLiteral("FORMAT JSON, ARRAY true"), false, select.join(QStringLiteral(", ")));
    });
}

void export_parquet(const DataFrame &df, const QString &path, bool compress)
{
    write_file_atomically(path, [&](const QString &temp) {
        copy_frame_to(df, temp,
                      compress ? QStringLiteral("FORMAT PARQUET, COMPRESSION ZSTD")
                               : QStringLiteral("FORMAT PARQUET, COMPRESSION UNCOMPRESSED"),
                      false);
    });
}

void export_data_parquet(const DataFrame &df, const QString &path)
{
    QStringList select;
    for (const Column &col : df.columns()) {
        const QString id = sql_identifier(col.name());
        if (col.dtype() == DType::DateTime && all_midnight(col))
            select << QStringLiteral("CAST(%1 AS DATE) AS %1").arg(id);
        else
            select << id;
    }
    if (select.isEmpty())
        select << QStringLiteral("*");
    write_file_atomically(path, [&](const QString &temp) {
        copy_frame_to(df, temp, QStringLiteral("FORMAT PARQUET, COMPRESSION ZSTD"), false,
                      select.join(QStringLiteral(", ")));
    });
}

int export_xlsx(const DataFrame &df, const QString &path, qsizetype sheet_rows)
{
    const qsizetype rows = df.row_count();
    sheet_rows = std::clamp<qsizetype>(sheet_rows, 1, CoreDef::MAX_EXCEL_ROWS);
    // At least one sheet, for the header of a frame without rows.
    const int sheets = int(std::max<qsizetype>(1, (rows + sheet_rows - 1) / sheet_rows));
    if (df.column_count() > 16384)
        throw ZLVError(QStringLiteral("An Excel sheet holds at most 16,384 columns; the data has %1.")
                           .arg(df.column_count()));
    const XlsxApi &x = xlsx_api();
    if (!x.error.isEmpty())
        throw ZLVError(QStringLiteral("Excel files cannot be written on this computer: %1").arg(x.error));
    // Every thread that writes sets up the writer's character tables for itself.
    if (x.ctype_init)
        x.ctype_init();
    write_file_atomically(path, [&](const QString &temp) {
        QDir().mkpath(CoreDef::TEMP_FOLDER());
        const QByteArray tmpdir = QDir::toNativeSeparators(CoreDef::TEMP_FOLDER()).toUtf8();
        lxw_workbook_options opts{};
        opts.constant_memory = LXW_TRUE;
        opts.tmpdir = const_cast<char *>(tmpdir.constData());
        opts.use_zip64 = LXW_TRUE;
        const QByteArray temp_utf8 = QDir::toNativeSeparators(temp).toUtf8();
        x.writer_errno() = 0;
        lxw_workbook *wb = x.workbook_new_opt(temp_utf8.constData(), &opts);
        if (!wb)
            throw ZLVError(QStringLiteral("Could not create \"%1\".").arg(path));
        lxw_format *bold = x.workbook_add_format(wb);
        x.format_set_bold(bold);
        lxw_format *date_fmt = x.workbook_add_format(wb);
        x.format_set_num_format(date_fmt, "yyyy-mm-dd");
        lxw_format *datetime_fmt = x.workbook_add_format(wb);
        x.format_set_num_format(datetime_fmt, "yyyy-mm-dd hh:mm:ss");
        lxw_format *time_fmt = x.workbook_add_format(wb);
        x.format_set_num_format(time_fmt, "hh:mm:ss");
        auto text = [](std::string_view sv) {
            // Excel cells hold at most 32,767 characters; a text of fewer bytes is always short enough.
            if (sv.size() <= 32767)
                return std::string(sv);
            const QString q = QString::fromUtf8(sv.data(), qsizetype(sv.size()));
            return q.size() > 32767 ? q.left(32767).toStdString() : std::string(sv);
        };
        // Cells as the library writes them: an empty text without a format is no cell.
        qint64 cells = 0;
        lxw_worksheet *sheet = nullptr;
        const auto write_text = [&](lxw_row_t row, int c, const std::string &value, lxw_format *format) {
            if (!value.empty() || format)
                ++cells;
            return x.worksheet_write_string(sheet, row, lxw_col_t(c), value.c_str(), format);
        };
        std::vector<lxw_format *> col_fmt(size_t(df.column_count()), nullptr);
        std::vector<std::string> headers;
        lxw_error err = LXW_NO_ERROR;
        // Each column's format is that of all its rows, on every sheet alike.
        for (int c = 0; c < df.column_count(); ++c) {
            const Column &col = df.column(c);
            const QByteArray name = col.name().toUtf8();
            headers.push_back(text(std::string_view(name.constData(), size_t(name.size()))));
            if (col.dtype() == DType::DateTime) {
                bool midnight = true;
                bool time_only = true;
                for (qsizetype r = 0; r < rows && (midnight || time_only); ++r) {
                    if (col.is_null(r))
                        continue;
                    midnight = midnight && col.datetime_micros(r) % (86400LL * 1000000LL) == 0;
                    const auto serial = excel_serial(col.datetime_micros(r));
                    time_only = time_only && serial && *serial < 1;
                }
                col_fmt[size_t(c)] = midnight ? date_fmt : time_only ? time_fmt : datetime_fmt;
            }
        }
        // Rows beyond what one sheet holds go on further sheets, each under the header again.
        for (qsizetype r = 0; (r < rows || !sheet) && err == LXW_NO_ERROR; ++r) {
            if (r % sheet_rows == 0) {
                sheet = x.workbook_add_worksheet(wb, nullptr);
                if (!sheet)
                    throw ZLVError(QStringLiteral("Could not create \"%1\".").arg(path));
                for (int c = 0; c < df.column_count() && err == LXW_NO_ERROR; ++c)
                    err = write_text(0, c, headers[size_t(c)], bold);
            }
            if (r >= rows)
                break;
            const lxw_row_t row = lxw_row_t(r % sheet_rows + 1);
            for (int c = 0; c < df.column_count() && err == LXW_NO_ERROR; ++c) {
                const Column &col = df.column(c);
                if (col.is_null(r))
                    continue;
                switch (col.dtype()) {
                case DType::Bool:
                    ++cells;
                    err = x.worksheet_write_boolean(sheet, row, lxw_col_t(c), col.values<quint8>()[r] ? 1 : 0, nullptr);
                    break;
                case DType::DateTime:
                    // Excel has no serial number for other dates: they go in as text.
                    if (const auto serial = excel_serial(col.datetime_micros(r))) {
                        ++cells;
                        err = x.worksheet_write_number(sheet, row, lxw_col_t(c), *serial, col_fmt[size_t(c)]);
                    } else {
                        err = write_text(row, c, datetime_text(col.datetime_micros(r)).toStdString(), nullptr);
                    }
                    break;
                case DType::Object:
                    err = write_text(row, c, text(col.string_view(r)), nullptr);
                    break;
                default: {
                    const double v = *col.number(r);
                    if (std::isfinite(v)) {
                        ++cells;
                        err = x.worksheet_write_number(sheet, row, lxw_col_t(c), v, nullptr);
                    }
                    break;
                }
                }
            }
        }
        const int write_errno = x.writer_errno();
        x.writer_errno() = 0;
        const lxw_error close_err = x.workbook_close(wb);
        const int close_errno = x.writer_errno();
        // The system's reason for a failed write, where the library left one.
        const auto reason = [&] {
            for (const int e : {write_errno, close_errno}) {
                if (e == ENOSPC || e == EFBIG || e == EIO
#ifdef EDQUOT
                    || e == EDQUOT
#endif
                )
                    return QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(e)));
            }
            return QString();
        };
        if (err != LXW_NO_ERROR || close_err != LXW_NO_ERROR)
            throw ZLVError(QStringLiteral("Could not write \"%1\": %2%3")
                               .arg(path, QString::fromUtf8(x.lxw_strerror(err != LXW_NO_ERROR ? err : close_err)), reason()));
        if (xlsx_sheet_cell_count(temp, sheets) != cells)
            throw ZLVError(QStringLiteral("Could not write \"%1\": the sheet was cut short while it was written, "
                                          "most likely because the temporary folder \"%2\" is full%3.")
                               .arg(path, QDir::toNativeSeparators(CoreDef::TEMP_FOLDER()), reason()));
    });
    return sheets;
}
