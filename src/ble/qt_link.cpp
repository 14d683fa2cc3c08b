// A link to a device: making it (one at a time per adapter), finding the ORVI service, the
// Connection's operations on it, and the one path that takes it down.
#include "ble/qt_bluez.h"
#include "ble/qt_state.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyDescriptor>
#include <QScopeGuard>

#include <exception>

namespace orvi::ble::qt_detail {

namespace {

QString service_error_text(QLowEnergyService::ServiceError error) {
    switch (error) {
    case QLowEnergyService::CharacteristicWriteError:
        return QStringLiteral("the device rejected the write");
    case QLowEnergyService::DescriptorWriteError:
        return QStringLiteral("the device rejected the notification setting");
    case QLowEnergyService::OperationError:
        return QStringLiteral("the operation is not possible now");
    case QLowEnergyService::CharacteristicReadError:
    case QLowEnergyService::DescriptorReadError:
        return QStringLiteral("a read failed");
    case QLowEnergyService::NoError:
    case QLowEnergyService::UnknownError:
        break;
    }
    return QStringLiteral("unknown error");
}

// Takes `gate` once it is free, and returns how long that took: the caller adds it to its own
// bound, since waiting for another device's turn is not this device's slowness. The wait has a
// bound of its own (each holder's turn is bounded, so it is a safety net) and ends at shutdown().
QCoro::Task<steady_clock::duration> take_turn(Gate& gate) {
    const auto asked = steady_clock::now();
    const Gate::Turn turn = co_await gate.take(TURN_TIMEOUT);
    if (turn == Gate::Turn::closed)
        throw ble_error(SHUT_DOWN_MESSAGE);
    if (turn == Gate::Turn::timed_out)
        throw ble_error(QStringLiteral("Timed out waiting for the Bluetooth adapter"));
    co_return steady_clock::now() - asked;
}

void ensure_open(const Link& link) {
    if (!link.open || !link.controller)
        throw ble_error(DISCONNECTED_MESSAGE);
}

} // namespace

QCoro::Task<Settled> settle_on(std::shared_ptr<Link> link, milliseconds bound, std::function<void(Wait&)> hook,
                               std::function<void()> call) {
    Wait wait(bound);
    Listed listed(link->waits, &wait); // no suspension since the caller's check: a drop from here on fails it
    hook(wait);
    call();
    co_await wait;
    co_return Settled{wait.outcome(), wait.failure()};
}

QCoro::Task<> wait_on(std::shared_ptr<Link> link, milliseconds bound, QString timed_out,
                      std::function<void(Wait&)> hook, std::function<void()> call) {
    const Settled settled = co_await settle_on(std::move(link), bound, std::move(hook), std::move(call));
    if (settled.outcome == Wait::Outcome::succeeded)
        co_return;
    throw ble_error(settled.outcome == Wait::Outcome::failed ? settled.failure : timed_out);
}

namespace {

// Reads the characteristics of `service` (not their values) within `deadline`. When the device
// refuses, `failure` gives the message to throw; without one the wait just ends, and the caller
// looks at what the service holds. Throws when the deadline passes or the link drops.
QCoro::Task<> discover_details(std::shared_ptr<Link> link, QPointer<QLowEnergyService> service,
                               steady_clock::time_point deadline, QString timed_out,
                               std::function<QString(QLowEnergyService::ServiceError)> failure) {
    co_await wait_on(
        link, remaining(deadline), timed_out,
        [&](Wait& detailed) {
            QObject::connect(service, &QLowEnergyService::stateChanged, detailed.context(),
                             [&detailed](QLowEnergyService::ServiceState now) {
                                 if (now == QLowEnergyService::RemoteServiceDiscovered)
                                     detailed.succeed();
                             });
            QObject::connect(service, &QLowEnergyService::errorOccurred, detailed.context(),
                             [&](QLowEnergyService::ServiceError error) {
                                 if (failure)
                                     detailed.fail(failure(error));
                                 else
                                     detailed.succeed();
                             });
        },
        [&] { service->discoverDetails(QLowEnergyService::SkipValueDiscovery); });
    ensure_open(*link);
}

// Connects the link's controller, resolves the services and finds the one that holds both ORVI
// characteristics, within `deadline`. An attempt that Qt gave up on is ended in bluetoothd and made
// again, so that the run's bound, not Qt's, decides when a connection is late.
QCoro::Task<> establish(std::shared_ptr<CentralState> state, std::shared_ptr<Link> link,
                        steady_clock::time_point deadline) {
    const GattLayout layout = state->layout;
    const QString timed_out = QStringLiteral("Timed out connecting to %1").arg(link->address);
    const auto refused = [&] {
        const QString reason = link->controller ? link->controller->errorString() : QString();
        return QStringLiteral("Could not connect to %1: %2")
            .arg(link->address, reason.isEmpty() ? QStringLiteral("unknown error") : reason);
    };
    using Controller = QLowEnergyController;

    {
        // The link itself: one being created at a time on the adapter, but for a link that waits for
        // a device's return, which may wait long and must not hold up the others.
        Gate& creation = state->adapters[link->adapter].creation;
        if (!link->waits_for_return)
            deadline += co_await take_turn(creation);
        std::exception_ptr failure;
        try {
            co_await ask_fast_link(state, link);
            for (;;) {
                ensure_open(*link);
                const auto asked = steady_clock::now();
                const Settled up = co_await settle_on(
                    link, remaining(deadline),
                    [&](Wait& wait) {
                        QObject::connect(link->controller, &Controller::connected, wait.context(), [&wait] { wait.succeed(); });
                        QObject::connect(link->controller, &Controller::errorOccurred, wait.context(),
                                         [&](Controller::Error) { wait.fail(refused()); });
                    },
                    [&] { link->controller->connectToDevice(); });
                // An attempt Qt gave up on (not the device) is ended, and made again while the run's
                // own bound lasts.
                if (up.outcome == Wait::Outcome::failed && co_await ended_attempt_qt_gave_up(state, link, asked)) {
                    if (remaining(deadline) > 0ms)
                        continue;
                    throw ble_error(timed_out);
                }
                if (up.outcome != Wait::Outcome::succeeded)
                    throw ble_error(up.outcome == Wait::Outcome::failed ? up.failure : timed_out);
                ensure_open(*link);
                break;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!link->waits_for_return)
            creation.release();
        if (failure)
            std::rethrow_exception(failure);
    }
    co_await wait_on(
        link, remaining(deadline), timed_out,
        [&](Wait& resolved) {
            QObject::connect(link->controller, &Controller::discoveryFinished, resolved.context(),
                             [&resolved] { resolved.succeed(); });
            QObject::connect(link->controller, &Controller::errorOccurred, resolved.context(),
                             [&](Controller::Error) { resolved.fail(refused()); });
        },
        [&] { link->controller->discoverServices(); });
    ensure_open(*link);

    const QBluetoothUuid requests(layout.write_uuid);
    const QBluetoothUuid replies(layout.notify_uuid);
    bool requests_seen = false;
    for (const QBluetoothUuid& uuid : link->controller->services()) {
        QPointer<QLowEnergyService> service = link->controller->createServiceObject(uuid, link->controller);
        if (!service)
            continue;
        // A service whose details cannot be read is not the ORVI one: look at the next.
        co_await discover_details(link, service, deadline, timed_out, {});
        if (!service)
            continue;
        const bool has_requests = service->characteristic(requests).isValid();
        requests_seen = requests_seen || has_requests;
        if (has_requests && service->characteristic(replies).isValid()) {
            link->service = service;
            co_return;
        }
        delete service;
    }
    throw ble_error(QStringLiteral("Characteristic %1 not found")
                        .arg(requests_seen ? layout.notify_uuid : layout.write_uuid));
}

// The one way a link is taken down, for a close and for a Connection dropped unclosed: its
// operations fail at once, notifications stop, and the disconnection is asked for (unless the
// Bluetooth service is gone, which can take nothing down any more). Returns the controller, for
// the caller to delete once the link is down; nothing when it was taken down before.
QPointer<QLowEnergyController> take_down(Link& link) {
    if (std::exchange(link.closing, true))
        return nullptr;
    link.drop();
    for (const QMetaObject::Connection& subscription : std::as_const(link.subscriptions))
        QObject::disconnect(subscription);
    link.subscriptions.clear();
    QPointer<QLowEnergyController> controller = link.controller;
    const bool service_lost = link.shared && link.shared->service_lost;
    if (controller && controller->state() != QLowEnergyController::UnconnectedState && !service_lost)
        controller->disconnectFromDevice();
    if (auto undo = std::exchange(link.on_taken_down, {}))
        undo();
    return controller;
}

bool coming_down(const QLowEnergyController& controller) {
    return controller.state() != QLowEnergyController::UnconnectedState;
}

// Takes the link down, waits (bounded) until it is, and deletes its controller and services on
// this thread. Never throws.
QCoro::Task<> close_link(std::shared_ptr<Link> link) {
    const bool service_lost = link->shared && link->shared->service_lost;
    QPointer<QLowEnergyController> controller = take_down(*link);
    if (controller && coming_down(*controller) && !service_lost) {
        milliseconds bound = CLOSE_TIMEOUT;
        if (link->shared && link->shared->shut_down_at)
            bound = std::min(bound, remaining(*link->shared->shut_down_at + CLOSE_TIMEOUT));
        Wait down(bound);
        QObject::connect(controller, &QLowEnergyController::disconnected, down.context(), [&] { down.succeed(); });
        QObject::connect(controller, &QLowEnergyController::stateChanged, down.context(),
                         [&](QLowEnergyController::ControllerState state) {
                             if (state == QLowEnergyController::UnconnectedState)
                                 down.succeed();
                         });
        if (coming_down(*controller))
            co_await down;
    }
    delete controller.data();
}

class QtConnection final : public Connection {
public:
    explicit QtConnection(std::shared_ptr<Link> link) : _link(std::move(link)) {}
    ~QtConnection() override;

    QCoro::Task<> enable_notifications(QString uuid, NotificationCallback callback) override;
    QCoro::Task<> disable_notifications(QString uuid) override;
    QCoro::Task<> write(QString uuid, QByteArray data) override;
    QCoro::Task<std::optional<QByteArray>> read_firmware_revision(milliseconds timeout) override;
    bool is_connected() const override { return _link->open; }
    void on_link_lost(std::function<void()> callback) override {
        if (_link->open)
            _link->on_lost = std::move(callback);
        else if (callback)
            callback();
    }
    QCoro::Task<> close() override;

private:
    // Operations copy _link first: they may outlive this object while suspended.
    std::shared_ptr<Link> _link;
};

// A characteristic of the ORVI service; throws when the link is down or it does not exist.
QLowEnergyCharacteristic characteristic_of(const Link& link, const QString& uuid) {
    if (!link.open || !link.service)
        throw ble_error(DISCONNECTED_MESSAGE);
    const QLowEnergyCharacteristic characteristic = link.service->characteristic(QBluetoothUuid(uuid));
    if (!characteristic.isValid())
        throw ble_error(QStringLiteral("Characteristic %1 not found").arg(uuid));
    return characteristic;
}

QString session_key(const Link& link, const QString& uuid) {
    const QString device = link.controller ? link.controller->remoteAddress().toString() : link.address;
    return link.adapter + u' ' + device + u' ' + QBluetoothUuid(uuid).toString(QUuid::WithoutBraces);
}

QLowEnergyDescriptor client_configuration(const QLowEnergyCharacteristic& characteristic,
                                          const QString& uuid) {
    const QLowEnergyDescriptor descriptor = characteristic.clientCharacteristicConfiguration();
    if (!descriptor.isValid())
        throw ble_error(QStringLiteral("Characteristic %1 cannot notify").arg(uuid));
    return descriptor;
}

// Writes a client configuration descriptor and waits until the device has confirmed it. Fails at
// once when the link is down.
QCoro::Task<> write_configuration(std::shared_ptr<Link> link, QLowEnergyDescriptor descriptor,
                                  QByteArray value, QString action) {
    if (!link->open || !link->service)
        throw ble_error(DISCONNECTED_MESSAGE);
    QLowEnergyService* service = link->service;
    co_await wait_on(
        link, GATT_TIMEOUT, QStringLiteral("Timed out trying to %1 on %2").arg(action, link->address),
        [&](Wait& written) {
            QObject::connect(service, &QLowEnergyService::descriptorWritten, written.context(),
                             [&](const QLowEnergyDescriptor& done, const QByteArray&) {
                                 if (done == descriptor)
                                     written.succeed();
                             });
            QObject::connect(service, &QLowEnergyService::errorOccurred, written.context(),
                             [&](QLowEnergyService::ServiceError error) {
                                 if (error == QLowEnergyService::DescriptorWriteError ||
                                     error == QLowEnergyService::OperationError ||
                                     error == QLowEnergyService::UnknownError)
                                     written.fail(QStringLiteral("Could not %1 on %2: %3")
                                                      .arg(action, link->address, service_error_text(error)));
                             });
        },
        [&] { service->writeDescriptor(descriptor, value); });
}

QtConnection::~QtConnection() {
    // Not closed (or close() is running, and deletes the controller): deleting a connected
    // controller does not disconnect it, so it goes once down (or after a bound), from the event loop.
    QPointer<QLowEnergyController> controller = take_down(*_link);
    if (!controller)
        return;
    if (!coming_down(*controller)) {
        controller->deleteLater();
        return;
    }
    QObject::connect(controller, &QLowEnergyController::disconnected, controller, &QObject::deleteLater);
    QTimer::singleShot(CLOSE_TIMEOUT, controller, &QObject::deleteLater);
}

QCoro::Task<> QtConnection::enable_notifications(QString uuid, NotificationCallback callback) {
    auto link = _link;
    const QLowEnergyCharacteristic characteristic = characteristic_of(*link, uuid);
    const QLowEnergyDescriptor configuration = client_configuration(characteristic, uuid);
    const QString session = session_key(*link, uuid);
#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
    // A session of this program that BlueZ kept over a dropped link was renewed at this connection,
    // before the services were resolved: the device's greeting went by unseen, and a plain enable
    // would change nothing on the air. Ending that session first makes the enable a fresh one.
    // Only then: without a session BlueZ refuses the disable, and Qt warns of it.
    if (link->shared->sessions.contains(session)) {
        try {
            co_await write_configuration(link, configuration, QLowEnergyCharacteristic::CCCDDisable,
                                         QStringLiteral("reset notifications"));
            link->shared->sessions.remove(session);
        } catch (const BleError&) {
        }
        // Its errors are swallowed, a lost link's too: report the loss, not what Qt says of a write
        // on a dead link.
        if (!link->open)
            throw ble_error(DISCONNECTED_MESSAGE);
    }
#endif
    // Delivery is in force before the device is asked, so an early notification is not lost.
    QObject::disconnect(link->subscriptions.take(uuid));
    link->subscriptions.insert(
        uuid, QObject::connect(link->service, &QLowEnergyService::characteristicChanged, link->service,
                               [uuid, id = characteristic.uuid(), callback = std::move(callback)](
                                   const QLowEnergyCharacteristic& changed, const QByteArray& payload) {
                                   if (changed.uuid() == id)
                                       callback(uuid, payload);
                               }));
    auto unsubscribe = qScopeGuard([&] { QObject::disconnect(link->subscriptions.take(uuid)); });
    link->shared->sessions.insert(session); // asked for, BlueZ may hold it even when the wait fails
    co_await write_configuration(link, configuration, QLowEnergyCharacteristic::CCCDEnableNotification,
                                 QStringLiteral("enable notifications"));
    unsubscribe.dismiss();
}

QCoro::Task<> QtConnection::disable_notifications(QString uuid) {
    auto link = _link;
    // Delivery stops in any case, but only after the device has answered: a notification sent
    // before it stopped notifying is still delivered.
    const auto unsubscribe = qScopeGuard([&] { QObject::disconnect(link->subscriptions.take(uuid)); });
    const QLowEnergyCharacteristic characteristic = characteristic_of(*link, uuid);
    const QLowEnergyDescriptor configuration = client_configuration(characteristic, uuid);
    co_await write_configuration(link, configuration, QLowEnergyCharacteristic::CCCDDisable,
                                 QStringLiteral("disable notifications"));
    link->shared->sessions.remove(session_key(*link, uuid));
}

QCoro::Task<> QtConnection::write(QString uuid, QByteArray data) {
    auto link = _link;
    const QLowEnergyCharacteristic characteristic = characteristic_of(*link, uuid); // fails at once when down
    QLowEnergyService* service = link->service;
    co_await wait_on(
        link, GATT_TIMEOUT, QStringLiteral("Timed out writing to %1").arg(link->address),
        [&](Wait& written) {
            QObject::connect(service, &QLowEnergyService::characteristicWritten, written.context(),
                             [&](const QLowEnergyCharacteristic& done, const QByteArray&) {
                                 if (done.uuid() == characteristic.uuid())
                                     written.succeed();
                             });
            QObject::connect(service, &QLowEnergyService::errorOccurred, written.context(),
                             [&](QLowEnergyService::ServiceError error) {
                                 if (error == QLowEnergyService::CharacteristicWriteError ||
                                     error == QLowEnergyService::OperationError ||
                                     error == QLowEnergyService::UnknownError)
                                     written.fail(QStringLiteral("Writing to %1 failed: %2")
                                                      .arg(link->address, service_error_text(error)));
                             });
        },
        [&] { service->writeCharacteristic(characteristic, data, QLowEnergyService::WriteWithResponse); });
}

QCoro::Task<std::optional<QByteArray>> QtConnection::read_firmware_revision(milliseconds timeout) {
    auto link = _link;
    ensure_open(*link);
    const QBluetoothUuid information(QBluetoothUuid::ServiceClassUuid::DeviceInformation);
    const QBluetoothUuid revision(QBluetoothUuid::CharacteristicType::FirmwareRevisionString);
    if (!link->controller->services().contains(information))
        co_return std::nullopt;
    const auto deadline = steady_clock::now() + timeout;
    const QString timed_out = QStringLiteral("Timed out reading the firmware version of %1").arg(link->address);
    const auto failed = [&](QLowEnergyService::ServiceError error) {
        return QStringLiteral("Could not read the firmware version of %1: %2").arg(link->address, service_error_text(error));
    };
    // A child of the controller, so that it goes with the link; deleted when the read is done.
    QPointer<QLowEnergyService> service = link->controller->createServiceObject(information, link->controller);
    if (!service)
        co_return std::nullopt;
    const auto remove = qScopeGuard([&] { delete service.data(); });
    // Looking for the update service has most likely read this service's details already; Qt then
    // starts no new discovery, and no change of state would end a wait for one.
    if (service->state() != QLowEnergyService::RemoteServiceDiscovered)
        co_await discover_details(link, service, deadline, timed_out, failed);
    if (!service)
        throw ble_error(DISCONNECTED_MESSAGE);
    const QLowEnergyCharacteristic characteristic = service->characteristic(revision);
    if (!characteristic.isValid())
        co_return std::nullopt;
    QByteArray value;
    co_await wait_on(
        link, remaining(deadline), timed_out,
        [&](Wait& read) {
            QObject::connect(service, &QLowEnergyService::characteristicRead, read.context(),
                             [&](const QLowEnergyCharacteristic& done, const QByteArray& bytes) {
                                 if (done.uuid() == revision) {
                                     value = bytes;
                                     read.succeed();
                                 }
                             });
            QObject::connect(service, &QLowEnergyService::errorOccurred, read.context(),
                             [&](QLowEnergyService::ServiceError error) { read.fail(failed(error)); });
        },
        [&] { service->readCharacteristic(characteristic); });
    co_return value;
}

QCoro::Task<> QtConnection::close() {
    co_await close_link(_link); // does nothing when the link was taken down before
}

} // namespace

// Creates the controller on this thread, brings the link up and hands it to a Connection; on
// any failure closes what was opened before rethrowing.
QCoro::Task<std::unique_ptr<Connection>> open_link(std::shared_ptr<CentralState> state, QString adapter,
                                                   QBluetoothDeviceInfo info, QString address,
                                                   steady_clock::time_point deadline, bool waits_for_return) {
    auto link = std::make_shared<Link>(address, adapter);
    link->waits_for_return = waits_for_return;
    link->shared = state->shared;
    std::erase_if(state->links, [](const std::weak_ptr<Link>& known) { return known.expired(); });
    state->links.push_back(link);
    link->controller = QLowEnergyController::createCentral(info, QBluetoothAddress(adapter));
    QObject::connect(link->controller, &QLowEnergyController::disconnected, link->controller,
                     [weak = std::weak_ptr<Link>(link), central = std::weak_ptr<CentralState>(state)] {
                         // The link may outlive the central; then the device's side is all it can say.
                         if (const auto dropped = weak.lock()) {
                             const auto known = central.lock();
                             dropped->drop(known ? loss_reason(*known, *dropped) : DISCONNECTED_MESSAGE);
                         }
                     });

    std::exception_ptr failure;
    try {
        co_await establish(state, link, deadline);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await close_link(link);
        std::rethrow_exception(failure);
    }
    co_await log_att_mtu(state, link);
    co_return std::make_unique<QtConnection>(link);
}

} // namespace orvi::ble::qt_detail
