#pragma once

#include <QList>
#include <QObject>

// Every test class of this executable registers itself here; main runs them in order.
QList<QObject *> &dialogs_base_tests();

template<typename T>
struct RegisterTest
{
    RegisterTest() { dialogs_base_tests().append(new T); }
};

#define ZLV_REGISTER_TEST(Class) static RegisterTest<Class> s_register_##Class;
