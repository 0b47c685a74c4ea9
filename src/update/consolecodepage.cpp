#include "consolecodepage.h"

#include <QDir>

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <QStringEncoder>
#endif

#ifdef _WIN32

CodePageEncoder windowsCodePageEncoder(unsigned codePage)
{
    return [codePage](const QString &text) -> CodePageText {
        if (text.isEmpty())
            return {};
        const auto *wide = reinterpret_cast<const wchar_t *>(text.utf16());
        const int wideLength = int(text.size());
        // UTF-8 (the OEM code page under the "Unicode UTF-8 for worldwide
        // language support" setting) and UTF-7 refuse the best-fit flag and the
        // default-character report; UTF-8 fails on unpaired surrogates instead.
        const bool isUtf = codePage == CP_UTF8 || codePage == CP_UTF7;
        const DWORD flags = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : isUtf ? 0 : WC_NO_BEST_FIT_CHARS;
        BOOL usedDefault = FALSE;
        BOOL *usedDefaultOut = isUtf ? nullptr : &usedDefault;
        const int size = WideCharToMultiByte(codePage, flags, wide, wideLength, nullptr, 0, nullptr, usedDefaultOut);
        if (size <= 0)
            return {QByteArray(), true};
        QByteArray bytes(size, Qt::Uninitialized);
        if (WideCharToMultiByte(codePage, flags, wide, wideLength, bytes.data(), size, nullptr, usedDefaultOut) != size)
            return {QByteArray(), true};
        return {bytes, usedDefault != FALSE};
    };
}

CodePageEncoder consoleCodePageEncoder()
{
    return windowsCodePageEncoder(GetOEMCP());
}

QString shortFolderForm(const QString &exePath)
{
    const QString native = QDir::toNativeSeparators(exePath);
    const qsizetype slash = native.lastIndexOf(u'\\');
    if (slash < 0)
        return {};
    const std::wstring folder = native.left(slash + 1).toStdWString();
    const DWORD size = GetShortPathNameW(folder.c_str(), nullptr, 0);
    if (size == 0)
        return {};
    std::wstring shortFolder(size, L'\0');
    const DWORD length = GetShortPathNameW(folder.c_str(), shortFolder.data(), size);
    if (length == 0 || length >= size)
        return {};
    shortFolder.resize(length);
    QString result = QString::fromStdWString(shortFolder);
    if (!result.endsWith(u'\\'))
        result += u'\\';
    result += native.mid(slash + 1);
    return result == native ? QString() : result;
}

#else

QString shortFolderForm(const QString &)
{
    return {};
}

CodePageEncoder consoleCodePageEncoder()
{
    return [](const QString &text) {
        QStringEncoder encoder(QStringConverter::System);
        const QByteArray bytes = encoder(text);
        return CodePageText{bytes, encoder.hasError()};
    };
}

#endif
