/*
 * A stand-in for the Windows game: writes what it was started with to the
 * file that KEELSTART_WINRECORD names (a Windows path), in UTF-8, one item a
 * line: its command line (GetCommandLineW), its current folder, the short form
 * of its own path, $WINEPREFIX as it sees it, and "clean" or "leaked" for
 * whether the launcher's hand-over variables reached it. The record appears
 * whole through a rename. With KEELSTART_WINHANG set it then waits for
 * ever, as a Wine that never answers would. Built for x86_64 and i686.
 */
#include <windows.h>

static char g_buffer[65536];
static DWORD g_used;

static void put(const WCHAR *text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, g_buffer + g_used,
                                (int)(sizeof g_buffer - g_used - 2), NULL, NULL);
    if (n > 0)
        g_used += (DWORD)n - 1; /* without the terminating zero */
    g_buffer[g_used++] = '\n';
}

int wmain(void)
{
    static WCHAR text[32768];
    static WCHAR record[32768];
    static WCHAR part[32800];

    if (!GetEnvironmentVariableW(L"KEELSTART_WINRECORD", record, 32768))
        return 3;

    put(GetCommandLineW());
    if (!GetCurrentDirectoryW(32768, text))
        text[0] = 0;
    put(text);
    WCHAR own[32768];
    if (!GetModuleFileNameW(NULL, own, 32768) || !GetShortPathNameW(own, text, 32768))
        text[0] = 0;
    put(text);
    if (!GetEnvironmentVariableW(L"WINEPREFIX", text, 32768))
        text[0] = 0;
    put(text);
    BOOL leaked = GetEnvironmentVariableW(L"KEELSTART_PROGRAM", text, 32768)
                  || GetEnvironmentVariableW(L"KEELSTART_ARGUMENT", text, 32768)
                  || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    put(leaked ? L"leaked" : L"clean");

    lstrcpyW(part, record);
    lstrcatW(part, L".part");
    HANDLE file = CreateFileW(part, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 4;
    DWORD written;
    BOOL ok = WriteFile(file, g_buffer, g_used, &written, NULL) && written == g_used;
    CloseHandle(file);
    if (!ok || !MoveFileExW(part, record, MOVEFILE_REPLACE_EXISTING))
        return 5;
    if (GetEnvironmentVariableW(L"KEELSTART_WINHANG", text, 32768))
        Sleep(INFINITE);
    return 0;
}
