#include "aboutdialog.h"

#include "foundation/shared.h"

#include <QPixmap>

AboutDialog::AboutDialog(QWidget *parent) : ZLVDialog(parent), ui(std::make_unique<Ui::FormAbout>())
{
    ui->setupUi(this);
    ui->header_img_label->setPixmap(header_pixmap(QPixmap(QStringLiteral(":/rc/img/zelvorant_app.png"))));
    ui->header_label->setText(QStringLiteral("Zelvorant AI version ") + AppDef::APP_VERSION);
    adjustSize();
}

AboutDialog::~AboutDialog() = default;

QPixmap AboutDialog::header_pixmap(const QPixmap &picture)
{
    if (picture.isNull())
        return {};
    return picture.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
