#pragma once

// The page that copies the files of one transfer request between this computer and a Cloud
// Worker and shows each file's progress.

#include "common/commonwidgets_thread.h"
#include "common/nodetree.h"
#include "pageframe/tab.h"

#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class FileTransferDef;
class FileTransferManager;
struct FileStatus;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTreeView;
class QVBoxLayout;

// The page's widgets and layouts, built on the page widget at once. This object itself stays
// empty and hidden; it only holds the parts, each named after its field.
class FileTransferTabUI : public QWidget
{
    Q_OBJECT

public:
    explicit FileTransferTabUI(QWidget *parent);

    QWidget *const parent_widget;
    QVBoxLayout *main_vertical_layout = nullptr;
    QVBoxLayout *verticalLayout = nullptr;
    QHBoxLayout *horizontalLayout_1 = nullptr;
    QHBoxLayout *horizontalLayout_2 = nullptr;
    QHBoxLayout *horizontalLayout_6 = nullptr;
    QGridLayout *gridLayout = nullptr;
    QLabel *source_header_label = nullptr;
    QLabel *source_label = nullptr;
    QLabel *target_header_label = nullptr;
    QLabel *target_label = nullptr;
    QLabel *total_files_header_label = nullptr;
    QLabel *total_files_label = nullptr;
    QLabel *total_size_header_label = nullptr;
    QLabel *total_size_label = nullptr;
    QPushButton *start_transfer_button = nullptr;
    QPushButton *cancel_transfer_button = nullptr;
    QTreeView *file_transfer_tree_view = nullptr;

private:
    void _create_widgets_core();
};

// Lists the source files of the transfer.
class GetReadyThread : public ZLVThread
{
    Q_OBJECT

public:
    GetReadyThread(QObject *parent, std::shared_ptr<FileTransferManager> file_transfer_mgr,
                   std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const std::shared_ptr<FileTransferManager> file_transfer_mgr;

protected:
    void _run() override;
};

// Finds which targets of the listed files exist already.
class CheckTargetsThread : public ZLVThread
{
    Q_OBJECT

public:
    CheckTargetsThread(QObject *parent, std::shared_ptr<FileTransferManager> file_transfer_mgr,
                       std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const std::shared_ptr<FileTransferManager> file_transfer_mgr;

protected:
    void _run() override;
};

// Copies the listed files.
class TransferThread : public ZLVThread
{
    Q_OBJECT

public:
    TransferThread(QObject *parent, std::shared_ptr<FileTransferManager> file_transfer_mgr,
                   std::function<void()> on_finished = {}, QString success_msg = {}, QString error_msg = {});

    const std::shared_ptr<FileTransferManager> file_transfer_mgr;

protected:
    void _run() override;
};

// Paints a completed percentage as a progress bar; nothing below 1 %.
class ProgressDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// The transfer page: opening lists the source files (preparation job); Start Transfer copies
// them (transfer job), each file's bar advancing with every package, and Cancel or closing the
// page stops it; once all are complete the button closes the page.
class FileTransferTab : public Tab
{
    Q_OBJECT

public:
    FileTransferTab(int tab_id, const QString &tab_name, std::shared_ptr<FileTransferDef> file_transfer_def,
                    TabState state = TabState::UNKNOWN);
    ~FileTransferTab() override;

    static inline const QString START_TEXT = QStringLiteral("Start Transfer");
    static inline const QString CLOSE_TEXT = QStringLiteral("File transfer completed - close tab");
    static inline const QString CANCEL_TEXT = QStringLiteral("Cancel");
    // The answers of the question about targets that exist.
    static inline const QString REPLACE_TEXT = QStringLiteral("Replace");
    static inline const QString SKIP_TEXT = QStringLiteral("Skip");

    const std::shared_ptr<FileTransferDef> file_transfer_def;
    QPointer<FileTransferTabUI> ui;
    std::shared_ptr<FileTransferManager> file_transfer_mgr;
    QPointer<GetReadyThread> get_ready_thread;
    QPointer<CheckTargetsThread> check_targets_thread;
    QPointer<TransferThread> transfer_thread;

    QIcon icon() const override;
    bool open(const QVariantMap &open_dict = {}) override;
    void delete_page() override;

    void _create_event_handlers();
    void _initialize_ui_components();
    void _set_transfer_button_state(bool enabled);
    void _initialize_transfer();
    void _on_transfer_ready();
    void _on_file_package_transferred(const QString &file_path, qint64 transferred_length);
    static std::vector<ZLVFileTransferTreeElement::Ptr>
    _convert_file_status_list_to_tree_elements(const QList<FileStatus> &file_status_list);
    // Start: the targets are looked at first, and those that exist are replaced or skipped as the
    // user answers, once for the whole transfer.
    void _on_start_transfer();
    void _on_targets_checked();
    // Replace, Skip or Cancel for the targets that exist; Skip is the default.
    std::optional<QMessageBox::StandardButton> _ask_replace(const QStringList &existing);
    void _start_transfer_job();
    // Stops the copy under way; the file being copied leaves nothing behind.
    void _on_cancel_transfer();
    void _on_transfer_finished();
    // The place of a source file below a target folder: the source's leading source_path_to_cut
    // removed, backslashes and colons made slashes, joined as text, double slashes made single and
    // blanks underscores. Throws ZLVError for a ".." segment, which would leave the folder.
    static QString _generate_path_for_target(const QString &target_dir_path, const QString &source_path,
                                             const std::optional<QString> &source_path_to_cut = std::nullopt);

    ZLVFileTransferTreeModel *tree_model() const;

protected:
    void _create_widgets() override;
    void _create_actions() override {}

private:
    // Carries progress reports from the transfer's thread to this page while it lives.
    struct ProgressRoute
    {
        QMutex mutex;
        FileTransferTab *page = nullptr; // guarded by mutex
    };
    std::shared_ptr<ProgressRoute> _progress_route;
    void _show_completed();
};
