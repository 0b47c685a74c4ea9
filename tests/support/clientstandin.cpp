// A stand-in game client for the Windows build: a real executable that the
// launcher starts with CreateProcess, recording how it was started in the
// format readStandInRecord() reads: "%RECORD_DIR%\<own file name>.rec" with
// argc, arg1, cwd and the two launch variables ("unset" when absent), written
// to a temporary name and renamed, so a poll never reads half a record.
// Plain C++ without Qt, so it runs without any DLL beside it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "unset";
}

fs::path ownPath(const char *argv0)
{
#ifdef _WIN32
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    if (length > 0 && length < std::size(buffer))
        return fs::path(std::wstring(buffer, length));
#endif
    return fs::path(argv0);
}

fs::path recordFolder()
{
#ifdef _WIN32
    const wchar_t *folder = _wgetenv(L"RECORD_DIR");
#else
    const char *folder = std::getenv("RECORD_DIR");
#endif
    return folder ? fs::path(folder) : fs::path();
}

} // namespace

int main(int argc, char **argv)
{
    const fs::path folder = recordFolder();
    if (folder.empty()) {
        std::fputs("clientstandin: RECORD_DIR is not set\n", stderr);
        return 2;
    }
    const fs::path record = folder / (ownPath(argv[0]).filename().native() + fs::path(".rec").native());
    fs::path temporary = record;
    temporary += ".tmp";

    std::error_code error;
    const std::u8string cwd = fs::current_path(error).generic_u8string();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "argc=" << argc - 1 << '\n'
            << "arg1=" << (argc > 1 ? argv[1] : "") << '\n'
            << "cwd=" << std::string(cwd.begin(), cwd.end()) << '\n'
            << "vftmfzr=" << variable("vftmfzr") << '\n'
            << "vftmfzs=" << variable("vftmfzs") << '\n';
        if (!out.flush())
            return 1;
    }
    fs::rename(temporary, record, error);
    return error ? 1 : 0;
}
