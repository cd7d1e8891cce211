#include "app/device_setup.hpp"

#include "log/log_stream.hpp"

void setup_devices(const std::vector<std::string>& devices, int mode,
                   const boost::shared_ptr<std::fstream>& output_file)
{
    (void)output_file;
    app_log << "Program set to ";
    if (mode != 0)
        app_log << "station punch mode." << std::endl;
    else
        app_log << "card readout mode." << std::endl;
    for (const std::string& device : devices) {
        // The set-up of each device in its mode goes here.
        (void)device;
    }
}
