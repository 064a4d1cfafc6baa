// Where the message runtime's diagnostics go: the accessors' lines to the system log, the codec's and the
// cell functions' lines to standard output. Neither reaches the caller, who sees only the answer.
#pragma once

#include <functional>
#include <string>

enum class NANODiagnosticChannel { systemLog, standardOutput };

using NANODiagnosticSink = std::function<void(NANODiagnosticChannel, const std::string&)>;

// Replaces the process-wide sink (tests capture the lines); an empty sink restores the default.
void NANOSetDiagnosticSink(NANODiagnosticSink sink);

// printf-style; the text is used as given.
void NANOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void NANOPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
