/*
 * keelstart-winestart32.exe and keelstart-winestart64.exe: the launcher's
 * hand-over to a Windows game under Wine, built for i686 and x86_64. The
 * launcher runs the one of the game's architecture through Wine in the game's
 * prefix instead of the game itself, because Wine re-quotes every argument it
 * is handed from Linux and reads it in the locale's charset; from in here the
 * game gets its command line from CreateProcessW exactly as on Windows. A
 * 32-bit game is started from the 32-bit helper, so that a Wine that cannot
 * run 32-bit programs fails with the helper, before anything of the game runs.
 *
 * Input, on standard input up to its end: the number of UTF-16 code units of
 * the program path and of the argument (0xffffffff when there is none), each
 * 32 bits little-endian, then the code units of both, little-endian. A pipe
 * carries any length unchanged and passes no charset conversion. The game
 * gets the NUL device as its standard input instead.
 *
 * Output: one line, "started" or "error <code>" with the Windows error code
 * in decimal, on the Unix descriptor 3 that the launcher hands Wine: a pipe of
 * its own, which none of Wine's messages reach (those go to standard output
 * and standard error, which the game shares). The helper turns the descriptor
 * into a handle with Wine's own wine_server_fd_to_handle; without it (no
 * Wine, no descriptor) it ends with exit code 2 and no answer. The helper
 * never waits for the game.
 */
#include <windows.h>

/* Wine's ntdll export that wraps a Unix descriptor of this process in a
 * handle; the server keeps its own copy. */
typedef LONG(__cdecl *FdToHandle)(int fd, unsigned int access, unsigned int attributes, HANDLE *handle);
#define ANSWER_FD 3

/* The longest command line Windows takes, its terminating zero included.
 * Wine's CreateProcessW cuts a longer one without an error, so the helper
 * refuses it itself, with the error Windows gives. */
#define MAX_COMMAND_LINE 32767
/* More input than any command line could use is not read. */
#define MAX_INPUT (8 + 4 * (MAX_COMMAND_LINE + 260))

static HANDLE g_answer = INVALID_HANDLE_VALUE;

static void answer(const char *text, DWORD code)
{
    char line[32];
    int n = 0;
    if (!text) {
        /* "error " and the code in decimal */
        char digits[12];
        int d = 0;
        const char *prefix = "error ";
        while (*prefix)
            line[n++] = *prefix++;
        do {
            digits[d++] = (char)('0' + code % 10);
            code /= 10;
        } while (code);
        while (d)
            line[n++] = digits[--d];
    } else {
        while (*text)
            line[n++] = *text++;
    }
    line[n++] = '\n';
    DWORD written;
    WriteFile(g_answer, line, (DWORD)n, &written, NULL);
}

/* Reads standard input to its end into a new buffer; its size in `size`.
 * NULL with ERROR_NOT_ENOUGH_MEMORY, or with ERROR_FILENAME_EXCED_RANGE for
 * more than MAX_INPUT bytes. */
static BYTE *readInput(DWORD *size)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD capacity = 65536;
    DWORD used = 0;
    BYTE *data = HeapAlloc(GetProcessHeap(), 0, capacity);
    if (!data) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    for (;;) {
        if (used == capacity) {
            if (capacity >= MAX_INPUT) {
                HeapFree(GetProcessHeap(), 0, data);
                SetLastError(ERROR_FILENAME_EXCED_RANGE);
                return NULL;
            }
            BYTE *bigger = HeapReAlloc(GetProcessHeap(), 0, data, capacity * 2);
            if (!bigger) {
                HeapFree(GetProcessHeap(), 0, data);
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return NULL;
            }
            data = bigger;
            capacity *= 2;
        }
        DWORD got = 0;
        /* The end of the pipe: FALSE with ERROR_BROKEN_PIPE, or no bytes. */
        if (!ReadFile(in, data + used, capacity - used, &got, NULL) || got == 0)
            break;
        used += got;
    }
    *size = used;
    return data;
}

static DWORD number(const BYTE *at)
{
    return (DWORD)at[0] | (DWORD)at[1] << 8 | (DWORD)at[2] << 16 | (DWORD)at[3] << 24;
}

/* `units` UTF-16 code units from `at` as a new zero-terminated text. */
static WCHAR *text(const BYTE *at, DWORD units)
{
    WCHAR *value = HeapAlloc(GetProcessHeap(), 0, ((SIZE_T)units + 1) * sizeof(WCHAR));
    if (!value)
        return NULL;
    for (DWORD i = 0; i < units; ++i)
        value[i] = (WCHAR)(at[2 * i] | at[2 * i + 1] << 8);
    value[units] = 0;
    return value;
}

/* The answer pipe, Unix descriptor 3, as a handle that the game does not
 * inherit. */
static BOOL takeAnswerPipe(void)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FdToHandle fdToHandle = ntdll ? (FdToHandle)(void *)GetProcAddress(ntdll, "wine_server_fd_to_handle") : NULL;
    if (!fdToHandle)
        return FALSE;
    HANDLE handle = NULL;
    if (fdToHandle(ANSWER_FD, GENERIC_WRITE | SYNCHRONIZE, 0, &handle) != 0 || !handle)
        return FALSE;
    g_answer = handle;
    return TRUE;
}

static DWORD start(void)
{
    DWORD size = 0;
    BYTE *input = readInput(&size);
    if (!input)
        return GetLastError();
    /* The game does not inherit the drained pipe. */
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    SetStdHandle(STD_INPUT_HANDLE, nul);
    if (size < 8)
        return ERROR_INVALID_DATA;
    DWORD programUnits = number(input);
    DWORD argumentUnits = number(input + 4);
    BOOL hasArgument = argumentUnits != 0xffffffffu;
    if (!hasArgument)
        argumentUnits = 0;
    if (programUnits > (size - 8) / 2 || argumentUnits > (size - 8) / 2
        || 8 + 2 * ((ULONGLONG)programUnits + argumentUnits) != size)
        return ERROR_INVALID_DATA;
    WCHAR *program = text(input + 8, programUnits);
    WCHAR *argument = text(input + 8 + 2 * programUnits, argumentUnits);
    HeapFree(GetProcessHeap(), 0, input);
    if (!program || !argument)
        return ERROR_NOT_ENOUGH_MEMORY;

    /* The command line: the short form of the path (the long one where the
     * file system gives none), then one blank and the argument only when
     * there is an argument. Nothing is quoted. */
    WCHAR shortPath[260];
    DWORD got = GetShortPathNameW(program, shortPath, 260);
    const WCHAR *head = (got > 0 && got < 260) ? shortPath : program;
    SIZE_T headLength = lstrlenW(head);
    SIZE_T total = headLength + (hasArgument ? 1 + (SIZE_T)argumentUnits : 0) + 1;
    if (total > MAX_COMMAND_LINE)
        return ERROR_FILENAME_EXCED_RANGE;
    WCHAR *commandLine = HeapAlloc(GetProcessHeap(), 0, total * sizeof(WCHAR));
    if (!commandLine)
        return ERROR_NOT_ENOUGH_MEMORY;
    CopyMemory(commandLine, head, headLength * sizeof(WCHAR));
    SIZE_T at = headLength;
    if (hasArgument) {
        commandLine[at++] = L' ';
        CopyMemory(commandLine + at, argument, (SIZE_T)argumentUnits * sizeof(WCHAR));
        at += argumentUnits;
    }
    commandLine[at] = 0;

    /* Handles inherited, no flags, the own environment, no current directory
     * given (the helper's, which is the launcher's: the installation folder),
     * default start-up information. */
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(program, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi))
        return GetLastError();
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ERROR_SUCCESS;
}

int wmain(void)
{
    if (!takeAnswerPipe())
        return 2; /* nobody to answer: the launcher sees the helper end */
    DWORD error = start();
    if (error == ERROR_SUCCESS) {
        answer("started", 0);
        return 0;
    }
    answer(NULL, error);
    return 1;
}
