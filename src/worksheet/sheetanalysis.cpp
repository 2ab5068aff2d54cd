// The worksheet page's commands that summarise the data or lead to another page: quick
// statistics and pivots, the data profile, the chart and code pages, SQL-friendly column names
// and the activity log.
#include "sheetanalysis.h"

#include "sheetpage.h"

#include "pageframe/pagedeck_factory.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/modalseam.h"

#include "dialogs/opdialogs.h"
#include "dialogs/quickpivotdialog.h"

#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/cloud_def.h"
#include "zelvorantcore/sheetmgr/wsm.h"

#include "sheetjobs.h"
#include "sheetjobs_analysis.h"

#include <QComboBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QTimer>

namespace {

// Falls back to the page's own widget when there is no main frame. The cast gives both branches of
// the conditional the one type QWidget*.
QWidget *dialog_parent(WSTab &page)
{
    return page.mainframe() ? static_cast<QWidget *>(page.mainframe()) : page.tab_widget.data();
}

// Ready again, the outcome told, and on success the table opened as a page of its own.
void show_summary_table(WSTab &page, ZLVThread *job, const DataFrame::Ptr &df, const QString &suffix,
                        const QString &activity = {})
{
    // Comes before the null check so that a finish whose job is already gone still ends the busy
    // state its command set.
    page.set_ready(true);
    if (!job)
        return;
    page.notify_thread_result(job);
    // A job may succeed and still hand over no table; its outcome is told above, but no page
    // opens.
    if (job->op_result.success && df)
        page.appstatus.signal_registry->on_display_in_memory_conn(df, page.tab_name() + suffix, activity);
}

} // namespace

SheetAnalysis::SheetAnalysis(WSTab &page)
    : _page(page)
{
}

// --- quick statistics and pivot ------------------------------------------------------------------

void SheetAnalysis::on_quick_stats()
{
    if (!_page._ws_ready_check())
        return;
    auto *job = new QuickStatThread(&_page, _page.wsm, [this] { _quick_stat_finished(); },
                                    QStringLiteral("Quick stat generated"),
                                    QStringLiteral("Could not generate quick stat"));
    // Stored before start(), because the finish callback takes no argument and finds its job
    // through this member.
    quick_stat_thread = _page.own_thread(job, QStringLiteral("quick_stat_thread"));
    // Busy from here until show_summary_table makes the page ready again, whatever the outcome.
    _page.set_ready(false);
    job->start();
}

void SheetAnalysis::_quick_stat_finished()
{
    QuickStatThread *job = quick_stat_thread;
    // The job pointer may be null by now, so its table is read only behind the check; the helper
    // then just frees the page.
    show_summary_table(_page, job, job ? job->quick_stat_df : DataFrame::Ptr(), QStringLiteral(" stats"));
}

// Collects the choices in a modal dialog, refuses the incomplete ones, and hands the rest to a
// job. Nothing on the page changes until the job is made, so every early return leaves it as it
// was.
void SheetAnalysis::on_quick_pivot()
{
    if (!_page._ws_ready_check())
        return;
    const QStringList selected = _page.get_selected_columns(false);
    const DataFrame::Ptr df = _page.wsm->ws->df.get();
    QStringList all_columns;
    QStringList numeric_columns;
    // The frame test sits in the loop condition: without a frame both lists stay empty and the
    // dialog still opens.
    for (int c = 0; df && c < df->column_count(); ++c) {
        const QString dtype = df->dtype_name(c);
        all_columns << df->column(c).name();
        // Numeric is judged by the start of the type name, case-sensitively: "int64", "uint8" and
        // "float32" count, "bool" and "datetime64" do not. "uint" needs its own test because it
        // does not start with "int".
        if (dtype.startsWith(QLatin1String("int")) || dtype.startsWith(QLatin1String("uint"))
            || dtype.startsWith(QLatin1String("float")))
            numeric_columns << df->column(c).name();
    }
    QuickPivotDialog dialog(dialog_parent(_page), all_columns, numeric_columns, selected);
    if (ModalSeam::exec(&dialog) != QDialog::Accepted)
        return;
    // Entry 0 of each choice is its prompt; a column named "selection" is a column.
    const QString value_column = dialog.ui->summaryColumnComboBox->currentText();
    if (QuickPivotDialog::is_prompt(dialog.ui->summaryColumnComboBox)) {
        _page.popup_error(QStringLiteral("Please select summary column to calculate the summary for"));
        return;
    }
    QComboBox *label = dialog.ui->columnLabelComboBox;
    // The column label is optional: left on its prompt it reaches the job as no value, not as the
    // prompt's text.
    const std::optional<QString> column_name =
        QuickPivotDialog::is_prompt(label) ? std::nullopt : std::optional<QString>(label->currentText());
    const QString method = dialog.ui->summaryMethodComboBox->currentText();
    const QList<QComboBox *> levels{dialog.ui->groupByL1ComboBox, dialog.ui->groupByL2ComboBox,
                                    dialog.ui->groupByL3ComboBox, dialog.ui->groupByL4ComboBox,
                                    dialog.ui->groupByL5ComboBox};
    // Only the first level is required; the others are picked up below if they were set.
    if (QuickPivotDialog::is_prompt(levels.first())) {
        _page.popup_error(QStringLiteral("Please select at least one column to group by"));
        return;
    }
    QStringList group_by;
    // Levels left on their prompt are skipped, so gaps close up: level 1 "region", level 2 unset
    // and level 3 "year" give region, year. The order of the boxes is the order of grouping.
    for (QComboBox *level : levels) {
        if (!QuickPivotDialog::is_prompt(level))
            group_by << level->currentText();
    }
    auto *job = new QuickPivotThread(&_page, _page.wsm, value_column, group_by, column_name, method,
                                     [this] { _quick_pivot_finished(); }, QStringLiteral("Quick pivot generated"),
                                     QStringLiteral("Could not generate quick pivot"));
    quick_pivot_thread = _page.own_thread(job, QStringLiteral("quick_pivot_thread"));
    _page.set_ready(false);
    job->start();
}

void SheetAnalysis::_quick_pivot_finished()
{
    QuickPivotThread *job = quick_pivot_thread;
    // Unlike the statistics, a pivot also passes its summary text on as the activity of the new
    // page; a job without one passes an empty string.
    show_summary_table(_page, job, job ? job->quick_pivot_df : DataFrame::Ptr(), QStringLiteral(" pivot"),
                       job ? job->quick_pivot_summary.value_or(QString()) : QString());
}

// --- data profile and result pages ---------------------------------------------------------------

void SheetAnalysis::on_profile()
{
    if (!_page._worker_command_checks())
        return;
    // This command never marks the page busy, so the ready state cannot stop a second profile;
    // this check on the running job does.
    if (create_profile_thread && create_profile_thread->in_progress()) {
        _page.popup_error(QStringLiteral("Still working on the profile of ") + _page.tab_name() + QStringLiteral("."));
        return;
    }
    bool changed = false;
    bool filtered = false;
    // Loading and saving do not count as changes, so a worksheet with only those steps is profiled
    // without a question. One with LOAD and then RUN_FILTER sets both flags, and the question adds
    // its recommendation.
    for (const StepPtr &step : _page.wsm->ws->step_list) {
        const StepType type = step->step_type;
        changed = changed || (type != StepType::LOAD && type != StepType::SAVE);
        filtered = filtered || type == StepType::RUN_FILTER || type == StepType::UPDATE_VALUES;
    }
    bool compare_to_original = false;
    if (changed) {
        const auto answer = _page.alertbox->question(
            QStringLiteral("Would you like to compare the current data with the original state while creating the "
                           "profile? ")
                + (filtered ? QStringLiteral(" (recommended)") : QString()),
            {.title = QStringLiteral("Compare to Original?"),
             .buttons = MsgBox::Yes | MsgBox::No,
             .default_button = MsgBox::Yes});
        // Anything but Yes leaves the comparison off.
        compare_to_original = answer == MsgBox::Yes;
    }
    const QString name = _page.tab_name();
    // Only the first letter stays upper case: "SALES data" becomes "Sales data Profile".
    const QString title = (name.isEmpty() ? QString() : name.left(1).toUpper() + name.mid(1).toLower())
                          + QStringLiteral(" Profile");
    auto *job = new CreateProfileThread(&_page, _page.wsm, name, title, compare_to_original,
                                        [this] { _start_creating_profile_thread_finished(); },
                                        QStringLiteral("Started creating advanced profile generated"),
                                        QStringLiteral("Could not generate advanced profile"));
    create_profile_thread = _page.own_thread(job, QStringLiteral("create_profile_thread"));
    job->start();
}

// The job ends once the profile has been started, so success opens a profile page that is given
// the profile's id, not a finished result.
void SheetAnalysis::_start_creating_profile_thread_finished()
{
    CreateProfileThread *job = create_profile_thread;
    if (!job)
        return;
    _page.notify_thread_result(job);
    if (job->op_result.success) {
        _page.wsm->add_sys_log_success(QStringLiteral("Creating ") + _page.tab_name() + QStringLiteral(" profile"));
        _page.appstatus.signal_registry->on_create_profilepage(
            _page.node, _page.tab_name() + QStringLiteral(" profile"), job->profile_uuid);
    } else {
        _page.wsm->add_sys_log_err(QStringLiteral("Could not create ") + _page.tab_name() + QStringLiteral(" profile"));
    }
    // Both branches above wrote to the worksheet's system log, so the page is told of a change
    // after a failure too.
    _page.ws_changed();
}

void SheetAnalysis::on_graph()
{
    if (!_page._ws_ready_check())
        return;
    _page.appstatus.signal_registry->on_create_chartpage(&_page);
}

void SheetAnalysis::on_code()
{
    if (!_page._ws_ready_check())
        return;
    _page.appstatus.signal_registry->on_create_scriptpage(&_page, QStringLiteral("python"));
}

void SheetAnalysis::on_gpt()
{
    if (!_page._ws_ready_check())
        return;
    // The assistant answers through a service login: with one, the page opens; without, the
    // user is offered the settings to log in.
    const bool has_service = (_page.node && _page.node->is_k8s()) || !CloudRegions::get_k8s_regions().isEmpty();
    // A page node on k8s is enough by itself; otherwise at least one known k8s region is needed.
    if (has_service && page_factory_glbl().has_page(PageKind::Code)) {
        _page.appstatus.signal_registry->on_create_scriptpage(&_page, QStringLiteral("gpt"));
        return;
    }
    const auto answer = _page.alertbox->question(
        QStringLiteral("You need an online AI service for this operation.\n\nWould you like to use Zelvorant AI Cloud "
                       "with AI services?"),
        {.title = QStringLiteral("Online"),
         .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes,
         .custom_pixmap_resource = QStringLiteral(":/rc/img/logos/open_ai_logo.png")});
    if (answer == MsgBox::Yes)
        _page.appstatus.signal_registry->on_settings({}, {}, true);
}

void SheetAnalysis::on_sql()
{
    // Nothing is asked or changed for a query page that this build cannot open.
    if (!page_factory_glbl().has_page(PageKind::Code)) {
        _page._command_not_available(QStringLiteral("Query"));
        return;
    }
    if (!_page._worker_command_checks())
        return;
    // False can also mean that the page went away during the wait inside, and this object with it,
    // so nothing here may be touched after it. It is asked last because agreeing changes the
    // worksheet.
    if (!check_and_confirm_non_sql_friendly_columns())
        return;
    _page.appstatus.signal_registry->on_create_scriptpage(&_page, QStringLiteral("sql"));
}

// --- SQL-friendly column names -------------------------------------------------------------------

QStringList SheetAnalysis::not_sql_friendly(const QStringList &names)
{
    // Keeps the names that fail, in their given order; an empty result means every name passed.
    QStringList failing;
    for (const QString &name : names) {
        // Upper case fails at once: "Sales" is listed, "sales" goes on to the character checks.
        bool friendly = name == name.toLower();
        if (friendly) {
            QString probe = name;
            // Stands in for the underscore, which is neither a letter nor a number to QChar but is
            // allowed in a name.
            probe.replace(QLatin1Char('_'), QLatin1Char('x'));
            // An empty name fails here, which also makes reading the first character below valid.
            friendly = !probe.isEmpty();
            for (qsizetype i = 0; friendly && i < probe.size();) {
                // Characters outside the basic plane take two UTF-16 units and must be judged as
                // one code point. A high surrogate at the very end is taken alone, so the read
                // never passes the end.
                const char32_t ch = probe.at(i).isHighSurrogate() && i + 1 < probe.size()
                                        ? QChar::surrogateToUcs4(probe.at(i), probe.at(i + 1))
                                        : char32_t(probe.at(i).unicode());
                i += ch > 0xffff ? 2 : 1;
                // Letters and numbers of any script pass, not just ASCII ones: "größe" is
                // friendly.
                friendly = QChar::isLetter(ch) || QChar::isNumber(ch);
            }
            if (friendly) {
                const char32_t first = name.at(0).isHighSurrogate() && name.size() > 1
                                           ? QChar::surrogateToUcs4(name.at(0), name.at(1))
                                           : char32_t(name.at(0).unicode());
                // Digits are refused only in first place: "2024_sales" fails, "_2024" and
                // "sales_2024" pass.
                friendly = !(QChar::category(first) == QChar::Number_DecimalDigit || QChar::digitValue(first) >= 0);
            }
        }
        if (!friendly)
            failing << name;
    }
    return failing;
}

QVariantMap SheetAnalysis::sql_friendly_renames(const QStringList &names)
{
    // Narrower than the check in not_sql_friendly, which accepts letters of any script: once a
    // rename runs, "größe" becomes "gr__e" as well. Every name produced here passes that check.
    static const QRegularExpression other(QStringLiteral("[^a-zA-Z0-9_]"));
    QVariantMap renames;
    QSet<QString> chosen;
    const QSet<QString> current(names.cbegin(), names.cend());
    for (const QString &name : names) {
        QString n = name.toLower();
        // One "_" per character (a letter outside ASCII may lower-case to several UTF-16 units).
        QString replaced;
        for (qsizetype i = 0; i < n.size(); ++i) {
            // A surrogate pair is replaced as a whole, so an emoji gives one underscore, not two;
            // the extra step at the end of the loop skips its second half. "Unit Price ($)"
            // becomes "unit_price____".
            const bool pair = n.at(i).isHighSurrogate() && i + 1 < n.size();
            const QString one = n.mid(i, pair ? 2 : 1);
            replaced += other.match(one).hasMatch() ? QStringLiteral("_") : one;
            i += pair ? 1 : 0;
        }
        n = replaced;
        // "2024 Sales" is "2024_sales" by now and becomes "_2024_sales".
        if (!n.isEmpty() && n.at(0) >= u'0' && n.at(0) <= u'9')
            n.prepend(QLatin1Char('_'));
        if (n.isEmpty())
            n = QStringLiteral("_");
        // Names that need no change get no entry, so an empty map tells the caller there is
        // nothing to run.
        if (n == name)
            continue;
        QString candidate = n;
        // A new name must clash neither with an existing column nor with one given out earlier in
        // this loop. With columns "Sales" and "sales" the first becomes "sales_2"; with "A b" and
        // "A-b" the results are "a_b" and "a_b_2".
        for (int counter = 2; (chosen.contains(candidate) || current.contains(candidate)); ++counter)
            candidate = n + QLatin1Char('_') + QString::number(counter);
        chosen.insert(candidate);
        renames.insert(name, candidate);
    }
    return renames;
}

QStringList SheetAnalysis::get_not_sql_friendly_cols() const
{
    // Without a worksheet or a frame the list is empty, which callers read as nothing to rename.
    const DataFrame::Ptr df = _page.wsm && _page.wsm->ws ? _page.wsm->ws->df.get() : DataFrame::Ptr();
    return df ? not_sql_friendly(df->column_names()) : QStringList();
}

void SheetAnalysis::make_col_names_sql_friendly()
{
    const DataFrame::Ptr df = _page.wsm && _page.wsm->ws ? _page.wsm->ws->df.get() : DataFrame::Ptr();
    if (!df)
        return;
    const QVariantMap renames = sql_friendly_renames(df->column_names());
    if (renames.isEmpty())
        return;
    // Runs as an ordinary worksheet step, which is what lets the user undo it from the steps menu.
    // The step may still be running on return; the caller waits for the page to be ready.
    _page._run_step(make_step(StepType::RENAME_COLUMNS, {{StepParam::COLUMNS_DICT, renames}}));
}

// True means the page still exists and all its column names pass, whether or not a rename was
// needed. False covers a refusal, a page gone during the wait, and names that still fail
// afterwards.
bool SheetAnalysis::check_and_confirm_non_sql_friendly_columns()
{
    const QStringList failing = get_not_sql_friendly_cols();
    if (failing.isEmpty())
        return true;
    QString list_text;
    for (const QString &name : failing)
        list_text += name + QLatin1Char(' ');
    // Shortens only the text of the question; the rename still covers every column.
    if (list_text.size() > 100)
        list_text = list_text.left(100) + QStringLiteral(" ...");
    const auto answer = _page.alertbox->question(
        QStringLiteral("The below columns names are not SQL friendly. Would you like to auto rename them? (You can "
                       "undo this change using the steps menu)\n\n")
            + list_text,
        {.title = QStringLiteral("SQL friendly"), .buttons = MsgBox::Yes | MsgBox::No, .default_button = MsgBox::Yes});
    if (answer != MsgBox::Yes)
        return false;
    make_col_names_sql_friendly();
    // The code page opens on the renamed columns: wait for the step run to end. The page, and
    // this role with it, may be gone by then: only `self` is used after the wait.
    QPointer<WSTab> self(&_page);
    // Skipped when the step has already ended, since the page is then ready.
    if (!_page.ready()) {
        QEventLoop loop;
        QTimer poll;
        // The null test must come first: the pointer clears itself when the page is destroyed. A
        // deleted page also ends the wait, as it might never become ready again.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, self] {
            if (!self || self->state() == TabState::DELETED || self->ready())
                loop.quit();
        });
        poll.start(20);
        // Events keep being handled here, so the step can finish and the user can close the page
        // meanwhile.
        loop.exec();
    }
    // Reads the names afresh instead of relying on the step's outcome: a failed rename leaves
    // failing names behind and so returns false.
    return self && self->state() != TabState::DELETED && self->get_not_sql_friendly_cols().isEmpty();
}

// --- activity log --------------------------------------------------------------------------------

void SheetAnalysis::on_activity_log()
{
    ActivityLogDialog dialog(dialog_parent(_page), _page.wsm->ws->get_activity_text(false));
    if (ModalSeam::exec(&dialog) != QDialog::Accepted || !dialog.save_clicked)
        return;
    const QString path = ModalSeam::get_save_file_name(nullptr, QStringLiteral("Save Activity Log"),
                                                       _page.appstatus.last_used_folder,
                                                       QStringLiteral("Text File (*.txt);;Markdown (*.md)"));
    if (path.isEmpty())
        return;
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The last dot counts, so "log.v2.md" gives ".md". A name that only begins with a dot has no
    // extension and is saved as plain text.
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    // Markdown is chosen by the typed extension, not the dialog's filter, and the comparison is
    // case-sensitive.
    QString text = _page.wsm->ws->get_activity_text(extension == QLatin1String(".md"));
#ifdef Q_OS_WIN
    // The file is opened without text mode, so the line ends are converted by hand; the byte count
    // compared below then matches what is written.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
#endif
    CheckedSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    // The order matters: the file is committed only after it opened and took every byte, and a
    // short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        _page.popup_error(QStringLiteral("Could not save the activity log to %1: %2").arg(path, file.errorString()));
        return;
    }
    _page.show_status_bar(QStringLiteral("Saved activity log to ") + path);
}
