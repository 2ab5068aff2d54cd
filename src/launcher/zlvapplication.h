#pragma once

#include <QApplication>
#include <QStringList>

// The launcher's application object. It keeps the documents the system asked the client to
// open before the main window existed, and hands failures that escape an event handler to the
// exception hook instead of letting them unwind through Qt.
class ZLVApplication : public QApplication
{
    Q_OBJECT
    // Read by the start object as the list of documents to open.
    Q_PROPERTY(QStringList open_file_event_list MEMBER open_file_event_list)

public:
    ZLVApplication(int &argc, char **argv);

    // Paths in the order they were asked for: command-line documents first, then the system's
    // file-open requests.
    QStringList open_file_event_list;

    bool notify(QObject *receiver, QEvent *event) override;

protected:
    bool event(QEvent *event) override;
};
