#pragma once

#include <functional>
#include <string_view>

// The start-up gates and the first-run hand-off to the setup wizard. All run on the main thread
// and talk to the setup server only through its pages and the configuration file.
namespace kivrel::launcher {

// Starts this process's setup server on a background thread, on first_port or, when another
// program holds it, the next free port of the nine after it; a server already there counts only
// when it answers this process's nonce. Returns the port once the server answers (and the
// query server trusts that port's origin), or ends the process (exit code 1) after 10 seconds
// or when no port is free.
int _ensure_setup_server(int first_port);

// Tells this process's own setup server, when one runs, that the main server serves `page` on
// 127.0.0.1:main_port, where the wizard's page then goes. True when it took the signal.
bool signal_own_setup_server(int main_port, std::string_view page);

// The port of this process's own setup server, 0 when none runs.
int own_setup_port();

// Asks this process's own setup server to stop, when one runs, and trusts its origin no more.
void _shutdown_own_setup_server();

// Tests `done` every 2 seconds until it holds, between catch_interrupts() and the end of the
// wait; a Ctrl+C meanwhile, also one during the final test, ends the process in order
// (ProcessExit with code 0).
void _wait_until(const std::function<bool()>& done);

// Gate 1: platform, mailbox and disk space. Silent on a pass; otherwise opens the failure page
// and returns once its re-check has recorded a pass.
void _run_prereqs_gate(int port);

// Gate 2: the agreement, accepted once. Opens the agreement page and waits until accepted.
void _run_eula_gate(int port);

// The first-run path: opens the wizard, waits for its save, then runs the main-application
// launch.
void launch_setup_wizard();

}  // namespace kivrel::launcher
