#pragma once

#include "common/commonwidgets_dialog.h"

#include "forms/ui_form_about.h"

#include <memory>

// The about box: the application's picture and version. Run with exec(); it has no outcome.
// A child window of `parent`, which owns it. GUI thread only.
class AboutDialog : public ZLVDialog
{
    Q_OBJECT

public:
    explicit AboutDialog(QWidget *parent);
    ~AboutDialog() override;

    // Fits the picture into the header's 50 x 50 place; an empty picture stays empty.
    static QPixmap header_pixmap(const QPixmap &picture);

    std::unique_ptr<Ui::FormAbout> ui;
};
