#include "app/identity.hpp"
#include "log/log_stream.hpp"

int main()
{
    std::cout << program_name << " " << program_version << " - " << program_title << std::endl;
    return 1;
}
