// Control files for delta fetches: the block checksums of a file, in the
// format Debian's zsyncmake writes for an uncompressed file, so files made by
// either tool serve the launcher.
//
// Layout: a text header of "Key: value" lines (zsync, Filename, MTime,
// Blocksize, Length, Hash-Lengths, URL, SHA-1), a blank line, then for every
// block of Blocksize bytes (the last one padded with zeros) its rolling sum
// and its MD4, both cut to the lengths that Hash-Lengths gives.
//
// Plain functions over bytes and devices, callable from any thread.
// readControlFile throws UpdateError naming what it refused; makeControlFile
// throws UpdateError on a read error.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <cstdint>

class QIODevice;

// "seq_matches,rsum_bytes,checksum_bytes": how many consecutive blocks must
// match before a match counts, and how many bytes of each sum are stored.
struct HashLengths {
    int seqMatches = 1;
    int rsumBytes = 4;
    int checksumBytes = 16;
    bool operator==(const HashLengths &) const = default;
};

struct ControlFile {
    QByteArray version = "0.6.2";  // the format revision this writer follows
    QByteArray filename;
    QByteArray mtime;               // informational only
    qint64 blockSize = 0;
    qint64 length = 0;
    HashLengths hashLengths;
    QList<QByteArray> urls;
    QByteArray sha1;       // 40 lower-case hex digits
    QByteArray blockSums;  // blockCount() records of rsumBytes + checksumBytes

    qint64 blockCount() const { return blockSize > 0 ? (length + blockSize - 1) / blockSize : 0; }
    int recordBytes() const { return hashLengths.rsumBytes + hashLengths.checksumBytes; }
    // The stored rolling sum of a block, as the low rsumBytes bytes of a << 16 | b.
    quint32 storedRsum(qint64 block) const;
    // The stored (truncated) MD4 of a block.
    QByteArrayView storedChecksum(qint64 block) const;
};

// The rolling checksum of one block: a is the byte sum, b the sum weighted by
// the distance from the block's end, both modulo 2^16.
struct RollingSum {
    quint16 a = 0;
    quint16 b = 0;

    static RollingSum of(const uchar *data, qint64 size);
    // Slides a window of `size` bytes one byte on: `out` leaves, `in` enters.
    void roll(uchar out, uchar in, qint64 size)
    {
        a = quint16(a - out + in);
        b = quint16(b - quint32(size) * out + a);
    }
    quint32 packed() const { return quint32(a) << 16 | b; }
};

// What zsyncmake picks when not told: 2048 bytes below 100,000,000, else 4096.
qint64 defaultBlockSize(qint64 length);
// What zsyncmake picks for a file of this length and block size (length > 0).
HashLengths defaultHashLengths(qint64 length, qint64 blockSize);
// A modification time as the MTime header writes it ("Tue, 15 Dec 2026 11:15:34 +0000").
QByteArray mtimeText(const QDateTime &time);

// The control file of `length` bytes read from `in`: block sums and SHA-1, with
// the default block size and hash lengths unless blockSize is given. Filename,
// MTime and URL are left for the caller.
ControlFile makeControlFile(QIODevice &in, qint64 length, qint64 blockSize = 0);

QByteArray writeControlFile(const ControlFile &control);

// Upper bound for a block size we accept: beyond it, one block would not fit
// the matcher's window comfortably.
inline constexpr qint64 kMaxControlBlockSize = 1 << 20;

// Parses and checks a control file. Refused: a header that is not "Key: value"
// lines ended by a blank line, a missing or malformed Blocksize (a power of two
// from 512 to kMaxControlBlockSize), Length, Hash-Lengths (1-2, 1-4, 3-16) or
// SHA-1, a header the reader does not know unless a Safe header names it (the
// compressed variants' Z-Map2, Recompress, ... describe another file), and a
// block table of any size but the one Length and Blocksize imply.
ControlFile readControlFile(const QByteArray &data);
