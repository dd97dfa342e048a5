/*
 * A stand-in for the Windows game: writes what it was started with to the
 * file that KEELSTART_WINRECORD names (a Windows path), in UTF-8, one item a
 * line: its command line (GetCommandLineW), its current folder, the short form
 * of its own path, $WINEPREFIX as it sees it, "clean" or "leaked" for
 * whether the launcher's hand-over variables reached it, and the game's
 * switch for network play as the game reads it (HKCU\Software\Max-Design\
 * Anno1503, MULTIPLAYER): "MULTIPLAYER=<value>" for a DWORD, else
 * "MULTIPLAYER absent". The record appears whole through a rename. Then, as
 * the environment asks:
 *   KEELSTART_WINHANG          waits for ever, as a Wine that never answers
 *   KEELSTART_WINSLEEP=<s>     runs <s> seconds, then ends with 0
 *   KEELSTART_WINCHILD=<s>     starts a copy of itself that runs <s> seconds
 *                              (its record beside this one, ".child"), and
 *                              ends at once without waiting for it
 *   KEELSTART_WINCRASH         reads from address 0: an access violation
 *   KEELSTART_WINEXIT=<n>      ends with exit code <n>
 * Built for x86_64 and i686.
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
    HKEY key;
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Max-Design\\Anno1503", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExW(key, L"MULTIPLAYER", NULL, &type, (BYTE *)&value, &size) != ERROR_SUCCESS
            || type != REG_DWORD)
            type = 0;
        RegCloseKey(key);
    }
    if (type == REG_DWORD) {
        wsprintfW(text, L"MULTIPLAYER=%lu", (unsigned long)value);
        put(text);
    } else {
        put(L"MULTIPLAYER absent");
    }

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
    if (GetEnvironmentVariableW(L"KEELSTART_WINSLEEP", text, 32768)) {
        Sleep(1000 * (DWORD)_wtoi(text));
        return 0;
    }
    if (GetEnvironmentVariableW(L"KEELSTART_WINCHILD", text, 32768)) {
        /* The copy sleeps as long as asked, and records beside this one. */
        SetEnvironmentVariableW(L"KEELSTART_WINSLEEP", text);
        SetEnvironmentVariableW(L"KEELSTART_WINCHILD", NULL);
        lstrcpyW(part, record);
        lstrcatW(part, L".child");
        SetEnvironmentVariableW(L"KEELSTART_WINRECORD", part);
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof si);
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        if (!CreateProcessW(own, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
            return 6;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return 0;
    }
    if (GetEnvironmentVariableW(L"KEELSTART_WINCRASH", text, 32768)) {
        volatile int *nowhere = NULL;
        return *nowhere;
    }
    if (GetEnvironmentVariableW(L"KEELSTART_WINEXIT", text, 32768))
        return _wtoi(text);
    return 0;
}
