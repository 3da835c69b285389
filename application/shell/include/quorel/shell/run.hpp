#pragma once

namespace quorel::shell {

// The program: single instance, configuration, window, setup, main loop, exit lock. Answers the
// exit status: 0, or 101 after "avvio di Quorel non riuscito: …" on standard error.
int run(int argc, char** argv);

}  // namespace quorel::shell
