/*
 * Shows modal message boxes and hands back the button that closed them. The five public calls
 * prepare their texts and all go through _show, which builds a box, closes older notices, runs the
 * box and deletes it. Whatever is written after the box closes lives in a shared State, because
 * the object itself may be gone by then. Without a widget application, or when showing fails, the
 * text goes to stderr instead. The kinds' pictures are loaded once, in the constructor, so an
 * object made before the QApplication falls back to the standard icons.
 */
#include "alertbox.h"

#include "foundation/modalseam.h"

#include "zelvorantcore/base/core_def.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QThread>

#include <cstdio>
#include <utility>

namespace {

QApplication *widget_app()
{
    // Null without an application and also with a plain QCoreApplication or QGuiApplication, as
    // message boxes need a QApplication.
    return qobject_cast<QApplication *>(QCoreApplication::instance());
}

bool on_gui_thread()
{
    // The application object lives in the GUI thread, so its thread is the one to compare with.
    return widget_app() && QThread::currentThread() == widget_app()->thread();
}

// Loads a picture; none when pictures cannot be made here (no GUI application, wrong thread).
std::optional<QPixmap> load_pixmap(const QString &path)
{
    if (!on_gui_thread())
        return std::nullopt;
    // An unreadable file still gives a set optional, holding a null pixmap. Users of the result
    // therefore have to test the pixmap as well.
    return QPixmap(path);
}

// Lengths count characters, so a cut never splits a surrogate pair.
qsizetype char_count(const QString &text)
{
    // Counts each UTF-16 unit except low surrogates: "a", an emoji and "b" are four units but
    // three characters.
    qsizetype n = 0;
    for (const QChar c : text) {
        if (!c.isLowSurrogate())
            ++n;
    }
    return n;
}

QString first_chars(const QString &text, qsizetype n)
{
    // Steps over two units for a high surrogate and one otherwise. For "a", an emoji and "b" with
    // n = 2, units goes 0, 1, 3, and the cut falls after the emoji. A text shorter than n comes
    // back whole.
    qsizetype units = 0;
    for (qsizetype chars = 0; chars < n && units < text.size(); ++chars)
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
    return text.left(units);
}

void write_stderr(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

MsgBox::MsgBox(QWidget *parent_widget) : parent(parent_widget)
{
    success_pixmap = load_pixmap(QStringLiteral(":/rc/img/toolbar/checked.png"));
    err_pixmap = load_pixmap(QStringLiteral(":/rc/img/error.png"));
    question_pixmap = load_pixmap(QStringLiteral(":/rc/img/question.png"));
    information_pixmap = load_pixmap(QStringLiteral(":/rc/img/information.png"));
    // Warnings share the error picture, just as default_icon gives both kinds the same icon.
    warning_pixmap = load_pixmap(QStringLiteral(":/rc/img/error.png"));
}

MsgBox::~MsgBox() = default;

QString MsgBox::default_title(MsgBoxType type)
{
    // There is no default label, so compilers that check enum switches can point out a kind added
    // later and not handled here.
    switch (type) {
    case MsgBoxType::SUCCESS:
        return QStringLiteral("Success");
    case MsgBoxType::ERROR:
        return QStringLiteral("Error");
    case MsgBoxType::WARN:
        return QStringLiteral("Warning");
    case MsgBoxType::QUESTION:
        return QStringLiteral("Question");
    case MsgBoxType::INFO:
        break;
    }
    return QStringLiteral("Info");
}

// Errors and warnings both map to Warning. The result is also stored on the box as its kind for
// the modal seam, so a change here reaches further than the icon.
QMessageBox::Icon MsgBox::default_icon(MsgBoxType type)
{
    switch (type) {
    case MsgBoxType::ERROR:
    case MsgBoxType::WARN:
        return QMessageBox::Warning;
    case MsgBoxType::QUESTION:
        return QMessageBox::Question;
    case MsgBoxType::INFO:
    case MsgBoxType::SUCCESS:
        break;
    }
    return QMessageBox::Information;
}

bool MsgBox::_is_mac() const
{
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

bool MsgBox::_is_packaged() const
{
    // The packaged application runs from inside its bundle; a development build does not.
    return QCoreApplication::instance() &&
           QCoreApplication::applicationDirPath().contains(QStringLiteral(".app/Contents/MacOS"));
}

void MsgBox::_update_custom_pixmap(const QString &custom_pixmap_resource)
{
    custom_pixmap = load_pixmap(custom_pixmap_resource);
    // A failed load has width 0. Resetting it makes "no picture" the single sign of failure for
    // _get_pixmap.
    if (custom_pixmap && custom_pixmap->width() == 0)
        custom_pixmap.reset();
}

std::optional<QPixmap> MsgBox::_get_pixmap(MsgBoxType type, const QString &custom_pixmap_resource)
{
    // A custom picture that cannot be loaded does not bring back the kind's own one: the result is
    // empty and the box gets the standard icon.
    if (!custom_pixmap_resource.isEmpty()) {
        _update_custom_pixmap(custom_pixmap_resource);
        return custom_pixmap;
    }
    switch (type) {
    case MsgBoxType::SUCCESS:
        return success_pixmap;
    case MsgBoxType::ERROR:
        return err_pixmap;
    case MsgBoxType::WARN:
        return warning_pixmap;
    case MsgBoxType::QUESTION:
        return question_pixmap;
    case MsgBoxType::INFO:
        return information_pixmap;
    }
    return std::nullopt;
}

// Takes both texts by value because it rewrites them to fit the length limits.
QMessageBox *MsgBox::_create_alertbox(MsgBoxType type, QString msg, QString details, const Opts &opts)
{
    if (!widget_app()) {
        write_stderr(QStringLiteral("Error occurred. ") + msg);
        if (!details.isEmpty())
            write_stderr(QStringLiteral("Details: ") + details);
        return nullptr;
    }
    // `parent` is a QPointer, so once the parent widget is deleted it reads as null and the box
    // opens without a parent.
    auto *box = new QMessageBox(parent);
    box->setWindowModality(Qt::WindowModal);
    if (opts.additional_question)
        box->setCheckBox(new QCheckBox(*opts.additional_question, box));

    const std::optional<QPixmap> picture = _get_pixmap(type, opts.custom_pixmap_resource);
    if (picture && !picture->isNull())
        box->setIconPixmap(*picture);
    else
        box->setIcon(default_icon(type));
    // A picture hides the box's kind from QMessageBox::icon(); the modal seam reports it from here.
    box->setProperty(ModalSeam::BOX_KIND_PROPERTY, int(default_icon(type)));

    // The whole message must go into the details before it is cut. With 501 characters, the box
    // shows the first 500 and the dots, and the details begin with all 501, followed by the
    // caller's own details.
    if (char_count(msg) > MAX_MSG_LEN) {
        details = msg + QStringLiteral("\n\n") + details;
        msg = first_chars(msg, MAX_MSG_LEN) + QStringLiteral("...\n...");
    }
    box->setWindowTitle(opts.title.isEmpty() ? default_title(type) : opts.title);
    box->setText(msg);
    if (!details.isEmpty()) {
        // Runs after the message was moved, so for a cut message the 200 characters kept here are
        // the start of that message, not of the caller's details.
        if (char_count(details) > 200 && _is_mac() && _is_packaged())
            details = first_chars(details, 200) + QStringLiteral("..\n\nSee more in application logs");
        box->setDetailedText(details);
    }
    return box;
}

std::optional<QMessageBox::StandardButton> MsgBox::_show(MsgBoxType type, const QString &msg,
                                                         const QString &details, const Opts &opts)
{
    // Nothing after the box's own event loop may touch `this`: its owner can be deleted while
    // the box is open. The state lives on with this call.
    const std::shared_ptr<State> state = _state;
    // Reset before anything can fail, so a box that never appears does not leave the previous
    // box's answer behind.
    state->additional_question_reply = false;
    try {
        // A QPointer, because the parent can delete the box while its event loop runs; it then
        // turns null and the delete below is skipped.
        QPointer<QMessageBox> box = _create_alertbox(type, msg, details, opts);
        if (!box)
            return std::nullopt;
        // Only questions take buttons from the options; the other kinds keep the single OK that
        // QMessageBox adds by itself.
        if (type == MsgBoxType::QUESTION) {
            if (opts.buttons != QMessageBox::NoButton)
                box->setStandardButtons(opts.buttons);
            // Must follow setStandardButtons, since QMessageBox ignores a default button it does
            // not contain. The texts below depend on the same order.
            if (opts.default_button != QMessageBox::NoButton)
                box->setDefaultButton(opts.default_button);
            for (const auto &[button, text] : opts.button_texts) {
                if (QAbstractButton *shown = box->button(button))
                    shown->setText(text);
            }
        }
        // Closing an older notice ends its loop only once this box's loop is over; its own call
        // then deletes it. Boxes already gone (their parent took them along) are skipped.
        const QList<QPointer<QMessageBox>> stale_notices = std::exchange(state->open_notices, {});
        // Works on the list taken out of the state, so calls that edit open_notices meanwhile
        // cannot disturb this loop.
        for (const QPointer<QMessageBox> &stale : stale_notices) {
            if (stale && stale != box)
                stale->done(QMessageBox::Ok);
        }
        // Errors and questions are not recorded, so a later box leaves them open, although they
        // close older notices themselves.
        const bool notice = type == MsgBoxType::INFO || type == MsgBoxType::SUCCESS || type == MsgBoxType::WARN;
        if (notice)
            state->open_notices.append(box);
        const QMessageBox::StandardButton pressed = ModalSeam::exec_message_box(box);
        // Drops this box and every entry of a box deleted meanwhile.
        state->open_notices.removeIf([&box](const QPointer<QMessageBox> &open) { return !open || open == box; });
        // The box goes away with the call; its parent may already have taken it along.
        if (box) {
            // Has to be read before the delete, as the check box belongs to the box. Without a
            // check box the reply is false.
            state->additional_question_reply = box->checkBox() && box->checkBox()->isChecked();
            delete box.data();
        }
        return pressed;
    } catch (...) {
        write_stderr(QStringLiteral("Error occurred while displaying message. ") + exception_text() +
                     QStringLiteral(". Message: ") + msg + QStringLiteral("\nDetails: ") + details);
        // The same empty result as without a widget application, so callers cannot tell the two
        // apart.
        return std::nullopt;
    }
}

QString MsgBox::_with_exception(const QString &details)
{
    try {
        // Finds an exception only while one is being handled, so exc_info is of use only for calls
        // made inside a catch block.
        const QString text = exception_text(std::current_exception());
        return details + QStringLiteral("Exception traceback:\n") +
               (text.isEmpty() ? QStringLiteral("No exception is being handled.") : text);
    } catch (...) {
        return details + QStringLiteral("Could not receive error details. ") + exception_text();
    }
}

void MsgBox::success(const QString &msg, const Opts &opts)
{
    _show(MsgBoxType::SUCCESS, msg, opts.details, opts);
}

void MsgBox::information(const QString &msg, const Opts &opts)
{
    _show(MsgBoxType::INFO, msg, opts.details, opts);
}

// Warnings and errors quote failures, which may quote connection strings and settings.
void MsgBox::warning(const QString &msg, const Opts &opts)
{
    // Masking comes after the exception text is joined on, so it covers that text too.
    _show(MsgBoxType::WARN, mask_credentials(msg),
          mask_credentials(opts.exc_info ? _with_exception(opts.details) : opts.details), opts);
}

void MsgBox::error(const QString &msg, const Opts &opts)
{
    // The prefix counts towards MAX_MSG_LEN: it has 20 characters, so a message of 481 already
    // reaches 501 and is cut, provided masking leaves its length alone.
    const QString text = opts.user_error ? msg : QStringLiteral("An error occurred:\n\n") + msg;
    _show(MsgBoxType::ERROR, mask_credentials(text),
          mask_credentials(opts.exc_info ? _with_exception(opts.details) : opts.details), opts);
}

std::optional<QMessageBox::StandardButton> MsgBox::question(const QString &msg, const Opts &opts)
{
    // The check box answer is fetched separately through additional_question_reply(), before the
    // next box of this object resets it.
    return _show(MsgBoxType::QUESTION, msg, opts.details, opts);
}
