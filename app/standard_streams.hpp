#ifndef TARNIK_APP_STANDARD_STREAMS_HPP
#define TARNIK_APP_STANDARD_STREAMS_HPP

// A program started with a standard stream closed (`>&-`, or a launcher that
// closes it) would give that descriptor to the first file it opens, and the
// console's text would go into the log file or the output file. Called first
// in main, before any file is opened, this puts the null device on each of
// the descriptors 0, 1 and 2 that is not open, so text for a closed console
// goes nowhere. Nothing to do on Windows, where no file takes a standard
// stream's place.
void open_null_device_on_closed_standard_streams();

#endif
