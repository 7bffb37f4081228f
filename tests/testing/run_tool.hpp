#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvane::testing {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct ToolRun {
  std::vector<std::string> args;           // after the program name
  std::string cwd;                         // working directory
  std::string home;                        // HOME
  std::string input;                       // standard input (then closed)
  std::map<std::string, std::string> env;  // further variables; PATH etc. are inherited
  // Called with the child's process ID once it runs (to signal it from another thread); the
  // child is reaped only after runTool has read both of its streams to their end.
  std::function<void(int pid)> started;
  // Called with everything the child wrote so far to its standard output and error, each time
  // more arrived (to act at a known point, such as a prompt).
  std::function<void(const std::string& out, const std::string& err)> output;
  // Keeps standard input open once `input` is written, until the child's streams end, so that
  // a prompt waits for an answer instead of meeting the end of input.
  bool holdInput = false;
  // When not -1, the child's standard input is this descriptor (a terminal) instead of a pipe.
  int stdinFd = -1;
};

// Runs the built quorvane binary and captures its streams and exit status.
ToolResult runTool(const ToolRun& run);

// Runs any program the same way (`program` is looked up on PATH).
ToolResult runProgram(const std::string& program, const ToolRun& run);

}  // namespace quorvane::testing
