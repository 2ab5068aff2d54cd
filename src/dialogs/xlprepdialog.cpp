#include "xlprepdialog.h"

#include "foundation/appstatus.h"
#include "foundation/modalseam.h"
#include "foundation/shared.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/base/core_def.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>

#include <algorithm>

namespace {

// Positions of the sampling choices: the form's "Save All", then the three the dialog adds.
constexpr int SAVE_ALL = 0;
constexpr int TOP = 1;
constexpr int RANDOM = 2;

const QString DEFAULT_SAMPLE = QString::number(AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT);

} // namespace

QString XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR()
{
    return QStringLiteral("Excel doesn't support more than %1 rows in a single sheet. \n\nPlease select a sampling "
                          "technique and number of rows to export")
        .arg(CoreDef::MAX_EXCEL_ROWS);
}

XLPrepDialog::XLPrepDialog(QWidget *parent, const QString &tab_name, qint64 row_count, bool has_webs_client) :
    ZLVDialog(parent),
    ui(std::make_unique<Ui::Form_excelprep>()),
    row_count(row_count),
    tab_name(tab_name),
    has_webs_client(has_webs_client)
{
    ui->setupUi(this);
    setWindowIcon(icons.xl_prep_icon);
    for (QLabel *heading : {ui->label_10, ui->label_5, ui->label_9})
        change_font_size(heading, {.increment_size = 1, .weight = QFont::Medium});
    ui->intro_label->setText(QStringLiteral("Export a sample of \"%1\" to Excel, change cells, delete rows or columns "
                                            "and rename headers there, then import the workbook: the changes come "
                                            "back as recipe steps.")
                                 .arg(tab_name));
    adjustSize();
    const QString button_style =
        QStringLiteral("padding-left: 10px; padding-right: 10px; padding-top: 5px; padding-bottom:5px;");
    ui->exportPushButton->setStyleSheet(button_style);
    ui->importPushButton->setStyleSheet(button_style);
    // As wide as the row count with two more digits.
    ui->numberofRowsLineEdit->setMaximumWidth(QFontMetrics(ui->numberofRowsLineEdit->font())
                                                  .horizontalAdvance(QString::number(row_count) + QStringLiteral("00")));
    connect(ui->exportPushButton, &QPushButton::clicked, this, [this] { _on_export(); });
    connect(ui->importPushButton, &QPushButton::clicked, this, [this] { _on_import(); });
    QComboBox *combo = ui->samplingTechniqueComboBox;
    combo->addItem(icons.sampling_top_icon, QStringLiteral("Top"));
    combo->addItem(icons.sampling_random_icon, QStringLiteral("Random"));
    combo->addItem(icons.sampling_bottom_icon, QStringLiteral("Bottom"));
    connect(combo, &QComboBox::currentTextChanged, this, [this] { _sampling_technique_text_changed(); });
    if (row_count <= AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT) {
        ui->numberofRowsLineEdit->setText(QString::number(row_count));
        ui->numberofRowsLineEdit->setEnabled(false);
    } else {
        combo->setCurrentIndex(TOP);
        ui->numberofRowsLineEdit->setText(DEFAULT_SAMPLE);
    }
}

XLPrepDialog::~XLPrepDialog() = default;

void XLPrepDialog::showEvent(QShowEvent *event)
{
    ZLVDialog::showEvent(event);
    // The wrapped introduction needs more height at the shown width than the fit before the
    // theme's fonts applied.
    if (hasHeightForWidth())
        resize(width(), std::max(height(), heightForWidth(width())));
}

void XLPrepDialog::_sampling_technique_text_changed()
{
    const QString text = ui->samplingTechniqueComboBox->currentText().toUpper();
    if (text.contains(QLatin1String("AL")))
        sampling_technique = QStringLiteral("ALL");
    else if (text.contains(QLatin1String("TOP")))
        sampling_technique = QStringLiteral("TOP");
    else if (text.contains(QLatin1String("RANDOM")))
        sampling_technique = QStringLiteral("RANDOM");
    else if (text.contains(QLatin1String("BOTTOM")))
        sampling_technique = QStringLiteral("BOTTOM");
    if (sampling_technique != QLatin1String("ALL")) {
        ui->numberofRowsLineEdit->setEnabled(true);
        return;
    }
    if (row_count < CoreDef::MAX_EXCEL_ROWS) {
        ui->numberofRowsLineEdit->setText(QString::number(row_count));
        ui->numberofRowsLineEdit->setEnabled(false);
        return;
    }
    alertbox.error(ERR_EXCEL_MAX_ROWS_ERR());
    ui->samplingTechniqueComboBox->setCurrentIndex(RANDOM);
    ui->numberofRowsLineEdit->setText(DEFAULT_SAMPLE);
}

void XLPrepDialog::_on_export()
{
    bool ok = false;
    qint64 rows = ui->numberofRowsLineEdit->text().trimmed().toLongLong(&ok);
    // A sample needs at least one row; only "Save All" of an empty worksheet exports none.
    if (!ok || (rows < 1 && sampling_technique != QLatin1String("ALL"))) {
        alertbox.error(QStringLiteral("Please enter a number for rows."), {.user_error = true});
        return;
    }
    if (rows > row_count) {
        ui->numberofRowsLineEdit->setText(QString::number(row_count));
        ui->samplingTechniqueComboBox->setCurrentIndex(SAVE_ALL);
        rows = row_count;
    }
    if (rows > CoreDef::MAX_EXCEL_ROWS) {
        alertbox.error(ERR_EXCEL_MAX_ROWS_ERR());
        ui->samplingTechniqueComboBox->setCurrentIndex(RANDOM);
        ui->numberofRowsLineEdit->setText(DEFAULT_SAMPLE);
        return;
    }
    QString chosen = ModalSeam::get_save_file_name(
        this, QStringLiteral("Excel for Data Prep"),
        QDir(appstatus.last_used_folder).filePath(tab_name + QStringLiteral(".xlsx")), QStringLiteral("Excel (*.xlsx)"));
    if (chosen.isEmpty())
        return;
    // The import offers workbooks by their suffix: the export always writes one.
    if (!chosen.endsWith(QLatin1String(".xlsx"), Qt::CaseInsensitive))
        chosen += QStringLiteral(".xlsx");
    file_name = chosen;
    operation = QStringLiteral("export");
    accept();
}

void XLPrepDialog::_on_import()
{
    if (!has_webs_client) {
        const auto answer = alertbox.question(
            QStringLiteral("This operation requires a Cloud Worker.\n\nWould you like to upload your data to a Cloud "
                           "Worker?"),
            {.title = QStringLiteral("Cloud Worker required"),
             .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes,
             .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
        if (answer == MsgBox::Yes) {
            operation = QStringLiteral("move_to_cloud");
            accept();
        }
        return;
    }
    const QString chosen = ModalSeam::get_open_file_name(
        this, QStringLiteral("Open Excel or Zelvorant AI Data Prep File"), appstatus.last_used_folder,
        QStringLiteral("Excel or Zelvorant AI Data Prep files (*.xlsx *.dp)"));
    if (chosen.isEmpty())
        return;
    file_name = chosen;
    appstatus.last_used_folder = QFileInfo(chosen).absolutePath();
    operation = QStringLiteral("import");
    accept();
}
