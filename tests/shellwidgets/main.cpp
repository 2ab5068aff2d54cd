#include "testclasses.h"

#include "../testsupport/testexit.h"

#include <QApplication>
#include <QTest>

QList<QObject *> &dialogs_base_tests()
{
    static QList<QObject *> tests;
    return tests;
}

// Runs every test class; a first argument naming a class runs only that one, with the
// remaining arguments.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QString only;
    if (argc > 1 && argv[1][0] != '-') {
        only = QString::fromLocal8Bit(argv[1]);
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    int failed = 0;
    for (QObject *test : dialogs_base_tests()) {
        if (only.isEmpty() || only == QLatin1String(test->metaObject()->className()))
            failed += QTest::qExec(test, argc, argv);
    }
    return test_exit_code(failed);
}
