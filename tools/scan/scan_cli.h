#pragma once

namespace kestrive {

// Exit codes of kestrive-scan.
inline constexpr int SCAN_EXIT_OK = 0;
inline constexpr int SCAN_EXIT_FAILURE = 1;
inline constexpr int SCAN_EXIT_ABORTED = 2;

// The whole program: options, grant, sign-in, the scan and its output.
int scan_cli_main(int argc, char** argv);

} // namespace kestrive
