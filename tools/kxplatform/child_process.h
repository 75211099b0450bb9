// child_process.h - the operating-system layer of kxplatform.
//
// Starts programs as child processes, each in a process group of its own (so
// a Ctrl-C on the terminal reaches kxplatform alone), with standard output and
// error on one pipe to the parent, standard input from /dev/null, a working
// directory, an environment, and SIGTERM when kxplatform itself dies. Also the
// few other calls kxplatform makes: signals, waits, paths.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kxplatform {

struct ChildStart {
    std::string path;               // program file to execute
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // "NAME=value" entries
    std::string directory;          // working directory
};

struct Child {
    pid_t pid = -1;   // process id, also the id of its process group
    int output = -1;  // read end of its stdout/stderr pipe (non-blocking)
};

// Starts the program. Returns true, or false with a message in ERROR when it
// could not be executed (the message says why: not found, not executable).
bool StartChild(const ChildStart& start, Child& child, std::string& error);

// Sends SIGNAL to the child's whole process group.
void SignalChild(const Child& child, int signal_number);

// Reaps one ended child without blocking. Returns its pid and sets CODE to
// its exit code (128 + signal number when a signal ended it), or -1 when no
// child has ended.
pid_t ReapChild(int& code, int& signal_number);

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGCHLD that wake
// WaitForEvents; SIGPIPE is ignored.
bool InstallSignalHandlers(std::string& error);

// The number of stop signals (SIGINT, SIGTERM, SIGHUP) received so far.
int StopSignalCount();

// Waits up to TIMEOUT_MS for output on FDS or a signal. READY receives the
// descriptors that can be read.
void WaitForEvents(const std::vector<int>& fds, int timeout_ms, std::vector<int>& ready);

// Reads what is available from FD into TEXT. Returns false at end of file.
bool ReadAvailable(int fd, std::string& text);

// The directory of the running program (/proc/self/exe).
std::string OwnProgramDirectory();

// An absolute, normalised form of PATH (which must exist), or "" on failure.
std::string AbsolutePath(const std::string& path);

bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsExecutableFile(const std::string& path);
// Creates DIRECTORY and its parents (mode 0700 for the last level).
bool MakeDirectories(const std::string& directory, std::string& error);
// True when a server accepts connections on the Unix socket PATH.
bool SocketAnswers(const std::string& path);

}  // namespace kxplatform
