#pragma once
// Runs drovik-cli as a user would, from a shell with no input, and keeps its exit code and what
// it printed. Used by the tests of the command-line front end; the path of the program comes
// from the test target's DROVIK_CLI_PATH.

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace drovik::testing {

struct CliRun {
    int code = -1;
    std::string out, err;
};

// The whole file as text (empty when it cannot be read).
inline std::string slurp(const std::string& path) {
    std::ostringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

// Runs `drovik-cli ARGS` with stdin from /dev/null; stdout and stderr go to files in `dir` and
// are read back. `env` (for example "XDG_STATE_HOME=/x") is put in front of the command.
inline CliRun run_cli(const TempDir& dir, const std::string& args, const std::string& env = "") {
    const std::string out = dir.file("cli.out"), err = dir.file("cli.err");
    const std::string command =
        env + " " DROVIK_CLI_PATH " " + args + " </dev/null >" + out + " 2>" + err;
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

}  // namespace drovik::testing
