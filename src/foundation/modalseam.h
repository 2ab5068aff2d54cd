#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The one place where the client runs a modal interaction: message boxes, its own dialogs,
// input dialogs and file choosers. Normally each call runs the real dialog; a test installs a
// handler (see ModalScript) that answers instead of a user, so no test blocks in a modal loop.
// GUI thread only.
class ModalSeam
{
public:
    enum class Kind {
        MessageBox,
        Dialog,
        OpenFileName,
        OpenFileNames,
        SaveFileName,
        ExistingDirectory,
        Text,
        Item,
        Int,
        Double,
    };

    // A message box's kind (a QMessageBox::Icon as int) when a picture stands in for its icon.
    static constexpr const char *BOX_KIND_PROPERTY = "zlv_box_kind";

    // What is about to be asked. `dialog` is the live widget for MessageBox and Dialog requests
    // (a handler may fill in its fields or call accept()); it is not valid after the call.
    struct Request
    {
        Kind kind = Kind::Dialog;
        QWidget *parent = nullptr;
        QDialog *dialog = nullptr;
        QString title; // window title or caption
        QString text;  // message, or the label of an input
        QString details;
        std::optional<QString> checkbox_text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton default_button = QMessageBox::NoButton;
        QString dir;       // start folder of a file chooser
        QString filter;    // name filter of a file chooser
        QStringList items; // choices of an item input
        QString value;     // initial text, or the current item
        double number = 0; // initial value of a number input
        double minimum = 0;
        double maximum = 0;
    };

    // The answer a handler gives. For a message box, NoButton means "closed with Escape".
    struct Answer
    {
        bool accepted = false;
        QMessageBox::StandardButton button = QMessageBox::NoButton;
        bool checkbox_checked = false;
        int dialog_result = QDialog::Rejected;
        QString text;
        QStringList texts;
        double number = 0;

        static Answer pressed(QMessageBox::StandardButton button, bool checkbox_checked = false);
        static Answer result(int dialog_result);
        static Answer ok(const QString &text = {});
        static Answer files(const QStringList &paths);
        static Answer value(double number);
        static Answer cancelled();
    };

    using Handler = std::function<Answer(const Request &)>;

    ModalSeam() = delete;

    // Installs a handler that answers every request; an empty handler restores the real
    // dialogs. Returns the handler it replaces.
    static Handler set_handler(Handler handler);
    static bool has_handler();

    // Runs a message box that the caller built and still owns. Returns the standard button
    // that closed it (Escape gives the box's escape button); the box may have been destroyed
    // meanwhile if its parent went away.
    static QMessageBox::StandardButton exec_message_box(QMessageBox *box);
    // Runs a dialog modally and returns its result code.
    static int exec(QDialog *dialog);

    // File choosers: an empty text (or list) when the user cancelled.
    static QString get_open_file_name(QWidget *parent, const QString &caption, const QString &dir = {},
                                      const QString &filter = {});
    static QStringList get_open_file_names(QWidget *parent, const QString &caption, const QString &dir = {},
                                           const QString &filter = {});
    static QString get_save_file_name(QWidget *parent, const QString &caption, const QString &dir = {},
                                      const QString &filter = {});
    static QString get_existing_directory(QWidget *parent, const QString &caption, const QString &dir = {});

    // Inputs: no value when the user cancelled.
    static std::optional<QString> get_text(QWidget *parent, const QString &title, const QString &label,
                                           const QString &text = {},
                                           QLineEdit::EchoMode mode = QLineEdit::Normal);
    static std::optional<QString> get_item(QWidget *parent, const QString &title, const QString &label,
                                           const QStringList &items, int current = 0, bool editable = false);
    static std::optional<int> get_int(QWidget *parent, const QString &title, const QString &label,
                                      int value = 0, int minimum = -2147483647, int maximum = 2147483647,
                                      int step = 1);
    static std::optional<double> get_double(QWidget *parent, const QString &title, const QString &label,
                                            double value = 0, double minimum = -2147483647.0,
                                            double maximum = 2147483647.0, int decimals = 1);

    // The button that Escape or the window's close control would press on a box with these
    // buttons.
    static QMessageBox::StandardButton escape_button(QMessageBox::StandardButtons buttons);
};

// Answers modal requests for as long as it lives (tests). Queued answers are used in order;
// with none left, every request is cancelled (Escape, rejected, no file, no input). Every
// request is recorded. Restores the previous handler when destroyed.
class ModalScript
{
public:
    ModalScript();
    ~ModalScript();
    ModalScript(const ModalScript &) = delete;
    ModalScript &operator=(const ModalScript &) = delete;

    ModalScript &answer(const ModalSeam::Answer &answer);
    ModalScript &answer(const ModalSeam::Handler &handler);

    const QList<ModalSeam::Request> &requests() const { return _requests; }
    int count() const { return int(_requests.size()); }
    // The last request, which must exist.
    const ModalSeam::Request &last() const { return _requests.back(); }

private:
    ModalSeam::Handler _previous;
    QList<ModalSeam::Handler> _answers;
    QList<ModalSeam::Request> _requests;
};
