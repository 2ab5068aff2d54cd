#pragma once

#include "common/commonwidgets_dialog.h"

#include "forms/ui_form_excelprep.h"

#include <QString>

#include <memory>

// Starts the Excel round trip of a worksheet: an export of all rows or a sample to a workbook, an
// import of an edited workbook or of a changes file (".dp"), or, for an import without a Cloud
// Worker, a move to one first. It only collects and checks the choice; the worksheet page reads
// `operation` and what goes with it after exec(). A child window of `parent`, which owns it.
// GUI thread only.
class XLPrepDialog : public ZLVDialog
{
    Q_OBJECT

public:
    // The too-many-rows message, naming CoreDef::MAX_EXCEL_ROWS.
    static QString ERR_EXCEL_MAX_ROWS_ERR();

    XLPrepDialog(QWidget *parent, const QString &tab_name, qint64 row_count, bool has_webs_client);
    ~XLPrepDialog() override;

    std::unique_ptr<Ui::Form_excelprep> ui;
    const qint64 row_count;
    const QString tab_name;
    const bool has_webs_client;
    // Empty until the dialog is accepted: "export", "import" or "move_to_cloud".
    QString operation;
    // The workbook to write, or the file to read. An export path always ends in ".xlsx".
    QString file_name;
    // "ALL", "TOP", "RANDOM" or "BOTTOM"; the export's row count is the text of
    // ui->numberofRowsLineEdit.
    QString sampling_technique = QStringLiteral("ALL");

protected:
    void showEvent(QShowEvent *event) override;

private:
    void _sampling_technique_text_changed();
    void _on_export();
    void _on_import();
};
