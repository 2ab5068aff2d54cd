/*
 * Builds five dialog test objects through their factory functions and runs them one after another
 * in a single process under one QApplication. The failure counts that QTest::qExec returns are
 * added up and turned into the exit code.
 */
#include "../testsupport/testexit.h"

#include <QApplication>
#include <QTest>

#include <memory>
#include <vector>

QObject *create_tst_dialogforms();
QObject *create_tst_graphdialog();
QObject *create_tst_xlprepdialog();
QObject *create_tst_activitylogdialog();
QObject *create_tst_codeexportdialog();

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The pictures of the forms live in the platform layer's resources.
    Q_INIT_RESOURCE(mainframe);
    // Declared after app, so the test objects are destroyed before it.
    std::vector<std::unique_ptr<QObject>> tests;
    tests.emplace_back(create_tst_dialogforms());
    tests.emplace_back(create_tst_graphdialog());
    tests.emplace_back(create_tst_xlprepdialog());
    tests.emplace_back(create_tst_activitylogdialog());
    tests.emplace_back(create_tst_codeexportdialog());
    int failed = 0;
    for (const auto &test : tests)
        failed += QTest::qExec(test.get(), argc, argv);
    return test_exit_code(failed);
}
