#pragma once
// Alerts, assertions and the debug trace of every library.
//
// These depend on nothing else of the platform library, so every part of it,
// its start-up included, may report through them. All of them may be called
// from any thread:
// - gpAlert blocks the calling thread until the alert is answered; it goes
//   through the alert backend of oslayer/ui (headless in tests and without a
//   display, where the answer comes from the script queue, else 0 = OK).
// - gpAssertFailed reports once per process ("Error %s:%d") and ends the
//   process with exit code 1; a second failure on any thread while one is being
//   reported halts that thread without a report.
// - gpDebugPrint formats into a 512-byte stack buffer (511 characters kept) and
//   writes to stderr only when the environment variable ZORVIK_TRACE is set to a
//   non-empty value other than "0"; it never allocates, so the audio and
//   network threads may use it.

#include <cstdint>

/// Button set of an alert.
enum AlertType : int32_t {
    AlertTypeOk = 0,
    AlertTypeOkCancel = 1,
    AlertTypeYesNo = 2,
    AlertTypeYesNoCancel = 3,
    AlertTypeRetryCancel = 4,
    AlertTypeAbortRetryIgnore = 5,
};

/// The button pressed; as the kind argument of gpAlert it names the default button.
enum AlertResult : int32_t {
    AlertResultOk = 0,
    AlertResultCancel = 1,
    AlertResultYes = 2,
    AlertResultNo = 3,
    AlertResultAbort = 4,
    AlertResultRetry = 5,
    AlertResultIgnore = 6,
    AlertResultNone = 7,
};

/// Sets the title of every alert: at most 255 characters are kept; null restores
/// "Velmora"; "" gives an empty title. Returns true.
bool gpSetAppCaption(const char* caption);

/// Copies the current caption (always terminated) into `out`, at most `size` bytes.
void gpGetAppCaption(char* out, uint32_t size);

/// Shows an alert with the caption as title and waits for the answer. `type`
/// selects the button set (any value not listed: OK alone); `kind` names the
/// default button (7: the first). Returns the button pressed, or 0 (OK) when the
/// alert cannot be shown.
int32_t gpAlert(const char* text, int32_t type, int32_t kind);

/// Reports a failed check ("Error <path>:<line>" in an alert), closes the C
/// streams and ends the process with exit code 1.
[[noreturn]] void gpAssertFailed(const char* sourcePath, int32_t line);

/// Shows "Out of memory:\n<detail>\n" (cut to 2047 characters), or "Out of memory!"
/// for null, as an OK alert. Returns when it is answered.
void gpOutOfMemory(const char* detail);

/// printf-style trace (see the top of this file).
void gpDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Whether gpDebugPrint writes anything (ZORVIK_TRACE read once).
bool gpTraceEnabled();

/// Test hook: forces the trace on or off, or back to the environment (-1).
void gpSetTraceOverride(int state);

/// The assertion check of every library: when the condition is false, reports
/// the file and line of the check through gpAssertFailed.
#define gpAssert(condition) ((condition) ? static_cast<void>(0) : gpAssertFailed(__FILE__, __LINE__))
