/*
 * Turns the program's arguments into a Command to carry out or a UsageError to print, and builds
 * the help text from the same option definitions. parse_command lets Qt split the words, answers
 * help and version, then goes by the first word: history and job have parsers of their own, while
 * scan and update share the rest of the function. The first check that fails decides the message,
 * so the order of the checks is part of the behaviour. Options that do not fit the command are
 * refused, not ignored.
 */
#include "cli/options.h"

#include "ble/central.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>

namespace orvi::cli {

namespace {

// Holds the Qt parser and its options together, made afresh for each parse and each help text. The
// options are fields so that the checks can ask for them by object, with no option name spelled a
// second time.
struct Parser {
    QCommandLineParser parser;
    // An ordinary flag: parse() neither prints nor exits, so help reaches the caller as an action
    // like the others.
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Print this help and exit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Print the version and exit.")};
    // No option here gives Qt a default value. An absent option reads as empty text, and only
    // isSet() tells it from one given an empty value; the defaults named in the help texts are not
    // applied by the parser.
    QCommandLineOption time{QStringLiteral("time"), QStringLiteral("Scan for SECONDS (5 unless given)."),
                            QStringLiteral("SECONDS")};
    QCommandLineOption json{QStringLiteral("json"), QStringLiteral("Print results as one JSON object per line.")};
    QCommandLineOption simulator{QStringLiteral("simulator"),
                                 QStringLiteral("Use simulated ORVI devices, as ORVI_SIMULATOR=1 does.")};
    QCommandLineOption all{QStringLiteral("all"),
                           QStringLiteral("Scan, then update every ORVI device found, the strongest signal first.")};
    QCommandLineOption image{QStringLiteral("image"), QStringLiteral("The firmware image to send."),
                             QStringLiteral("FILE")};
    QCommandLineOption sensor{QStringLiteral("sensor"),
                              QStringLiteral("Update the sensor on a port of the device, not the device.")};
    QCommandLineOption port{QStringLiteral("port"), QStringLiteral("The sensor's port, 0 to 255 (1 unless given)."),
                            QStringLiteral("N")};
    QCommandLineOption part{QStringLiteral("part"),
                            QStringLiteral("The sensor's 5-byte part number: hex like 1F0A33B702, or five "
                                           "spaced hex or decimal values (1F0A33B702 unless given)."),
                            QStringLiteral("TEXT")};
    QCommandLineOption stop_on_error{QStringLiteral("stop-on-error"),
                                     QStringLiteral("Stop the batch at the first device that fails.")};
    QCommandLineOption verify{QStringLiteral("verify"),
                              QStringLiteral("After each update, wait for the device to come back from its reboot, "
                                             "and read its firmware version.")};
    QCommandLineOption verify_time{QStringLiteral("verify-time"),
                                   QStringLiteral("How long --verify waits for the device (60 unless given)."),
                                   QStringLiteral("SECONDS")};
    QCommandLineOption expect_version{QStringLiteral("expect-version"),
                                      QStringLiteral("Done only if the device reports this firmware version after "
                                                     "its reboot (implies --verify; not with --sensor)."),
                                      QStringLiteral("TEXT")};
    QCommandLineOption skip_current{QStringLiteral("skip-current"),
                                    QStringLiteral("Leave a device that already reports the --expect-version "
                                                   "version as it is: Skipped, nothing sent to it.")};
    QCommandLineOption parallel{QStringLiteral("parallel"),
                                QStringLiteral("Update up to N devices at once on each adapter, 1 to 16 (1 unless "
                                               "given); a new one starts as soon as one ends."),
                                QStringLiteral("N")};
    QCommandLineOption retry{QStringLiteral("retry"),
                             QStringLiteral("Try a device again from the start, up to N more times (0 to 5, 0 unless "
                                            "given), when its connection could not be made or was lost, or it stopped "
                                            "answering, before it was asked to reboot."),
                             QStringLiteral("N")};
    QCommandLineOption no_fast_link{QStringLiteral("no-fast-link"),
                                    QStringLiteral("Ask for no fast link (Linux): every connection runs at the "
                                                   "system's default interval, for devices that need slower links.")};
    QCommandLineOption adapter{QStringLiteral("adapter"),
                               QStringLiteral("Use this Bluetooth adapter, by name (hci0) or address; give it again "
                                              "for more. Each device goes to the adapter with the fewest updates "
                                              "running; a scan runs on every one (the default adapter unless given)."),
                               QStringLiteral("ID")};
    QCommandLineOption reply_poll{QStringLiteral("reply-poll"),
                                  QStringLiteral("Test for the device's reply every MS milliseconds instead of "
                                                 "acting on it at once (as ORVI_REPLY_POLL_MS)."),
                                  QStringLiteral("MS")};
    QCommandLineOption operator_name{QStringLiteral("operator"),
                                     QStringLiteral("Who runs the update, kept in the update record with each device's row."),
                                     QStringLiteral("NAME")};
    QCommandLineOption since{QStringLiteral("since"),
                             QStringLiteral("history: only updates that ended at DATE or later: an ISO 8601 date, or date "
                                            "and time, in local time unless it names a zone (2026-12-01, "
                                            "2026-12-01T08:00, 2026-12-01T08:00Z)."),
                             QStringLiteral("DATE")};
    QCommandLineOption limit{QStringLiteral("limit"),
                             QStringLiteral("history: at most N rows, the newest (50 unless given; 0 for all)."),
                             QStringLiteral("N")};
    QCommandLineOption csv{QStringLiteral("csv"), QStringLiteral("history: print the rows as CSV (RFC 4180), with a header.")};
    QCommandLineOption record{QStringLiteral("record"),
                              QStringLiteral("The shared update record on a PostgreSQL server "
                                             "(postgresql://user@host:port/dbname, no password): update sends each "
                                             "device's row there too; history lists every station's rows from it."),
                              QStringLiteral("URL")};
    QCommandLineOption sync{QStringLiteral("sync"),
                            QStringLiteral("history: send the rows the shared record (--record or ORVI_RECORD_URL) has "
                                           "not taken yet, and list nothing.")};
    QCommandLineOption job{QStringLiteral("job"),
                           QStringLiteral("update: run the released job FILE: its image, target and version rule."),
                           QStringLiteral("FILE")};
    QCommandLineOption trusted_key{QStringLiteral("trusted-key"),
                                   QStringLiteral("job check, update --job: also trust the minisign public key in this file (as "
                                                  "minisign -G writes it); give it again for more."),
                                   QStringLiteral("KEY")};
    QCommandLineOption require_signed{QStringLiteral("require-signed"),
                                      QStringLiteral("job check, update --job: refuse a job that is not signed.")};
    QCommandLineOption log_file{QStringLiteral("log-file"),
                                QStringLiteral("Also write the log to FILE, instead of the day files."),
                                QStringLiteral("FILE")};

    Parser() {
        parser.setApplicationDescription(QStringLiteral("Installs a firmware image on ORVI Bluetooth Low Energy devices."));
        // Makes -verify mean --verify. Qt's default would read it as the short options v, e, r and
        // so on. The one-letter -h and -v still work.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        // An option must be in this list as well as declared above: parse() refuses one that was
        // not added as unknown.
        parser.addOptions({help, version, time, json, simulator, all, image, sensor, port, part, stop_on_error,
                           verify, verify_time, expect_version, skip_current, parallel, retry, no_fast_link, adapter, reply_poll,
                           operator_name, since, limit, csv, record, sync, job, trusted_key, require_signed, log_file});
        // Positional arguments are described here for Qt's help text only. Qt does not enforce
        // their number or values; the parse functions do.
        parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("scan, update, history, job or help"));
        parser.addPositionalArgument(QStringLiteral("ADDRESS"), QStringLiteral("Devices to update, or whose history to list."),
                                     QStringLiteral("[ADDRESS...]"));
    }
};

// Reads a number of seconds, fractions allowed, as milliseconds: "0.25" gives 250 and "86400"
// gives 86400000. Nothing is returned for text, zero, negative or too large values, and each
// caller words its own error.
std::optional<std::chrono::milliseconds> seconds_of(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    // A day at most: a scan is for finding devices nearby, not for watching.
    if (!ok || !std::isfinite(value) || value <= 0 || value > 86400) {
        return std::nullopt;
    }
    // A tiny value such as "0.0001" rounds to 0 ms; it is raised to 1, so that an accepted time is
    // never zero.
    return std::chrono::milliseconds(std::max<qint64>(1, qint64(std::llround(value * 1000))));
}

QString quoted(const QString& text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

// An ISO 8601 date (its start) or date and time, in local time unless it names a zone:
// 2026-12-01, 2026-12-01T08:00, 2026-12-01T08:00:30, 2026-12-01T08:00:30.250, each with Z, +01:00,
// +0100 or +01 after it or not. Anything else is none, so that a typo is refused, not read as a
// day's start.
std::optional<QDateTime> date_of(const QString& text) {
    // Groups 1 to 3 are the day, 4 to 6 the time, 7 the fraction of a second and 8 the zone. The
    // zone sits inside the optional time part, so a date alone cannot carry one: 2026-12-01Z is
    // refused. A fraction needs seconds before it. The object is static so that the pattern is
    // built once.
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})"
        "(?:T(\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d{1,9}))?)?(Z|[+-]\\d{2}(?::?\\d{2})?)?)?$"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const auto number = [&](int group) { return match.captured(group).toInt(); };
    // The pattern only counts digits; QDate is what refuses a day such as 2026-02-30.
    const QDate day(number(1), number(2), number(3));
    if (!day.isValid()) {
        return std::nullopt;
    }
    // startOfDay() gives the day's first moment in local time, which is not 00:00 where the clock
    // skips midnight.
    if (!match.hasCaptured(4)) {
        return day.startOfDay();
    }
    // The fraction is padded or cut to three digits before it is read as milliseconds: ".25"
    // becomes "250", not 25, and ".1239" becomes 123, cut and not rounded.
    const int ms = match.hasCaptured(7) ? match.captured(7).leftJustified(3, u'0').left(3).toInt() : 0;
    // QTime refuses what the pattern lets through, such as 25:00, 24:00 or a seconds value of 60.
    const QTime time(number(4), number(5), match.hasCaptured(6) ? number(6) : 0, ms);
    if (!time.isValid()) {
        return std::nullopt;
    }
    const QString zone = match.captured(8);
    if (zone.isEmpty()) {
        const QDateTime when(day, time);
        return when.isValid() ? std::optional<QDateTime>(when) : std::nullopt; // not a local time that skipped
    }
    if (zone == QLatin1String("Z")) {
        return QDateTime(day, time, QTimeZone::utc());
    }
    // With the sign and the colon gone, the three zone forms read alike: "+05:30" and "+0530" give
    // 5 and 30, and "+01" gives 1 and 0.
    const QString digits = zone.mid(1).remove(u':');
    const int hours = digits.left(2).toInt();
    const int minutes = digits.size() > 2 ? digits.mid(2).toInt() : 0;
    if (hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    // The sign applies to hours and minutes together: -05:30 is -19800 seconds, not five hours
    // back and thirty minutes forward.
    const int offset = (hours * 3600 + minutes * 60) * (zone.front() == u'-' ? -1 : 1);
    return QDateTime(day, time, QTimeZone(offset));
}

// history: the rows of the update record, read with no radio.
std::variant<Command, UsageError> parse_history(const Parser& p, QStringList addresses) {
    // The options that history does not take. A new option that has no meaning for history belongs
    // in this list, or it would be accepted here with no effect. When several are set, the first
    // in this order is named, not the first typed.
    for (const auto* option : {&p.time, &p.simulator, &p.all, &p.image, &p.sensor, &p.port, &p.part, &p.stop_on_error,
                               &p.verify, &p.verify_time, &p.expect_version, &p.skip_current, &p.parallel, &p.retry,
                               &p.no_fast_link, &p.adapter, &p.reply_poll, &p.operator_name, &p.trusted_key, &p.require_signed,
                               &p.job, &p.log_file}) {
        if (p.parser.isSet(*option)) {
            return UsageError{QStringLiteral("--%1 does not go with history.").arg(option->names().constLast())};
        }
    }
    Command command;
    command.action = Action::History;
    command.json = p.parser.isSet(p.json);
    command.csv = p.parser.isSet(p.csv);
    if (command.json && command.csv) {
        return UsageError{QStringLiteral("Give --json or --csv, not both.")};
    }
    // Blanks count as no URL. An empty URL is refused only when --record was given; without it the
    // empty text is passed on to the caller.
    command.record_url = p.parser.value(p.record).trimmed();
    if (p.parser.isSet(p.record) && command.record_url.isEmpty()) {
        return UsageError{QStringLiteral("--record needs a URL (postgresql://user@host:port/dbname).")};
    }
    command.sync = p.parser.isSet(p.sync);
    // A sync takes no filter and no output format, as it sends every waiting row and lists none.
    // --record stays allowed, since it names where the rows go.
    if (command.sync) {
        for (const auto* option : {&p.json, &p.csv, &p.since, &p.limit}) {
            if (p.parser.isSet(*option)) {
                return UsageError{QStringLiteral("--%1 does not go with --sync.").arg(option->names().constLast())};
            }
        }
        if (!addresses.isEmpty()) {
            return UsageError{QStringLiteral("--sync sends every waiting row; it takes no address.")};
        }
    }
    // Each address must have the right form, so that a typo gives an error and not an empty list.
    // It is then kept trimmed and in capitals: c0:ff:ee:00:12:34 becomes C0:FF:EE:00:12:34. The
    // error quotes it as typed.
    for (const QString& address : addresses) {
        if (!ble::is_mac_address(address.trimmed())) {
            return UsageError{QStringLiteral("%1 is not a device address (six hex pairs joined by colons, like "
                                             "C0:FF:EE:00:12:34).")
                                  .arg(quoted(address))};
        }
        command.addresses.append(address.trimmed().toUpper());
    }
    if (p.parser.isSet(p.since)) {
        command.since = date_of(p.parser.value(p.since));
        if (!command.since) {
            return UsageError{QStringLiteral("--since takes an ISO 8601 date or date and time (2026-12-01, "
                                             "2026-12-01T08:00, 2026-12-01T08:00Z), not %1.")
                                  .arg(quoted(p.parser.value(p.since)))};
        }
    }
    // Without the option the command keeps its own default limit. A number too large for an int
    // fails the conversion and is refused like text.
    if (p.parser.isSet(p.limit)) {
        bool ok = false;
        const int n = p.parser.value(p.limit).trimmed().toInt(&ok);
        if (!ok || n < 0) {
            return UsageError{QStringLiteral("--limit takes a whole number, 0 (all) or more, not %1.")
                                  .arg(quoted(p.parser.value(p.limit)))};
        }
        command.limit = n;
    }
    return command;
}

// job check FILE: a released job read and checked, with no radio.
std::variant<Command, UsageError> parse_job(const Parser& p, QStringList words) {
    if (words.isEmpty()) {
        return UsageError{QStringLiteral("job needs a command: job check FILE.")};
    }
    // The word after "job" is taken off the list, so `words` then holds only the file. It is
    // judged before the options, so an unknown job command is reported first.
    const QString verb = words.takeFirst();
    if (verb != QLatin1String("check")) {
        return UsageError{QStringLiteral("Unknown job command %1: check.").arg(quoted(verb))};
    }
    // Only --trusted-key and --require-signed are left for a job check, apart from help and
    // version, which were answered earlier. As for history, an option with no meaning here must be
    // listed to be refused.
    for (const auto* option : {&p.time, &p.json, &p.simulator, &p.all, &p.image, &p.sensor, &p.port, &p.part,
                               &p.stop_on_error, &p.verify, &p.verify_time, &p.expect_version, &p.skip_current,
                               &p.parallel, &p.retry, &p.no_fast_link, &p.adapter, &p.reply_poll, &p.operator_name, &p.since, &p.limit,
                               &p.csv, &p.record, &p.sync, &p.job, &p.log_file}) {
        if (p.parser.isSet(*option)) {
            return UsageError{QStringLiteral("--%1 does not go with job check.").arg(option->names().constLast())};
        }
    }
    if (words.isEmpty() || words.first().trimmed().isEmpty()) {
        return UsageError{QStringLiteral("job check needs the job file: job check FILE.")};
    }
    if (words.size() > 1) {
        return UsageError{QStringLiteral("job check takes one job file; %1 is one too many.").arg(quoted(words.at(1)))};
    }
    Command command;
    command.action = Action::JobCheck;
    // Trimmed text is used only to test for a blank name; the path itself is kept as typed, since
    // a file name may begin or end with a space.
    command.job_file = words.first();
    // The option may be given more than once: values() returns each file in the order given, and
    // one blank entry refuses the whole command.
    for (const QString& key : p.parser.values(p.trusted_key)) {
        if (key.trimmed().isEmpty()) {
            return UsageError{QStringLiteral("--trusted-key needs a file: a minisign public key.")};
        }
        command.trusted_keys.append(key);
    }
    command.require_signed = p.parser.isSet(p.require_signed);
    return command;
}

} // namespace

// Returns a Command whose options have passed the checks for its action, or the first error found.
// `arguments` must start with the program's name, as QCoreApplication::arguments() does, because
// Qt skips the first item.
std::variant<Command, UsageError> parse_command(const QStringList& arguments) {
    Parser p;
    // parse() reports a bad option through its return value; process() would print the error and
    // end the program itself.
    if (!p.parser.parse(arguments)) {
        return UsageError{p.parser.errorText()};
    }
    Command command;
    QStringList positional = p.parser.positionalArguments();
    // Help comes before every check but Qt's own, so "update --help" works with no address or
    // image. value(0) gives empty text when there is no word, where first() would need a non-empty
    // list.
    if (p.parser.isSet(p.help) || positional.value(0) == QLatin1String("help")) {
        command.action = Action::Help;
        return command;
    }
    if (p.parser.isSet(p.version)) {
        command.action = Action::Version;
        return command;
    }
    if (positional.isEmpty()) {
        return UsageError{QStringLiteral("No command given: scan, update or history.")};
    }
    // Taking the verb off leaves only what follows it: addresses for update and history, the job's
    // words for job, and nothing for a correct scan.
    const QString verb = positional.takeFirst();
    if (verb == QLatin1String("scan")) {
        command.action = Action::Scan;
    } else if (verb == QLatin1String("update")) {
        command.action = Action::Update;
    } else if (verb == QLatin1String("history")) {
        // history and job finish in their own functions, so everything below the verb's choice
        // deals with scan and update only.
        return parse_history(p, positional);
    } else if (verb == QLatin1String("job")) {
        return parse_job(p, positional);
    } else {
        return UsageError{QStringLiteral("Unknown command %1: scan, update or history.").arg(quoted(verb))};
    }
    // The history's own options.
    for (const auto* option : {&p.since, &p.limit, &p.csv, &p.sync}) {
        if (p.parser.isSet(*option)) {
            return UsageError{QStringLiteral("--%1 goes with history.").arg(option->names().constLast())};
        }
    }
    // The job check's own options, which a job's update takes too.
    if (command.action != Action::Update || !p.parser.isSet(p.job)) {
        // Reached by scan, and by an update without --job: with no job there is no signature for
        // these options to apply to.
        for (const auto* option : {&p.trusted_key, &p.require_signed}) {
            if (p.parser.isSet(*option)) {
                return UsageError{QStringLiteral("--%1 goes with job check.").arg(option->names().constLast())};
            }
        }
    }

    // Options that belong to the other command, or to none of this one.
    const auto refuse = [&](const QCommandLineOption& option) -> std::optional<UsageError> {
        if (p.parser.isSet(option)) {
            return UsageError{QStringLiteral("--%1 does not go with %2.").arg(option.names().constLast(), verb)};
        }
        return std::nullopt;
    };
    // What scan does not take. --time, --json, --simulator, --adapter, --reply-poll and --log-file
    // are not in the list: both commands take them, and they are read below.
    if (command.action == Action::Scan) {
        for (const auto* option : {&p.all, &p.image, &p.sensor, &p.port, &p.part, &p.stop_on_error, &p.verify,
                                   &p.verify_time, &p.expect_version, &p.skip_current, &p.parallel, &p.retry,
                                   &p.no_fast_link, &p.operator_name, &p.record, &p.job}) {
            if (auto error = refuse(*option)) {
                return *error;
            }
        }
        if (!positional.isEmpty()) {
            return UsageError{QStringLiteral("scan takes no address; %1 is one too many.").arg(quoted(positional.first()))};
        }
    }

    command.json = p.parser.isSet(p.json);
    command.simulator = p.parser.isSet(p.simulator);
    command.log_file = p.parser.value(p.log_file);
    if (p.parser.isSet(p.log_file) && command.log_file.isEmpty()) {
        return UsageError{QStringLiteral("--log-file needs a file name.")};
    }
    // scan_time stays unset when the option is absent. The later check that --time goes with --all
    // relies on that.
    if (p.parser.isSet(p.time)) {
        command.scan_time = seconds_of(p.parser.value(p.time));
        if (!command.scan_time) {
            return UsageError{QStringLiteral("--time takes a number of seconds above 0 and at most 86400, not %1.")
                                  .arg(quoted(p.parser.value(p.time)))};
        }
    }
    // 0 is accepted and passed on as a given value, which differs from leaving the option out.
    if (p.parser.isSet(p.reply_poll)) {
        bool ok = false;
        const int ms = p.parser.value(p.reply_poll).trimmed().toInt(&ok);
        if (!ok || ms < 0) {
            return UsageError{QStringLiteral("--reply-poll takes a whole number of milliseconds, 0 or more, not %1.")
                                  .arg(quoted(p.parser.value(p.reply_poll)))};
        }
        command.reply_poll = std::chrono::milliseconds(ms);
    }
    for (const QString& id : p.parser.values(p.adapter)) {
        if (id.trimmed().isEmpty()) {
            return UsageError{QStringLiteral("--adapter needs a name (hci0) or an address.")};
        }
        // An adapter given twice is kept once, whatever its case: "hci0" then "HCI0" leaves
        // "hci0". The comparison is of text alone, so one adapter given by name and again by
        // address makes two entries.
        if (!command.adapters.contains(id.trimmed(), Qt::CaseInsensitive)) {
            command.adapters.append(id.trimmed());
        }
    }
    // scan must leave here: the checks below would demand a device address and an image from it.
    if (command.action == Action::Scan) {
        return command;
    }
    // parallel_given records that the number came from the user, so that a typed "--parallel 1"
    // can be told from the default of 1. The retry and verify-time options keep such a flag too.
    if (p.parser.isSet(p.parallel)) {
        bool ok = false;
        const int n = p.parser.value(p.parallel).trimmed().toInt(&ok);
        if (!ok || n < 1 || n > MAX_PARALLEL) {
            return UsageError{QStringLiteral("--parallel takes a whole number from 1 to %1, not %2.")
                                  .arg(MAX_PARALLEL)
                                  .arg(quoted(p.parser.value(p.parallel)))};
        }
        command.parallel = n;
        command.parallel_given = true;
    }
    if (p.parser.isSet(p.retry)) {
        bool ok = false;
        const int n = p.parser.value(p.retry).trimmed().toInt(&ok);
        // A failed conversion gives 0, which is a valid number of retries, so `ok` is what refuses
        // "abc".
        if (!ok || n < 0 || n > MAX_RETRIES) {
            return UsageError{QStringLiteral("--retry takes a whole number from 0 to %1, not %2.")
                                  .arg(MAX_RETRIES)
                                  .arg(quoted(p.parser.value(p.retry)))};
        }
        command.retries = n;
        command.retries_given = true;
    }
    command.fast_link = !p.parser.isSet(p.no_fast_link);

    // The addresses are kept as typed here, with neither the form check nor the capitals that
    // parse_history applies.
    command.addresses = positional;
    command.operator_name = p.parser.value(p.operator_name).trimmed();
    command.record_url = p.parser.value(p.record).trimmed();
    if (p.parser.isSet(p.record) && command.record_url.isEmpty()) {
        return UsageError{QStringLiteral("--record needs a URL (postgresql://user@host:port/dbname).")};
    }
    command.all = p.parser.isSet(p.all);
    // Stored even when absent. Whether an image is required is decided at the end, because a job
    // brings its own.
    command.image = p.parser.value(p.image);
    command.sensor = p.parser.isSet(p.sensor);
    command.stop_on_error = p.parser.isSet(p.stop_on_error);
    // Port and part are kept as text and set only when given, so that the last check can tell that
    // one was named without --sensor.
    if (p.parser.isSet(p.port)) {
        command.port = p.parser.value(p.port);
    }
    if (p.parser.isSet(p.part)) {
        command.part = p.parser.value(p.part);
    }
    // Expecting a version needs the device's answer after its reboot, so it turns verification on
    // by itself. That is why --verify-time is accepted with --expect-version alone.
    command.verify = p.parser.isSet(p.verify) || p.parser.isSet(p.expect_version);
    if (p.parser.isSet(p.expect_version)) {
        command.expect_version = p.parser.value(p.expect_version);
        if (command.expect_version->trimmed().isEmpty()) {
            return UsageError{QStringLiteral("--expect-version takes the version the device must report, not %1.")
                                  .arg(quoted(*command.expect_version))};
        }
        if (command.sensor) {
            return UsageError{QStringLiteral("--expect-version does not go with --sensor: the sensor's version is not the "
                                             "device's.")};
        }
    }
    // Must follow the reading of expect_version, on which its check depends.
    command.skip_current = p.parser.isSet(p.skip_current);
    if (command.skip_current && !command.expect_version) {
        return UsageError{QStringLiteral("--skip-current goes with --expect-version: it skips a device that already runs "
                                         "that version.")};
    }
    // The number is judged before its context: "--verify-time abc" without --verify gets the
    // message about the number.
    if (p.parser.isSet(p.verify_time)) {
        const auto bound = seconds_of(p.parser.value(p.verify_time));
        if (!bound) {
            return UsageError{QStringLiteral("--verify-time takes a number of seconds above 0 and at most 86400, not %1.")
                                  .arg(quoted(p.parser.value(p.verify_time)))};
        }
        if (!command.verify) {
            return UsageError{QStringLiteral("--verify-time goes with --verify or --expect-version.")};
        }
        command.verify_time = *bound;
        command.verify_time_given = true;
    }
    // With the check after it, this leaves exactly one source of devices: the addresses given, or
    // a scan for all.
    if (command.all && !command.addresses.isEmpty()) {
        return UsageError{QStringLiteral("Give addresses or --all, not both.")};
    }
    if (!command.all && command.addresses.isEmpty()) {
        return UsageError{QStringLiteral("No device address given: name one or more, or use --all.")};
    }
    if (command.scan_time && !command.all) {
        return UsageError{QStringLiteral("--time goes with --all: only then does update scan.")};
    }
    // A job's update passes the general checks first. "--job FILE --skip-current" therefore stops
    // at the missing --expect-version above, and not at the conflict with the job below.
    if (p.parser.isSet(p.job)) {
        // What the job fixes is not given again.
        for (const auto* option : {&p.image, &p.sensor, &p.port, &p.part, &p.expect_version, &p.skip_current}) {
            if (p.parser.isSet(*option)) {
                return UsageError{QStringLiteral("--%1 does not go with --job: the job fixes it.").arg(option->names().constLast())};
            }
        }
        command.job_file = p.parser.value(p.job);
        if (command.job_file.trimmed().isEmpty()) {
            return UsageError{QStringLiteral("--job needs the job file: --job FILE.")};
        }
        for (const QString& key : p.parser.values(p.trusted_key)) {
            command.trusted_keys.append(key);
        }
        command.require_signed = p.parser.isSet(p.require_signed);
        // Leaves before the image and sensor checks: the job supplies the image, and --port and
        // --part were refused just above.
        return command;
    }
    if (!p.parser.isSet(p.image) || command.image.trimmed().isEmpty()) {
        return UsageError{QStringLiteral("No image given: --image FILE.")};
    }
    // When both were given without --sensor, the message names the port only.
    if (!command.sensor && (command.port || command.part)) {
        return UsageError{QStringLiteral("--%1 is for a sensor: add --sensor.").arg(command.port ? QStringLiteral("port") : QStringLiteral("part"))};
    }
    return command;
}

// Builds the text from three pieces: usage lines written by hand, the option list that Qt makes
// from Parser, and the exit statuses and environment. Qt's own text before its option list, with
// the description and usage line, is dropped, since one line cannot show a form for each command.
QString help_text() {
    Parser p;
    QString text = p.parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), QString::fromLatin1(PROGRAM));
    // Searched for after the replacement, which can change the length of the text before the
    // heading and so move it.
    const int options = text.indexOf(QStringLiteral("\nOptions:"));
    // Kept by hand: a new option appears in the list below by itself, but in these forms only when
    // it is added here.
    const QString usage = QStringLiteral(
        "Usage: orvi-kaleo-update scan [--time SECONDS] [--adapter ID]... [--json] [options]\n"
        "       orvi-kaleo-update update ADDRESS... --image FILE [--sensor [--port N] [--part TEXT]]\n"
        "                                [--parallel N] [--adapter ID]... [--stop-on-error] [--retry N]\n"
        "                                [--verify [--verify-time SECONDS]]\n"
        "                                [--expect-version TEXT [--skip-current]] [--json] [options]\n"
        "       orvi-kaleo-update update --all [--time SECONDS] --image FILE\n"
        "                                [--sensor [--port N] [--part TEXT]]\n"
        "                                [--parallel N] [--adapter ID]... [--stop-on-error] [--retry N]\n"
        "                                [--verify [--verify-time SECONDS]]\n"
        "                                [--expect-version TEXT [--skip-current]] [--json] [options]\n"
        "       orvi-kaleo-update update (ADDRESS... | --all [--time SECONDS]) --job FILE\n"
        "                                [--trusted-key KEY]... [--require-signed] [--parallel N]\n"
        "                                [--adapter ID]... [--stop-on-error] [--retry N] [--json] [options]\n"
        "       orvi-kaleo-update history [ADDRESS...] [--since DATE] [--limit N] [--json | --csv]\n"
        "                                 [--record URL]\n"
        "       orvi-kaleo-update history --sync [--record URL]\n"
        "       orvi-kaleo-update job check FILE [--trusted-key KEY]... [--require-signed]\n"
        "       orvi-kaleo-update --help | --version\n"
        "Installs a firmware image on ORVI Bluetooth Low Energy devices: one after another, or up to\n"
        "N at once on each adapter with --parallel. Results go to standard output, one line per device\n"
        "as it ends and a summary; the log goes to standard error. Every device tried is kept in the\n"
        "update record (updates.sqlite in the program's data folder), which history lists, newest first.\n"
        "job check reads a released job (a JSON file, signed with minisign beside it as FILE.minisig),\n"
        "checks its image's SHA-256 and its signature against the trusted keys, and says whether it\n"
        "could run, with no radio. update --job runs it: the job fixes the image, the target and the\n"
        "version rule, and a job that job check would refuse is refused with nothing sent.\n");
    // Also kept by hand, so a change to what a status means, or to an environment variable's use,
    // has to be repeated here.
    const QString tail = QStringLiteral(
        "\nExit status: 0 every update succeeded; 1 at least one failed, or the results or a device's row\n"
        "of the update record could not be written, or history --sync left rows waiting; 2 bad usage or input, or an update record that\n"
        "cannot be opened or read (nothing was sent), or a job that is refused (nothing was sent); 3 no Bluetooth adapter or no bluetoothd, an --adapter\n"
        "that is unknown or switched off (nothing was sent), no adapter left, or a scan that cannot run;\n"
        "130 interrupted.\n"
        "Environment: ORVI_SIMULATOR=1 uses simulated devices (any other value is refused);\n"
        "ORVI_REPLY_POLL_MS as --reply-poll; ORVI_RECORD_URL as --record for update and history --sync;\n"
        "PGPASSWORD and PGPASSFILE give the shared record's password.\n");
    // If the heading is not found, for instance because Qt's texts are translated, the option list
    // is left out and the rest still prints. When it is found, the cut keeps its leading line
    // break, which leaves an empty line after the usage.
    return usage + (options >= 0 ? text.mid(options) : QString()) + tail;
}

} // namespace orvi::cli
