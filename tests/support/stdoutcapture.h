// Captures what the code under test writes to std::cout (the DEBUG lines), or
// to another stream such as std::cerr (failure descriptions), while the object
// lives.
#pragma once

#include <QString>
#include <QStringList>

#include <iostream>
#include <sstream>

class StdoutCapture
{
public:
    explicit StdoutCapture(std::ostream &stream = std::cout)
        : m_stream(stream), m_previous(stream.rdbuf(m_buffer.rdbuf())) {}
    ~StdoutCapture() { m_stream.rdbuf(m_previous); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    QString text() const { return QString::fromStdString(m_buffer.str()); }
    QStringList lines() const { return text().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

private:
    std::ostringstream m_buffer;
    std::ostream &m_stream;
    std::streambuf *m_previous;
};
