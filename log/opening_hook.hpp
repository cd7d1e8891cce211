#ifndef TARNIK_LOG_OPENING_HOOK_HPP
#define TARNIK_LOG_OPENING_HOOK_HPP

// For tests only: when set, open_for_whole_text calls it between the steps of
// an opening, so a test can change what the path names in between. Null in
// the program.
extern void (*between_opening_steps)();

#endif
