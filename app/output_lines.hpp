#ifndef TARNIK_APP_OUTPUT_LINES_HPP
#define TARNIK_APP_OUTPUT_LINES_HPP

// The output file's lines: one per read card, one per station punch record.
// Each line is built as text first, then goes to the file in one write, whole
// or not at all (see whole_text.hpp), so a card or punch is on the disk
// before the next record is handled, even if the program never closes the
// file. A line that the file does not take is logged whole, so the record
// survives in the log; such a line is not in the file, and the next line is
// tried again.

#include <fstream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "station/link/commands.hpp"
#include "station/readout/card_record.hpp"

// Appends to the file; a file that cannot be appended to is written anew.
// Empty when it can be opened neither way.
boost::shared_ptr<std::fstream> open_output_file(const std::string& path);

// Seconds plus 1/256 s of a punch record, cut to whole milliseconds. No value
// stands for a missing time here.
boost::posix_time::time_duration punch_record_time(unsigned t, unsigned tss);

// The texts of the lines, without the line end.
std::string card_line(const si::card_record& card);
std::string extended_punch_line(const si::extended_punch_record& record);
std::string basic_punch_line(const si::basic_punch_record& record);

void write_card_line(boost::shared_ptr<std::fstream> output, boost::shared_ptr<si::card_record> card);
void write_extended_punch_line(boost::shared_ptr<std::fstream> output,
                               boost::shared_ptr<si::extended_punch_record> record);
void write_basic_punch_line(boost::shared_ptr<std::fstream> output,
                            boost::shared_ptr<si::basic_punch_record> record);

void log_extended_punch_record(boost::shared_ptr<si::extended_punch_record> record);
void log_basic_punch_record(boost::shared_ptr<si::basic_punch_record> record);

#endif
