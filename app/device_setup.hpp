#ifndef TARNIK_APP_DEVICE_SETUP_HPP
#define TARNIK_APP_DEVICE_SETUP_HPP

#include <fstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

// Sets up every device string in the given order for the mode (0 card
// readout, anything else station punch). Exceptions escape to main, which
// turns them into exit codes.
void setup_devices(const std::vector<std::string>& devices, int mode,
                   const boost::shared_ptr<std::fstream>& output_file);

#endif
