// The process's own figures for the metrics, read from /proc.
#pragma once

#include <cstddef>

#include "tunnel/metrics_text.h"

namespace halvorine {

// Open descriptors and resident memory as /proc/self tells them (left out
// when it does not), and the count of event loops.
ProcessSample SampleProcess(std::size_t eventLoops);

}  // namespace halvorine
