#include "consolecodepage.h"

#ifdef _WIN32
#include <windows.h>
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

#else

CodePageEncoder consoleCodePageEncoder()
{
    return [](const QString &text) {
        QStringEncoder encoder(QStringConverter::System);
        const QByteArray bytes = encoder(text);
        return CodePageText{bytes, encoder.hasError()};
    };
}

#endif
