/*
 * Gathers standard input into one wiping buffer by calling readInput until it reports the end.
 */
#include "cli/Terminal.h"

namespace terminal {

bool readAllInput(std::size_t most, SecureString& text, std::string& error)
{
    // The extra byte tells an exact fit from too much: with a limit of 4, a fifth byte means
    // failure.
    SecureString content(most + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const long n = readInput(content.data() + got, content.size() - got, error);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        if (got > most) {
            error = "standard input holds more than " + std::to_string(most >> 20) +
                    " MiB; it should hold passwords, one per line";
            return false;
        }
    }
    content.resize(got);
    text = std::move(content);
    return true;
}

} // namespace terminal
