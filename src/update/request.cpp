#include "update/request.h"

#include "runtime/text.h"
#include "update/part_number.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace orvi::update {

QString device_line(const QString& name, const QString& address, std::optional<int> rssi) {
    // The name and the address come from any radio nearby: neither may move a terminal's cursor
    // or start another line of the list.
    QString line = escape_control(name) + QStringLiteral(" [") + escape_control(address) + QStringLiteral("] ");
    if (rssi) {
        line += QStringLiteral("- RSSI %1 dB").arg(*rssi);
    }
    return line;
}

std::optional<ListedDevice> orvi_device(const ble::DiscoveredDevice& found) {
    const QString name = found.name.isEmpty() ? QStringLiteral("Unknown") : found.name;
    if (!name.startsWith(QLatin1String(DEVICE_NAME_PREFIX))) {
        return std::nullopt;
    }
    return ListedDevice{name, found.address, found.rssi, device_line(name, found.address, found.rssi)};
}

std::vector<ListedDevice> orvi_devices(const std::vector<ble::DiscoveredDevice>& found) {
    std::vector<ListedDevice> listed;
    for (const auto& device : found) {
        if (auto one = orvi_device(device)) {
            listed.push_back(std::move(*one));
        }
    }
    return listed;
}

std::optional<int> parse_port(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

bool port_fits(int port) { return port >= 0 && port <= 255; }

bool image_is_empty(const QString& path) {
    // The size alone would also call empty a file of the kernel's (/proc) that has content, or
    // one that cannot be read at all: what a read gives is what counts.
    if (QFileInfo(path).size() != 0) {
        return false;
    }
    QFile file(path);
    char byte = 0;
    return file.open(QIODevice::ReadOnly) && file.read(&byte, 1) == 0;
}

QString empty_image_message(const QString& path) {
    return QStringLiteral("The firmware image %1 is empty.").arg(QFileInfo(path.trimmed()).fileName());
}

bool is_device_address(const QString& address) {
#ifdef Q_OS_MACOS
    // CoreBluetooth names a device by a UUID of its own, never by its hardware address.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
    return form.match(address).hasMatch();
#else
    return ble::is_mac_address(address);
#endif
}

std::variant<UpdateParams, RequestProblem> check_request(const RequestInput& input) {
    if (input.address.isEmpty()) {
        return RequestProblem::MissingAddress;
    }
    auto checked = check_update_settings(input);
    if (auto* params = std::get_if<UpdateParams>(&checked)) {
        // A hardware address in upper case, as a scan lists it, in every line that names it.
        params->mac = ble::is_mac_address(input.address) ? input.address.toUpper() : input.address;
    }
    return checked;
}

std::variant<UpdateParams, RequestProblem> check_update_settings(const RequestInput& input) {
    const QString image = input.image_path.trimmed();
    const QFileInfo file(image);
    if (image.isEmpty() || !file.isFile()) {
        return RequestProblem::MissingImage;
    }
    if (file.size() > MAX_IMAGE_BYTES) {
        return RequestProblem::ImageTooLarge;
    }
    if (image_is_empty(image)) {
        return RequestProblem::EmptyImage;
    }
    // The port is sent only to a sensor; for the device a leftover text must not stop the update.
    const std::optional<int> port = input.sensor ? input.port : input.port.value_or(DEFAULT_PORT);
    if (!port) {
        return RequestProblem::InvalidPort;
    }
    QByteArray part(PART_NUMBER_SIZE, '\0');
    if (input.sensor) {
        const auto parsed = parse_part_number(input.part_number);
        if (!parsed) {
            return RequestProblem::InvalidPartNumber;
        }
        part = *parsed;
    }

    UpdateParams params;
    params.fw_path = image;
    params.block_size = input.sensor ? SENSOR_BLOCK_SIZE : DEVICE_BLOCK_SIZE;
    params.is_sensor = input.sensor;
    params.sensor_port = *port;
    params.sensor_part = part;
    return params;
}

} // namespace orvi::update
