// The one exception type of the update engine. Engine code throws it (or a
// std::exception from the standard library); only the phase boundaries of the
// update run catch, report and end the run.
#pragma once

#include <QString>
#include <stdexcept>

// What a failure is about, where the player can be told more than that the
// step failed: the failure's cause on the window (runreport.h) follows it.
enum class FailureKind {
    Other,
    WrongDigest,  // a fetched file is not the one the list describes
    UnknownKey,   // the list is signed, but by a key this launcher does not trust
    StaleList,    // the list is signed, but before the build's oldest signing time, or it has expired
    VolumeFull,   // a write, flush or rename met a full volume (systemerror.h)
};

struct UpdateError : std::runtime_error {
    explicit UpdateError(const QString &what) : std::runtime_error(what.toStdString()) {}
    explicit UpdateError(const std::string &what) : std::runtime_error(what) {}
    UpdateError(FailureKind kind, const QString &what) : std::runtime_error(what.toStdString()), kind(kind) {}

    FailureKind kind = FailureKind::Other;
};

// The kind of what a phase caught: Other for anything but an UpdateError.
inline FailureKind failureKindOf(const std::exception &e)
{
    const auto *error = dynamic_cast<const UpdateError *>(&e);
    return error ? error->kind : FailureKind::Other;
}
