/*
 * The start helper's wire format, shared by the helper (winestart.c, C, built
 * with MinGW-w64) and the launcher (helperwire.cpp). Plain C: no types, only
 * the numbers and words both sides must agree on.
 *
 * Input, on the helper's standard input up to its end: three words, each 32
 * bits little-endian,
 *   word 0  the number of UTF-16 code units of the program's Windows path
 *   word 1  the number of UTF-16 code units of the argument, or
 *           KEELSTART_WIRE_NO_ARGUMENT for none (which is not an empty one)
 *   word 2  the flags (KEELSTART_WIRE_FLAG_...)
 * then the code units of the path and of the argument, each little-endian.
 * Nothing else follows. A pipe carries any length unchanged and passes no
 * charset conversion, where an environment variable is cut at Wine's 32,767
 * characters.
 *
 * Answer: lines on the Unix descriptor KEELSTART_WIRE_ANSWER_FD, each a
 * keyword, its fields after single blanks, and a line end:
 *   "command <text>"      the command line, in UTF-8, just before the start
 *   "started"             the game runs; or instead
 *   "error <code>"        the Windows error code of the start, in decimal
 *   "ended <code> <ms>"   once the game and every process it started have
 *                         ended: the exit code of the game's process and the
 *                         milliseconds from the start, both in decimal
 */
#ifndef KEELSTART_WINESTART_WIRE_H
#define KEELSTART_WINESTART_WIRE_H

#define KEELSTART_WIRE_HEADER_WORDS 3
#define KEELSTART_WIRE_HEADER_BYTES (4 * KEELSTART_WIRE_HEADER_WORDS)
#define KEELSTART_WIRE_NO_ARGUMENT 0xffffffffu

/* Switch on the game's own network play in its prefix (a Client or Server
 * start). */
#define KEELSTART_WIRE_FLAG_NETWORK_GAME 0x1u

#define KEELSTART_WIRE_ANSWER_FD 3

#define KEELSTART_WIRE_COMMAND "command"
#define KEELSTART_WIRE_STARTED "started"
#define KEELSTART_WIRE_ERROR "error"
#define KEELSTART_WIRE_ENDED "ended"

#endif
