#include "retryrule.h"

#include <algorithm>
#include <array>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The wait after the first and after the second failed try.
constexpr std::array<milliseconds, kMaxTransferTries - 1> kRetryWaits{seconds(1), seconds(3)};

bool isTransientStatus(long status)
{
    switch (status) {
    case 408:  // request time-out
    case 429:  // too many requests
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

bool isTransientError(CURLcode code, bool requestSent)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:  // refused
    case CURLE_SEND_ERROR:       // reset while sending
    case CURLE_RECV_ERROR:       // reset while receiving
        return true;
    case CURLE_OPERATION_TIMEDOUT:
        // Only while connecting: a transfer that ran out of its whole time
        // would run out of it again.
        return !requestSent;
    default:
        return false;
    }
}

bool isTransient(const FailedTry &failure)
{
    switch (failure.outcome) {
    case TransferOutcome::Failed:
        return isTransientError(failure.code, failure.requestSent);
    case TransferOutcome::BadStatus:
    case TransferOutcome::NotHonoured:  // ranges answered with an error status
        return failure.isHttp && isTransientStatus(failure.responseCode);
    default:
        // Done, or refused by scheme, by verification or by the disk.
        return false;
    }
}

// Retry-After as a wait: delay-seconds or an HTTP-date; nothing when unreadable.
std::optional<milliseconds> retryAfterWait(const QByteArray &value, std::time_t now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    bool isNumber = false;
    const qulonglong delay = text.toULongLong(&isNumber);
    if (isNumber && std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; }))
        return milliseconds(seconds(std::min<qulonglong>(delay, kMaxRetryAfter.count())));
    // libcurl's reader of HTTP dates (RFC 1123, RFC 850 and asctime forms).
    const std::time_t at = curl_getdate(text.constData(), nullptr);
    if (at == -1)
        return std::nullopt;
    const std::time_t delta = std::clamp<std::time_t>(at - now, 0, kMaxRetryAfter.count());
    return milliseconds(seconds(delta));
}

QString failureWords(const FailedTry &failure)
{
    if (failure.outcome != TransferOutcome::Failed)
        return QStringLiteral("%1 from server").arg(failure.responseCode);
    return failure.error.isEmpty() ? QString::fromUtf8(curl_easy_strerror(failure.code)) : failure.error;
}

} // namespace

std::optional<milliseconds> retryWait(const FailedTry &failure, int failedTries, std::time_t now)
{
    if (failedTries < 1 || failedTries >= kMaxTransferTries || !isTransient(failure))
        return std::nullopt;
    if (failure.outcome != TransferOutcome::Failed && (failure.responseCode == 429 || failure.responseCode == 503)) {
        if (const std::optional<milliseconds> asked = retryAfterWait(failure.retryAfter, now))
            return asked;
    }
    return kRetryWaits[size_t(failedTries - 1)];
}

bool diedOnKeptConnection(const FailedTry &failure)
{
    if (failure.outcome != TransferOutcome::Failed || !failure.onKeptConnection || failure.answerBegan)
        return false;
    switch (failure.code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return true;
    default:
        return false;
    }
}

QString retryAnnouncement(const QString &url, milliseconds wait, int nextTry, const FailedTry &failure)
{
    const qint64 wholeSeconds = (wait.count() + 999) / 1000;
    return QStringLiteral("retrying %1 in %2 s (try %3 of %4): %5")
        .arg(url)
        .arg(wholeSeconds)
        .arg(nextTry)
        .arg(kMaxTransferTries)
        .arg(failureWords(failure));
}
