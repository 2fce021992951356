#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// Linux stand-ins for the process listing and network table of Windows.
namespace kivrel::platform {

// The running executable's path (/proc/self/exe); empty when it cannot be read.
std::filesystem::path own_executable_path();

// True when a process with this id exists and has not ended: the null signal reaches it (or
// is refused for lack of rights) and it is not a zombie. Ids below 1 are never alive, since
// the null signal would address a whole process group there.
bool is_process_alive(long long pid);

// The file name of the process's executable (/proc/PID/exe, else /proc/PID/comm);
// nullopt when the process is gone or unreadable.
std::optional<std::string> process_image_name(pid_t pid);

// The process that listens on this TCP port of any local address (IPv4 or IPv6), found through
// /proc/net/tcp{,6} and the socket links in /proc/*/fd; nullopt when none can be found.
std::optional<pid_t> find_listening_pid(int port);

// SIGKILL; true when the signal was delivered.
bool kill_process(pid_t pid);

}  // namespace kivrel::platform
