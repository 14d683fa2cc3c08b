#include "e2e_case.h"

#include <QFile>
#include <QRegularExpression>

#if defined(__SANITIZE_THREAD__)
// Qt Bluetooth reaches BlueZ through Qt's own D-Bus thread, whose allocations and frees (under
// futex-based locks ThreadSanitizer cannot see) it reports as races with no frame of ours on the
// uninstrumented side. Ignoring accesses made inside uninstrumented libraries keeps our own code
// fully checked.
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif

namespace orvi::e2e {

namespace {

PrivateBluez* world = nullptr; // started by run_e2e() before the application

} // namespace

QString times_hidden(const QString& line) {
    static const QRegularExpression result(
        QStringLiteral(R"(^(\S+ (?:Done|Error)) \d+\.\d s \d+\.\d KiB/s)"));
    static const QRegularExpression back(QStringLiteral(R"(back after \d+\.\d s)"));
    QString out = line;
    out.replace(result, QStringLiteral("\\1 T s S KiB/s"));
    out.replace(back, QStringLiteral("back after B s"));
    return out;
}

QByteArray test_image() {
    QByteArray out(IMAGE_SIZE, '\0');
    for (int i = 0; i < out.size(); ++i)
        out[i] = char((i * 31 + 7) & 0xFF);
    return out;
}

int data_frames(qsizetype image_size, int block) {
    return int((image_size + block - 7) / (block - 6));
}

QList<int> update_subs(int data) {
    QList<int> subs{INIT, START};
    for (int i = 0; i < data; ++i)
        subs << DATA;
    return subs << REBOOT;
}

QString spaced(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

DeviceRecord E2ECase::record(const QString& address) {
    DeviceRecord out;
    const QString error = control->record(address, out);
    if (!error.isEmpty())
        qWarning("Record(%s) failed: %s", qPrintable(address), qPrintable(error));
    return out;
}

bool E2ECase::link_down(const QString& address) {
    return QTest::qWaitFor([&] { return !record(address).connected; }, LINK_BOUND_MS);
}

QStringList E2ECase::calls() {
    QStringList out;
    const QString error = control->calls(out);
    if (!error.isEmpty())
        qWarning("Calls() failed: %s", qPrintable(error));
    return out;
}

void E2ECase::initTestCase() {
    QVERIFY2(world && world->ready(),
             qPrintable(QStringLiteral("The private bus with the fake BlueZ could not be started: ") +
                        (world ? world->error() : QStringLiteral("not attempted"))));
    control = std::make_unique<FakeControl>(world->bus_address());
    QVERIFY(dir.isValid());
    image = test_image();
    image_path = dir.filePath(QStringLiteral("fw.enc"));
    QFile file(image_path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(image), image.size());
}

void E2ECase::init() {
    // Every test starts with no device known to BlueZ, no fault and empty records.
    const QString error = control->reset();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void E2ECase::cleanup() {
    if (!QTest::currentTestFailed())
        return;
    qInfo("BlueZ calls: %s", qPrintable(calls().join(QStringLiteral(", "))));
    qInfo("Fake BlueZ log:\n%s", qPrintable(world->fake_log()));
}

void E2ECase::cleanupTestCase() {
    control.reset();
}

int run_e2e(const std::function<int()>& run) {
    PrivateBluez bluez;
    world = &bluez;
    if (!bluez.ready())
        qCritical("%s", qPrintable(bluez.error()));
    const int status = run();
    world = nullptr;
    return status;
}

} // namespace orvi::e2e
