// The extended protocol's extraction through a channel's input side.
#include "fuzz/channel_input_fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz::run<si::extended_protocol>(data, size);
}
