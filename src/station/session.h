#pragma once

#include "ble/central.h"
#include "station/batch_plan.h"
#include "station/job_load.h"
#include "station/release_job.h"
#include "station/recording.h"
#include "station/scan.h"
#include "station/verdict.h"
#include "update/fw_updater.h"
#include "update/request.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace orvi {
class Wakeup;
}
namespace orvi::record {
class RecordSender;
struct ServerAddress;
}

// A whole station run, as both programs drive it: a request (devices by address, or every ORVI
// device a scan finds; the image; device or sensor; the policy; the adapters), checked before any
// device is asked anything, the image read and hashed once, each device's job run as the batch's
// plan allows, and what happens told through a few events. The session also keeps the update
// record and the shared record's sender for as long as it lives. The front ends turn their input
// into a Request, word its problems, show its events and map its summary to their ends.
//
// Threads: run() and scan() run on the central's thread, and every event is called there. The
// record's methods may be called from any thread.
namespace orvi::station {

// How a request's adapters are chosen among those the computer has.
enum class AdapterRule {
    // Each one named must be here and switched on, or the request is refused; none named: the
    // system's default adapter (the command line's --adapter).
    Named,
    // Those named that are here and switched on, else every one that is; with one adapter or none,
    // the system's default (the window's station settings).
    Preferred,
};

// A released job a run is of, as load_job took it: the image's bytes it matched are the bytes sent,
// and its version rule decides for each device before anything is written to it.
struct RunJob {
    ReleaseJob job;
    QByteArray image;
    QString signer; // the key id that signed it; empty: unsigned
};

struct Request {
    QStringList addresses;       // as given; with `all`, none
    QStringList names;           // what each advertised, by the addresses' places (empty: not heard)
    bool all = false;            // every ORVI device a scan of the adapters finds, the strongest first
    std::chrono::milliseconds scan_time = update::SCAN_TIME;
    // An address that is not a device address is refused (the command line); otherwise it is
    // tried as given (the window).
    bool check_addresses = true;
    QString image_path;
    bool sensor = false;
    std::optional<int> port = update::DEFAULT_PORT; // nothing: not a port
    QString part_number = QString::fromLatin1(update::DEFAULT_PART_NUMBER);
    ReturnPolicy policy;
    int retries = 0;             // further attempts after a lost link, for each device
    bool stop_on_error = false;
    QStringList adapters;        // names or addresses, any case
    AdapterRule adapter_rule = AdapterRule::Named;
    int parallel = 1;            // updates at once on each adapter
    // Whether each line of a device's run begins with its address; nothing: when more than one can
    // run at once.
    std::optional<bool> name_each_line;
    QString operator_name;
    std::optional<RunJob> job;   // the released job it runs, if any (its image, target and policy set above)
};

// `request` made to run `loaded` (a job load_job took, that could run): its image, target, port and
// part, its version as the version each device must come back with, skip_current, retry,
// verify_time and parallel, and the job itself. `check`, `time`, `retries` and `parallel` stay
// the request's where the job sets nothing.
void apply_job(Request& request, LoadedJob loaded);

// Why a request cannot be run; nothing was sent to any device.
struct Problem {
    enum class Kind {
        NotAnAddress,  // `subject`: the address as given
        Request,       // `request`: the first problem of the update's settings
        Image,         // `text`: why the image cannot be sent (unreadable, emptied since it was checked)
        NoService,     // `text`: the Bluetooth service's problem
        NoSuchAdapter, // `subject`: the adapter as named
        AdapterOff,    // `adapter`: the one named, switched off; `subject`: as named
    };
    Kind kind = Kind::Request;
    QString subject;
    update::RequestProblem request = update::RequestProblem::MissingAddress;
    QString text;
    ble::AdapterInfo adapter;
};

// One device of the run, as the events name it.
struct Device {
    std::size_t index = 0; // in the run's order
    QString address;
    int number = 1;        // its place in the run, from 1
    int of = 1;            // how many devices the run has
    bool several_at_once = false; // more than one update of the run can go at once
};

// The bytes acknowledged: of one device, and of the whole run.
struct Progress {
    qint64 acknowledged = 0;
    qint64 total = 0;
    qint64 whole_acknowledged = 0; // every device's most, so far (a retry does not take it back)
    qint64 whole_total = 0;        // the image's bytes for every device not skipped
};

struct Summary {
    int total = 0;
    int done = 0;
    int failed = 0;
    int skipped = 0;
    int not_tried = 0;
    bool interrupted = false;  // its stop ended it
    bool no_adapter = false;   // no adapter it could use was left, or no scan could run
    bool scan_failed = false;  // the scan for every device could run on no adapter
    bool unrecorded = false;   // a device's row could not be written to the update record
    bool several_at_once = false;
};

struct Events {
    std::function<void(const QString& address)> on_repeated; // named more than once: updated once
    std::function<void(const Device&)> on_started;
    std::function<void(const Device&, const Progress&)> on_progress;
    std::function<void(const Device&)> on_run_ended; // its run ended; its return check may follow
    // Its verdict; false: no one takes results any more, so nothing new starts.
    std::function<bool(const Device&, const DeviceResult&)> on_result;
    std::function<void(const Device&, const DeviceResult&)> on_not_tried; // never started
    // Every device has its verdict (a check that decides nothing may still run).
    std::function<void(const Summary&)> on_summary;
};

struct Outcome {
    std::optional<Problem> problem; // refused: nothing ran
    Summary summary;
};

// A request checked, as a run takes it: its devices, each once, a hardware address in upper case
// (none yet with `all`); the update's settings; the image, read once: the bytes sent, hashed and
// recorded.
struct CheckedRequest {
    Request request;
    QStringList addresses;
    QStringList names; // by the addresses' places
    update::UpdateParams params;
    QByteArray image;
};

// Everything of `request` that can be checked before any device is asked anything, in this order:
// each address (an address named again is told to `on_repeated` and dropped), the update's
// settings, the image. Any thread; it reads the image file.
std::variant<CheckedRequest, Problem> check_request(const Request& request,
                                                    const std::function<void(const QString&)>& on_repeated = {});

// The adapters `ids` name among `present` by `rule`, or why not. A log line says so when the
// window's choice is not here.
std::variant<std::vector<ble::AdapterInfo>, Problem> choose_adapters(AdapterRule rule, const QStringList& ids,
                                                                      const std::vector<ble::AdapterInfo>& present);

class Session final {
public:
    explicit Session(ble::Central& central);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The bounds of every run (tests shorten them), and the pause before a device's next attempt.
    update::RunLimits limits;
    std::chrono::milliseconds retry_pause{2000};
    // The central holds simulated devices: every result and row says so.
    bool simulated = false;

    // Runs `request` to its end, told through `events`: check_request, then its adapters (with
    // the Named rule, the Bluetooth service first), then the scan for every device, if asked, and
    // each device's job. A stop on `stop` starts no further device and stops the running ones at
    // their next step. A run that starts while an earlier one's check still closes its link waits
    // for it (at most 8 s): stop the earlier first.
    QCoro::Task<Outcome> run(Request request, Events events, std::stop_token stop = {});
    // The same for a request its front end has checked already.
    QCoro::Task<Outcome> run(CheckedRequest request, Events events, std::stop_token stop = {});

    // The ORVI devices a scan of the adapters `ids` (by `rule`) finds in `duration`: nothing when
    // no scan could run; or why the adapters cannot be used.
    QCoro::Task<std::variant<std::optional<std::vector<HeardDevice>>, Problem>>
    scan(QStringList ids, AdapterRule rule, std::chrono::milliseconds duration);

    // The update record every device's row goes to (its store opened by the program's entry;
    // none: nothing is recorded), and which program on which station writes. Before any run.
    void keep_record(const RecordContext& context);
    const RecordContext& record() const { return _record; }
    // Sends the record's rows to the shared record at `url` too (postgresql://…), from a thread of
    // its own, starting with any that wait from before; empty: the rows stay here. Replaces any
    // before. Why the URL cannot be used, if so (then nothing is shared).
    std::optional<QString> share_record(const QString& url);
    // The line that says what the shared record has not taken, after waiting at most `bound` for
    // what is on its way; nothing when all is sent (or nothing is shared).
    std::optional<QString> settle_shared(std::chrono::milliseconds bound);
    // The same without waiting, once each time the count of rows the server failed to take changes.
    std::optional<QString> shared_news();

private:
    // The adapters of `request`, or why they cannot be used.
    std::variant<std::vector<ble::AdapterInfo>, Problem> _adapters(const Request& request);

    ble::Central& _central;
    RecordContext _record;
    std::mutex _sender_mutex; // the sender is woken from the central's thread, replaced from any
    std::shared_ptr<record::RecordSender> _sender; // shared with a settle() under way
    int _waiting_said = 0;
    int _running = 0;               // runs not ended yet
    Wakeup* _ended_waiter = nullptr; // the run waiting for the one before to end
};

} // namespace orvi::station
