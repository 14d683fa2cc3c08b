#pragma once

// The connection parameters a station asks the kernel for while it updates a device, and the
// Bluetooth management command that carries them (Load Connection Parameters, opcode 0x0035, on a
// raw HCI socket's control channel). Plain C++: the helper program orvi-link-params and its tests
// use it; nothing here talks to the kernel.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::linkparams {

constexpr std::uint16_t LOAD_CONN_PARAM = 0x0035;
constexpr double UNIT_MS = 1.25; // a connection interval's unit
constexpr double LEAST_INTERVAL_MS = 7.5;
constexpr double MOST_INTERVAL_MS = 50.0;
// The kernel's own choice for a connection it creates (conn_min_interval, conn_max_interval,
// supervision_timeout): what "restore" loads.
constexpr std::uint16_t DEFAULT_MIN_INTERVAL = 0x0018; // 30 ms
constexpr std::uint16_t DEFAULT_MAX_INTERVAL = 0x0028; // 50 ms
constexpr std::uint16_t DEFAULT_TIMEOUT = 0x002a;      // 420 ms
constexpr std::uint16_t FAST_TIMEOUT = 400;            // 4 s, in units of 10 ms

enum class AddressType : std::uint8_t { le_public = 1, le_random = 2 };

struct Entry {
    std::array<std::uint8_t, 6> address{}; // as written, most significant byte first
    AddressType type = AddressType::le_public;
    std::uint16_t min_interval = DEFAULT_MIN_INTERVAL; // units of 1.25 ms
    std::uint16_t max_interval = DEFAULT_MAX_INTERVAL;
    std::uint16_t latency = 0;
    std::uint16_t timeout = DEFAULT_TIMEOUT; // units of 10 ms
};

// "AA:BB:CC:DD:EE:FF", six hex pairs and nothing else.
std::optional<std::array<std::uint8_t, 6>> parse_address(std::string_view text);
// "public" or "random" (as bluetoothd's Device1.AddressType says).
std::optional<AddressType> parse_address_type(std::string_view text);
// An interval in milliseconds, "7.5" or a range "7.5-15": each a whole number of 1.25 ms units
// within 7.5 to 50 ms, the first not above the second. Returns the units (min, max).
std::optional<std::array<std::uint16_t, 2>> parse_interval(std::string_view text);
// An adapter's index: the N of hciN, 0 to 65534 (0xffff means no adapter).
std::optional<std::uint16_t> parse_index(std::string_view text);

// The whole command for the control channel: its header (opcode, index, length, little-endian)
// and one entry (address in the kernel's order, least significant byte first).
std::vector<std::uint8_t> load_command(std::uint16_t index, const Entry& entry);

// The entry for a fast link (`interval` in units; latency 0, a 4 s supervision timeout) and the
// one that puts the kernel's defaults back for the address.
Entry fast_entry(const std::array<std::uint8_t, 6>& address, AddressType type, std::array<std::uint16_t, 2> interval);
Entry default_entry(const std::array<std::uint8_t, 6>& address, AddressType type);

} // namespace orvi::linkparams
