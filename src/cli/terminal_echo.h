#ifndef BRIVANE_CLI_TERMINAL_ECHO_H
#define BRIVANE_CLI_TERMINAL_ECHO_H

#include <termios.h>

namespace brivane::cli {

// Switches the echo of the terminal on standard input off for its lifetime, so a typed secret
// is not shown. Restores the saved attributes and ends the prompt line on standard error on
// every way out of the scope, exceptions included. When the attributes cannot be read or
// changed it does nothing at all.
class ScopedEchoOff {
public:
    ScopedEchoOff();
    ScopedEchoOff(const ScopedEchoOff&) = delete;
    ScopedEchoOff& operator=(const ScopedEchoOff&) = delete;
    ~ScopedEchoOff();

private:
    termios saved_{};
    bool switched_off_ = false;
};

}  // namespace brivane::cli

#endif  // BRIVANE_CLI_TERMINAL_ECHO_H
