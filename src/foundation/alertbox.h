#pragma once

#include <QList>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QWidget;

enum class MsgBoxType { INFO = 0, SUCCESS = 1, ERROR = 2, WARN = 3, QUESTION = 4 };

// Optional arguments of the five kinds; callers name the ones they set:
//   alertbox.error(msg, {.details = text, .user_error = true});
struct MsgBoxOpts
{
    QString details;
    // Empty means the kind's default title.
    QString title;
    // When set, the box carries a check box with this text (an empty text counts).
    std::optional<QString> additional_question;
    // warning and error: append the text of the exception being handled to the details.
    bool exc_info = false;
    // error: an input error of the user, shown without the error prefix.
    bool user_error = false;
    // question: the buttons (a single OK when none) and the default button.
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    // question: texts in place of the standard texts of some of the buttons.
    QList<std::pair<QMessageBox::StandardButton, QString>> button_texts;
    // A picture in place of the kind's own, from the resources or a file.
    QString custom_pixmap_resource;
};

// The one way to show a modal success, information, warning, error or question box. Each call
// builds its own window-modal box over `parent`, runs it through the modal seam and destroys it
// when it closes. A new box of the same object closes the success, information and warning
// boxes that object still shows (a "starting" notice is stale once "ready" comes); errors and
// questions stay until the user closes them.
// GUI thread only. Owners keep one in a member named `alertbox`.
class MsgBox
{
public:
    // The longest message shown whole; a longer one is cut and moves whole into the details.
    static constexpr int MAX_MSG_LEN = 500;

    static constexpr QMessageBox::StandardButton Yes = QMessageBox::Yes;
    static constexpr QMessageBox::StandardButton No = QMessageBox::No;

    using Opts = MsgBoxOpts;

    explicit MsgBox(QWidget *parent);
    virtual ~MsgBox();
    MsgBox(const MsgBox &) = delete;
    MsgBox &operator=(const MsgBox &) = delete;

    void success(const QString &msg, const Opts &opts = {});
    void information(const QString &msg, const Opts &opts = {});
    void warning(const QString &msg, const Opts &opts = {});
    void error(const QString &msg, const Opts &opts = {});
    // The standard button that closed the box; no value when no box could be shown.
    std::optional<QMessageBox::StandardButton> question(const QString &msg, const Opts &opts = {});

    // Whether the check box of the last box shown by this object was ticked.
    bool additional_question_reply() const { return _state->additional_question_reply; }

    // Picture of each kind, none when it could not be loaded.
    std::optional<QPixmap> success_pixmap;
    std::optional<QPixmap> err_pixmap;
    std::optional<QPixmap> question_pixmap;
    std::optional<QPixmap> information_pixmap;
    std::optional<QPixmap> warning_pixmap;
    // The custom picture loaded last.
    std::optional<QPixmap> custom_pixmap;
    QPointer<QWidget> parent;

    static QString default_title(MsgBoxType type);
    static QMessageBox::Icon default_icon(MsgBoxType type);

protected:
    // Long details are cut only in the packaged application on macOS.
    virtual bool _is_mac() const;
    virtual bool _is_packaged() const;

private:
    // Builds the box; none when the process has no widget application.
    QMessageBox *_create_alertbox(MsgBoxType type, QString msg, QString details, const Opts &opts);
    std::optional<QMessageBox::StandardButton> _show(MsgBoxType type, const QString &msg,
                                                     const QString &details, const Opts &opts);
    std::optional<QPixmap> _get_pixmap(MsgBoxType type, const QString &custom_pixmap_resource);
    void _update_custom_pixmap(const QString &custom_pixmap_resource);
    static QString _with_exception(const QString &details);
    // What a box's call still writes once the box closes. The owner of this object (a page that
    // another page replaces) may be gone by then; each call keeps the state alive until it returns.
    struct State
    {
        // Notices of this object still open, oldest first.
        QList<QPointer<QMessageBox>> open_notices;
        bool additional_question_reply = false;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};
