#pragma once

// The start-up gates and the first-run hand-off to the setup wizard. All run on the main thread
// and talk to the setup server only through its pages and the configuration file.
namespace kivrel::launcher {

// Starts the setup server on a background thread unless something already accepts connections
// on the port; returns once it is up, or ends the process (exit code 1) after 10 seconds.
void _ensure_setup_server(int port);

// Gate 1: platform, mailbox and disk space. Silent on a pass; otherwise opens the failure page
// and returns once its re-check has recorded a pass.
void _run_prereqs_gate(int port);

// Gate 2: the agreement, accepted once. Opens the agreement page and waits until accepted.
void _run_eula_gate(int port);

// The first-run path: opens the wizard, waits for its save, then runs the main-application
// launch.
void launch_setup_wizard();

}  // namespace kivrel::launcher
