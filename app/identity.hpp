/*
 * Program identity strings, defined with the other globals and printed in main's banner.
 */
#ifndef TARNIK_APP_IDENTITY_HPP
#define TARNIK_APP_IDENTITY_HPP

#include <string>

extern const std::string program_name;
extern const std::string program_title;
extern const std::string program_version;
extern const std::string notice_line;
extern const std::string maker_line;

#endif
