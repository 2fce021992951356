#pragma once

#include <memory>
#include <string_view>

#include "foundation/rotating_file_writer.h"

// The root logger's destinations, attached by setup_logging. Internal to the foundation.
namespace kivrel::logging::root {

// Attaches the diagnostic log file; from then on records no longer go to standard error.
void attach_file(std::unique_ptr<RotatingFileWriter> writer);

// Also writes every record to this descriptor (the real console in developer mode).
void attach_console(int fd);

// The log file's descriptor, for the crash capture's last-resort writes; -1 when none.
int file_descriptor();

}  // namespace kivrel::logging::root
