#include "../testsupport/testexit.h"

#include <QApplication>
#include <QTest>

#include <memory>
#include <vector>

QObject *create_tst_highlighters();
QObject *create_tst_codeeditors();
QObject *create_tst_minihist();

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.emplace_back(create_tst_highlighters());
    tests.emplace_back(create_tst_codeeditors());
    tests.emplace_back(create_tst_minihist());
    int failed = 0;
    for (const auto &test : tests)
        failed += QTest::qExec(test.get(), argc, argv);
    return test_exit_code(failed);
}
