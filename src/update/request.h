#pragma once

#include "ble/central.h"
#include "update/fw_updater.h"

#include <QString>

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

// What both front ends do with their input before an update: the devices a scan lists, and the
// checks that turn an address, an image, a destination, a port and a part number into one
// UpdateParams, or into the one problem to show. The window and the command line word the
// problem in their own ways; what is checked, and in which order, is decided here.
namespace orvi::update {

// Only devices whose advertised name starts with this are listed.
inline constexpr char DEVICE_NAME_PREFIX[] = "ORVI";
// How long a scan looks for devices unless told otherwise.
inline constexpr std::chrono::milliseconds SCAN_TIME{5000};
// Image bytes per data frame.
inline constexpr int SENSOR_BLOCK_SIZE = 512;
inline constexpr int DEVICE_BLOCK_SIZE = 2048;
// The port a request carries when none is given: the first port (only a sensor's is sent).
inline constexpr int DEFAULT_PORT = 1;
// The part number a sensor's request carries when none is given: what the window's field holds
// when it opens.
inline constexpr char DEFAULT_PART_NUMBER[] = "1F0A33B702";

// One device as a scan lists it.
struct ListedDevice {
    QString name;            // as advertised ("Unknown" for a device that advertises none); may hold any character
    QString address;
    std::optional<int> rssi;
    QString line;            // as the device list shows it: device_line
};

// One line of the device list: "NAME [ADDRESS] - RSSI -60 dB", or "NAME [ADDRESS] " when the
// strength is unknown. Control characters in the name and the address are escaped
// (escape_control), so a line is always one line.
QString device_line(const QString& name, const QString& address, std::optional<int> rssi);

// The ORVI devices among `found`, in the order found.
std::vector<ListedDevice> orvi_devices(const std::vector<ble::DiscoveredDevice>& found);
// `found` as the device list shows it, if it is an ORVI device.
std::optional<ListedDevice> orvi_device(const ble::DiscoveredDevice& found);

// A port as typed: a whole number (blanks around it and one sign allowed), or nothing.
std::optional<int> parse_port(const QString& text);
// Whether `port` fits in the one byte that carries it (0 to 255).
bool port_fits(int port);

// Whether the image file at `path` holds no byte at all.
bool image_is_empty(const QString& path);
// "The firmware image NAME is empty." for the image at `path`.
QString empty_image_message(const QString& path);

// Whether `address` has the form of a device address on this platform: six hex pairs joined by
// colons, or on macOS the UUID the system gives a device.
bool is_device_address(const QString& address);

// What a front end has gathered for one update.
struct RequestInput {
    QString address;         // used unchanged, but a hardware address is put in upper case
    QString image_path;      // blanks around it are dropped
    bool sensor = false;
    std::optional<int> port; // nothing for a text that is no whole number
    QString part_number;     // as typed
};

enum class RequestProblem {
    MissingAddress,    // no address
    MissingImage,      // no path, or not a regular file (a directory, a missing file)
    ImageTooLarge,     // above MAX_IMAGE_BYTES
    EmptyImage,        // nothing to send: what a failed download or copy leaves
    InvalidPort,       // a sensor's port that is no whole number
    InvalidPartNumber, // a sensor's part number that parse_part_number refuses
};

// The request, or the first problem found: address, image, image size, an empty image, port,
// part number. The
// port and the part number are checked for a sensor only; for the device, DEFAULT_PORT and five
// zero bytes stand in.
std::variant<UpdateParams, RequestProblem> check_request(const RequestInput& input);
// check_request without the address (left empty in the result): for a batch, whose addresses are
// checked one by one, or come from a scan.
std::variant<UpdateParams, RequestProblem> check_update_settings(const RequestInput& input);

} // namespace orvi::update
