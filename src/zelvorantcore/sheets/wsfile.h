#pragma once

// Worksheet files and data exports.
//
// A worksheet file (CoreDef::APP_FILE_TYPE) is a zip archive:
//   manifest.json          what the file holds: {"format": "zelvorant-worksheet", "format_version",
//                          "app_version", "saved_at", "saved_by", "ws_uuid", "tab_name",
//                          "has_data", "row_count", "column_count", "entries",
//                          "autosave_of": the worksheet file an autosave stands for (only
//                          in the autosave of a saved worksheet),
//                          "nested_columns": {data entry: [names of columns holding nested
//                          values as text]}}
//   recipe.json            {"steps", "load_step_conn_conf", "sampling_settings",
//                          "col_view_stat_list", "export_data_step", "build_model_step",
//                          "activity_list"}
//   data.parquet           the sample, when saved with data
//   original_data.parquet  the data as first loaded, when saved with data and it differs
//   configuration.ini      optional configuration text
// Readers ignore entries they do not know. Secrets of data sources are never written.
//
// Every write goes to a temporary file in the target's folder and is renamed over the target,
// so a failed write leaves the old file untouched and no half-written file behind.

#include "zelvorantcore/engine/frame/dataframe.h"
#include "ws.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <functional>
#include <optional>

struct WorksheetFileOptions
{
    bool include_data = true;
    QString tab_name;
    // Written into an autosave: the worksheet file it stands for; empty for none.
    QString autosave_of;
    // Configuration text to carry in the archive; none for no entry.
    std::optional<QString> config_ini;
};

struct WorksheetFile
{
    WorksheetPtr ws;
    QString tab_name;
    bool has_data = false;
    std::optional<QString> config_ini;
    QJsonObject manifest;
};

// Throws ZLVError with a message for users on failure.
void write_worksheet_file(const QString &path, const Worksheet &ws, const WorksheetFileOptions &options = {});
// Reads a worksheet file; without data (or with read_data false) `ws->df` stays empty and the
// caller loads the recipe's source. Throws UserError for a missing, damaged or foreign file.
WorksheetFile read_worksheet_file(const QString &path, bool read_data = true);
// Only the manifest of a worksheet file. Throws UserError for a missing, damaged or foreign file.
QJsonObject read_worksheet_file_manifest(const QString &path);
// The worksheet file an autosave stands for, as an absolute path: what its manifest names; for
// one written before the manifest named it, the file beside it its name was made from (".",
// stem, ".", the current user, the page key, the file type), when that file is there. Empty for
// an unsaved page's autosave, for other files and for files that cannot be read.
QString worksheet_of_autosave(const QString &autosave_path);
// Only the configuration text of a worksheet file; none when it has none.
std::optional<QString> read_worksheet_file_config(const QString &path);

// Exports, chosen by the path's extension (any letter case): ".csv", ".xlsx", ".json",
// ".parquet". Throw ZLVError on failure.
enum class ExportFormat { Csv, Excel, Json, Parquet };
std::optional<ExportFormat> export_format_for(const QString &path);
void export_frame(const DataFrame &df, const QString &path);
void export_csv(const DataFrame &df, const QString &path);
void export_json(const DataFrame &df, const QString &path);
// Uncompressed when the bytes only cross this computer (a worker's sample): faster to write
// and to read back.
void export_parquet(const DataFrame &df, const QString &path, bool compress = true);
// The Parquet file a user exports: a column of dates alone is a column of dates, as in the CSV
// and JSON exports; the frames that pass between programs keep their time stamps.
void export_data_parquet(const DataFrame &df, const QString &path);
// Writes every row: at most `sheet_rows` (at most CoreDef::MAX_EXCEL_ROWS, what a sheet holds)
// below the header of each sheet, further rows on further sheets under the header again.
// Returns the sheets written.
int export_xlsx(const DataFrame &df, const QString &path, qsizetype sheet_rows = CoreDef::MAX_EXCEL_ROWS);

// A file written under a hidden temporary name beside `target` (through a link, beside the file
// it points to), renamed over it by commit(); the temporary file goes when it is not committed.
// Nothing is forced to the disk: after a crash the target is whole, old or new. Throws ZLVError
// where the target cannot be written, or is a link another user placed in a shared folder
// (OSHelper::refused_link_text).
class AtomicFileTarget
{
public:
    explicit AtomicFileTarget(const QString &target);
    ~AtomicFileTarget();
    AtomicFileTarget(const AtomicFileTarget &) = delete;
    AtomicFileTarget &operator=(const AtomicFileTarget &) = delete;

    // Not there yet: the writer creates it.
    const QString &temp_path() const { return _temp; }
    void commit();

private:
    QString _target;
    QFileInfo _info;
    QString _temp;
    bool _committed = false;
};

// Writes a file through a temporary file in its folder, renamed over `target` once `write`
// returns; removes the temporary file when `write` throws.
void write_file_atomically(const QString &target, const std::function<void(const QString &temp_path)> &write);
// The names write_file_atomically gives its temporary files (hidden, beside the target); the
// first capture is the id of the process writing it.
const QRegularExpression &atomic_write_temp_pattern();
