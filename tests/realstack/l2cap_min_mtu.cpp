// Loaded into bluetoothd in the real-stack lane's guest (LD_PRELOAD) when it runs with
// "[GATT] ExchangeMTU = 23": bluetoothd applies that value to its BR/EDR ATT listener too, whose
// L2CAP options the kernel refuses below 48 ("setsockopt(L2CAP_OPTIONS): Invalid argument"), and
// then registers no adapter at all. This raises only those options' MTUs to the least the kernel
// takes; the MTU of an LE link is not set through them, and stays 23.
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int SOL_L2CAP_LEVEL = 6;    // SOL_L2CAP, from the kernel's Bluetooth headers
constexpr int L2CAP_OPTIONS_NAME = 1; // L2CAP_OPTIONS
constexpr std::uint16_t LEAST_BREDR_MTU = 48;

// struct l2cap_options, as the kernel reads it.
struct L2capOptions {
    std::uint16_t omtu;
    std::uint16_t imtu;
    std::uint16_t flush_to;
    std::uint8_t mode;
    std::uint8_t fcs;
    std::uint8_t max_tx;
    std::uint16_t txwin_size;
};

using SetSockOpt = int (*)(int, int, int, const void*, socklen_t);

} // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    static const auto next = reinterpret_cast<SetSockOpt>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_L2CAP_LEVEL && name == L2CAP_OPTIONS_NAME && value != nullptr && length >= sizeof(L2capOptions)) {
        L2capOptions raised{};
        std::memcpy(&raised, value, sizeof raised);
        raised.imtu = std::max(raised.imtu, LEAST_BREDR_MTU);
        raised.omtu = raised.omtu == 0 ? 0 : std::max(raised.omtu, LEAST_BREDR_MTU);
        return next(fd, level, name, &raised, sizeof raised);
    }
    return next(fd, level, name, value, length);
}
