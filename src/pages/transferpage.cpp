/*
 * Runs a file transfer from a page in three background jobs: preparing the file list, checking
 * which targets exist, and copying. The jobs share one FileTransferManager, and each finish
 * handler on the page reads the outcome, sets the buttons and decides what may follow. Preparation
 * enables the start button, a click starts the check, and the check leads to copying, after a
 * question if targets exist. Progress takes another path: the transfer's thread reports through a
 * mutex-guarded ProgressRoute, which queues the report for the page, which updates the tree model.
 */
#include "transferpage.h"

#include "foundation/appstatus.h"
#include "foundation/eventhub.h"
#include "foundation/exceptionhook.h"
#include "foundation/shared.h"
#include "platformbase/iconbank.h"

#include "zelvorantcore/protocol/api_manager.h"
#include "zelvorantcore/protocol/file_transfer_mgr.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

// --- layout --------------------------------------------------------------------------------------

FileTransferTabUI::FileTransferTabUI(QWidget *parent) : QWidget(parent), parent_widget(parent)
{
    // This object holds the pointers to the widgets, while the widgets themselves are laid out on
    // the parent. It hides itself because it is also a child of that parent and would otherwise
    // lie over the page as an empty widget. The parent must not be null, since the layout code
    // uses it at once.
    setObjectName(QStringLiteral("file_transfer_tab_ui"));
    hide();
    _create_widgets_core();
}

void FileTransferTabUI::_create_widgets_core()
{
    QWidget *page = parent_widget;
    page->resize(800, 595);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(page->sizePolicy().hasHeightForWidth());
    page->setSizePolicy(policy);

    // Sets the object name and hands back the same pointer with its own type, so that a widget can
    // be made, named and stored in one expression.
    const auto named = [](auto *object, const char *name) {
        object->setObjectName(QString::fromLatin1(name));
        return object;
    };
    main_vertical_layout = named(new QVBoxLayout(page), "main_vertical_layout");
    verticalLayout = named(new QVBoxLayout, "verticalLayout");
    verticalLayout->setSizeConstraint(QLayout::SetMaximumSize);
    verticalLayout->setSpacing(0);
    {
        const QMargins margins = verticalLayout->contentsMargins();
        verticalLayout->setContentsMargins(margins.left(), margins.top(), margins.right(), 0);
    }

    horizontalLayout_1 = named(new QHBoxLayout, "horizontalLayout_1");
    gridLayout = named(new QGridLayout, "gridLayout");
    {
        const QMargins margins = gridLayout->contentsMargins();
        gridLayout->setContentsMargins(margins.left(), margins.top(), 0, margins.bottom());
    }
    gridLayout->setHorizontalSpacing(50);
    const auto label = [&](const char *name, const QString &text) {
        auto *made = named(new QLabel(text, page), name);
        return made;
    };
    source_header_label = label("source_header_label", QStringLiteral("Source:"));
    source_label = label("source_label", {});
    // Keeps the path column at least 300 pixels wide; a label that wraps could otherwise be
    // squeezed very narrow.
    source_label->setMinimumSize(300, 0);
    target_header_label = label("target_header_label", QStringLiteral("Target:"));
    target_label = label("target_label", {});
    total_files_header_label = label("total_files_header_label", QStringLiteral("Total Files:"));
    total_files_label = label("total_files_label", {});
    total_size_header_label = label("total_size_header_label", QStringLiteral("Total Size:"));
    total_size_label = label("total_size_label", {});
    // Long paths wrap rather than widen the page.
    source_label->setWordWrap(true);
    target_label->setWordWrap(true);
    start_transfer_button = named(new QPushButton(FileTransferTab::START_TEXT, page), "start_transfer_button");
    // The row numbers matter only for their order: the gaps between 1, 6 and 8 are empty rows,
    // which take no height in a grid layout.
    gridLayout->addWidget(source_header_label, 1, 0);
    gridLayout->addWidget(source_label, 1, 1);
    gridLayout->addWidget(target_header_label, 6, 0);
    gridLayout->addWidget(target_label, 6, 1);
    gridLayout->addWidget(total_files_header_label, 8, 0);
    gridLayout->addWidget(total_files_label, 8, 1);
    gridLayout->addWidget(total_size_header_label, 9, 0);
    gridLayout->addWidget(total_size_label, 9, 1);
    cancel_transfer_button = named(new QPushButton(FileTransferTab::CANCEL_TEXT, page), "cancel_transfer_button");
    // There is nothing to cancel until a check or a transfer is running; _on_start_transfer
    // enables the button.
    cancel_transfer_button->setEnabled(false);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(start_transfer_button);
    buttons->addWidget(cancel_transfer_button);
    buttons->addStretch(1);
    gridLayout->addLayout(buttons, 10, 1);
    // The paths take most of the width before they wrap.
    gridLayout->setColumnStretch(1, 1);
    // The stretch factors 4 and 1 share the width: of 1000 pixels the grid gets about 800, and the
    // rest stays blank on the right.
    horizontalLayout_1->addLayout(gridLayout, 4);
    horizontalLayout_1->addStretch(1);

    horizontalLayout_2 = named(new QHBoxLayout, "horizontalLayout_2");
    {
        const QMargins margins = horizontalLayout_2->contentsMargins();
        horizontalLayout_2->setContentsMargins(margins.left(), 20, margins.right(), margins.bottom());
    }
    file_transfer_tree_view = named(new QTreeView(page), "file_transfer_tree_view");
    horizontalLayout_2->addWidget(file_transfer_tree_view);

    horizontalLayout_6 = named(new QHBoxLayout, "horizontalLayout_6");
    horizontalLayout_6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    verticalLayout->addLayout(horizontalLayout_1);
    verticalLayout->addLayout(horizontalLayout_2);
    verticalLayout->addLayout(horizontalLayout_6);
    main_vertical_layout->addLayout(verticalLayout);
}

// --- jobs ----------------------------------------------------------------------------------------

GetReadyThread::GetReadyThread(QObject *parent, std::shared_ptr<FileTransferManager> mgr,
                               std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      file_transfer_mgr(std::move(mgr))
{
}

void GetReadyThread::_run()
{
    // Runs on the job's thread. The file list is left in the manager's handler, where
    // _on_transfer_ready reads it after the job has ended, so the two threads do not use it at the
    // same time.
    op_result = file_transfer_mgr->get_ready();
}

CheckTargetsThread::CheckTargetsThread(QObject *parent, std::shared_ptr<FileTransferManager> mgr,
                                       std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      file_transfer_mgr(std::move(mgr))
{
}

void CheckTargetsThread::_run()
{
    // The result says whether the check itself worked, not whether files were found. Existing
    // targets are read afterwards from existing_target_indexes in the handler.
    op_result = file_transfer_mgr->find_existing_targets();
}

TransferThread::TransferThread(QObject *parent, std::shared_ptr<FileTransferManager> mgr,
                               std::function<void()> on_finished, QString success_msg, QString error_msg)
    : ZLVThread(parent, std::move(on_finished), std::move(success_msg), std::move(error_msg)),
      file_transfer_mgr(std::move(mgr))
{
}

void TransferThread::_run()
{
    // Unlike the two jobs above, this one assigns no op_result. _on_transfer_finished reads the
    // one kept by the base class.
    file_transfer_mgr->transfer();
}

// --- progress bars -------------------------------------------------------------------------------

void ProgressDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const double value = index.data(Qt::DisplayRole).toDouble();
    // NaN and infinity are turned into 0 first, because converting them to an integer is undefined
    // in C++. The fraction is cut off, not rounded: 42.9 is shown as "42%", and 0.7 becomes 0 and
    // leaves the cell without a bar.
    const long long percent = std::isfinite(value) ? static_cast<long long>(std::trunc(value)) : 0;
    if (percent <= 0)
        return;
    QStyleOptionProgressBar bar;
    bar.rect = option.rect;
    // The view's colours, so the text stays readable in dark mode too.
    bar.palette = option.palette;
    // The horizontal flag tells the style which way the bar runs; the item's own state flags, such
    // as selected, are kept.
    bar.state = option.state | QStyle::State_Horizontal;
    bar.minimum = 0;
    bar.maximum = 100;
    // The text is made from the full number, while the bar's progress field is an int and so needs
    // the limit.
    bar.progress = int(std::min<long long>(percent, std::numeric_limits<int>::max()));
    bar.text = QString::number(percent) + QLatin1Char('%');
    bar.textVisible = true;
    // A view item option may come without a widget; the application's style then draws the bar.
    QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
}

// --- the page ------------------------------------------------------------------------------------

FileTransferTab::FileTransferTab(int tab_id, const QString &tab_name, std::shared_ptr<FileTransferDef> def,
                                 TabState state)
    : Tab(tab_id, tab_name, {}, state), file_transfer_def(std::move(def)),
      _progress_route(std::make_shared<ProgressRoute>())
{
    // The callback captures this route and not the page, because it is kept by the manager, which
    // the jobs share and may hold longer than the page lives. The route's page pointer is cleared
    // when the page closes or is destroyed.
    _progress_route->page = this;
    // Called on the transfer's thread: only posts the report to this page, if it still exists.
    std::weak_ptr<ProgressRoute> route = _progress_route;
    auto progress = [route](const QString &file_path, qint64 transferred_length) {
        const std::shared_ptr<ProgressRoute> held = route.lock();
        if (!held)
            return;
        // The lock is held until the report has been posted, so the page cannot be destroyed
        // between the test and the post: its destructor waits for the same mutex. A report already
        // queued is dropped by Qt when the page, its receiver, is destroyed.
        QMutexLocker lock(&held->mutex);
        if (FileTransferTab *page = held->page)
            QMetaObject::invokeMethod(
                page, [page, file_path, transferred_length] { page->_on_file_package_transferred(file_path, transferred_length); },
                Qt::QueuedConnection);
    };
    file_transfer_mgr = std::make_shared<FileTransferManager>(file_transfer_def, progress, api_manager_glbl());
}

FileTransferTab::~FileTransferTab()
{
    // Covers a page that is destroyed without delete_page(); clearing the pointer a second time
    // does no harm.
    QMutexLocker lock(&_progress_route->mutex);
    _progress_route->page = nullptr;
}

void FileTransferTab::_create_widgets()
{
    // The order matters: the two calls below use the buttons, labels and tree view that this
    // creates.
    ui = new FileTransferTabUI(tab_widget);
    _create_event_handlers();
    _initialize_ui_components();
}

void FileTransferTab::_create_event_handlers()
{
    connect(ui->start_transfer_button, &QPushButton::clicked, this,
            [this] { run_guarded("starting a file transfer", [&] { _on_start_transfer(); }); });
    connect(ui->cancel_transfer_button, &QPushButton::clicked, this,
            [this] { run_guarded("cancelling a file transfer", [&] { _on_cancel_transfer(); }); });
}

void FileTransferTab::_initialize_ui_components()
{
    // A page without a transfer definition gets empty labels instead of a null access.
    ui->source_label->setText(file_transfer_def ? file_transfer_def->source_text() : QString());
    ui->target_label->setText(file_transfer_def ? file_transfer_def->target_text() : QString());
    // The start button stays off until _on_transfer_ready has a file list to offer.
    _set_transfer_button_state(false);
    // The view does not take ownership of a column delegate, so it is made the parent. The
    // delegate belongs to the view and not to the model, and so stays in place when
    // _on_transfer_ready sets a new model.
    auto *delegate = new ProgressDelegate(ui->file_transfer_tree_view);
    ui->file_transfer_tree_view->setItemDelegateForColumn(ZLVFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE,
                                                          delegate);
}

QIcon FileTransferTab::icon() const
{
    // Only the two kinds that start from local files get the upload icon; other kinds, and a page
    // without a definition, get the download icon.
    if (file_transfer_def) {
        const FileTransferType type = file_transfer_def->file_transfer_type();
        if (type == FileTransferType::LOCAL_TO_NODE || type == FileTransferType::LOCAL_TO_CLOUD)
            return icons.upload_icon;
    }
    return icons.download_icon;
}

void FileTransferTab::_set_transfer_button_state(bool enabled)
{
    ui->start_transfer_button->setEnabled(enabled);
}

bool FileTransferTab::open(const QVariantMap &)
{
    _initialize_transfer();
    return true;
}

void FileTransferTab::_initialize_transfer()
{
    // The job is a child of the page here. The manager is shared with it, so the job's own
    // reference keeps the manager alive while it runs.
    auto *job = new GetReadyThread(this, file_transfer_mgr, {}, QStringLiteral("File transfer is ready"),
                                   QStringLiteral("File transfer is not ready"));
    job->on_finished = [this] { _on_transfer_ready(); };
    get_ready_thread = own_thread(job, QStringLiteral("get_ready_thread"));
    job->start();
}

ZLVFileTransferTreeModel *FileTransferTab::tree_model() const
{
    // Gives null before the widgets exist and while the view has no model of this type, so callers
    // have to test the result.
    return ui ? dynamic_cast<ZLVFileTransferTreeModel *>(ui->file_transfer_tree_view->model()) : nullptr;
}

std::vector<ZLVFileTransferTreeElement::Ptr>
FileTransferTab::_convert_file_status_list_to_tree_elements(const QList<FileStatus> &file_status_list)
{
    // The elements keep the order of the list, one for each file, and the modification time is
    // passed on as a double.
    std::vector<ZLVFileTransferTreeElement::Ptr> elements;
    elements.reserve(size_t(file_status_list.size()));
    for (const FileStatus &status : file_status_list)
        elements.push_back(std::make_shared<ZLVFileTransferTreeElement>(status.file_path, status.file_size,
                                                                        double(status.file_epoch)));
    return elements;
}

void FileTransferTab::_on_transfer_ready()
{
    GetReadyThread *job = get_ready_thread;
    if (!job)
        return;
    // Success and failure both come through here. After a failure the tree and totals still show
    // what the handler holds, but the start button stays off.
    const bool ready = job->op_result.success;
    // A failed preparation is shown in a box.
    notify_thread_result(job, !ready);
    const QList<FileStatus> &files = file_transfer_mgr->handler.source_file_status_list;
    QTreeView *view = ui->file_transfer_tree_view;
    QAbstractItemModel *old = view->model();
    auto elements = _convert_file_status_list_to_tree_elements(files);
    auto *model = new ZLVFileTransferTreeModel(std::move(elements));
    model->setParent(view);
    view->setModel(model);
    // setModel does not delete the model it replaces. The old one is deleted only if it is the
    // view's child, as the models made here are, and only after control is back in the event loop.
    if (old && old->parent() == view)
        old->deleteLater();
    for (int column : {ZLVFileTransferTreeModel::COLUMN_INDEX_FILE_PATH, ZLVFileTransferTreeModel::COLUMN_INDEX_FILE_SIZE,
                       ZLVFileTransferTreeModel::COLUMN_INDEX_FILE_MODIFIED})
        view->resizeColumnToContents(column);
    ui->total_files_label->setText(QString::number(files.size()));
    // The sum is kept in 64 bits because a few large files would pass the 2 GiB that a 32-bit int
    // can hold.
    qint64 total = 0;
    for (const FileStatus &status : files)
        total += status.file_size;
    ui->total_size_label->setText(TextUtil::bytes_to_text(total));
    if (!ready) {
        _set_transfer_button_state(false);
        return;
    }
    // Nothing to copy: done already.
    if (files.isEmpty()) {
        _show_completed();
        return;
    }
    _set_transfer_button_state(true);
}

void FileTransferTab::_show_completed()
{
    // The button's text is also the page's state: _on_start_transfer looks for "close" in it.
    // CLOSE_TEXT has to contain that word and START_TEXT must not, or a click would do the wrong
    // one of the two.
    ui->start_transfer_button->setText(CLOSE_TEXT);
    _set_transfer_button_state(true);
}

void FileTransferTab::_on_file_package_transferred(const QString &file_path, qint64 transferred_length)
{
    // Runs on the GUI thread, through the queue filled by the progress callback. A report that
    // finds no model is dropped.
    ZLVFileTransferTreeModel *model = tree_model();
    if (!model)
        return;
    // Every byte sent is not every file kept: the end of the transfer job says so.
    model->increment_completed_size(file_path, transferred_length);
}

void FileTransferTab::_on_start_transfer()
{
    if (ui->start_transfer_button->text().toLower().contains(QLatin1String("close"))) {
        signal_registry().on_close_current_tab();
        return;
    }
    // Turned off before any job exists, so a second click cannot start another check beside this
    // one.
    _set_transfer_button_state(false);
    // Clears a cancel left from an earlier attempt; _on_targets_checked would otherwise take it
    // for a cancel of this one. It has to come before the job starts, so that a new cancel is not
    // wiped out.
    file_transfer_mgr->clear_cancel();
    auto *job = new CheckTargetsThread(this, file_transfer_mgr, {}, QStringLiteral("Targets checked"),
                                       QStringLiteral("Could not check the target"));
    job->on_finished = [this] { _on_targets_checked(); };
    check_targets_thread = own_thread(job, QStringLiteral("check_targets_thread"));
    ui->cancel_transfer_button->setEnabled(true);
    job->start();
}

void FileTransferTab::_on_targets_checked()
{
    CheckTargetsThread *job = check_targets_thread;
    if (!job)
        return;
    // Puts the buttons back as they were before the click, so that the transfer can be started
    // again.
    const auto stop_here = [this] {
        ui->cancel_transfer_button->setEnabled(false);
        _set_transfer_button_state(true);
    };
    // Tested before the result, so that a check which failed because it was cancelled gives a
    // status message and no error box.
    if (file_transfer_mgr->cancelled()) {
        show_status_bar(FileTransferManager::CANCELLED_MSG);
        stop_here();
        return;
    }
    if (!job->op_result.success) {
        notify_op_result(job->op_result, true);
        stop_here();
        return;
    }
    FileTransferHandler &handler = file_transfer_mgr->handler;
    // Drops the choices of an earlier attempt; files skipped then would otherwise be left out
    // again without a question.
    handler.skipped_indexes.clear();
    if (!handler.existing_target_indexes.isEmpty()) {
        QStringList existing;
        // value() returns an empty string for an index outside the list, where operator[] would
        // require a valid one.
        for (qsizetype index : std::as_const(handler.existing_target_indexes))
            existing << handler.target_path_list.value(index);
        // The events handled while the question is open can destroy this page. The guarded pointer
        // then turns null, and no member may be touched after that.
        const QPointer<FileTransferTab> alive(this);
        const std::optional<QMessageBox::StandardButton> answer = _ask_replace(existing);
        // The page may have been closed while the box was open.
        if (!alive || !ui)
            return;
        // No means skip: with three files of which 0 and 2 exist, both indexes are marked and file
        // 1 is still copied. Yes marks nothing, so existing files are replaced. Cancel, or no
        // answer at all, ends the attempt.
        if (answer == QMessageBox::No) {
            for (qsizetype index : std::as_const(handler.existing_target_indexes))
                handler.skipped_indexes.insert(index);
        } else if (answer != QMessageBox::Yes) {
            show_status_bar(QStringLiteral("Nothing was copied."));
            stop_here();
            return;
        }
    }
    _start_transfer_job();
}

std::optional<QMessageBox::StandardButton> FileTransferTab::_ask_replace(const QStringList &existing)
{
    // Without a target node the target is this computer, so its paths are shown with the system's
    // own separators. Paths on a node keep their forward slashes.
    const bool local = file_transfer_def && !file_transfer_def->target_node;
    const auto shown = [local](const QString &path) { return local ? QDir::toNativeSeparators(path) : path; };
    const qsizetype total = file_transfer_mgr->handler.target_path_list.size();
    QString msg;
    // The short text is used only when the whole transfer is one file. One existing file among
    // five gets the counted text, "1 of the 5 files".
    if (existing.size() == 1 && total == 1) {
        msg = QStringLiteral("%1 already exists.\n\nDo you want to replace it?").arg(shown(existing.first()));
    } else {
        // The first few are named; the count says how many there are in all.
        constexpr qsizetype NAMED = 10;
        QStringList named;
        for (qsizetype i = 0; i < std::min(NAMED, existing.size()); ++i)
            named << shown(existing[i]);
        // With 12 existing files, ten are listed and the last line says "... and 2 more".
        if (existing.size() > NAMED)
            named << QStringLiteral("... and %1 more").arg(existing.size() - NAMED);
        // The file names go in last because each arg() call also looks at text already inserted: a
        // path containing "%2" would be changed if it came before the total.
        msg = QStringLiteral("%1 of the %2 files already exist at the target:\n%3\n\nDo you want to replace them?")
                  .arg(existing.size())
                  .arg(total)
                  .arg(named.join(QLatin1Char('\n')));
    }
    // Skipping is the default button, so a hasty Enter does not overwrite files.
    return alertbox->question(msg, {.title = existing.size() == 1 ? QStringLiteral("Replace File") : QStringLiteral("Replace Files"),
                                    .buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                    .default_button = QMessageBox::No,
                                    .button_texts = {{QMessageBox::Yes, REPLACE_TEXT},
                                                     {QMessageBox::No, SKIP_TEXT}}});
}

void FileTransferTab::_start_transfer_job()
{
    // The rates are reset before the new job can report. Without a model this step is passed over.
    if (ZLVFileTransferTreeModel *model = tree_model())
        model->reset_file_transfer_rates();
    auto *job = new TransferThread(this, file_transfer_mgr, {}, QStringLiteral("File transfer completed"),
                                   QStringLiteral("Could not transfer file"));
    job->on_finished = [this] { _on_transfer_finished(); };
    transfer_thread = own_thread(job, QStringLiteral("transfer_thread"));
    ui->cancel_transfer_button->setEnabled(true);
    job->start();
}

void FileTransferTab::_on_cancel_transfer()
{
    // Turned off at once, so one click makes one request. The running job is not stopped here: the
    // finish handler of the check or the transfer sees cancelled() and puts the start button back.
    ui->cancel_transfer_button->setEnabled(false);
    file_transfer_mgr->cancel();
}

void FileTransferTab::_on_transfer_finished()
{
    TransferThread *job = transfer_thread;
    if (!job)
        return;
    ui->cancel_transfer_button->setEnabled(false);
    // Both conditions are needed: a cancel that comes after the last file has been copied leaves a
    // success, which is then shown as completed.
    if (!job->op_result.success && file_transfer_mgr->cancelled()) {
        // Asked for: no error box, and the files can be sent again.
        show_status_bar(FileTransferManager::CANCELLED_MSG);
        _set_transfer_button_state(true);
        return;
    }
    if (!job->op_result.success) {
        notify_op_result(job->op_result, true);
        return;
    }
    // Reports still queued behind the outcome do not matter: every file has arrived.
    _show_completed();
    // A count of 0 leaves the plain completed state without this extra message.
    if (const qsizetype skipped = file_transfer_mgr->handler.skipped_indexes.size())
        show_status_bar(QStringLiteral("File transfer completed; %1 of the files already there kept what they held.")
                            .arg(skipped));
}

void FileTransferTab::delete_page()
{
    // A closed page copies nothing more.
    file_transfer_mgr->cancel();
    {
        // From here on, late reports from the transfer's thread find no page and are dropped. The
        // inner block releases the mutex before the base class deletes the page, because the
        // destructor locks it as well and must not find it still held.
        QMutexLocker lock(&_progress_route->mutex);
        _progress_route->page = nullptr;
    }
    Tab::delete_page();
}

QString FileTransferTab::_generate_path_for_target(const QString &target_dir_path, const QString &source_path,
                                                   const std::optional<QString> &source_path_to_cut)
{
    // With target "/data/in", source "C:\work\a b.txt" and "C:\work" to cut, what is left is "\a
    // b.txt", then "/a b.txt", and the result is "/data/in/a_b.txt".
    QString source = source_path;
    // Only a leading occurrence is cut: one further in would leave pieces of the path behind.
    if (source_path_to_cut && !source_path_to_cut->isEmpty() && source.startsWith(*source_path_to_cut))
        source.remove(0, source_path_to_cut->size());
    // Backslashes and drive colons become slashes before the test below, so "..\" is caught just
    // like "../". The test compares whole path parts, so a name such as "a..b" passes.
    source.replace(QLatin1Char('\\'), QLatin1Char('/')).replace(QLatin1Char(':'), QLatin1Char('/'));
    if (source.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        throw ZLVError(QStringLiteral("\"%1\" cannot be placed inside the target folder.").arg(source_path));
    // The two parts are joined without adding a slash, so one must come from the end of the folder
    // or the start of the rest. If both bring one, the double slash is reduced to a single one.
    QString joined = target_dir_path + source;
    joined.replace(QStringLiteral("//"), QStringLiteral("/"));
    joined.replace(QLatin1Char(' '), QLatin1Char('_'));
    return joined;
}
