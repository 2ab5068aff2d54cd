// Runs the main window's tests over fake page kinds.
#include <QApplication>

int run_tst_mainframe(int argc, char **argv);

int main(int argc, char **argv)
{
    // The welcome page renders without a GPU.
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    return run_tst_mainframe(argc, argv);
}
