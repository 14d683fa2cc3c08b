#pragma once

#include <cstddef>
#include <optional>

namespace orvi::station {

// One adapter that heard a device in a scan, and the signal it heard there.
struct HeardBy {
    std::size_t adapter = 0; // index in the adapters scanned (and in a batch's plan)
    std::optional<int> rssi; // dB; nothing when the strength is unknown
};

} // namespace orvi::station
