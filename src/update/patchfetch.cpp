/*
 * Chooses the ways to obtain a client file and carries out the ones that decode a zstd frame.
 * fetchWays lists the ways in the order to try them, with the whole file last. fetchPatch maps the
 * old file, if there is one, and the partial file, then lets PatchSink feed the arriving frame to
 * the decoder, which writes straight into the mapped output. judge compares the transfer, the
 * frame and the decoded file with the list. On success the finished file is left under its partial
 * name, and putting it in place is up to the caller.
 */
#include "patchfetch.h"

#include "bodysink.h"
#include "errors.h"
#include "filecommit.h"
#include "partialfile.h"
#include "residentpages.h"
#include "transferrunner.h"
#include "zstdpatch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <optional>

namespace {

// Returns null when no offer fits; of equally short offers the first listed wins. The result
// points into offers, so it is valid only as long as that list is.
const PatchOffer *smallest(const QList<PatchOffer> &offers, const std::function<bool(const PatchOffer &)> &fits)
{
    const PatchOffer *best = nullptr;
    for (const PatchOffer &offer : offers) {
        if (fits(offer) && (!best || offer.length < best->length))
            best = &offer;
    }
    return best;
}

// The frame checked and decoded as it arrives; the mapped pages the decoder
// and the digest are done with leave the resident set as it goes.
class PatchSink : public BodySink
{
public:
    PatchSink(const PatchOffer &offer, PatchDecoder &decoder, const uchar *output, ResidentPass &pass)
        : m_bound(offer.length), m_decoder(decoder), m_output(output), m_pass(pass)
    {
    }
    // Over HTTP only a full 200 answer is accepted: decoding starts at the frame's first byte, so
    // an answer with just a range of it is no use. The status is kept for judge's message.
    bool begin(const Answer &answer) override
    {
        m_status = answer.status();
        return !answer.isHttp() || answer.status() == 200;
    }
    bool take(QByteArrayView chunk) override
    {
        // Checked before the chunk is hashed or decoded, so bytes beyond the listed length never
        // reach the decoder.
        if (!m_bound.admits(chunk.size()))
            return false;
        m_bound.add(chunk.size());
        m_md5.addData(chunk);
        m_sha256.addData(chunk);
        // The decoder reports each range it has written, and the range is hashed straight from the
        // mapped output, without a second read of the file. The pages are given up only after both
        // digests have read them.
        return m_decoder.feed(chunk, [this](qint64 from, qint64 to) {
            const QByteArrayView decodedBytes(m_output + from, to - from);
            m_result.addData(decodedBytes);
            m_resultSha256.addData(decodedBytes);
            m_pass.advance(to);
        });
    }
    QString stopCause() const override
    {
        if (m_bound.isExceeded())
            return QStringLiteral("the patch is longer than listed");
        return m_decoder.problem().isEmpty() ? QString() : QStringLiteral("patch not decoded: ") + m_decoder.problem();
    }

    long m_status = 0;
    LengthBound m_bound;
    QCryptographicHash m_md5{QCryptographicHash::Md5};
    QCryptographicHash m_sha256{QCryptographicHash::Sha256};
    QCryptographicHash m_result{QCryptographicHash::Md5};
    // The patched file's SHA-256, for a list that gives one: its MD5 alone could be a twin's.
    QCryptographicHash m_resultSha256{QCryptographicHash::Sha256};

private:
    PatchDecoder &m_decoder;
    const uchar *m_output;
    ResidentPass &m_pass;
};

// What the fetched frame came to; empty when everything matches.
QString judge(const PatchJob &job, const Performed &performed, PatchSink &sink, const PatchDecoder &decoder)
{
    if (sink.m_status != 0 && sink.m_status != 200)
        return QStringLiteral("response code %1 for %2").arg(sink.m_status).arg(job.url);
    if (!sink.stopCause().isEmpty())
        return sink.stopCause();
    if (performed.code != CURLE_OK)
        return performed.error;
    if (performed.responseCode != 200)
        return QStringLiteral("response code %1 for %2").arg(performed.responseCode).arg(job.url);
    if (sink.m_bound.taken() != job.offer.length)
        return QStringLiteral("the frame has %1 bytes, listed %2").arg(sink.m_bound.taken()).arg(job.offer.length);
    if (QString::fromLatin1(sink.m_md5.result().toHex()) != job.offer.md5
        || QString::fromLatin1(sink.m_sha256.result().toHex()) != job.offer.sha256)
        return QStringLiteral("the frame's digests are not the listed ones");
    if (!decoder.isComplete())
        return QStringLiteral("the patch decodes to %1 bytes, listed %2").arg(decoder.written()).arg(job.listed.length);
    // A missing MD5 counts as a mismatch, while a missing SHA-256 skips that test, as not every
    // list gives one.
    if (!job.listed.md5 || QString::fromLatin1(sink.m_result.result().toHex()) != *job.listed.md5)
        return QStringLiteral("the patched file does not match the list");
    if (job.listed.sha256 && QString::fromLatin1(sink.m_resultSha256.result().toHex()) != *job.listed.sha256)
        return QStringLiteral("the patched file does not match the list's SHA-256");
    return {};
}

} // namespace

std::vector<FetchStep> fetchWays(const FetchFacts &facts)
{
    std::vector<FetchStep> ways;
    const qint64 length = facts.listed.length;
    if (facts.listed.md5 && length > 0) {
        const auto worthIt = [length](const PatchOffer &offer) { return offer.length < length; };
        // A patch applies only to the exact old file it was made from, so the local digest must be
        // known and equal the offer's source. When the local copy already has the listed digest,
        // no patch is offered.
        if (facts.localDigest && *facts.localDigest != *facts.listed.md5) {
            const QString &local = *facts.localDigest;
            if (const PatchOffer *patch = smallest(facts.offers, [&](const PatchOffer &offer) {
                    return !offer.isCompressedCopy() && offer.from == local && worthIt(offer);
                }))
                ways.push_back({FetchWay::Patch, *patch, -1});
        }
        const PatchOffer *compressed = smallest(facts.offers, [&](const PatchOffer &offer) {
            return offer.isCompressedCopy() && worthIt(offer);
        });
        const bool delta = facts.deltaControlLength && facts.hasLocalCopy;
        // With a compressed copy of 400 bytes and a control file of 100, the delta goes first with
        // a limit figure of 300: beyond that it would cost more than the copy. The copy then
        // follows as the next way.
        if (compressed && delta && compressed->length > *facts.deltaControlLength)
            ways.push_back({FetchWay::Delta, {}, compressed->length - *facts.deltaControlLength});
        if (compressed)
            ways.push_back({FetchWay::CompressedCopy, *compressed, -1});
        // Reached when there is no compressed copy, or when the control file alone is at least as
        // long as the copy; in the second case the delta comes after the copy. The condition
        // negates the one above, so the delta is listed once.
        if (delta && !(compressed && compressed->length > *facts.deltaControlLength))
            ways.push_back({FetchWay::Delta, {}, -1});
    } else if (facts.deltaControlLength && facts.hasLocalCopy) {
        // The delta checks its result against its control file's SHA-1 and
        // the list; it decides for itself what it needs.
        ways.push_back({FetchWay::Delta, {}, -1});
    }
    ways.push_back({FetchWay::Whole, {}, -1});
    return ways;
}

PatchOutcome fetchPatch(const PatchJob &job, TransferObserver *observer, const TransferOptions &options,
                        FileFlush flush)
{
    const QString partialName = partialPath(job.target);
    QFile partial(partialName);
    QFile reference(job.reference);
    // The message is built before the call, so closing the file cannot clear the error string it
    // quotes.
    const auto failed = [&](const QString &problem) {
        partial.close();
        partial.remove();
        return PatchOutcome{false, problem};
    };
    if (job.listed.length <= 0 || !job.listed.md5)
        return {false, QStringLiteral("the list gives no length or digest to check the patched file by")};
    uchar *referenceMap = nullptr;
    QByteArrayView referenceBytes;
    if (!job.reference.isEmpty()) {
        // An empty old file is refused here since it has nothing to map. Returns up to this point
        // leave a partial file from an earlier fetch as it was; later failures remove it.
        if (!reference.open(QIODevice::ReadOnly) || reference.size() == 0)
            return {false, QStringLiteral("cannot read the old file: %1").arg(reference.errorString())};
        referenceMap = reference.map(0, reference.size());
        if (!referenceMap)
            return {false, QStringLiteral("cannot map the old file: %1").arg(reference.errorString())};
        referenceBytes = QByteArrayView(referenceMap, reference.size());
    }
    // A file new to the player may lie in a folder the game folder does not have yet.
    const QString folder = QFileInfo(partialName).absolutePath();
    if (!QDir().mkpath(folder))
        return failed(QStringLiteral("cannot create folder %1").arg(folder));
    // The file gets its full length before it is mapped, because the mapping cannot grow and the
    // decoder writes through it. Truncating first drops whatever an earlier fetch left, as a frame
    // is always decoded from the start.
    if (!partial.open(QIODevice::ReadWrite | QIODevice::Truncate) || !partial.resize(job.listed.length))
        return failed(QStringLiteral("cannot open the partial file: %1").arg(partial.errorString()));
    uchar *output = partial.map(0, job.listed.length);
    if (!output)
        return failed(QStringLiteral("cannot map the partial file: %1").arg(partial.errorString()));

    QString problem;
    {
        // The decoder, the sink and the resident pass hold pointers into the mapped views, so this
        // block ends their lives before the views are unmapped.
        PatchDecoder decoder(referenceBytes, output, job.listed.length);
        // A patch refers to the old file mostly near the position it writes:
        // both files are released behind it.
        ResidentPass pass;
        pass.addRegion(output, job.listed.length);
        pass.addRegion(referenceMap, referenceBytes.size());
        PatchSink sink(job.offer, decoder, output, pass);
        TransferSetup setup(options, observer);
        // A longer Content-Length is refused before any of the frame arrives.
        setup.maxFileSize = job.offer.length;
        // A decoder that failed to set up is not given a transfer; its own problem is reported
        // instead of a judgement on an empty result.
        const Performed performed = decoder.problem().isEmpty() ? runTransfer(job.url, setup, sink) : Performed{};
        problem = decoder.problem().isEmpty() ? judge(job, performed, sink, decoder) : decoder.problem();
    }
    // Windows renames or removes no file that is still mapped: both views go
    // before the partial file is removed or handed back to be moved in place
    // of the old file.
    partial.unmap(output);
    if (referenceMap)
        reference.unmap(referenceMap);
    reference.close();
    if (!problem.isEmpty())
        return failed(problem);
    // With any other flush mode the data may not be on storage yet when this returns, so the
    // caller must flush before relying on it.
    if (flush == FileFlush::Now && !flushToStorage(partial))
        return failed(QStringLiteral("cannot write the partial file: %1").arg(partial.errorString()));
    partial.close();
    return {true, {}};
}
