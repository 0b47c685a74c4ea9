// The entry of the suites that also run as Windows programs: QTEST_GUILESS_MAIN,
// except that on Windows the process ends at once after the tests, as the
// patcher does (see endProcess): a thread-local destructor of the C++ runtime,
// run after ExitProcess has killed the other threads, can wait for one of them
// for ever, and a suite that never ends is no verdict.
#pragma once

#include <QCoreApplication>
#include <QTest>

#ifdef _WIN32
#include <windows.h>

#include <cstdio>

#define PATCHER_TEST_MAIN(TestObject)                                                                              \
    static int runTestObject(int argc, char *argv[])                                                               \
    {                                                                                                              \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                         \
        QTEST_QAPP_SETUP(QCoreApplication)                                                                         \
        TestObject tc;                                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                                      \
    }                                                                                                              \
    int main(int argc, char *argv[])                                                                               \
    {                                                                                                              \
        const int result = runTestObject(argc, argv);                                                              \
        std::fflush(nullptr);                                                                                      \
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));                                          \
        return result;                                                                                             \
    }
#else
#define PATCHER_TEST_MAIN(TestObject) QTEST_GUILESS_MAIN(TestObject)
#endif
