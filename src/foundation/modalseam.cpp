#include "modalseam.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QPointer>
#include <QPushButton>

namespace {

ModalSeam::Handler &handler_slot()
{
    static ModalSeam::Handler handler;
    return handler;
}

// Asks the installed handler; the copy keeps it alive if the handler replaces itself.
ModalSeam::Answer ask(const ModalSeam::Request &request)
{
    const ModalSeam::Handler handler = handler_slot();
    return handler(request);
}

} // namespace

ModalSeam::Answer ModalSeam::Answer::pressed(QMessageBox::StandardButton button, bool checkbox_checked)
{
    Answer a;
    a.accepted = true;
    a.button = button;
    a.checkbox_checked = checkbox_checked;
    return a;
}

ModalSeam::Answer ModalSeam::Answer::result(int dialog_result)
{
    Answer a;
    a.accepted = dialog_result == QDialog::Accepted;
    a.dialog_result = dialog_result;
    return a;
}

ModalSeam::Answer ModalSeam::Answer::ok(const QString &text)
{
    Answer a;
    a.accepted = true;
    a.dialog_result = QDialog::Accepted;
    a.text = text;
    a.texts = text.isEmpty() ? QStringList() : QStringList{text};
    return a;
}

ModalSeam::Answer ModalSeam::Answer::files(const QStringList &paths)
{
    Answer a;
    a.accepted = !paths.isEmpty();
    a.dialog_result = a.accepted ? QDialog::Accepted : QDialog::Rejected;
    a.texts = paths;
    a.text = paths.value(0);
    return a;
}

ModalSeam::Answer ModalSeam::Answer::value(double number)
{
    Answer a;
    a.accepted = true;
    a.dialog_result = QDialog::Accepted;
    a.number = number;
    return a;
}

ModalSeam::Answer ModalSeam::Answer::cancelled()
{
    return Answer();
}

ModalSeam::Handler ModalSeam::set_handler(Handler handler)
{
    Handler previous = std::move(handler_slot());
    handler_slot() = std::move(handler);
    return previous;
}

bool ModalSeam::has_handler()
{
    return bool(handler_slot());
}

QMessageBox::StandardButton ModalSeam::escape_button(QMessageBox::StandardButtons buttons)
{
    if (buttons == QMessageBox::NoButton)
        return QMessageBox::Ok; // a box without buttons shows a single OK
    for (const auto b : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::NoToAll, QMessageBox::Abort,
                         QMessageBox::Close, QMessageBox::Ignore}) {
        if (buttons.testFlag(b))
            return b;
    }
    for (const auto b : {QMessageBox::Ok, QMessageBox::Yes, QMessageBox::Retry, QMessageBox::Apply,
                         QMessageBox::Save, QMessageBox::Open}) {
        if (buttons.testFlag(b))
            return b;
    }
    return QMessageBox::NoButton;
}

QMessageBox::StandardButton ModalSeam::exec_message_box(QMessageBox *box)
{
    QPointer<QMessageBox> guard(box);
    if (!has_handler()) {
        box->exec();
        if (!guard)
            return QMessageBox::NoButton;
        return box->standardButton(box->clickedButton());
    }
    Request request;
    request.kind = Kind::MessageBox;
    request.parent = box->parentWidget();
    request.dialog = box;
    request.title = box->windowTitle();
    request.text = box->text();
    request.details = box->detailedText();
    if (box->checkBox())
        request.checkbox_text = box->checkBox()->text();
    const QVariant kind = box->property(BOX_KIND_PROPERTY);
    request.icon = kind.isValid() ? QMessageBox::Icon(kind.toInt()) : box->icon();
    request.buttons = box->standardButtons();
    if (box->defaultButton())
        request.default_button = box->standardButton(box->defaultButton());
    const Answer answer = ask(request);
    if (guard && guard->checkBox())
        guard->checkBox()->setChecked(answer.checkbox_checked);
    if (answer.button == QMessageBox::NoButton)
        return escape_button(request.buttons);
    return answer.button;
}

int ModalSeam::exec(QDialog *dialog)
{
    if (!has_handler())
        return dialog->exec();
    QPointer<QDialog> guard(dialog);
    Request request;
    request.kind = Kind::Dialog;
    request.parent = dialog->parentWidget();
    request.dialog = dialog;
    request.title = dialog->windowTitle();
    const Answer answer = ask(request);
    if (guard)
        guard->setResult(answer.dialog_result);
    return answer.dialog_result;
}

// A file chooser: the real dialog, or the handler's answer (all chosen paths, none when cancelled).
template <typename RealDialog>
static QStringList chosen_files(ModalSeam::Kind kind, QWidget *parent, const QString &caption,
                                const QString &dir, const QString &filter, RealDialog real_dialog)
{
    if (!ModalSeam::has_handler())
        return real_dialog();
    ModalSeam::Request request;
    request.kind = kind;
    request.parent = parent;
    request.title = caption;
    request.dir = dir;
    request.filter = filter;
    const ModalSeam::Answer a = ask(request);
    return a.accepted ? a.texts : QStringList();
}

QString ModalSeam::get_open_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                      const QString &filter)
{
    return chosen_files(
               Kind::OpenFileName, parent, caption, dir, filter,
               [&] { return QStringList{QFileDialog::getOpenFileName(parent, caption, dir, filter)}; })
        .value(0);
}

QStringList ModalSeam::get_open_file_names(QWidget *parent, const QString &caption, const QString &dir,
                                           const QString &filter)
{
    return chosen_files(Kind::OpenFileNames, parent, caption, dir, filter,
                        [&] { return QFileDialog::getOpenFileNames(parent, caption, dir, filter); });
}

QString ModalSeam::get_save_file_name(QWidget *parent, const QString &caption, const QString &dir,
                                      const QString &filter)
{
    return chosen_files(
               Kind::SaveFileName, parent, caption, dir, filter,
               [&] { return QStringList{QFileDialog::getSaveFileName(parent, caption, dir, filter)}; })
        .value(0);
}

QString ModalSeam::get_existing_directory(QWidget *parent, const QString &caption, const QString &dir)
{
    return chosen_files(Kind::ExistingDirectory, parent, caption, dir, {},
                        [&] { return QStringList{QFileDialog::getExistingDirectory(parent, caption, dir)}; })
        .value(0);
}

static ModalSeam::Request input_request(ModalSeam::Kind kind, QWidget *parent, const QString &title,
                                        const QString &label)
{
    ModalSeam::Request request;
    request.kind = kind;
    request.parent = parent;
    request.title = title;
    request.text = label;
    return request;
}

std::optional<QString> ModalSeam::get_text(QWidget *parent, const QString &title, const QString &label,
                                           const QString &text, QLineEdit::EchoMode mode)
{
    if (!has_handler()) {
        bool ok = false;
        const QString value = QInputDialog::getText(parent, title, label, mode, text, &ok);
        return ok ? std::optional<QString>(value) : std::nullopt;
    }
    Request request = input_request(Kind::Text, parent, title, label);
    request.value = text;
    const Answer a = ask(request);
    return a.accepted ? std::optional<QString>(a.text) : std::nullopt;
}

std::optional<QString> ModalSeam::get_item(QWidget *parent, const QString &title, const QString &label,
                                           const QStringList &items, int current, bool editable)
{
    if (!has_handler()) {
        bool ok = false;
        const QString value = QInputDialog::getItem(parent, title, label, items, current, editable, &ok);
        return ok ? std::optional<QString>(value) : std::nullopt;
    }
    Request request = input_request(Kind::Item, parent, title, label);
    request.items = items;
    request.value = items.value(current);
    const Answer a = ask(request);
    return a.accepted ? std::optional<QString>(a.text) : std::nullopt;
}

std::optional<int> ModalSeam::get_int(QWidget *parent, const QString &title, const QString &label, int value,
                                      int minimum, int maximum, int step)
{
    if (!has_handler()) {
        bool ok = false;
        const int chosen = QInputDialog::getInt(parent, title, label, value, minimum, maximum, step, &ok);
        return ok ? std::optional<int>(chosen) : std::nullopt;
    }
    Request request = input_request(Kind::Int, parent, title, label);
    request.number = value;
    request.minimum = minimum;
    request.maximum = maximum;
    const Answer a = ask(request);
    if (!a.accepted)
        return std::nullopt;
    return int(qBound(double(minimum), a.number, double(maximum)));
}

std::optional<double> ModalSeam::get_double(QWidget *parent, const QString &title, const QString &label,
                                            double value, double minimum, double maximum, int decimals)
{
    if (!has_handler()) {
        bool ok = false;
        const double chosen =
            QInputDialog::getDouble(parent, title, label, value, minimum, maximum, decimals, &ok);
        return ok ? std::optional<double>(chosen) : std::nullopt;
    }
    Request request = input_request(Kind::Double, parent, title, label);
    request.number = value;
    request.minimum = minimum;
    request.maximum = maximum;
    const Answer a = ask(request);
    if (!a.accepted)
        return std::nullopt;
    return qBound(minimum, a.number, maximum);
}

// ---------------------------------------------------------------------------------------------
// ModalScript

ModalScript::ModalScript()
{
    _previous = ModalSeam::set_handler([this](const ModalSeam::Request &request) {
        _requests.append(request);
        if (_answers.isEmpty())
            return ModalSeam::Answer::cancelled();
        const ModalSeam::Handler next = _answers.takeFirst();
        return next(request);
    });
}

ModalScript::~ModalScript()
{
    ModalSeam::set_handler(std::move(_previous));
}

ModalScript &ModalScript::answer(const ModalSeam::Answer &answer)
{
    _answers.append([answer](const ModalSeam::Request &) { return answer; });
    return *this;
}

ModalScript &ModalScript::answer(const ModalSeam::Handler &handler)
{
    _answers.append(handler);
    return *this;
}
