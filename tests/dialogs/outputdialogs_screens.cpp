// Renders the chart layer, Excel round-trip, code export, log, text editor and about dialogs to
// PNG files in the light or the dark theme: outputdialogs_screens <output folder> [dark].
#include "dialogs/opdialogs.h"

#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QDir>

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
    emit graph.ui->advanced_button->pressed();
    graph.ui->xAxisComboBox->setCurrentText(QStringLiteral("amount"));
    graph.ui->yAxisComboBox->setCurrentText(QStringLiteral("discount"));
    graph.ui->colorComboBox->setCurrentText(QStringLiteral("region"));
    graph.ui->additionalFeaturesTextEdit->setPlainText(QStringLiteral("marker=x"));
    graph.add_layer();
    graph.ui->titleLineEdit->setText(QStringLiteral("Amount by discount"));
    save_dialog_shot(&graph, out_dir, QStringLiteral("chart_advanced") + theme);

    XLPrepDialog excel(nullptr, QStringLiteral("orders"), 125000, true);
    save_dialog_shot(&excel, out_dir, QStringLiteral("excel_prep") + theme);

    CodeExportDialog code(nullptr, QStringLiteral("orders"));
    save_dialog_shot(&code, out_dir, QStringLiteral("code_export") + theme);

    QStringList lines;
    for (int i = 1; i <= 80; ++i)
        lines << QStringLiteral("2026-12-18 02:%1:00 Filter step %2 applied").arg(i % 60, 2, 10, QLatin1Char('0')).arg(i);
    ActivityLogDialog log(nullptr, lines.join(QLatin1Char('\n')));
    log.ui->live_logs_button->show();
    save_dialog_shot(&log, out_dir, QStringLiteral("activity_log") + theme);

    FlexEditDialog flex(nullptr);
    flex.setWindowTitle(QStringLiteral("Edit Filter Step"));
    flex.resize(600, 400);
    flex.ui->mainPlainTextEdit->setPlainText(QStringLiteral("col[region] == 'North' and col[amount] > 100"));
    save_dialog_shot(&flex, out_dir, QStringLiteral("flex_edit") + theme);

    AboutDialog about(nullptr);
    save_dialog_shot(&about, out_dir, QStringLiteral("about") + theme);
    return 0;
}
