#include "prefpanels.h"

#include "prefjobs.h"
#include "forms/ui_form_pref_container.h"

#include "cloud/workerfleet.h"
#include "common/commonwidgets_containerimage.h"
#include "foundation/exceptionhook.h"
#include "foundation/shared.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/os_helper.h"
#include "zelvorantcore/cloud/container_helper.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

SettingsContainerWidget::SettingsContainerWidget(QWidget *parent)
    : SettingsWidget(parent), ui(std::make_unique<Ui::FormPrefContainer>())
{
    container_is_running = false;
    ui->setupUi(this);
    resolve_docs_links(this);
    // Neither check has answered yet: no "running" and no pulled image are claimed.
    container_ready_label_original_text = ui->container_ready_label->text();
    container_not_ready_label_original_text = ui->container_not_ready_label->text();
    ui->container_ready_label->setText(CHECKING_TEXT);
    ui->zlv_container_header_ok_img_label->hide();
    refresh_ui();
    ui->pull_command_label->setText(PULL_CONTAINER_IMG_TEMPLATE()
                                        .replace(QStringLiteral("ENGINE"), QStringLiteral("docker"))
                                        .replace(QStringLiteral("VERSION"), QStringLiteral("latest")));
    zlv_container_image_label_original_text = ui->zlv_container_image_label->text();
    pull_button_original_text = ui->pull_button->text();
    ui->enable_containers_check->setChecked(core_conf.cloud__local_container_enabled());
    _on_enable_containers_check();
    _create_event_handlers();
}

SettingsContainerWidget::~SettingsContainerWidget() = default;

QString SettingsContainerWidget::PULL_CONTAINER_IMG_TEMPLATE()
{
    return QStringLiteral("ENGINE pull ") + ContainerHelper::image_repository() + QStringLiteral(":VERSION");
}

void SettingsContainerWidget::_create_event_handlers()
{
    connect(ui->refresh_container_status_button, &QAbstractButton::clicked, this,
            [this] { _refresh_container_status(); });
    connect(ui->refresh_zlv_container_images_button, &QAbstractButton::clicked, this,
            [this] { _refresh_zlv_container_image_status(); });
    connect(ui->container_eng_combo, &QComboBox::currentTextChanged, this,
            [this] { run_guarded("container engine change", [this] { _container_eng_combo_changed(); }); });
    connect(ui->pull_button, &QAbstractButton::clicked, this, [this] { _run_pull_command(); });
    connect(ui->enable_containers_check, &QAbstractButton::clicked, this, [this] { _on_enable_containers_check(); });
}

void SettingsContainerWidget::_on_enable_containers_check()
{
    const bool on = ui->enable_containers_check->isChecked();
    ui->container_header_ok_img_label->setVisible(on && container_status_answered);
    ui->zlv_image_groupbox->setVisible(on);
    ui->container_engine_widget->setVisible(on);
    ui->container_not_ready_widget->setVisible(on && container_status_answered && !container_is_running);
}

void SettingsContainerWidget::refresh_ui()
{
    _refresh_container_status();
    _refresh_zlv_container_image_status();
    const QString engine = core_conf.container__engine();
    if (engine == QLatin1String("docker"))
        ui->container_eng_combo->setCurrentText(QStringLiteral("Docker"));
    else if (engine == QLatin1String("podman"))
        ui->container_eng_combo->setCurrentText(QStringLiteral("Podman"));
    else
        logger.error(QStringLiteral("Unknown engine ") + engine + QStringLiteral(" in core.conf"));
}

void SettingsContainerWidget::save()
{
    const OPResult engine_saved = core_conf.set_container__engine(ui->container_eng_combo->currentText().toLower());
    if (!engine_saved.success)
        throw ZLVError(engine_saved.msg);
    const OPResult enabled_saved =
        core_conf.set_cloud__local_container_enabled(ui->enable_containers_check->isChecked());
    if (!enabled_saved.success)
        throw ZLVError(enabled_saved.msg);
    workerfleet.refresh_regions();
}

void SettingsContainerWidget::_container_eng_combo_changed()
{
    save();
    refresh_ui();
}

void SettingsContainerWidget::_refresh_container_status()
{
    _start_check_container_status_thread();
}

void SettingsContainerWidget::_refresh_zlv_container_image_status()
{
    _start_check_zlv_container_image_thread();
    _start_check_zlv_available_container_image_thread();
}

// Starts a check job owned by the long-lived job owner. Its answer reaches the panel only while
// the panel exists and the job is still the newest of its kind; a failed check is logged. The
// finish step only reads the job; the job is freed right after it.
template <typename Job, typename Finish>
static void start_check(SettingsContainerWidget *panel, QPointer<Job> &slot, const char *what, Finish finish)
{
    auto *job = new Job(settings_job_owner());
    QPointer<SettingsContainerWidget> guard(panel);
    job->on_finished = [guard, job, what, finish] {
        if (!job->op_result.success)
            log_manager_glbl().get_logger().warning(QStringLiteral("The %1 check failed: %2")
                                                        .arg(QString::fromUtf8(what), job->op_result.full_text()));
        if (guard)
            run_guarded(what, [&] { finish(guard.data(), job); });
        job->deleteLater();
    };
    slot = job;
    job->start();
}

void SettingsContainerWidget::_start_check_container_status_thread()
{
    start_check<CheckContainerStatusThread>(this, _check_container_status_thread, "container engine status",
                                            [](SettingsContainerWidget *panel, CheckContainerStatusThread *job) {
                                                panel->_check_container_status_thread_finished(job);
                                            });
}

void SettingsContainerWidget::_start_check_zlv_container_image_thread()
{
    start_check<CheckZlvContainerImagesThread>(
        this, _check_zlv_container_image_thread, "worker image",
        [](SettingsContainerWidget *panel, CheckZlvContainerImagesThread *job) {
            panel->_check_zlv_container_image_thread_finished(job);
        });
}

void SettingsContainerWidget::_start_check_zlv_available_container_image_thread()
{
    start_check<GetAvailableContainerImageVersionsThread>(
        this, _check_zlv_available_container_image_thread, "worker image version",
        [](SettingsContainerWidget *panel, GetAvailableContainerImageVersionsThread *job) {
            panel->_check_zlv_available_container_image_thread_finished(job);
        });
}

void SettingsContainerWidget::_check_container_status_thread_finished(CheckContainerStatusThread *job)
{
    if (!_check_container_status_thread || _check_container_status_thread != job)
        return;
    _check_container_status_thread = nullptr;
    container_status_answered = true;
    container_is_running = job->container_is_running;
    ui->container_ready_label->setText(container_ready_label_original_text);
    ui->container_header_ok_img_label->setVisible(container_is_running);
    ui->container_ready_label->setVisible(container_is_running);
    ui->container_not_ready_widget->setVisible(ui->enable_containers_check->isChecked() && !container_is_running);
    if (job->op_result.success)
        _show_engine_status(job->container_status);
    else
        ui->container_not_ready_label->setText(container_not_ready_label_original_text);
}

void SettingsContainerWidget::_show_engine_status(const ContainerEngineStatus &status)
{
    using State = ContainerEngineStatus::State;
    if (status.state == State::Running) {
        ui->container_not_ready_label->setText(container_not_ready_label_original_text);
        return;
    }
    // The form's second paragraph holds the install links; the first says what the engine did.
    const QString &form_text = container_not_ready_label_original_text;
    const qsizetype first_end = form_text.indexOf(QLatin1String("</p>"));
    const QString install_links = first_end < 0 ? QString() : form_text.mid(first_end + 4);
    const QString name = status.engine == QLatin1String("podman") ? QStringLiteral("Podman") : QStringLiteral("Docker");
    static const QString headline =
        QStringLiteral("<span style=\" font-weight:700; text-decoration: underline;\">%1</span>");
    QString first;
    if (status.state == State::NotInstalled)
        first = QStringLiteral("<p>") + headline.arg(name.toHtmlEscaped() + QStringLiteral(" is not installed"))
                + QStringLiteral(" on this computer: %1. Please install it, or choose the other engine, and click "
                                 "refresh below.</p>")
                      .arg(status.reason.toHtmlEscaped());
    else
        first = QStringLiteral("<p>") + headline.arg(QStringLiteral("Container engine is not running"))
                + QStringLiteral(".  %1 is installed but does not answer: %2<br/>Please start engine and click "
                                 "refresh below.</p>")
                      .arg(name.toHtmlEscaped(), status.reason.toHtmlEscaped());
    ui->container_not_ready_label->setText(QStringLiteral("<html><head/><body>") + first + install_links);
}

void SettingsContainerWidget::_check_zlv_container_image_thread_finished(CheckZlvContainerImagesThread *job)
{
    if (!_check_zlv_container_image_thread || _check_zlv_container_image_thread != job)
        return;
    _check_zlv_container_image_thread = nullptr;
    _update_ui_for_existing_images(job->image_versions);
}

void SettingsContainerWidget::_update_ui_for_existing_images(const std::optional<QStringList> &image_versions)
{
    const bool images_exist = image_versions && !image_versions->isEmpty();
    ui->zlv_container_header_ok_img_label->setVisible(images_exist);
    if (!images_exist) {
        ui->zlv_container_image_label->setText(zlv_container_image_label_original_text);
        ui->pull_button->setText(pull_button_original_text);
        return;
    }
    QStringList escaped;
    for (const QString &v : *image_versions)
        escaped << v.toHtmlEscaped();
    ui->zlv_container_image_label->setText(
        QStringLiteral("<html><body><p>You have successfully pulled image(s): %1</p>"
                       "<p>You can view and start Cloud Workers by clicking the Cloud button on the toolbar.</p>"
                       "<p>To troubleshoot issues, please run the below command or <a href=\"%2\">view container "
                       "help page</a>.</p></body></html>")
            .arg(escaped.join(QStringLiteral(", ")), CONTAINER_HELP_URL));
    ui->pull_button->setText(QStringLiteral(" Pull a fresh container image"));
}

void SettingsContainerWidget::_check_zlv_available_container_image_thread_finished(
    GetAvailableContainerImageVersionsThread *job)
{
    if (!_check_zlv_available_container_image_thread || _check_zlv_available_container_image_thread != job)
        return;
    _check_zlv_available_container_image_thread = nullptr;
    const ContainerImageVersions versions = job->versions();
    _update_ui_for_available_versions(versions.latest_suitable_image_v);
    if (!versions.latest_possible_image_v)
        return;
    // The question runs an event loop, in which the job is freed: it is asked once the job's
    // finish step is over, with the version copied out.
    QMetaObject::invokeMethod(
        this,
        [this, newer = *versions.latest_possible_image_v] {
            run_guarded("newer Cloud Worker version", [&] { _ask_to_download_newer_version(newer); });
        },
        Qt::QueuedConnection);
}

void SettingsContainerWidget::_ask_to_download_newer_version(const QString &latest_possible_image_v)
{
    const auto answer = alertbox->question(
        QStringLiteral("A newer Zelvorant AI Cloud Worker version ") + latest_possible_image_v
            + QStringLiteral(" is available and it is not compatible with your app version ") + AppDef::APP_VERSION
            + QStringLiteral("\n\nWould you like to open the download page to update your app?"),
        {.title = QStringLiteral("New version available"), .buttons = MsgBox::Yes | MsgBox::No,
         .default_button = MsgBox::Yes, .custom_pixmap_resource = QStringLiteral(":/rc/img/zelvorant_32_32.png")});
    if (answer == MsgBox::Yes)
        QDesktopServices::openUrl(QUrl(ZLVDocsPageUrl::DOWNLOAD));
}

void SettingsContainerWidget::_update_ui_for_available_versions(const std::optional<QString> &latest_suitable_image_v)
{
    const QString engine = ui->container_eng_combo->currentText().toLower();
    const QString version = latest_suitable_image_v && ContainerHelper::is_valid_image_tag(*latest_suitable_image_v)
                                ? *latest_suitable_image_v
                                : QStringLiteral("latest");
    ui->pull_command_label->setText(PULL_CONTAINER_IMG_TEMPLATE()
                                        .replace(QStringLiteral("ENGINE"), engine)
                                        .replace(QStringLiteral("VERSION"), version));
}

QString SettingsContainerWidget::terminal_program()
{
    if (OSHelper::is_windows())
        return {};
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return {};
    for (const QString &name : {QStringLiteral("x-terminal-emulator"), QStringLiteral("xterm")}) {
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

void SettingsContainerWidget::_run_pull_command()
{
    const QString command = ui->pull_command_label->text();
    const QString window = OSHelper::is_windows() ? QStringLiteral("command prompt") : QStringLiteral("terminal");
    // The label holds the engine, "pull" and an image whose tag passed the tag check. It runs
    // as an argument list, never through a shell.
    QStringList arguments = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString engine = arguments.isEmpty() ? QString() : arguments.takeFirst();
    const bool known_engine = engine == QLatin1String("docker") || engine == QLatin1String("podman");
    const QString engine_path = known_engine ? QStandardPaths::findExecutable(engine) : QString();
    if (engine_path.isEmpty()) {
        alertbox->error(QStringLiteral("The container engine \"%1\" is not installed on this computer: no program of "
                                       "that name was found.\n\nPlease install it, or choose the other engine, and "
                                       "pull again. You can also run the below command yourself:\n\n%2")
                            .arg(engine, command),
                        {.title = QStringLiteral("Container engine not found"), .user_error = true});
        return;
    }
    const QString terminal = terminal_program();
    if (terminal.isEmpty()) {
        if (pull_window && pull_window->is_running()) {
            pull_window->raise();
            pull_window->activateWindow();
            return;
        }
        if (pull_window)
            pull_window->close();
        pull_window = new ContainerPullWindow(this, engine_path, arguments);
        pull_window->show();
        return;
    }
    try {
        if (!QProcess::startDetached(terminal, QStringList{QStringLiteral("-e"), engine_path} + arguments))
            throw ZLVError(QStringLiteral("Could not start ") + terminal);
        alertbox->information(
            QStringLiteral("Opening a ") + window
                + QStringLiteral(" window to start pulling the container image.\n\nDepending on your internet speed, "
                                 "the download can take anywhere between 5 to 20 minutes.\n\nOnce the pull is "
                                 "completed, please open this page and click refresh."),
            {.title = QStringLiteral("Starting pull"), .custom_pixmap_resource = QStringLiteral(":/rc/img/toolbar/cloud.png")});
    } catch (...) {
        alertbox->error(QStringLiteral("Could not open the ") + window
                        + QStringLiteral(" window to pull container image.\n\nPlease open a new ") + window
                        + QStringLiteral(" window and run the below command:\n\n") + command);
    }
}

// ---------------------------------------------------------------------------------------------
// ContainerPullWindow

ContainerPullWindow::ContainerPullWindow(QWidget *parent, const QString &program, const QStringList &arguments)
    : QWidget(parent, Qt::Window)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("container_pull_window"));
    setWindowTitle(QStringLiteral("Pulling container image"));
    resize(720, 400);
    auto *layout = new QVBoxLayout(this);
    auto *command_label = new QLabel(QFileInfo(program).fileName() + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')), this);
    command_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    command_label->setFrameShape(QFrame::Panel);
    command_label->setFrameShadow(QFrame::Sunken);
    status_label = new QLabel(QStringLiteral("Pulling the container image. Closing this window stops the pull."), this);
    status_label->setWordWrap(true);
    output_edit = new QPlainTextEdit(this);
    output_edit->setReadOnly(true);
    output_edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    close_button = new QPushButton(QStringLiteral("Close"), this);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close_button);
    layout->addWidget(command_label);
    layout->addWidget(status_label);
    layout->addWidget(output_edit, 1);
    layout->addLayout(buttons);
    connect(close_button, &QAbstractButton::clicked, this, &QWidget::close);

    _process = new QProcess(this);
    _process->setProcessChannelMode(QProcess::MergedChannels);
    connect(_process, &QProcess::readyReadStandardOutput, this, [this] { _append_output(); });
    connect(_process, &QProcess::finished, this, [this](int exit_code, QProcess::ExitStatus status) {
        _on_finished(exit_code, status == QProcess::CrashExit);
    });
    connect(_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            status_label->setText(QStringLiteral("The pull could not be started: ") + _process->errorString());
    });
    _process->start(program, arguments);
}

ContainerPullWindow::~ContainerPullWindow()
{
    _stop();
}

bool ContainerPullWindow::is_running() const
{
    return _process && _process->state() != QProcess::NotRunning;
}

void ContainerPullWindow::closeEvent(QCloseEvent *event)
{
    _stop();
    QWidget::closeEvent(event);
}

void ContainerPullWindow::_append_output()
{
    const QString text = QString::fromLocal8Bit(_process->readAllStandardOutput());
    output_edit->moveCursor(QTextCursor::End);
    output_edit->insertPlainText(text);
    output_edit->moveCursor(QTextCursor::End);
}

void ContainerPullWindow::_on_finished(int exit_code, bool crashed)
{
    _append_output();
    if (!crashed && exit_code == 0)
        status_label->setText(QStringLiteral("The pull has completed. Please click refresh on the Container page."));
    else if (crashed)
        status_label->setText(QStringLiteral("The pull was stopped."));
    else
        status_label->setText(QStringLiteral("The pull failed (exit code %1); the engine's messages are below.")
                                  .arg(exit_code));
}

void ContainerPullWindow::_stop()
{
    if (!is_running())
        return;
    _process->terminate();
    if (!_process->waitForFinished(3000)) {
        _process->kill();
        _process->waitForFinished(1000);
    }
}
