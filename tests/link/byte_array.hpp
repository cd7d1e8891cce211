#ifndef TARNIK_TESTS_LINK_BYTE_ARRAY_HPP
#define TARNIK_TESTS_LINK_BYTE_ARRAY_HPP

#include <algorithm>
#include <vector>

#include <boost/shared_array.hpp>

typedef std::vector<unsigned char> bytes;

// Received data as the framing hands it on: an array with its length beside it.
inline boost::shared_array<unsigned char> to_array(const bytes& data)
{
    boost::shared_array<unsigned char> array(new unsigned char[data.size()]);
    std::copy(data.begin(), data.end(), array.get());
    return array;
}

#endif
