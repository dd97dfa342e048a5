/*
 * keelstart-winestart.exe: the launcher's hand-over to a Windows game under
 * Wine. The launcher runs it through Wine in the game's prefix instead of the
 * game itself, because Wine re-quotes every argument it is handed from Linux
 * and reads it in the locale's charset; from in here the game gets its command
 * line from CreateProcessW exactly as on Windows.
 *
 * Input, from the environment (removed again before the game starts, so the
 * game does not see them):
 *   KEELSTART_PROGRAM   the program path as the launcher built it
 *   KEELSTART_ARGUMENT  the argument; absent when there is none
 * Each value is "x" followed by its UTF-16 code units, four hex digits each:
 * plain ASCII passes through Wine's charset conversion in any locale.
 *
 * Output: one line on standard output, "started" or "error <code>" with the
 * Windows error code in decimal. Standard output is the launcher's answer pipe;
 * it is taken out of the handles the game inherits, and the game gets standard
 * error in its place. The helper never waits for the game.
 */
#include <windows.h>

static const WCHAR kProgramVar[] = L"KEELSTART_PROGRAM";
static const WCHAR kArgumentVar[] = L"KEELSTART_ARGUMENT";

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

static int hexDigit(WCHAR c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

/* The decoded value of `name`, NULL when it is absent. An undecodable value
 * sets ERROR_INVALID_DATA, no memory ERROR_NOT_ENOUGH_MEMORY. */
static WCHAR *readVariable(const WCHAR *name, BOOL *present)
{
    *present = FALSE;
    DWORD size = GetEnvironmentVariableW(name, NULL, 0);
    if (size == 0)
        return NULL;
    *present = TRUE;
    WCHAR *raw = HeapAlloc(GetProcessHeap(), 0, size * sizeof(WCHAR));
    if (!raw) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    DWORD len = GetEnvironmentVariableW(name, raw, size);
    if (len == 0 || len >= size || raw[0] != L'x' || (len - 1) % 4 != 0) {
        HeapFree(GetProcessHeap(), 0, raw);
        SetLastError(ERROR_INVALID_DATA);
        return NULL;
    }
    DWORD units = (len - 1) / 4;
    WCHAR *value = HeapAlloc(GetProcessHeap(), 0, (units + 1) * sizeof(WCHAR));
    if (!value) {
        HeapFree(GetProcessHeap(), 0, raw);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    for (DWORD i = 0; i < units; ++i) {
        unsigned unit = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hexDigit(raw[1 + i * 4 + k]);
            if (h < 0) {
                HeapFree(GetProcessHeap(), 0, raw);
                HeapFree(GetProcessHeap(), 0, value);
                SetLastError(ERROR_INVALID_DATA);
                return NULL;
            }
            unit = unit * 16 + (unsigned)h;
        }
        value[i] = (WCHAR)unit;
    }
    value[units] = 0;
    HeapFree(GetProcessHeap(), 0, raw);
    return value;
}

/* The answer pipe leaves the inherited handles: a non-inheritable copy stays
 * with the helper, and standard output becomes standard error's handle. */
static BOOL takeAnswerPipe(void)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == NULL || out == INVALID_HANDLE_VALUE)
        return FALSE;
    if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &g_answer, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return FALSE;
    CloseHandle(out);
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return TRUE;
}

static DWORD start(void)
{
    BOOL present;
    WCHAR *program = readVariable(kProgramVar, &present);
    if (!program)
        return present ? GetLastError() : ERROR_INVALID_PARAMETER;
    BOOL hasArgument;
    WCHAR *argument = readVariable(kArgumentVar, &hasArgument);
    if (hasArgument && !argument)
        return GetLastError();
    SetEnvironmentVariableW(kProgramVar, NULL);
    SetEnvironmentVariableW(kArgumentVar, NULL);

    /* The command line: the short form of the path (the long one where the
     * file system gives none), then one blank and the argument only when
     * there is an argument. Nothing is quoted. */
    WCHAR shortPath[260];
    DWORD got = GetShortPathNameW(program, shortPath, 260);
    const WCHAR *head = (got > 0 && got < 260) ? shortPath : program;
    size_t headLength = lstrlenW(head);
    size_t argumentLength = hasArgument ? (size_t)lstrlenW(argument) : 0;
    size_t total = headLength + (hasArgument ? 1 + argumentLength : 0) + 1;
    WCHAR *commandLine = HeapAlloc(GetProcessHeap(), 0, total * sizeof(WCHAR));
    if (!commandLine)
        return ERROR_NOT_ENOUGH_MEMORY;
    CopyMemory(commandLine, head, headLength * sizeof(WCHAR));
    size_t at = headLength;
    if (hasArgument) {
        commandLine[at++] = L' ';
        CopyMemory(commandLine + at, argument, argumentLength * sizeof(WCHAR));
        at += argumentLength;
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
