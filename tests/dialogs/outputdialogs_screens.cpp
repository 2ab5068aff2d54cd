// Renders the chart layer, Excel round-trip, code export, log, text editor, about and save dialogs,
// and the boxes they ask, to PNG files in the light or the dark theme:
// outputdialogs_screens <output folder> [dark].
#include "dialogs/dialogs_forms.h"
#include "dialogs/opdialogs.h"
#include "dialogs/savedialog.h"

#include "pages/chartpage.h"

#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

int main(int argc, char **argv)
{
    const QString out_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    int app_argc = 1;
    QApplication app(app_argc, argv);
    prepare_screens_app(app);
    AppStarter starter(&app);
    set_screens_theme(starter, dark);
    const QString theme = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
    const QStringList columns{"order_id", "region", "amount", "discount", "order_date"};

    GraphDialog graph(nullptr, QStringLiteral("orders"), columns, {}, {"region", "amount"});
    save_dialog_shot(&graph, out_dir, QStringLiteral("chart_simple") + theme);
    graph.ui->graphTypeComboBox->setCurrentText(QStringLiteral("Scatter Plot"));
    // Emits pressed itself, which runs what is connected to it without changing the button's own
    // state.
    emit graph.ui->advanced_button->pressed();
    graph.ui->xAxisComboBox->setCurrentText(QStringLiteral("amount"));
    graph.ui->yAxisComboBox->setCurrentText(QStringLiteral("discount"));
    graph.ui->colorComboBox->setCurrentText(QStringLiteral("region"));
    graph.ui->additionalFeaturesTextEdit->setPlainText(QStringLiteral("marker=x"));
    graph.add_layer();
    graph.ui->titleLineEdit->setText(QStringLiteral("Amount by discount"));
    save_dialog_shot(&graph, out_dir, QStringLiteral("chart_advanced") + theme);
    // The opener hands over what the button shows, as the chart page does.
    graph.set_features_documentation(GraphDrawer::options_documentation());
    save_dialog_shot(&graph, out_dir, QStringLiteral("chart_features") + theme);
    shoot_boxes_as(out_dir, QStringLiteral("chart_features_box"), theme);
    // The name for the box is set and the dialog shown before the click, because the box is raised
    // while click() runs.
    graph.show();
    graph.ui->tipPushButton->click();
    graph.hide();
    cancel_screens_modals();

    XLPrepDialog excel(nullptr, QStringLiteral("orders"), 125000, true);
    save_dialog_shot(&excel, out_dir, QStringLiteral("excel_prep") + theme);

    CodeExportDialog code(nullptr, QStringLiteral("orders"));
    save_dialog_shot(&code, out_dir, QStringLiteral("code_export") + theme);
    // A worker without Airflow: the library is proposed instead, and the dialog says why.
    CodeExportDialog code_no_airflow(nullptr, QStringLiteral("orders"));
    // The reason is the one field set; the rest keep their defaults.
    ModelServices services;
    services.pipelines_unavailable = QStringLiteral("The service airflow is not installed on this Cloud Worker.");
    code_no_airflow._apply_model_services(services);
    save_dialog_shot(&code_no_airflow, out_dir, QStringLiteral("code_export_no_airflow") + theme);

    QStringList lines;
    for (int i = 1; i <= 80; ++i)
        lines << QStringLiteral("2026-12-18 02:%1:00 Filter step %2 applied").arg(i % 60, 2, 10, QLatin1Char('0')).arg(i);
    ActivityLogDialog log(nullptr, lines.join(QLatin1Char('\n')));
    // The dialog hides this button on systems other than Windows and macOS; showing it here puts
    // it into the picture there too.
    log.ui->live_logs_button->show();
    save_dialog_shot(&log, out_dir, QStringLiteral("activity_log") + theme);

    FlexEditDialog flex(nullptr);
    flex.setWindowTitle(QStringLiteral("Edit Filter Step"));
    flex.resize(600, 400);
    flex.ui->mainPlainTextEdit->setPlainText(QStringLiteral("col[region] == 'North' and col[amount] > 100"));
    save_dialog_shot(&flex, out_dir, QStringLiteral("flex_edit") + theme);

    AboutDialog about(nullptr);
    save_dialog_shot(&about, out_dir, QStringLiteral("about") + theme);

    // The save dialog: the default, the included data opened, an empty worksheet, and the boxes
    // of a path that exists and of a type nothing writes.
    QTemporaryDir dir;
    {
        // The number after the mode is the worksheet's row count: 125000 here, then 800 and 0
        // below. The blocks end one save dialog before the next is built.
        SaveDialog save(nullptr, true, QStringLiteral("orders"), SaveMode::SAVE, 125000, nullptr);
        save_dialog_shot(&save, out_dir, QStringLiteral("save") + theme);
        // Has to be an item's exact text; a combo box that can't be edited would keep its entry
        // otherwise.
        save.ui->include_data_sampling_combo->setCurrentText(QStringLiteral("Do not include data (steps only)"));
        save_dialog_shot(&save, out_dir, QStringLiteral("save_no_data") + theme);
    }
    {
        SaveDialog save(nullptr, true, QStringLiteral("orders"), SaveMode::SAVE, 800, nullptr);
        save_dialog_shot(&save, out_dir, QStringLiteral("save_small") + theme);
        // "none" is not a row count, so accept() raises a box instead of ending the dialog, and
        // the next picture shows the dialog after that.
        save.ui->include_data_rows_edit->setText(QStringLiteral("none"));
        shoot_boxes_as(out_dir, QStringLiteral("save_rows_box"), theme);
        save.show();
        save.accept();
        save_dialog_shot(&save, out_dir, QStringLiteral("save_rows_opened") + theme);
        const QString existing = dir.filePath(QStringLiteral("orders.zlv"));
        // Opening for writing creates the empty file, so the path exists when accept() looks at
        // it. It lies in the temporary folder, which is deleted when main ends.
        QFile file(existing);
        file.open(QIODevice::WriteOnly);
        file.close();
        // A valid row count is put back first; otherwise the box about the rows could come up in
        // place of the question about overwriting.
        save.ui->include_data_rows_edit->setText(QStringLiteral("800"));
        save.ui->output_conn_edit->setText(existing);
        shoot_boxes_as(out_dir, QStringLiteral("save_overwrite_box"), theme);
        save.show();
        save.accept();
        save.hide();
        cancel_screens_modals();
    }
    {
        SaveDialog empty(nullptr, true, QStringLiteral("orders"), SaveMode::SAVE, 0, nullptr);
        empty.ui->advanced_button->click();
        save_dialog_shot(&empty, out_dir, QStringLiteral("save_empty") + theme);
    }
    {
        SaveDialog save(nullptr, true, QStringLiteral("orders"), SaveMode::EXPORT_DATA, 800, nullptr);
        save_dialog_shot(&save, out_dir, QStringLiteral("export") + theme);
    }
    {
        // The file chooser answers a type that nothing writes.
        SaveDialog save(nullptr, true, QStringLiteral("orders"), SaveMode::SAVE, 800, nullptr);
        const QString unknown = dir.filePath(QStringLiteral("orders.txt"));
        // The handler holds this counter by shared pointer, so copies of it count together. It
        // takes unknown by reference, which ends with this block, so the handler must not be asked
        // after it.
        const auto shots = std::make_shared<int>(0);
        ModalSeam::set_handler([&, shots](const ModalSeam::Request &request) {
            if (request.kind == ModalSeam::Kind::SaveFileName)
                return ModalSeam::Answer::ok(unknown);
            // The counter moves on just for message boxes that bring a dialog, and the first of
            // them is saved; a second one would otherwise overwrite the picture. The box is then
            // answered as cancelled.
            if (request.kind == ModalSeam::Kind::MessageBox && request.dialog && (*shots)++ == 0)
                save_dialog_shot(request.dialog, out_dir, QStringLiteral("save_type_box") + theme);
            return ModalSeam::Answer::cancelled();
        });
        save.show();
        // The click asks for a file name, gets orders.txt from the handler and raises the box
        // about its type before click() returns. The dialog is then pictured as it stands after
        // the refusal.
        save.ui->output_conn_browse_button->click();
        save_dialog_shot(&save, out_dir, QStringLiteral("save_type_refused") + theme);
        cancel_screens_modals();
    }
    return 0;
}
