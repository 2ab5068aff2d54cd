/*
 * Runs the test objects of one shared list in turn and exits with 1 if a check failed.
 */
#include "testclasses.h"

#include <QApplication>
#include <QTest>

QList<QObject *> &dialogs_base_tests()
{
    static QList<QObject *> tests;
    return tests;
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    int failed = 0;
    for (QObject *test : dialogs_base_tests())
        failed += QTest::qExec(test, argc, argv);
    return failed == 0 ? 0 : 1;
}
