// The command-line entry: runs one command without the window.
//
//   vortell invoke <command> [<JSON object of arguments>]
//
// While the application runs on the same data folder, the command is handed to it and runs there
// (its live calls untouched, one process writing the database); the answer is printed the same
// way. Otherwise this process takes the data folder's lock for the run (another command-line run
// is waited for) and start-up runs as for the window up to the state (folders under
// XDG_DATA_HOME, database, vault over the Secret Service, settings), without any background
// service. The answer goes to
// standard output: the result as JSON (exit 0), or the error object {"code", "message"} or the
// refusal text (exit 1). Log lines go to standard error and the log file, never to standard
// output.
#pragma once

namespace vortell::commands {

int invoke_main(int argc, char** argv);

}  // namespace vortell::commands
