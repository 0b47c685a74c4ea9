// The entry of the suites that also run as Windows programs: what
// QTEST_GUILESS_MAIN does, then the process ends as the patcher's does
// (endProcess): on Windows at once, since a thread-local destructor of the C++
// runtime, run after ExitProcess has killed the other threads, can wait for one
// of them for ever, and a suite that never ends is no verdict.
#pragma once

#include "processend.h"

#include <QCoreApplication>
#include <QTest>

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
        endProcess(runTestObject(argc, argv));                                                                     \
    }
