#pragma once

// The central's bridge to bluetoothd (qt_bluez.cpp, Linux): what Qt Bluetooth does not tell or do on
// BlueZ. Elsewhere each of these does nothing, so that the other rooms need no platform checks.

#include "ble/qt_state.h"

namespace orvi::ble::qt_detail {

#if ORVI_BLUEZ
// Starts following bluetoothd, on the central's thread, at its first operation.
BluezWatch& watch_of(CentralState& state);

// Why no discovery or connection can start now: bluetoothd is not running (or stopped).
std::optional<QString> service_down(CentralState& state);

// Before a connection: a service that is not running fails it at once; one that stopped while
// the program ran is waited for (it is being restarted), with its adapter, until `deadline`.
QCoro::Task<> service_ready(std::shared_ptr<CentralState> state, QString adapter, steady_clock::time_point deadline);

// After a failed attempt at the link, asked for at `asked`: when it is one Qt gave up on (Qt stops
// waiting for bluetoothd's answer, which goes on trying), ends it in bluetoothd and returns true,
// so that the caller may ask again.
QCoro::Task<bool> ended_attempt_qt_gave_up(std::shared_ptr<CentralState> state, std::shared_ptr<Link> link,
                                           steady_clock::time_point asked);

// Logs the ATT MTU of a link that is up, as bluetoothd reports it.
QCoro::Task<> log_att_mtu(std::shared_ptr<CentralState> state, std::shared_ptr<Link> link);

// Before the link is asked for: a fast link (the kernel's connection parameters for the device,
// loaded by the helper orvi-link-params), unless turned off; the kernel's defaults come back for
// the device when the link is taken down. Logs one line either way; never fails.
QCoro::Task<> ask_fast_link(std::shared_ptr<CentralState> state, std::shared_ptr<Link> link);
#else
inline std::optional<QString> service_down(CentralState&) { return std::nullopt; }
inline QCoro::Task<> service_ready(std::shared_ptr<CentralState>, QString, steady_clock::time_point) { co_return; }
inline QCoro::Task<bool> ended_attempt_qt_gave_up(std::shared_ptr<CentralState>, std::shared_ptr<Link>,
                                                  steady_clock::time_point) {
    co_return false;
}
inline QCoro::Task<> log_att_mtu(std::shared_ptr<CentralState>, std::shared_ptr<Link>) { co_return; }
inline QCoro::Task<> ask_fast_link(std::shared_ptr<CentralState>, std::shared_ptr<Link>) { co_return; }
#endif

} // namespace orvi::ble::qt_detail
