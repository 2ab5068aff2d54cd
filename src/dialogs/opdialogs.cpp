/*
 * Builds two small dialogs entirely in code, without a form. The log dialog shows a finished text
 * read-only and writes no file itself: its Save button sets save_clicked and accepts, while Close
 * rejects, so the caller tells the two apart after the dialog ends. The about dialog only shows
 * fixed text with the application's version and can only be dismissed. Child widgets belong to
 * their dialog and are deleted with it.
 */
#include "opdialogs.h"

#include "foundation/shared.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

ActivityLogDialog::ActivityLogDialog(QWidget *parent, const QString &activity_log, const QString &title) :
    QDialog(parent), text_view(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("ActivityLogDialog"));
    setWindowTitle(title);
    resize(960, 600);

    text_view->setObjectName(QStringLiteral("text_view"));
    text_view->setReadOnly(true);
    text_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::Monospace);
    // One point above the application's default font: a default of 9 gives 10.
    font.setPointSizeF(QFont().pointSizeF() + 1);
    text_view->setFont(font);
    text_view->setPlainText(activity_log);

    auto *buttons = new QDialogButtonBox(this);
    // A button with ActionRole triggers neither accepted nor rejected of the box, so its click is
    // connected directly below.
    QPushButton *save_button = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::ActionRole);
    save_button->setObjectName(QStringLiteral("save_button"));
    QPushButton *close_button = buttons->addButton(QDialogButtonBox::Close);
    close_button->setObjectName(QStringLiteral("close_button"));
    connect(save_button, &QPushButton::clicked, this, [this] {
        // Set before accept(), so that code run by the accepted signal already sees the choice.
        save_clicked = true;
        accept();
    });
    connect(close_button, &QPushButton::clicked, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(text_view);
    layout->addWidget(buttons);

    // The newest lines are at the end.
    text_view->verticalScrollBar()->setValue(text_view->verticalScrollBar()->maximum());
    // The text cursor goes to the end as well, so keyboard movement starts from the newest line.
    text_view->moveCursor(QTextCursor::End);
}

AboutDialog::AboutDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutDialog"));
    setWindowTitle(QStringLiteral("About Zelvorant AI"));

    auto *logo = new QLabel(this);
    logo->setPixmap(QPixmap(QStringLiteral(":/rc/Qml/content/img/logo.svg"))
                        .scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo->setAlignment(Qt::AlignTop);

    auto *name = new QLabel(QStringLiteral("Zelvorant AI"), this);
    QFont name_font = name->font();
    // Scaled from the label's own font, so it follows the user's settings: 10 points become 18.
    name_font.setPointSizeF(name_font.pointSizeF() * 1.8);
    name_font.setBold(true);
    name->setFont(name_font);

    auto *version = new QLabel(QStringLiteral("Version %1").arg(AppDef::APP_VERSION), this);
    version->setObjectName(QStringLiteral("version_label"));
    auto *purpose = new QLabel(
        QStringLiteral("Open, prepare, profile and model tabular data. Every change is kept as a "
                       "recipe step that can be undone, replayed on the full data on a Cloud "
                       "Worker and turned into code."),
        this);
    purpose->setWordWrap(true);

    auto *text_layout = new QVBoxLayout;
    text_layout->addWidget(name);
    text_layout->addWidget(version);
    text_layout->addSpacing(8);
    text_layout->addWidget(purpose);
    // The stretch takes up spare height, keeping the texts together at the top beside the logo.
    text_layout->addStretch(1);

    auto *top_layout = new QHBoxLayout;
    top_layout->setSpacing(18);
    top_layout->addWidget(logo);
    top_layout->addLayout(text_layout, 1);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so it arrives here as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->addLayout(top_layout);
    layout->addWidget(buttons);
    // Only the width is fixed; the height still follows the wrapped text.
    setFixedWidth(460);
}
