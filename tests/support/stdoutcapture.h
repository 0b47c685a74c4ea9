// Captures what the code under test writes to std::cout (the DEBUG lines)
// while the object lives.
#pragma once

#include <QString>
#include <QStringList>

#include <iostream>
#include <sstream>

class StdoutCapture
{
public:
    StdoutCapture() : m_previous(std::cout.rdbuf(m_buffer.rdbuf())) {}
    ~StdoutCapture() { std::cout.rdbuf(m_previous); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    QString text() const { return QString::fromStdString(m_buffer.str()); }
    QStringList lines() const { return text().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

private:
    std::ostringstream m_buffer;
    std::streambuf *m_previous;
};
