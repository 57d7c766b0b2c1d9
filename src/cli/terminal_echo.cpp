#include "cli/terminal_echo.h"

#include <unistd.h>

#include <iostream>

namespace brivane::cli {

ScopedEchoOff::ScopedEchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) {
        return;
    }
    termios hidden = saved_;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH drops what was typed ahead, so nothing typed before the prompt becomes the secret.
    switched_off_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
}

ScopedEchoOff::~ScopedEchoOff() {
    if (!switched_off_) {
        return;
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    // The user's Enter was not echoed: end the prompt line ourselves.
    std::cerr << '\n';
}

}  // namespace brivane::cli
