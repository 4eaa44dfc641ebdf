// zarni-host serve: the real command dispatcher behind a loopback web server, so that an ordinary
// browser (the end-to-end tests) can run the page as the web view would.
#pragma once
#include <string>
#include <vector>

namespace zarni {

// zarni-host serve [--page DIR] [--pick PATH | --pick-cancel]... [--idle-seconds N] [--max-connections N]
// Prints the page's address (with its per-start token) on stdout and serves until SIGINT/SIGTERM.
// The two limits (20 s, 64) are lowered or raised only by tests.
int serve(std::vector<std::string> args);

}  // namespace zarni
