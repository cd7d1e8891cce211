#ifndef TARNIK_TESTS_CONSOLE_CAPTURE_HPP
#define TARNIK_TESTS_CONSOLE_CAPTURE_HPP

// Holds what is written to std::cout while it lives; the console's own
// buffer and formatting come back when it goes.

#include <iostream>
#include <sstream>
#include <string>

class console_capture
{
public:
    console_capture() : saved(std::cout.rdbuf(captured.rdbuf())), saved_fill(std::cout.fill()) {}
    ~console_capture()
    {
        std::cout.rdbuf(saved);
        std::cout.fill(saved_fill);
    }
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;

    std::string text() const { return captured.str(); }
    void clear() { captured.str(std::string()); }

private:
    std::ostringstream captured;
    std::streambuf* saved;
    char saved_fill;
};

#endif
