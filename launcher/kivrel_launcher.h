#pragma once

namespace kivrel::launcher {

// The process's entry: runs the start-up sequence and returns the exit code.
int main(int argc, char** argv);

}  // namespace kivrel::launcher
