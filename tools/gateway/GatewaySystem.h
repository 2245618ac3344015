// What the gateway needs of the operating system (Linux): the signals that
// stop it and reload it, a check of a secret file's owner and mode, and where
// the program itself lies.
#pragma once

#include <chrono>
#include <string>

namespace kivgw {

enum class SignalEvent { kNone, kStop, kReload };

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and the threads it
// starts later, so that only WaitForSignal takes them; ignores SIGPIPE.
void BlockSignals();
// Waits up to `timeout` for one of them.
SignalEvent WaitForSignal(std::chrono::milliseconds timeout);

// Reads a credentials file: the first line the user name, the second the
// password. Refused when others may read or write it, or its group may write
// it. False with a reason that names the file and never its content.
bool ReadCredentials(const std::string& path, std::string* user, std::string* password,
                     std::string* error);

// True when the file can be opened for reading; else a reason.
bool Readable(const std::string& path, std::string* error);

// True when standard error goes to the systemd journal.
bool StderrIsJournal();

}  // namespace kivgw
