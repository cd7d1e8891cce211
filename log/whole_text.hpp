#ifndef TARNIK_LOG_WHOLE_TEXT_HPP
#define TARNIK_LOG_WHOLE_TEXT_HPP

// Writing text to a file whole or not at all, for the log file and the
// output file on a disk that fills up.
//
// A stream buffer would keep the bytes of a failed write and send them again
// with a later one, so a line reported as lost would turn up after all,
// joined to another. The file's stream therefore has no buffer: the text goes
// to the system in one write. When that write is short, the file is cut back
// to the length it had before, so no part of the text stays in it; the caller
// reports the failure and tries again with its next text. The cut-back acts on
// the open file itself (see file_descriptor.hpp), never on whatever the path
// names by then: the file may have been moved aside and a new one put in its
// place. A file that takes one opener at a time (a printer's device) gets no
// descriptor beside its stream and is written without the cut-back.

#include <fstream>
#include <string>

// Opens file for output in mode, without a buffer, and keeps a descriptor of
// the same file in the stream for write_whole where the file can be opened
// twice. Result: whether the file is open.
bool open_for_whole_text(std::fstream& file, const std::string& path, std::ios::openmode mode);
bool open_for_whole_text(std::ofstream& file, const std::string& path, std::ios::openmode mode);

// Writes text through out's stream buffer. Empty when all of text is in the
// file; otherwise the reason, with the file cut back to its length before
// when out was opened by open_for_whole_text.
std::string write_whole(std::ostream& out, const std::string& text);

#endif
