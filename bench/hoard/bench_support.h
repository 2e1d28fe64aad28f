// Small pieces the hoard benchmark's modes share.
#pragma once

#include <string>
#include <vector>

namespace hoard_bench {

// A loopback TCP port free at the moment of the call, as text.
std::string FreePort();
// The median of values (the mean of the middle two for an even count); 0 for none.
double Median(std::vector<double> values);

}  // namespace hoard_bench
