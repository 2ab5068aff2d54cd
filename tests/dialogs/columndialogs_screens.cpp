// Renders the filter, value picker, sort, group-by, join and quick pivot dialogs to PNG files in the light
// or the dark theme (not a test): columndialogs_screens <output folder> [dark].
#include "dialogs/dialogs_forms.h"
#include "dialogs/filterdialog.h"
#include "dialogs/groupbydialog.h"
#include "dialogs/joindialog.h"
#include "dialogs/quickpivotdialog.h"
#include "dialogs/sortdialog.h"
#include "dialogs/uniquevaluepicker.h"

#include "foundation/modalseam.h"
#include "platformbase/iconbank.h"
#include "shell/bootstrap.h"

#include "zelvorantcore/engine/frame/dataframe.h"
#include "zelvorantcore/sheets/steps.h"
#include "zelvorantcore/sheetmgr/wsm.h"
#include "../testsupport/screens_theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QPushButton>
#include <QListWidget>
#include <QTest>
#include <QToolButton>

#include <cstdio>

namespace {

// Shows the dialog, lets events run so that it is laid out and painted, and writes its picture;
// "sort" in the dark theme becomes sort_dark.png. Returns false when the file cannot be written,
// for example because the folder does not exist: it is not created here.
bool save(QWidget &dialog, const QString &folder, const QString &name, bool dark)
{
    dialog.show();
    QTest::qWait(150);
    const QString path = QDir(folder).filePath(name + (dark ? QStringLiteral("_dark.png") : QStringLiteral("_light.png")));
    const bool saved = dialog.grab().save(path);
    dialog.hide();
    return saved;
}

// Builds a worksheet with one row, in which column 0 holds 0, column 1 holds 1 and so on. The step
// list begins with LOAD and goes on with SORT: steps = 3 gives LOAD, SORT, SORT, and 0 leaves it
// empty.
std::shared_ptr<WorksheetManager> sheet(const QString &name, const QStringList &columns, int steps)
{
    DataFrameBuilder builder;
    for (const QString &column : columns)
        builder.add_column(column, DType::Int64);
    // Each column gets one value, so all columns have the same length when the frame is built.
    for (int col = 0; col < columns.size(); ++col)
        builder.append_int(col, col);
    auto wsm = std::make_shared<WorksheetManager>();
    wsm->tab_name = name;
    wsm->ws->df = builder.build();
    for (int i = 0; i < steps; ++i)
        wsm->ws->step_list.append(make_step(i == 0 ? StepType::LOAD : StepType::SORT));
    return wsm;
}

} // namespace

int main(int argc, char **argv)
{
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    // Only the exact word "dark" selects the dark theme; another word or none gives the light one.
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    // Qt sees just the program name, so the folder and the theme are not taken for Qt options.
    // QApplication keeps a reference to this variable, so it must live as long as app.
    int app_argc = 1;
    QApplication app(app_argc, argv);
    app.setStyle(QStringLiteral("Fusion"));
    // Answers modal requests with a cancel, so that no message box waits for a user who is not
    // there.
    ModalSeam::set_handler([](const ModalSeam::Request &) { return ModalSeam::Answer::cancelled(); });
    AppStarter starter(&app);
    // The theme is set before the first dialog is built, so no dialog has to change its look
    // afterwards.
    set_screens_theme(starter, dark);
    // Gathers the results with &=, which still evaluates its right side after a failure, so one
    // lost picture does not stop the others.
    bool ok = true;

    // Holds a name with an apostrophe, a null value, and the words "Blank" and "Select All" as
    // ordinary data.
    const QVariantList values{QStringLiteral("O'Brien"), QVariant(), QStringLiteral("Blank"), QStringLiteral("Smith"),
                              QStringLiteral("Select All")};
    // Ignores the column and the limit and answers before it returns. The receiver takes a list it
    // may change, so it gets a copy and the next dialog still finds the values unchanged.
    const auto provider = [&values](const QString &, qsizetype, const std::function<void(QVariantList &)> &receiver) {
        QVariantList copy = values;
        receiver(copy);
    };
    {
        PickUniqueValueDialog picker(nullptr, provider, QStringLiteral("customer name"));
        // Row 1 has to exist by now: item() returns null for a missing row. This relies on the
        // constructor having filled the list, which the immediate answer of the provider allows.
        picker.ui->listWidget->item(1)->setCheckState(Qt::Checked);
        ok &= save(picker, out, QStringLiteral("picker"), dark);
    }
    {
        // A column the worksheet cannot list: the picker says why.
        const auto failing = [](const QString &, qsizetype, const UniqueValueReceiver &receiver) {
            receiver.fail(QStringLiteral("The Cloud Worker could not be reached: Connection refused while reading "
                                         "the unique values of the column"));
        };
        PickUniqueValueDialog picker(nullptr, failing, QStringLiteral("customer name"));
        ok &= save(picker, out, QStringLiteral("picker_failed"), dark);
        // grab() takes in the widget but not the window's frame, so the title is missing from the
        // picture and is printed instead.
        std::printf("picker_failed title: %s\n", qPrintable(picker.windowTitle()));
    }
    {
        // The last two lists go together by position: "ordered", the third name, has the third
        // type, datetime64[ns].
        FilterDialog filter(nullptr, provider, QStringLiteral("customer name"), std::nullopt,
                            {QStringLiteral("id"), QStringLiteral("customer name"), QStringLiteral("ordered")},
                            {QStringLiteral("int64"), QStringLiteral("object"), QStringLiteral("datetime64[ns]")});
        filter.ui->filterValueLineEdit->setText(QStringLiteral("O'Brien"));
        // Adds the O'Brien condition first. The fields are then filled again, so the picture has
        // an added filter as well as one still being entered.
        filter._on_add();
        filter.ui->filterConditionComboBox->setCurrentText(QStringLiteral("Starts With"));
        filter.ui->filterValueLineEdit->setText(QStringLiteral("Sm"));
        ok &= save(filter, out, QStringLiteral("filter"), dark);
        // Three columns are passed in, so index 3 reaches "ordered", the date column, only with
        // one entry ahead of them in the combo box.
        filter.ui->columnNameComboBox->setCurrentIndex(3);
        ok &= save(filter, out, QStringLiteral("filter_date"), dark);
    }
    {
        SortDialog sort(nullptr, {QStringLiteral("region"), QStringLiteral("amount"), QStringLiteral("a rather long column name")},
                        {QStringLiteral("region"), QStringLiteral("a rather long column name")});
        // Index 1 is the second order box; the first keeps its default.
        sort.sort_order_combos()[1]->setCurrentText(SortDialog::SORT_DESC);
        ok &= save(sort, out, QStringLiteral("sort"), dark);
    }
    {
        // OK without a summary was refused: the dialog is still there with its choices.
        GroupByDialog group_by(nullptr, {QStringLiteral("region"), QStringLiteral("year"), QStringLiteral("amount")},
                               {QStringLiteral("year"), QStringLiteral("amount")});
        group_by.ui->groupBy1ComboBox->setCurrentText(QStringLiteral("region"));
        group_by.arr_group_by_combo[0]->setCurrentText(QStringLiteral("year"));
        group_by.ui->summaryMethod1ComboBox->setCurrentText(QStringLiteral("Mean (Average)"));
        group_by.show();
        // Has to be in place before the click, since it counts the boxes that the click brings up.
        ModalScript refused;
        group_by.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        // Exactly one box must have appeared and the dialog must still be open. The result goes
        // into ok, so a wrong reaction changes the exit code just as a lost picture does.
        ok &= refused.count() == 1 && group_by.isVisible();
        ok &= save(group_by, out, QStringLiteral("groupby_refused"), dark);
    }
    {
        QuickPivotDialog pivot(nullptr, {QStringLiteral("region"), QStringLiteral("year"), QStringLiteral("amount")},
                               {QStringLiteral("year"), QStringLiteral("amount")},
                               {QStringLiteral("region"), QStringLiteral("amount")});
        ok &= save(pivot, out, QStringLiteral("quickpivot"), dark);
    }
    {
        // The left sheet is given by its tab name, so this text must match the name of the first
        // sheet below. The column "id" is present in both sheets.
        JoinDialog join(nullptr, QStringLiteral("Sales of the second quarter"),
                        {sheet(QStringLiteral("Sales of the second quarter"), {"id", "amount"}, 1),
                         sheet(QStringLiteral("Regions"), {"id", "region"}, 3)},
                        QStringLiteral("id"));
        ok &= save(join, out, QStringLiteral("join"), dark);
        // The first picture is taken before this choice; the second has both the chosen right
        // sheet and the advanced part.
        join.ui->right_ws_combo->setCurrentIndex(1);
        join.ui->advanced_button->click();
        ok &= save(join, out, QStringLiteral("join_advanced"), dark);
    }
    // Exits with 0 only if all pictures were written and the group-by dialog refused as expected.
    return ok ? 0 : 1;
}
