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
 * Input, on standard input up to its end, and output, lines on the Unix
 * descriptor 3 that the launcher hands Wine: wire.h has the format, which the
 * launcher's side shares. The game gets the NUL device as its standard input
 * instead of the drained pipe. The answer's pipe is one of its own, which
 * none of Wine's messages reach (those go to standard output and standard
 * error, which the game shares). The helper turns the descriptor into a
 * handle with Wine's own wine_server_fd_to_handle; without it (no Wine, no
 * descriptor) it ends with exit code 2 and no answer. The command line is
 * reported just before the start; "ended" comes once the game and what it
 * started have ended, watched through a job object. The helper ends after
 * its last line, and a launcher that stopped reading changes nothing for
 * the game.
 *
 * A network game (flag bit 0) needs the game's own switch for network play:
 * HKEY_CURRENT_USER\Software\Max-Design\Anno1503, MULTIPLAYER, a DWORD 1,
 * without which the game offers no network play. The helper sets it through
 * Wine's registry, which owns the prefix's files while it runs, unless it is
 * 1 already; it changes no other value.
 */
#include <windows.h>

#include "wire.h"

/* Wine's ntdll export that wraps a Unix descriptor of this process in a
 * handle; the server keeps its own copy. */
typedef LONG(__cdecl *FdToHandle)(int fd, unsigned int access, unsigned int attributes, HANDLE *handle);
#define ANSWER_FD KEELSTART_WIRE_ANSWER_FD

/* The longest command line Windows takes, its terminating zero included.
 * Wine's CreateProcessW cuts a longer one without an error, so the helper
 * refuses it itself, with the error Windows gives. */
#define MAX_COMMAND_LINE 32767
/* More input than any command line could use is not read. */
#define MAX_INPUT (KEELSTART_WIRE_HEADER_BYTES + 4 * (MAX_COMMAND_LINE + 260))

static HANDLE g_answer = INVALID_HANDLE_VALUE;

static void writeAnswer(const char *data, DWORD size)
{
    DWORD written;
    while (size > 0 && WriteFile(g_answer, data, size, &written, NULL) && written > 0) {
        data += written;
        size -= written;
    }
}

/* `prefix`, then the numbers in decimal, each after a blank, and a line end. */
static void answerNumbers(const char *prefix, const ULONGLONG *numbers, int count)
{
    char line[96];
    int n = 0;
    while (*prefix)
        line[n++] = *prefix++;
    for (int i = 0; i < count; ++i) {
        char digits[24];
        int d = 0;
        ULONGLONG value = numbers[i];
        do {
            digits[d++] = (char)('0' + value % 10);
            value /= 10;
        } while (value);
        line[n++] = ' ';
        while (d)
            line[n++] = digits[--d];
    }
    line[n++] = '\n';
    writeAnswer(line, (DWORD)n);
}

/* "command ", the command line in UTF-8, and a line end. */
static void answerCommandLine(const WCHAR *commandLine)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, NULL, 0, NULL, NULL);
    if (size <= 0)
        return;
    static const char head[] = KEELSTART_WIRE_COMMAND " ";
    const int headSize = (int)sizeof head - 1;
    char *line = HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size + headSize + 1);
    if (!line)
        return;
    CopyMemory(line, head, headSize);
    WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, line + headSize, size, NULL, NULL);
    line[headSize + size - 1] = '\n'; /* in place of the terminating zero */
    writeAnswer(line, (DWORD)(headSize + size));
    HeapFree(GetProcessHeap(), 0, line);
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

/* The game's switch for network play, set to 1 unless it is 1 already. A
 * failure here does not stop the start: the game then says itself that it
 * offers no network play. */
static void switchOnNetworkPlay(void)
{
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Max-Design\\Anno1503", 0, NULL, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, NULL, &key, NULL)
        != ERROR_SUCCESS)
        return;
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    LONG got = RegQueryValueExW(key, L"MULTIPLAYER", NULL, &type, (BYTE *)&value, &size);
    if (got != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value != 1) {
        value = 1;
        RegSetValueExW(key, L"MULTIPLAYER", 0, REG_DWORD, (const BYTE *)&value, sizeof value);
    }
    RegCloseKey(key);
}

/* What the start leaves for the watch. */
struct Started {
    HANDLE process;
    HANDLE job;  /* NULL where Wine gave no job: only the game's process is watched */
    HANDLE port;
    ULONGLONG startTick;
};

/* A job whose end (no process left in it) is posted to a completion port. */
static void makeJob(struct Started *started)
{
    started->job = CreateJobObjectW(NULL, NULL);
    started->port = started->job ? CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1) : NULL;
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link;
    link.CompletionKey = started->job;
    link.CompletionPort = started->port;
    if (!started->port
        || !SetInformationJobObject(started->job, JobObjectAssociateCompletionPortInformation, &link, sizeof link)) {
        if (started->port)
            CloseHandle(started->port);
        if (started->job)
            CloseHandle(started->job);
        started->job = NULL;
        started->port = NULL;
    }
}

static DWORD start(struct Started *started)
{
    DWORD size = 0;
    BYTE *input = readInput(&size);
    if (!input)
        return GetLastError();
    /* The game does not inherit the drained pipe. */
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    SetStdHandle(STD_INPUT_HANDLE, nul);
    const DWORD headerSize = KEELSTART_WIRE_HEADER_BYTES;
    if (size < headerSize)
        return ERROR_INVALID_DATA;
    DWORD programUnits = number(input);
    DWORD argumentUnits = number(input + 4);
    DWORD flags = number(input + 8);
    BOOL hasArgument = argumentUnits != KEELSTART_WIRE_NO_ARGUMENT;
    if (!hasArgument)
        argumentUnits = 0;
    if (programUnits > (size - headerSize) / 2 || argumentUnits > (size - headerSize) / 2
        || headerSize + 2 * ((ULONGLONG)programUnits + argumentUnits) != size)
        return ERROR_INVALID_DATA;
    WCHAR *program = text(input + headerSize, programUnits);
    WCHAR *argument = text(input + headerSize + 2 * programUnits, argumentUnits);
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

    if (flags & KEELSTART_WIRE_FLAG_NETWORK_GAME)
        switchOnNetworkPlay();
    answerCommandLine(commandLine);

    /* Handles inherited, the own environment, no current directory given
     * (the helper's, which is the launcher's: the installation folder),
     * default start-up information. The game is created suspended only for
     * the moment it takes to put it into the job, so that whatever it starts
     * is in the job from its first instruction on. */
    makeJob(started);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    const BOOL suspended = started->job != NULL;
    started->startTick = GetTickCount64();
    if (!CreateProcessW(program, commandLine, NULL, NULL, TRUE, suspended ? CREATE_SUSPENDED : 0, NULL, NULL,
                        &si, &pi))
        return GetLastError();
    if (started->job && !AssignProcessToJobObject(started->job, pi.hProcess)) {
        CloseHandle(started->port);
        CloseHandle(started->job);
        started->job = NULL;
        started->port = NULL;
    }
    if (suspended)
        ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    started->process = pi.hProcess;
    return ERROR_SUCCESS;
}

/* Waits until the game's job has no process left (or, without a job, until
 * the game's process ends) and reports the end. */
static void watch(const struct Started *started)
{
    if (started->job) {
        DWORD message;
        ULONG_PTR key;
        LPOVERLAPPED detail;
        while (GetQueuedCompletionStatus(started->port, &message, &key, &detail, INFINITE)) {
            if (key == (ULONG_PTR)started->job && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)
                break;
        }
    }
    WaitForSingleObject(started->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started->process, &code);
    ULONGLONG numbers[2] = {code, GetTickCount64() - started->startTick};
    answerNumbers(KEELSTART_WIRE_ENDED, numbers, 2);
}

int wmain(void)
{
    if (!takeAnswerPipe())
        return 2; /* nobody to answer: the launcher sees the helper end */
    struct Started started;
    ZeroMemory(&started, sizeof started);
    DWORD error = start(&started);
    if (error != ERROR_SUCCESS) {
        ULONGLONG code = error;
        answerNumbers(KEELSTART_WIRE_ERROR, &code, 1);
        return 1;
    }
    writeAnswer(KEELSTART_WIRE_STARTED "\n", sizeof KEELSTART_WIRE_STARTED "\n" - 1);
    watch(&started);
    return 0;
}
