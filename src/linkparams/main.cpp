// orvi-link-params: loads connection parameters for one device into the kernel (Linux's Bluetooth
// management interface, Load Connection Parameters), so that the kernel creates its next link to
// that device with them. The only part of the product that needs CAP_NET_ADMIN, which the package
// gives this file alone. Its input is checked strictly, and nothing else is read.
//   orvi-link-params load INDEX ADDRESS TYPE INTERVAL   a fast link: INTERVAL ms ("7.5" or "7.5-15"),
//                                                       latency 0, supervision timeout 4 s
//   orvi-link-params restore INDEX ADDRESS TYPE         the kernel's defaults again (30-50 ms)
// INDEX: the adapter's N of hciN; ADDRESS: AA:BB:CC:DD:EE:FF; TYPE: public or random.
// Exit status: 0 loaded; 2 the input is refused; 3 no CAP_NET_ADMIN; 4 no Bluetooth management
// interface here; 5 the kernel refused the command or did not answer.
#include "linkparams/link_params.h"

#include <linux/capability.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

using namespace orvi::linkparams;

constexpr int BLUETOOTH_FAMILY = 31;   // AF_BLUETOOTH
constexpr int HCI_PROTOCOL = 1;        // BTPROTO_HCI
constexpr unsigned short NO_DEVICE = 0xffff;
constexpr unsigned short CONTROL_CHANNEL = 3; // HCI_CHANNEL_CONTROL
constexpr std::uint16_t COMMAND_COMPLETE = 0x0001;
constexpr std::uint16_t COMMAND_STATUS = 0x0002;
constexpr int ANSWER_TIMEOUT_MS = 2000;

// The kernel's struct sockaddr_hci.
struct HciAddress {
    sa_family_t family;
    unsigned short device;
    unsigned short channel;
};

int usage(const char* problem) {
    std::fprintf(stderr,
                 "orvi-link-params: %s\n"
                 "usage: orvi-link-params load INDEX ADDRESS TYPE INTERVAL\n"
                 "       orvi-link-params restore INDEX ADDRESS TYPE\n"
                 "INDEX: N of hciN; ADDRESS: AA:BB:CC:DD:EE:FF; TYPE: public|random;\n"
                 "INTERVAL: milliseconds, 7.5 to 50 in steps of 1.25, or a range such as 7.5-15\n",
                 problem);
    return 2;
}

bool has_net_admin() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

// Sends the command and waits for the kernel's answer to it; the exit status.
int send(std::uint16_t index, const Entry& entry) {
    const int fd = ::socket(BLUETOOTH_FAMILY, SOCK_RAW | SOCK_CLOEXEC, HCI_PROTOCOL);
    if (fd < 0) {
        std::fprintf(stderr, "orvi-link-params: no Bluetooth management interface: %s\n", std::strerror(errno));
        return errno == EPERM || errno == EACCES ? 3 : 4;
    }
    HciAddress address{BLUETOOTH_FAMILY, NO_DEVICE, CONTROL_CHANNEL};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        std::fprintf(stderr, "orvi-link-params: cannot open the management channel: %s\n", std::strerror(error));
        ::close(fd);
        return error == EPERM || error == EACCES ? 3 : 4;
    }
    const std::vector<std::uint8_t> command = load_command(index, entry);
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        std::fprintf(stderr, "orvi-link-params: the command was not taken: %s\n", std::strerror(errno));
        ::close(fd);
        return 5;
    }
    unsigned char event[512];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, ANSWER_TIMEOUT_MS) <= 0) {
            std::fprintf(stderr, "orvi-link-params: no answer from the kernel\n");
            ::close(fd);
            return 5;
        }
        const ssize_t got = ::read(fd, event, sizeof event);
        if (got < 9)
            continue;
        const std::uint16_t code = le16(event);
        if ((code != COMMAND_COMPLETE && code != COMMAND_STATUS) || le16(event + 2) != index ||
            le16(event + 6) != LOAD_CONN_PARAM)
            continue;
        const unsigned status = event[8];
        ::close(fd);
        if (status != 0) {
            std::fprintf(stderr, "orvi-link-params: the kernel refused the parameters (status 0x%02x)\n", status);
            return 5;
        }
        return 0;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage("no command");
    const std::string_view command = argv[1];
    const bool load = command == "load";
    if (!load && command != "restore")
        return usage("unknown command");
    if (argc != (load ? 6 : 5))
        return usage("wrong number of arguments");
    const auto index = parse_index(argv[2]);
    if (!index)
        return usage("bad adapter index");
    const auto address = parse_address(argv[3]);
    if (!address)
        return usage("bad address");
    const auto type = parse_address_type(argv[4]);
    if (!type)
        return usage("bad address type");
    std::optional<std::array<std::uint16_t, 2>> interval;
    if (load) {
        interval = parse_interval(argv[5]);
        if (!interval)
            return usage("interval out of range");
    }
    if (!has_net_admin()) {
        std::fprintf(stderr, "orvi-link-params: needs CAP_NET_ADMIN (the package sets it on this file)\n");
        return 3;
    }
    return send(*index, load ? fast_entry(*address, *type, *interval) : default_entry(*address, *type));
}
