#pragma once

// Takes the addresses the application hands to the desktop's browser, for as long as it lives,
// so that a test sees them and no browser opens.

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    explicit UrlCatcher(const QStringList &schemes = {QStringLiteral("https"), QStringLiteral("http")})
        : _schemes(schemes)
    {
        for (const QString &scheme : _schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlCatcher() override
    {
        for (const QString &scheme : _schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls << url; }

private:
    const QStringList _schemes;
};
