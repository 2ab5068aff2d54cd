#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;

// A read-only text viewer for logs, with Save and Close. After exec(), save_clicked tells
// whether the user asked to save the text. A child window of `parent`, which owns it.
class ActivityLogDialog : public QDialog
{
    Q_OBJECT

public:
    ActivityLogDialog(QWidget *parent, const QString &activity_log,
                      const QString &title = QStringLiteral("Activity Log"));

    bool save_clicked = false;
    QPlainTextEdit *text_view = nullptr;
};

// The about box: the product's name, version and purpose. Run with exec().
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AboutDialog(QWidget *parent);
};
