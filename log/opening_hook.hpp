#ifndef TARNIK_LOG_OPENING_HOOK_HPP
#define TARNIK_LOG_OPENING_HOOK_HPP

#include <string>

// For tests only: when set, open_for_whole_text calls it between the steps of
// an opening, so a test can change what the path names in between. Null in
// the program.
extern void (*between_opening_steps)();

// For tests only: when set, open_for_whole_text asks it before each opening
// of the file, with the name it is about to open (the path, or the name of a
// descriptor it holds); an error number other than 0 fails that opening with
// it, as a device that takes one opener at a time would. Null in the program.
extern int (*opening_refusal)(const std::string& name);

#endif
