// The one exception type of the update engine. Engine code throws it (or a
// std::exception from the standard library); only the phase boundaries of the
// update run catch, report and end the run.
#pragma once

#include <QString>
#include <stdexcept>

struct UpdateError : std::runtime_error {
    explicit UpdateError(const QString &what) : std::runtime_error(what.toStdString()) {}
    explicit UpdateError(const std::string &what) : std::runtime_error(what) {}
};
