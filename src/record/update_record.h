#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// One device's update as the record keeps it: what was sent, to which device, from which station,
// and how it ended. Both programs write one as each device's job ends; `history` and the window's
// history read them back. Text from the radio (the name, the versions) is kept as it came.
namespace orvi::record {

// How a device's job ended, as the record names it.
inline constexpr char DONE[] = "done";
inline constexpr char FAILED[] = "failed";
inline constexpr char STOPPED[] = "stopped";
inline constexpr char SKIPPED[] = "skipped";
// A device's job under way: its row is written before the first byte is sent and completed as it
// ends. A row a program left so when it died is closed at the next start as INTERRUPTED.
inline constexpr char RUNNING[] = "running";
inline constexpr char INTERRUPTED[] = "interrupted";
inline constexpr char INTERRUPTED_REASON[] = "the program ended before the update did";

struct UpdateRecord {
    QString id;                          // a UUID, without braces
    QDateTime started;                   // UTC
    QDateTime ended;                     // UTC
    QString station;                     // the computer's host name
    QString program;                     // orvi-kaleo-updater or orvi-kaleo-update
    QString version;                     // the program's
    QString operator_name;               // may be empty
    QString adapter;                     // its name (hci0), empty when unknown
    QString address;                     // upper case
    QString name;                        // as advertised, as received; empty when not heard
    QString destination;                 // device or sensor
    std::optional<int> port;             // a sensor's port
    std::optional<QString> part;         // a sensor's part number, ten hex digits
    QString image;                       // the image's file name
    qint64 image_size = 0;
    QString image_sha256;                // lower-case hex
    std::optional<QString> firmware_before;
    std::optional<QString> firmware_after;
    QString result;                      // DONE, FAILED, STOPPED, SKIPPED, RUNNING or INTERRUPTED
    QString reason;                      // why it did not succeed; for one done, what its return check found, if anything
    qint64 bytes = 0;                    // image bytes the device acknowledged
    double seconds = 0;
    std::optional<double> back_after;    // seconds until it came back from its reboot
    int attempts = 1;
    bool simulated = false;
    // A released job's update: the job's name, the SHA-256 of its file, and the key id that signed
    // it or "unsigned"; nothing for an update given by its options.
    std::optional<QString> job;
    std::optional<QString> job_sha256;
    std::optional<QString> job_signer;

    bool operator==(const UpdateRecord&) const = default;
};

// The fields in their order: the record's columns, the keys of `history --json` and the CSV header.
const QStringList& field_names();

// The record's fields as values, in field_names()' order: text, whole numbers, reals, booleans,
// and a null QVariant for what is absent. Times are ISO 8601 text in UTC, to the millisecond.
QVariantList values_of(const UpdateRecord& record);
// Back from values_of()' form, as the record returns a row (a boolean may come back as 0 or 1).
UpdateRecord record_from(const QVariantList& values);

// A new record id: a random UUID without braces.
QString new_record_id();
// A time as the record keeps it: ISO 8601 in UTC with milliseconds ("2026-12-18T07:12:33.120Z").
QString time_text(const QDateTime& when);

// One JSON object on one line, with every field.
QString record_json(const UpdateRecord& record);
// The CSV header and one row of RFC 4180 CSV (without its line end): a field that holds a comma, a
// quote or a line end is quoted, its quotes doubled.
QString csv_header();
// One field as RFC 4180 writes it: quoted when it holds a comma, a quote or a line end. A field
// that a spreadsheet would run as a formula (one that begins with =, +, -, @, a tab or a CR: text
// from the radio may) gets a ' before it, so that it is shown as text; JSON and the record keep
// such text as it came.
QString csv_field(const QString& text);
QString record_csv(const UpdateRecord& record);
// One line for a person: the local time it ended, the address, the result, the firmware before and
// after, the image and the station, then its reason (for one done, what the check of its return
// found, if anything). Text from the radio or from a shared record (any field but the time) is
// escaped.
QString record_line(const UpdateRecord& record);

} // namespace orvi::record
