// The launcher: creates the application and shows the client's window.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zelvorant AI"));
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Zelvorant AI"));
    auto *label = new QLabel(QStringLiteral("Zelvorant AI"), &window);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(28);
    label->setFont(font);
    window.setCentralWidget(label);
    window.resize(1456, 791);
    window.show();
    return app.exec();
}
